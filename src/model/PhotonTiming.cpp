#include "model/PhotonTiming.h"

#include "detector/TimeTagDetector.h"

#include <algorithm>
#include <bit>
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
    grid.InversePeriod = 1.0 / static_cast<double>(grid.Period);
    grid.InverseBin = 1.0 / static_cast<double>(grid.Bin);
    return grid;
}

namespace
{

// ln of 1024 points c_j in [1, 2), by way of their reciprocals, so that
// ln m = ln(m / c_j) + ln c_j with m / c_j within 2^-11 of 1.
constexpr int LogTableBits = 10;
struct CLogTable
{
    double Inverse[1 << LogTableBits];
    double Log[1 << LogTableBits];

    CLogTable()
    {
        constexpr double Size = 1 << LogTableBits;
        for (int j = 0; j < (1 << LogTableBits); ++j)
        {
            Inverse[j] = 1.0 / (1.0 + (j + 0.5) / Size);
            Log[j] = MinusLog(Inverse[j]); // ln(1 / Inverse[j])
        }
    }
};

const CLogTable LogTable;

} // namespace

double FastMinusLog(double u)
{
    const auto bits = std::bit_cast<std::uint64_t>(u);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
    const std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    const auto j = static_cast<std::size_t>(mantissa >> (52 - LogTableBits));
    const double m = std::bit_cast<double>(mantissa | 0x3FF0000000000000u); // [1, 2)
    const double r = m * LogTable.Inverse[j] - 1.0;
    // ln(1 + r) for |r| < 2^-11: five terms of its series reach the last bit.
    const double lnR = r * (1.0 + r * (-0.5 + r * (1.0 / 3.0 + r * (-0.25 + r * (1.0 / 5.0)))));
    constexpr double Ln2 = 0.693147180559945309417;
    const double ln = static_cast<double>(exponent) * Ln2 + LogTable.Log[j] + lnR;
    return ln < 0.0 ? -ln : 0.0;
}

double PortableExp(double x)
{
    // e^x = 2^k e^r, |r| <= ln 2 / 2: fourteen terms of the series, ln 2 in
    // two parts so that r is exact to the last bit.
    constexpr double Ln2High = 0.693147180369123816490; // 32 bits
    constexpr double Ln2Low = 1.90821492927058770002e-10;
    constexpr double InverseLn2 = 1.44269504088896340736;
    const double k = std::floor(x * InverseLn2 + 0.5);
    const double r = (x - k * Ln2High) - k * Ln2Low;
    double series = 1.0;
    for (int n = 14; n >= 1; --n)
    {
        series = 1.0 + r * series / n;
    }
    return std::ldexp(series, static_cast<int>(k));
}

namespace
{

// The ziggurat of the standard normal density f(x) = e^(-x^2 / 2): 128
// strips of equal area V, strip i from X[i + 1] to X[i] under f(X[i + 1]),
// the base strip (i = 0) with the tail beyond R; X[0] = V / f(R) its width
// as a rectangle.
struct CZiggurat
{
    static constexpr int Strips = 128;
    static constexpr double R = 3.442619855899;
    static constexpr double V = 9.91256303526217e-3;
    double X[Strips + 1];
    double F[Strips + 1];

    CZiggurat()
    {
        const auto f = [](double x) { return PortableExp(-0.5 * x * x); };
        X[0] = V / f(R);
        X[1] = R;
        for (int i = 1; i < Strips - 1; ++i)
        {
            // f(X[i + 1]) = f(X[i]) + V / X[i]
            X[i + 1] = std::sqrt(2.0 * MinusLog(f(X[i]) + V / X[i]));
        }
        X[Strips] = 0.0;
        for (int i = 0; i <= Strips; ++i)
        {
            F[i] = f(X[i]);
        }
    }
};

const CZiggurat Ziggurat;

} // namespace

