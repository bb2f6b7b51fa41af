#include "model/PhotonTiming.h"

#include "detector/TimeTagDetector.h"
#include "model/PhotonDraws.h"

#include <algorithm>
#include <cmath>

namespace vdm
{

using timing::BeyondAnyCycle;
using timing::Exponential;
using timing::IndexBelow;
using timing::PulsesBefore;
using timing::SortFew;

std::int64_t WholeTicks(double seconds, double clock)
{
    const double q = seconds / clock;
    if (!(q > 0.0) || !(q < 0x1p62))
    {
        return 0;
    }
    const double nearest = std::round(q);
    return std::abs(q - nearest) <= q * 1e-9 ? static_cast<std::int64_t>(nearest) : 0;
}

CPulseGrid CPulseGrid::For(const CExcitation& excitation, double clock)
{
    CPulseGrid grid;
    if (!excitation.Pulsed)
    {
        return grid;
    }
    grid.Period = WholeTicks(1.0 / excitation.RepetitionRate, clock);
    grid.Bin = std::max<std::int64_t>(1, WholeTicks(excitation.TcspcBin, clock));
    // FWHM = 2 sqrt(2 ln 2) sigma
    grid.IrfSigma = excitation.IrfFwhm / clock / 2.3548200450309493;
    // A bin more, so that flooring to the grid cannot reach back before the step.
    grid.Guard = static_cast<std::int64_t>(std::ceil(8.0 * grid.IrfSigma)) + grid.Bin;
    grid.InversePeriod = 1.0 / static_cast<double>(grid.Period);
    grid.InverseBin = 1.0 / static_cast<double>(grid.Bin);
    return grid;
}

void NanotimesOfTicks(const std::int64_t* ticks, std::size_t count, const CPulseGrid& grid,
                      std::uint16_t* out)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::int64_t tick = ticks[i];
        if (tick < 0 || tick > MaxCycleTicks)
        {
            out[i] = NanotimeOfTick(tick, grid); // none such is made
            continue;
        }
        // Below 2^52 the quotients by reciprocals miss by one at most.
        auto wraps = static_cast<std::int64_t>(static_cast<double>(tick) * grid.InversePeriod);
        std::int64_t since = tick - wraps * grid.Period;
        while (since < 0)
        {
            since += grid.Period;
        }
        while (since >= grid.Period)
        {
            since -= grid.Period;
        }
        auto bins = static_cast<std::int64_t>(static_cast<double>(since) * grid.InverseBin);
        while (bins * grid.Bin > since)
        {
            --bins;
        }
        while ((bins + 1) * grid.Bin <= since)
        {
            ++bins;
        }
        out[i] = static_cast<std::uint16_t>(bins);
    }
}

CStepSpan CStepSpan::For(std::int64_t start, std::int64_t end, const CPulseGrid& grid)
{
    CStepSpan step{start, end, 0, 0};
    if (grid.Period > 0)
    {
        step.FirstPulse = PulsesBefore(start + grid.Guard, grid);
        step.Pulses = PulsesBefore(end + grid.Guard, grid) - step.FirstPulse;
    }
    return step;
}

