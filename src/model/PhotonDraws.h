#pragma once

// The draws of the photon placement, shared by its files (PhotonTiming.cpp,
// PulsedPlacement.cpp, PhotonDraws.cpp): the inline ones its loops call and
// the rarer ones beside the tables in PhotonDraws.cpp.

#include "model/PhotonTiming.h"
#include "random/Random.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vdm::timing
{

// ln of 1024 points c_j in [1, 2), by way of their reciprocals, so that
// ln m = ln(m / c_j) + ln c_j with m / c_j within 2^-11 of 1.
constexpr int LogTableBits = 10;
struct CLogTable
{
    double Inverse[1 << LogTableBits];
    double Log[1 << LogTableBits];

    CLogTable();
};

// The tables are the program's own (hidden where the format has visibility),
// so that the position-independent library reads them directly, not through
// its global offset table.
#if defined(__ELF__)
#define VDM_TIMING_TABLE [[gnu::visibility("hidden")]]
#else
#define VDM_TIMING_TABLE
#endif

VDM_TIMING_TABLE extern const CLogTable LogTable;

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

    CZiggurat();
};

VDM_TIMING_TABLE extern const CZiggurat Ziggurat;

// FastMinusLog inline, for the placement's loops.
[[gnu::always_inline]] inline double MinusLogByTable(double u)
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

// The ziggurat's common case from output v: the strip from its low 7 bits, a
// signed uniform from its top 53, inside the strip's rectangle below the
// next one.
[[gnu::always_inline]] inline bool InsideZigguratRectangle(std::uint64_t v, double& x)
{
    const auto i = static_cast<int>(v & 127u);
    const double u = static_cast<double>(v >> 11) * 0x1p-52 - 1.0; // [-1, 1)
    x = u * Ziggurat.X[i];
    return std::abs(x) < Ziggurat.X[i + 1];
}

// The rest of a deviate whose output v missed its rectangle: the tail or
// the wedge, else new outputs from the top.
[[gnu::noinline]] double StandardNormalBeyond(CRandom& random, std::uint64_t v, double limit);

inline double NextStandardNormal(CRandom& random, double limit)
{
    const std::uint64_t v = random.Next();
    double x = 0.0;
    return InsideZigguratRectangle(v, x) ? x : StandardNormalBeyond(random, v, limit);
}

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
inline double Exponential(CRandom& random)
{
    return MinusLogByTable(static_cast<double>((random.Next() >> 11) + 1) * 0x1p-53);
}

// A uniform index of [0, n) from output v (53 bits scaled, the rounding up
// folded back; below 2^63, so the signed conversion, one instruction).
[[gnu::always_inline]] inline std::uint64_t IndexFromRaw(std::uint64_t v, std::uint64_t n)
{
    const auto i =
        static_cast<std::int64_t>(static_cast<double>(v >> 11) * 0x1p-53 * static_cast<double>(n));
    return std::min(static_cast<std::uint64_t>(i), n - 1);
}

inline std::uint64_t IndexBelow(CRandom& random, std::uint64_t n)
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
inline void SortFew(std::vector<std::uint64_t>& values)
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
std::uint64_t FewDistinctIndices(CRandom& random, std::uint64_t n, std::uint64_t k);

// k distinct indices of [0, n), ascending, into chosen: Floyd's sampling
// for a few, selection sampling where they are many.
void DistinctIndices(CRandom& random, std::uint64_t n, std::uint64_t k,
                     std::vector<std::uint64_t>& chosen);

// ceil(x / period) for x >= 0, by the reciprocal and put right where it
// misses: no integer division on the photons' path.
inline std::int64_t PulsesBefore(std::int64_t x, const CPulseGrid& grid)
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

// A molecule's photons of a step under continuous excitation
// (PlaceMoleculePhotons, whose pulsed placement is in PulsedPlacement.cpp).
void PlaceContinuousPhotons(const CPlacementRule& rule, CEmitterState& emitter,
                            const CStepSpan& step, std::uint32_t photons,
                            std::vector<std::int64_t>& arrivals,
                            std::vector<std::uint64_t>& scratch,
                            std::vector<std::uint32_t>* photonIndex, CBrightIntervals bright);

} // namespace vdm::timing