double StandardNormal(CRandom& random, double limit)
{
    const CZiggurat& z = Ziggurat;
    for (;;)
    {
        // One output: the strip from its low 7 bits, a signed uniform from its top 53.
        const std::uint64_t v = random.Next();
        const auto i = static_cast<int>(v & 127u);
        const double u = static_cast<double>(v >> 11) * 0x1p-52 - 1.0; // [-1, 1)
        const double x = u * z.X[i];
        if (std::abs(x) < z.X[i + 1])
        {
            return x; // inside the strip's rectangle below the next one: the common case
        }
        if (i == 0)
        {
            // The tail beyond R (Marsaglia): R + E1 / R, accepted when 2 E2 > (E1 / R)^2.
            double t = 0.0;
            double e = 0.0;
            do
            {
                t = FastMinusLog(static_cast<double>((random.Next() >> 11) + 1) * 0x1p-53) /
                    CZiggurat::R;
                e = FastMinusLog(static_cast<double>((random.Next() >> 11) + 1) * 0x1p-53);
            } while (2.0 * e < t * t);
            const double tail = CZiggurat::R + t;
            if (tail > limit)
            {
                continue;
            }
            return u < 0.0 ? -tail : tail;
        }
        // The wedge between the rectangle and the density.
        const double y = z.F[i] + CRandom::UniformFromRaw(random.Next()) * (z.F[i + 1] - z.F[i]);
        if (y < PortableExp(-0.5 * x * x))
        {
            return x;
        }
    }
}

