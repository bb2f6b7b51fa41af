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

namespace
{

// FastMinusLog inline, for the placement's loops.
inline double MinusLogByTable(double u)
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

} // namespace

double FastMinusLog(double u)
{
    return MinusLogByTable(u);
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

namespace
{

// The ziggurat's common case from output v: the strip from its low 7 bits, a
// signed uniform from its top 53, inside the strip's rectangle below the
// next one.
inline bool InsideZigguratRectangle(std::uint64_t v, double& x)
{
    const auto i = static_cast<int>(v & 127u);
    const double u = static_cast<double>(v >> 11) * 0x1p-52 - 1.0; // [-1, 1)
    x = u * Ziggurat.X[i];
    return std::abs(x) < Ziggurat.X[i + 1];
}

// e^q for q in [-6, 0] within 2e-14 of it (PortableExp's range reduction,
// eleven terms by Horner's rule: no division, a chain a third as long).
inline double QuickExp(double q)
{
    constexpr double Ln2High = 0.693147180369123816490;
    constexpr double Ln2Low = 1.90821492927058770002e-10;
    constexpr double InverseLn2 = 1.44269504088896340736;
    const double k = std::floor(q * InverseLn2 + 0.5);
    const double r = (q - k * Ln2High) - k * Ln2Low;
    double p = 1.0 / 39916800.0; // 1 / 11!
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    return std::ldexp(p, static_cast<int>(k));
}

// y < PortableExp(q) for q in [-6, 0]: the two lie within 3e-14 of each
// other, so only a y within 1e-12 of the density needs the exact one.
inline bool BelowDensity(double y, double q)
{
    const double e = QuickExp(q);
    if (y < e * (1.0 - 1e-12))
    {
        return true;
    }
    if (y > e * (1.0 + 1e-12))
    {
        return false;
    }
    return y < PortableExp(q);
}

// The rest of a deviate whose output v missed its rectangle: the tail or
// the wedge, else new outputs from the top.
[[gnu::noinline]] double StandardNormalBeyond(CRandom& random, std::uint64_t v, double limit)
{
    const CZiggurat& z = Ziggurat;
    for (;; v = random.Next())
    {
        const auto i = static_cast<int>(v & 127u);
        const double u = static_cast<double>(v >> 11) * 0x1p-52 - 1.0; // [-1, 1)
        const double x = u * z.X[i];
        if (std::abs(x) < z.X[i + 1])
        {
            return x;
        }
        if (i == 0)
        {
            // The tail beyond R (Marsaglia): R + E1 / R, accepted when 2 E2 > (E1 / R)^2.
            double t = 0.0;
            double e = 0.0;
            do
            {
                t = MinusLogByTable(static_cast<double>((random.Next() >> 11) + 1) * 0x1p-53) /
                    CZiggurat::R;
                e = MinusLogByTable(static_cast<double>((random.Next() >> 11) + 1) * 0x1p-53);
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
        if (BelowDensity(y, -0.5 * x * x))
        {
            return x;
        }
    }
}

inline double NextStandardNormal(CRandom& random, double limit)
{
    const std::uint64_t v = random.Next();
    double x = 0.0;
    return InsideZigguratRectangle(v, x) ? x : StandardNormalBeyond(random, v, limit);
}

} // namespace

double StandardNormal(CRandom& random, double limit)
{
    return NextStandardNormal(random, limit);
}

namespace
{

// floor(x) for |x| < 2^62 by truncation, which is one instruction where
// std::floor is a sequence without SSE4.1.
inline double FloorOf(double x)
{
    const auto t = static_cast<double>(static_cast<std::int64_t>(x));
    return t > x ? t - 1.0 : t;
}

// Ticks no cycle reaches (MaxCycleTicks is 2^51).
constexpr double BeyondAnyCycle = 0x1p60;

// An exponential of mean 1 from one output, as ExponentialFromRaw draws it.
double Exponential(CRandom& random)
{
    return MinusLogByTable(static_cast<double>((random.Next() >> 11) + 1) * 0x1p-53);
}

// A uniform index of [0, n) from output v (53 bits scaled, the rounding up
// folded back; below 2^63, so the signed conversion, one instruction).
inline std::uint64_t IndexFromRaw(std::uint64_t v, std::uint64_t n)
{
    const auto i =
        static_cast<std::int64_t>(static_cast<double>(v >> 11) * 0x1p-53 * static_cast<double>(n));
    return std::min(static_cast<std::uint64_t>(i), n - 1);
}

std::uint64_t IndexBelow(CRandom& random, std::uint64_t n)
{
    return IndexFromRaw(random.Next(), n);
}

// The generator's next outputs read in place, without a check per output:
// the `count` untempered words from its position when its current block of
// state words holds them (after the regeneration the next output would
// make), else null; the caller moves the position past those it takes.
inline const std::uint64_t* OutputsInBlock(CMersenneTwister64& mt, std::size_t count)
{
    if (mt.Position >= CMersenneTwister64::StateSize)
    {
        mt.Regenerate();
    }
    return mt.Position + count <= CMersenneTwister64::StateSize ? mt.Words.data() + mt.Position
                                                                : nullptr;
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

// Floyd's sampling of k < n distinct indices of [0, n) for n <= 64: the set
// as the bits of a word.
std::uint64_t FewDistinctIndices(CRandom& random, std::uint64_t n, std::uint64_t k)
{
    std::uint64_t taken = 0;
    CMersenneTwister64& mt = random.Generator();
    if (const std::uint64_t* w = k == 0 ? nullptr : OutputsInBlock(mt, k))
    {
        for (std::uint64_t j = n - k; j < n; ++j)
        {
            const std::uint64_t t = IndexFromRaw(CMersenneTwister64::Temper(*w++), j + 1);
            taken |= std::uint64_t{1} << ((taken >> t & 1u) != 0 ? j : t);
        }
        mt.Position += k;
        return taken;
    }
    for (std::uint64_t j = n - k; j < n; ++j)
    {
        const std::uint64_t t = IndexBelow(random, j + 1);
        taken |= std::uint64_t{1} << ((taken >> t & 1u) != 0 ? j : t);
    }
    return taken;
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
        std::uint64_t taken = FewDistinctIndices(random, n, k);
        chosen.resize(static_cast<std::size_t>(k));
        for (std::uint64_t* out = chosen.data(); taken != 0; taken &= taken - 1)
        {
            *out++ = static_cast<std::uint64_t>(std::countr_zero(taken));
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

namespace
{

// A pulsed photon's arrival tick from its pulse and its delay plus jitter:
// its time since the latest pulse at or before it, in whole bins, with the
// floors by reciprocals put right where they miss.
struct CArrivalGrid
{
    explicit CArrivalGrid(const CPulseGrid& g)
        : Grid(g), Period(static_cast<double>(g.Period)), Bin(static_cast<double>(g.Bin)),
          LastBin(static_cast<double>((g.Period - 1) / g.Bin))
    {
    }

    // `delayed`: offsets mostly after the pulse, where a branch on the sign
    // is foreseen; a jitter alone falls on either side as often.
    std::int64_t Tick(std::int64_t pulse, double offset, bool delayed) const
    {
        const double periods = offset * Grid.InversePeriod;
        double wraps = delayed ? FloorOf(periods) : std::floor(periods);
        double since = offset - wraps * Period;
        if (since < 0.0)
        {
            since += Period;
            wraps -= 1.0;
        }
        else if (since >= Period)
        {
            since -= Period;
            wraps += 1.0;
        }
        // since >= 0 here: the floor is the truncation.
        double bins = static_cast<double>(static_cast<std::int64_t>(since * Grid.InverseBin));
        if (bins * Bin > since)
        {
            bins -= 1.0;
        }
        else if ((bins + 1.0) * Bin <= since)
        {
            bins += 1.0;
        }
        bins = std::min(bins, LastBin);
        const std::int64_t latest = pulse + static_cast<std::int64_t>(wraps);
        return latest * Grid.Period + static_cast<std::int64_t>(bins) * Grid.Bin;
    }

    const CPulseGrid& Grid;
    double Period, Bin, LastBin;
};

// The draws of the next few photons computed ahead, side by side: their
// delays, their jitters' first tries, and whether each stayed inside its
// rectangle; Drawn photons' draws from the run's first output, Taken of
// them used.
struct CPulsedDraws
{
    static constexpr std::size_t Batch = 16;
    double Delays[Batch];
    double Jitters[Batch];
    std::uint32_t Inside = 0;
    std::size_t Drawn = 0;
    std::size_t Taken = 0;

    // Photon t's draws from its outputs at o: the delay's first with a
    // lifetime, then the jitter's with an IRF.
    [[gnu::always_inline]] void Draw(std::size_t t, const std::uint64_t* o,
                                     const CPlacementRule& rule, std::size_t outputs)
    {
        const double lifetime = rule.LifetimeTicks;
        const double sigma = rule.Grid.IrfSigma;
        Delays[t] =
            lifetime > 0.0
                ? MinusLogByTable(
                      static_cast<double>((CMersenneTwister64::Temper(o[0]) >> 11) + 1) * 0x1p-53) *
                      lifetime
                : 0.0;
        double x = 0.0;
        const bool in = !(sigma > 0.0) ||
                        InsideZigguratRectangle(CMersenneTwister64::Temper(o[outputs - 1]), x);
        Jitters[t] = sigma > 0.0 ? sigma * x : 0.0;
        Inside |= static_cast<std::uint32_t>(in ? 1u : 0u) << t;
    }
};

// The chosen pulses' photons (offsets from the step's first pulse, in
// ascending order, from next): each, unless the molecule is still excited
// by an earlier pulse, draws its delay (with a lifetime) and then its
// jitter (with an IRF). The outputs are read in place from the generator's
// block, its position held in a local, and the draws of the next few
// photons are computed side by side; a delay beyond the cycle or a jitter
// outside the ziggurat's rectangle takes other outputs, so the next photons'
// draws are computed anew from there.
template <typename NextOffset>
void PlacePulsedPhotons(const CPlacementRule& rule, CEmitterState& emitter, std::int64_t first,
                        std::size_t count, NextOffset&& next, CPulsedDraws& draws,
                        std::vector<std::int64_t>& arrivals,
                        std::vector<std::uint32_t>* photonIndex)
{
    const CPulseGrid& g = rule.Grid;
    const CArrivalGrid grid(g);
    const double lifetime = rule.LifetimeTicks;
    const double sigma = g.IrfSigma;
    const bool delayed = lifetime > 0.0;
    const bool jittered = sigma > 0.0;
    const std::size_t outputs = (delayed ? 1u : 0u) + (jittered ? 1u : 0u); // per photon
    CRandom& random = emitter.Source;
    CMersenneTwister64& mt = random.Generator();
    constexpr std::size_t End = CMersenneTwister64::StateSize;
    std::size_t position = mt.Position;
    double until = emitter.ExcitedUntil;
    const auto arrive = [&](std::int64_t pulse, double offset, std::size_t k)
    {
        arrivals.push_back(grid.Tick(pulse, offset, delayed));
        if (photonIndex != nullptr)
        {
            photonIndex->push_back(static_cast<std::uint32_t>(k));
        }
    };
    std::uint64_t offset = 0;
    for (std::size_t k = 0; next(offset); ++k)
    {
        const std::int64_t pulse = first + static_cast<std::int64_t>(offset);
        const auto excited = static_cast<double>(pulse * g.Period);
        if (excited < until)
        {
            continue; // still excited by an earlier pulse: no draw
        }
        if (outputs == 0)
        {
            until = excited;
            arrive(pulse, 0.0, k);
            continue;
        }
        if (draws.Taken == draws.Drawn)
        {
            if (position >= End)
            {
                mt.Regenerate(); // as the next output would
                position = 0;
            }
            const std::size_t room = outputs == 2 ? (End - position) / 2 : End - position;
            draws.Drawn = std::min({room, count - k, CPulsedDraws::Batch});
            draws.Taken = 0;
            draws.Inside = 0;
            if (draws.Drawn == 0)
            {
                // The photon's outputs straddle a regeneration: one by one.
                mt.Position = position;
                const double delay = delayed ? Exponential(random) * lifetime : 0.0;
                until = excited + delay;
                if (delay < BeyondAnyCycle)
                {
                    arrive(pulse,
                           delay + (jittered ? sigma * NextStandardNormal(random, 8.0) : 0.0), k);
                }
                position = mt.Position;
                continue;
            }
            // Side by side: each photon's delay and the first try of its jitter.
            const std::uint64_t* const w = mt.Words.data() + position;
            for (std::size_t t = 0; t < draws.Drawn; ++t)
            {
                draws.Draw(t, w + t * outputs, rule, outputs);
            }
        }
        const double delay = draws.Delays[draws.Taken];
        until = excited + delay;
        if (!(delay < BeyondAnyCycle))
        {
            // A lifetime far beyond the cycle: the photon never comes, no jitter.
            ++position;
            draws.Drawn = draws.Taken = 0;
            continue;
        }
        position += outputs;
        if ((draws.Inside >> draws.Taken & 1u) == 0)
        {
            // The rest of the deviate draws on from here.
            const std::uint64_t v = CMersenneTwister64::Temper(mt.Words[position - 1]);
            mt.Position = position;
            const double jitter = sigma * StandardNormalBeyond(random, v, 8.0);
            position = mt.Position;
            draws.Drawn = draws.Taken = 0;
            arrive(pulse, delay + jitter, k);
            continue;
        }
        arrive(pulse, delay + draws.Jitters[draws.Taken], k);
        ++draws.Taken;
    }
    mt.Position = position;
    emitter.ExcitedUntil = until;
}

} // namespace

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
        const auto n = static_cast<std::uint64_t>(pulses);
        if (bright.Pairs == nullptr && photons < n && photons <= 32 && n <= 64)
        {
            // The common case: the chosen pulses straight from their bits,
            // and where the generator's block holds all their outputs, their
            // choice and the photons' draws in one loop.
            std::uint64_t taken = 0;
            CPulsedDraws draws;
            CMersenneTwister64& mt = random.Generator();
            if (photons > 0 && mt.Position >= CMersenneTwister64::StateSize)
            {
                mt.Regenerate(); // as the choice's first output would
            }
            if (photons > 0 && rule.LifetimeTicks > 0.0 && g.IrfSigma > 0.0 &&
                photons <= CPulsedDraws::Batch &&
                mt.Position + 3 * photons <= CMersenneTwister64::StateSize)
            {
                const std::uint64_t* const w = mt.Words.data() + mt.Position;
                for (std::uint64_t i = 0, j = n - photons; i < photons; ++i, ++j)
                {
                    const std::uint64_t t = IndexFromRaw(CMersenneTwister64::Temper(w[i]), j + 1);
                    taken |= std::uint64_t{1} << ((taken >> t & 1u) != 0 ? j : t);
                    draws.Draw(i, w + photons + 2 * i, rule, 2);
                }
                mt.Position += photons;
                draws.Drawn = photons;
            }
            else
            {
                taken = FewDistinctIndices(random, n, photons);
            }
            const auto fromBits = [&taken](std::uint64_t& offset)
            {
                if (taken == 0)
                {
                    return false;
                }
                offset = static_cast<std::uint64_t>(std::countr_zero(taken));
                taken &= taken - 1;
                return true;
            };
            PlacePulsedPhotons(rule, emitter, first, photons, fromBits, draws, arrivals,
                               photonIndex);
            return;
        }
        DistinctIndices(random, n, photons, scratch);
        if (bright.Pairs != nullptr)
        {
            BrightPulseOffsets(step, g, bright, scratch);
        }
        std::size_t i = 0;
        const auto fromList = [&scratch, &i](std::uint64_t& offset)
        {
            if (i == scratch.size())
            {
                return false;
            }
            offset = scratch[i++];
            return true;
        };
        CPulsedDraws draws;
        PlacePulsedPhotons(rule, emitter, first, scratch.size(), fromList, draws, arrivals,
                           photonIndex);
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