namespace timing
{

// Excitations at uniform times of the step, in order.
void PlaceContinuousPhotons(const CPlacementRule& rule, CEmitterState& emitter,
                            const CStepSpan& step, std::uint32_t photons,
                            std::vector<std::int64_t>& arrivals,
                            std::vector<std::uint64_t>& scratch,
                            std::vector<std::uint32_t>* photonIndex, CBrightIntervals bright)
{
    CRandom& random = emitter.Source;
    const double lifetime = rule.LifetimeTicks;
    const auto from = static_cast<double>(step.Start);
    const auto width = static_cast<double>(step.End - step.Start);
    scratch.resize(photons);
    for (std::uint32_t i = 0; i < photons; ++i)
    {
        scratch[i] = random.Next() >> 11;
    }
    if (photons <= 16)
    {
        SortFew(scratch);
    }
    else
    {
        std::sort(scratch.begin(), scratch.end());
    }
    // Dark states: the uniform lies on the union of the bright intervals, laid
    // end to end, and is carried to the interval it falls in.
    const double* pair = bright.Pairs;
    const double* const pairsEnd = pair == nullptr ? nullptr : pair + 2 * bright.Count;
    double brightLength = 1.0;
    if (pair != nullptr)
    {
        brightLength = 0.0;
        for (const double* q = pair; q != pairsEnd; q += 2)
        {
            brightLength += q[1] - q[0];
        }
    }
    double before = 0.0; // bright length before the interval at pair
    for (std::size_t k = 0; k < scratch.size(); ++k)
    {
        double at = static_cast<double>(scratch[k]) * 0x1p-53;
        if (pair != nullptr)
        {
            at *= brightLength;
            // In order: the intervals are walked once for all the photons.
            while (pair + 2 != pairsEnd && at >= before + (pair[1] - pair[0]))
            {
                before += pair[1] - pair[0];
                pair += 2;
            }
            at = std::min(pair[0] + (at - before), pair[1]);
        }
        const double excited = from + at * width;
        if (excited < emitter.ExcitedUntil)
        {
            continue; // still excited: no molecule to excite
        }
        const double delay = lifetime > 0.0 ? Exponential(random) * lifetime : 0.0;
        emitter.ExcitedUntil = excited + delay;
        if (emitter.ExcitedUntil < BeyondAnyCycle)
        {
            arrivals.push_back(static_cast<std::int64_t>(emitter.ExcitedUntil));
            if (photonIndex != nullptr)
            {
                photonIndex->push_back(static_cast<std::uint32_t>(k));
            }
        }
    }
}

} // namespace timing

void CStepPlacer::AddRouted(const CPlacementRule& rule, CEmitterState& emitter,
                            std::uint32_t photons, const std::uint32_t* split,
                            CBrightIntervals bright)
{
    // Which detector each photon reaches (none: the index past the last): the
    // routed counts in a uniformly random order, from the molecule's source,
    // so that a photon's detector is independent of its time.
    const std::size_t detectors = Routed.size();
    Left.assign(split, split + detectors);
    std::uint32_t routed = 0;
    for (const std::uint32_t c : Left)
    {
        routed += c;
    }
    Left.push_back(photons - routed);
    Labels.resize(photons);
    for (std::uint32_t i = 0; i < photons; ++i)
    {
        std::uint64_t u = IndexBelow(emitter.Source, photons - i);
        std::size_t d = 0;
        while (u >= Left[d])
        {
            u -= Left[d];
            ++d;
        }
        --Left[d];
        Labels[i] = static_cast<std::uint32_t>(d);
    }
    const std::size_t base = Arrivals.size();
    Indices.clear();
    Ensure();
    PlaceMoleculePhotons(rule, emitter, Step, photons, Arrivals, Scratch, &Indices, bright);
    for (std::size_t j = base; j < Arrivals.size(); ++j)
    {
        const std::uint32_t d = Labels[Indices[j - base]];
        if (d < detectors)
        {
            Routed[d].push_back(Arrivals[j]);
        }
    }
    Arrivals.resize(base);
}

void CStepPlacer::Finish()
{
    for (std::vector<std::int64_t>& arrivals : Routed)
    {
        SortArrivals(arrivals);
    }
    SortArrivals(Arrivals);
}

void SortArrivals(std::int64_t* first, std::int64_t* last)
{
    // A step's few photons: insertion sort, the same order std::sort gives.
    const auto n = static_cast<std::size_t>(last - first);
    if (n <= 16)
    {
        for (std::size_t i = 1; i < n; ++i)
        {
            const std::int64_t tick = first[i];
            std::size_t j = i;
            for (; j > 0 && first[j - 1] > tick; --j)
            {
                first[j] = first[j - 1];
            }
            first[j] = tick;
        }
        return;
    }
    std::sort(first, last);
}

} // namespace vdm