namespace
{

// Ticks no cycle reaches (MaxCycleTicks is 2^51).
constexpr double BeyondAnyCycle = 0x1p60;

// An exponential of mean 1 from one output, as ExponentialFromRaw draws it.
double Exponential(CRandom& random)
{
    return FastMinusLog(static_cast<double>((random.Next() >> 11) + 1) * 0x1p-53);
}

// A uniform index of [0, n) from one output (53 bits scaled, the rounding up
// folded back).
std::uint64_t IndexBelow(CRandom& random, std::uint64_t n)
{
    const auto i = static_cast<std::uint64_t>(static_cast<double>(random.Next() >> 11) * 0x1p-53 *
                                              static_cast<double>(n));
    return std::min(i, n - 1);
}

// A few values in ascending order.
void SortFew(std::vector<std::uint64_t>& values)
{
    for (std::size_t i = 1; i < values.size(); ++i)
    {
        const std::uint64_t v = values[i];
        std::size_t j = i;
        for (; j > 0 && values[j - 1] > v; --j)
        {
            values[j] = values[j - 1];
        }
        values[j] = v;
    }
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
    if (k <= 32 && n <= 64)
    {
        // A step's few pulses: the set as bits, read out in ascending order.
        std::uint64_t taken = 0;
        for (std::uint64_t j = n - k; j < n; ++j)
        {
            const std::uint64_t t = IndexBelow(random, j + 1);
            taken |= std::uint64_t{1} << ((taken >> t & 1u) != 0 ? j : t);
        }
        for (; taken != 0; taken &= taken - 1)
        {
            chosen.push_back(static_cast<std::uint64_t>(std::countr_zero(taken)));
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
        SortFew(chosen);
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

namespace
{

// ceil(x / period) for x >= 0, by the reciprocal and put right where it
// misses: no integer division on the photons' path.
std::int64_t PulsesBefore(std::int64_t x, const CPulseGrid& grid)
{
    auto q = static_cast<std::int64_t>(static_cast<double>(x) * grid.InversePeriod);
    while (q * grid.Period < x)
    {
        ++q;
    }
    while (q > 0 && (q - 1) * grid.Period >= x)
    {
        --q;
    }
    return q;
}

// The pulses of a step that lie in its bright intervals, as ranges of pulse
// numbers [first, last) told to f in order: interval [b, e) holds the
// step's pulses at ticks in [start + b w, start + e w), the last one those up
// to the step span's end.
template <typename F>
void ForBrightPulses(const CStepSpan& step, const CPulseGrid& grid, CBrightIntervals bright, F&& f)
{
    const auto width = static_cast<double>(step.End - step.Start);
    const std::int64_t spanEnd = step.FirstPulse + step.Pulses;
    for (std::size_t i = 0; i < bright.Count; ++i)
    {
        const double b = bright.Pairs[2 * i];
        const double e = bright.Pairs[2 * i + 1];
        const std::int64_t lo = step.Start + static_cast<std::int64_t>(std::ceil(b * width));
        const std::int64_t hi = e >= 1.0
                                    ? step.End + grid.Guard
                                    : step.Start + static_cast<std::int64_t>(std::ceil(e * width));
        const std::int64_t first = std::max(PulsesBefore(lo, grid), step.FirstPulse);
        const std::int64_t last = std::min(PulsesBefore(hi, grid), spanEnd);
        if (last > first)
        {
            f(first, last);
        }
    }
}

std::int64_t BrightPulseCount(const CStepSpan& step, const CPulseGrid& grid,
                              CBrightIntervals bright)
{
    std::int64_t total = 0;
    ForBrightPulses(step, grid, bright,
                    [&total](std::int64_t first, std::int64_t last) { total += last - first; });
    return total;
}

// The chosen indices (ascending) among the bright pulses, turned into pulse
// offsets from FirstPulse.
void BrightPulseOffsets(const CStepSpan& step, const CPulseGrid& grid, CBrightIntervals bright,
                        std::vector<std::uint64_t>& chosen)
{
    std::size_t next = 0;
    std::uint64_t before = 0; // bright pulses in the ranges before this one
    ForBrightPulses(step, grid, bright,
                    [&](std::int64_t first, std::int64_t last)
                    {
                        const auto count = static_cast<std::uint64_t>(last - first);
                        for (; next < chosen.size() && chosen[next] < before + count; ++next)
                        {
                            chosen[next] = static_cast<std::uint64_t>(first - step.FirstPulse) +
                                           (chosen[next] - before);
                        }
                        before += count;
                    });
}

} // namespace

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

void PlaceMoleculePhotons(const CPlacementRule& rule, CEmitterState& emitter, const CStepSpan& step,
                          std::uint32_t photons, std::vector<std::int64_t>& arrivals,
                          std::vector<std::uint64_t>& scratch,
                          std::vector<std::uint32_t>* photonIndex, CBrightIntervals bright)
{
    const std::int64_t start = step.Start;
    const std::int64_t end = step.End;
    CRandom& random = emitter.Source;
    const double lifetime = rule.LifetimeTicks;
    if (rule.Pulsed)
    {
        const CPulseGrid& g = rule.Grid;
        const std::int64_t first = step.FirstPulse;
        const std::int64_t pulses =
            bright.Pairs == nullptr ? step.Pulses : BrightPulseCount(step, g, bright);
        if (pulses <= 0)
        {
            return;
        }
        DistinctIndices(random, static_cast<std::uint64_t>(pulses), photons, scratch);
        if (bright.Pairs != nullptr)
        {
            BrightPulseOffsets(step, g, bright, scratch);
        }
        const auto period = static_cast<double>(g.Period);
        const auto bin = static_cast<double>(g.Bin);
        const double lastBin = static_cast<double>((g.Period - 1) / g.Bin);
        for (std::size_t k = 0; k < scratch.size(); ++k)
        {
            const std::int64_t pulse = first + static_cast<std::int64_t>(scratch[k]);
            const auto excited = static_cast<double>(pulse * g.Period);
            if (excited < emitter.ExcitedUntil)
            {
                continue; // still excited by an earlier pulse
            }
            const double delay = lifetime > 0.0 ? Exponential(random) * lifetime : 0.0;
            emitter.ExcitedUntil = excited + delay;
            if (!(delay < BeyondAnyCycle))
            {
                continue; // a lifetime far beyond the cycle: the photon never comes
            }
            const double jitter = g.IrfSigma > 0.0 ? g.IrfSigma * StandardNormal(random, 8.0) : 0.0;
            // The arrival's time since the latest pulse at or before it, and its
            // whole bins: the floors by reciprocals, put right where they miss.
            const double offset = delay + jitter;
            double wraps = std::floor(offset * g.InversePeriod);
            double since = offset - wraps * period;
            if (since < 0.0)
            {
                since += period;
                wraps -= 1.0;
            }
            else if (since >= period)
            {
                since -= period;
                wraps += 1.0;
            }
            double bins = std::floor(since * g.InverseBin);
            if (bins * bin > since)
            {
                bins -= 1.0;
            }
            else if ((bins + 1.0) * bin <= since)
            {
                bins += 1.0;
            }
            bins = std::min(bins, lastBin);
            const std::int64_t latest = pulse + static_cast<std::int64_t>(wraps);
            arrivals.push_back(latest * g.Period + static_cast<std::int64_t>(bins) * g.Bin);
            if (photonIndex != nullptr)
            {
                photonIndex->push_back(static_cast<std::uint32_t>(k));
            }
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

void SortArrivals(std::vector<std::int64_t>& arrivals)
{
    // A step's few photons: insertion sort, the same order std::sort gives.
    if (arrivals.size() <= 16)
    {
        for (std::size_t i = 1; i < arrivals.size(); ++i)
        {
            const std::int64_t tick = arrivals[i];
            std::size_t j = i;
            for (; j > 0 && arrivals[j - 1] > tick; --j)
            {
                arrivals[j] = arrivals[j - 1];
            }
            arrivals[j] = tick;
        }
        return;
    }
    std::sort(arrivals.begin(), arrivals.end());
}

} // namespace vdm
