#include "model/PhotonDraws.h"

#include "detector/TimeTagDetector.h"

namespace vdm
{

namespace timing
{

CLogTable::CLogTable()
{
    constexpr double Size = 1 << LogTableBits;
    for (int j = 0; j < (1 << LogTableBits); ++j)
    {
        Inverse[j] = 1.0 / (1.0 + (j + 0.5) / Size);
        Log[j] = MinusLog(Inverse[j]); // ln(1 / Inverse[j])
    }
}

const CLogTable LogTable;

CZiggurat::CZiggurat()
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

const CZiggurat Ziggurat;

namespace
{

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

} // namespace

double StandardNormalBeyond(CRandom& random, std::uint64_t v, double limit)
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

} // namespace timing

double FastMinusLog(double u)
{
    return timing::MinusLogByTable(u);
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

double StandardNormal(CRandom& random, double limit)
{
    return timing::NextStandardNormal(random, limit);
}

} // namespace vdm
