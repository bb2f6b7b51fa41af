#include "simulation/PhotonTiming.h"

#include "simulation/TimeTagDetector.h"

#include <algorithm>
#include <cmath>

namespace vdm
{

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
    return grid;
}

double StandardNormal(CRandom& random, double limit)
{
    for (;;)
    {
        const double u = 2.0 * CRandom::UniformFromRaw(random.Next()) - 1.0;
        const double v = 2.0 * CRandom::UniformFromRaw(random.Next()) - 1.0;
        const double s = u * u + v * v;
        if (!(s < 1.0) || s == 0.0)
        {
            continue;
        }
        const double z = u * std::sqrt(2.0 * MinusLog(s) / s);
        if (!(std::abs(z) > limit))
        {
            return z;
        }
    }
}

namespace
{

// A uniform index of [0, n) from one output (53 bits scaled, the rounding up
// folded back).
std::uint64_t IndexBelow(CRandom& random, std::uint64_t n)
{
    const auto i = static_cast<std::uint64_t>(static_cast<double>(random.Next() >> 11) * 0x1p-53 *
                                              static_cast<double>(n));
    return std::min(i, n - 1);
}

// k distinct indices of [0, n), ascending, into chosen: Floyd's sampling
// for a few, selection sampling where they are many.
void DistinctIndices(CRandom& random, std::uint64_t n, std::uint64_t k,
                     std::vector<std::uint64_t>& chosen)
{
    chosen.clear();
    if (k >= n)
    {
        for (std::uint64_t i = 0; i < n; ++i)
        {
            chosen.push_back(i);
        }
        return;
    }
    if (k <= 32)
    {
        for (std::uint64_t j = n - k; j < n; ++j)
        {
            const std::uint64_t t = IndexBelow(random, j + 1);
            const bool taken = std::find(chosen.begin(), chosen.end(), t) != chosen.end();
            chosen.push_back(taken ? j : t);
        }
        std::sort(chosen.begin(), chosen.end());
        return;
    }
    std::uint64_t left = k;
    for (std::uint64_t i = 0; i < n && left != 0; ++i)
    {
        // Index i is taken with probability left / (n - i).
        if (IndexBelow(random, n - i) < left)
        {
            chosen.push_back(i);
            --left;
        }
    }
}

} // namespace

void PlaceMoleculePhotons(const CPlacementRule& rule, CEmitterState& emitter, std::int64_t start,
                          std::int64_t end, std::uint32_t photons,
                          std::vector<std::int64_t>& arrivals, std::vector<std::uint64_t>& scratch)
{
    CRandom& random = emitter.Source;
    const double lifetime = rule.LifetimeTicks;
    if (rule.Pulsed)
    {
        const CPulseGrid& g = rule.Grid;
        // The step's pulses: p x Period in [start + Guard, end + Guard).
        const std::int64_t first = (start + g.Guard + g.Period - 1) / g.Period;
        const std::int64_t last = (end + g.Guard + g.Period - 1) / g.Period;
        if (last <= first)
        {
            return;
        }
        DistinctIndices(random, static_cast<std::uint64_t>(last - first), photons, scratch);
        const auto period = static_cast<double>(g.Period);
        const std::int64_t lastBin = (g.Period - 1) / g.Bin;
        for (const std::uint64_t index : scratch)
        {
            const std::int64_t pulse = first + static_cast<std::int64_t>(index);
            const auto excited = static_cast<double>(pulse * g.Period);
            if (excited < emitter.ExcitedUntil)
            {
                continue; // still excited by an earlier pulse
            }
            const double delay =
                lifetime > 0.0 ? ExponentialFromRaw(random.Next()) * lifetime : 0.0;
            emitter.ExcitedUntil = excited + delay;
            const double jitter = g.IrfSigma > 0.0 ? g.IrfSigma * StandardNormal(random, 8.0) : 0.0;
            // The arrival's time since the latest pulse at or before it.
            const double offset = delay + jitter;
            double wraps = std::floor(offset / period);
            double since = offset - wraps * period;
            if (since < 0.0)
            {
                since += period;
                wraps -= 1.0;
            }
            const std::int64_t bin = std::min(static_cast<std::int64_t>(since) / g.Bin, lastBin);
            const std::int64_t latest = pulse + static_cast<std::int64_t>(wraps);
            arrivals.push_back(latest * g.Period + bin * g.Bin);
        }
        return;
    }
    // Continuous excitation: excitations at uniform times of the step, in order.
    const auto from = static_cast<double>(start);
    const auto width = static_cast<double>(end - start);
    scratch.resize(photons);
    for (std::uint32_t i = 0; i < photons; ++i)
    {
        scratch[i] = random.Next() >> 11;
    }
    std::sort(scratch.begin(), scratch.end());
    for (const std::uint64_t raw : scratch)
    {
        const double excited = from + static_cast<double>(raw) * 0x1p-53 * width;
        if (excited < emitter.ExcitedUntil)
        {
            continue; // still excited: no molecule to excite
        }
        const double delay = lifetime > 0.0 ? ExponentialFromRaw(random.Next()) * lifetime : 0.0;
        emitter.ExcitedUntil = excited + delay;
        arrivals.push_back(static_cast<std::int64_t>(emitter.ExcitedUntil));
    }
}

} // namespace vdm
