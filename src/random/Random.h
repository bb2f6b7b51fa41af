#pragma once

#include "random/Saturating.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numbers>

namespace vdm
{

// ln(Gamma(x)) for x > 0. The re-entrant form is used where the C library has
// it, because lgamma() writes the global signgam and the step engine draws on
// several threads at once; both compute the same value.
inline double LogGamma(double x)
{
#if defined(__GLIBC__) || defined(__APPLE__)
    int sign = 0;
    return ::lgamma_r(x, &sign);
#else
    return std::lgamma(x);
#endif
}

// Steady clock in nanoseconds: seeds every random source and times the cycles.
inline std::int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// MT19937-64 of Matsumoto and Nishimura, the generator of std::mt19937_64
// (same seeding, same outputs), with its state open: the step engine keeps
// the position in a register while it draws from the state words.
class CMersenneTwister64
{
public:
    static constexpr std::size_t StateSize = 312;
    // The constants of MT19937-64, here once for the scalar generator and
    // every vector kernel's copy of it.
    static constexpr std::size_t Shift = 156;
    static constexpr std::uint64_t UpperMask = 0xFFFFFFFF80000000ull; // most significant 33 bits
    static constexpr std::uint64_t LowerMask = 0x7FFFFFFFull;         // least significant 31 bits
    static constexpr std::uint64_t Matrix = 0xB5026F5AA96619E9ull;
    static constexpr int TemperU = 29, TemperS = 17, TemperT = 37, TemperL = 43;
    static constexpr std::uint64_t TemperD = 0x5555555555555555ull;
    static constexpr std::uint64_t TemperB = 0x71D67FFFEDA60000ull;
    static constexpr std::uint64_t TemperC = 0xFFF7EEE000000000ull;

    explicit CMersenneTwister64(std::uint64_t seed = 5489u)
    {
        Words[0] = seed;
        for (std::size_t i = 1; i < StateSize; ++i)
        {
            Words[i] = 6364136223846793005ull * (Words[i - 1] ^ (Words[i - 1] >> 62)) + i;
        }
        Position = StateSize;
    }

    // Seeded by a key of several words, as the reference code's array
    // initialisation does it: nearby keys give unrelated states, which single
    // seeds such as N and N + 1 do not promise.
    static CMersenneTwister64 FromKey(std::initializer_list<std::uint64_t> key)
    {
        CMersenneTwister64 mt(19650218u);
        std::array<std::uint64_t, StateSize>& w = mt.Words;
        const std::uint64_t* const words = key.begin();
        const std::size_t length = key.size();
        std::size_t i = 1;
        std::size_t j = 0;
        for (std::size_t k = std::max(StateSize, length); k > 0; --k)
        {
            w[i] = (w[i] ^ ((w[i - 1] ^ (w[i - 1] >> 62)) * 3935559000370003845ull)) + words[j] + j;
            ++i;
            ++j;
            if (i >= StateSize)
            {
                w[0] = w[StateSize - 1];
                i = 1;
            }
            if (j >= length)
            {
                j = 0;
            }
        }
        for (std::size_t k = StateSize - 1; k > 0; --k)
        {
            w[i] = (w[i] ^ ((w[i - 1] ^ (w[i - 1] >> 62)) * 2862933555777941757ull)) - i;
            ++i;
            if (i >= StateSize)
            {
                w[0] = w[StateSize - 1];
                i = 1;
            }
        }
        w[0] = std::uint64_t{1} << 63; // a state that is not all zero
        mt.Position = StateSize;
        return mt;
    }

    std::uint64_t operator()()
    {
        if (Position >= StateSize)
        {
            Regenerate();
        }
        return Temper(Words[Position++]);
    }

    void discard(unsigned long long n)
    {
        for (; n > 0; --n)
        {
            (*this)();
        }
    }

    static std::uint64_t Temper(std::uint64_t z)
    {
        z ^= (z >> TemperU) & TemperD;
        z ^= (z << TemperS) & TemperB;
        z ^= (z << TemperT) & TemperC;
        return z ^ (z >> TemperL);
    }

    // One word of the regeneration from the upper bits of `high` and the
    // lower bits of `low`. The matrix is masked in, not chosen by a branch,
    // so that the compiler vectorises the regeneration's loops.
    static std::uint64_t Twist(std::uint64_t high, std::uint64_t low)
    {
        const std::uint64_t y = (high & UpperMask) | (low & LowerMask);
        return (y >> 1) ^ (Matrix & (0u - (y & 1u)));
    }

    // The next 312 state words; Position starts again at 0.
    void Regenerate()
    {
        std::size_t i = 0;
        for (; i < StateSize - Shift; ++i)
        {
            Words[i] = Words[i + Shift] ^ Twist(Words[i], Words[i + 1]);
        }
        for (; i < StateSize - 1; ++i)
        {
            Words[i] = Words[i - (StateSize - Shift)] ^ Twist(Words[i], Words[i + 1]);
        }
        Words[StateSize - 1] = Words[Shift - 1] ^ Twist(Words[StateSize - 1], Words[0]);
        Position = 0;
    }

    bool operator==(const CMersenneTwister64&) const = default;

    std::array<std::uint64_t, StateSize> Words;
    std::size_t Position;
};

// A step's direction is v mod 6 of one output v; the outputs of the
// incomplete last block of six, v >= 2^64 - 4, are rejected and redrawn.
inline constexpr std::uint64_t FirstRejectedDirection =
    std::numeric_limits<std::uint64_t>::max() / 6 * 6;

#include "random/LaneExponential-inl.h"

// -ln(m 2^e) for m in [1/2, 1), with the four basic operations only (the
// series of MinusLogLanes).
inline double MinusLogParts(double m, int e)
{
    return MinusLogLanes<CScalarLane>(m, static_cast<double>(e));
}

// -ln(U) for U = (53 bits of v + 1) / 2^53 in (0, 1]: an exponential of mean 1
// from one generator output, computed with the four basic operations only, so
// that every platform's build draws the same time tags and dark states.
inline double ExponentialFromRaw(std::uint64_t v)
{
    return ExponentialLanes<CScalarLane>(v);
}

// One MT19937-64 generator and the draws the simulation needs. The draws are
// written out by hand so that the sequences do not depend on how a standard
// library implements its distributions.
class CRandom
{
public:
    // The program's sources are seeded here from the steady clock, nowhere else.
    CRandom() : Engine(static_cast<std::uint64_t>(SteadyNanoseconds())) {}
    // Explicit seed, for tests and benchmarks only.
    explicit CRandom(std::uint64_t seed) : Engine(seed) {}
    // Source `index` of the run seeded with `runSeed`: the key {runSeed,
    // index} keeps every source of every run seed a stream of its own.
    CRandom(std::uint64_t runSeed, std::uint64_t index)
        : Engine(CMersenneTwister64::FromKey({runSeed, index}))
    {
    }

    std::uint64_t Next() { return Engine(); }

    // v / 2^64 with v rounded to double: [0, 1), but exactly 1.0 for the 1024
    // largest outputs. Not clamped; every caller accepts 1.0.
    double Uniform() { return UniformFromRaw(Engine()); }

    // Uniform over low..high by rejecting the incomplete last block of outputs.
    int UniformInt(int low, int high)
    {
        const std::uint64_t n = RangeSize(low, high);
        std::uint64_t v = Engine();
        while (!UniformIntAccepts(v, n))
        {
            v = Engine();
        }
        return UniformIntFromRaw(v, low, n);
    }

    // The conversions of one raw output, apart so that tests can feed the
    // outputs at the edges, which no practical seed produces.
    static double UniformFromRaw(std::uint64_t v) { return static_cast<double>(v) * 0x1p-64; }
    static std::uint64_t RangeSize(int low, int high)
    {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(high) - low) + 1;
    }
    // v is used unless it falls into the last, incomplete block of n outputs.
    static bool UniformIntAccepts(std::uint64_t v, std::uint64_t n)
    {
        constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
        return all % n == n - 1 || v / n < all / n;
    }
    static int UniformIntFromRaw(std::uint64_t v, int low, std::uint64_t n)
    {
        return static_cast<int>(low + static_cast<std::int64_t>(v % n));
    }

    // Poisson count: product method below a mean of 12, rejection with a
    // Cauchy envelope from 12 on. Means that only degenerate parameters give
    // are absorbed: NaN or negative -> 0 without a draw, 2^31 or more -> the
    // largest 32-bit count.
    std::int32_t Poisson(double mean) { return PoissonFrom(Engine, mean); }

    // The Poisson draw of a mean in (0, 12) whose limit exp(-mean) is known
    // (a detector's background, the same mean every step): the draws and the
    // count of Poisson(mean), without the exponential.
    std::int32_t PoissonBelowTwelve(double limit)
    {
        double p = UniformFromRaw(Engine());
        std::int32_t k = 0;
        while (p > limit)
        {
            ++k;
            p *= UniformFromRaw(Engine());
        }
        return k;
    }

    // The Poisson draw on any MT19937-64 state, for the step engine's copies.
    template <typename Generator> static std::int32_t PoissonFrom(Generator& engine, double mean)
    {
        if (!(mean > 0.0))
        {
            return 0; // 0, negative or NaN: no draw
        }
        if (mean >= PoissonMeanLimit)
        {
            return std::numeric_limits<std::int32_t>::max();
        }
        return PoissonAfterFirst(engine, mean, UniformFromRaw(engine()));
    }

    // The Poisson draw for a mean in (0, 2^31) whose first uniform has
    // already been drawn: both methods start with exactly one uniform.
    template <typename Generator>
    static std::int32_t PoissonAfterFirst(Generator& engine, double mean, double first)
    {
        if (mean < 12.0)
        {
            const double limit = std::exp(-mean);
            double p = first;
            std::int32_t k = 0;
            while (p > limit)
            {
                ++k;
                p *= UniformFromRaw(engine());
            }
            return k;
        }
        const double s = std::sqrt(2.0 * mean);
        const double logMean = std::log(mean);
        const double g = mean * logMean - LogGamma(mean + 1.0);
        double envelope = first;
        for (;;)
        {
            double y = std::tan(std::numbers::pi * envelope);
            double k = std::trunc(s * y + mean);
            while (!(k >= 0.0 && k < PoissonMeanLimit)) // negative or beyond 32 bits
            {
                y = std::tan(std::numbers::pi * UniformFromRaw(engine()));
                k = std::trunc(s * y + mean);
            }
            const double u = UniformFromRaw(engine());
            if (u <= 0.9 * (1.0 + y * y) * std::exp(k * logMean - LogGamma(k + 1.0) - g))
            {
                return static_cast<std::int32_t>(k);
            }
            envelope = UniformFromRaw(engine());
        }
    }

    // Binomial count of n trials of probability p, for the steps whose photons
    // or counts are too many for a draw each. Inversion from 0 while the
    // smaller side's mean n min(p, 1 - p) is below 12, above that rejection
    // with a Lorentzian envelope (1.2 times its density bounds the binomial's).
    // p <= 0 or NaN gives 0, p >= 1 gives n, neither with a draw.
    std::uint64_t Binomial(std::uint64_t n, double p)
    {
        CMersenneTwister64& engine = Engine;
        if (n == 0 || !(p > 0.0))
        {
            return 0;
        }
        if (p >= 1.0)
        {
            return n;
        }
        const bool upper = p > 0.5;
        const double q = upper ? 1.0 - p : p;
        const double trials = static_cast<double>(n);
        const double mean = trials * q;
        std::uint64_t k = 0;
        if (mean < 12.0)
        {
            // P(0) = (1 - q)^n >= e^-12.1, then P(k + 1) = P(k) (n - k) / (k + 1) q / (1 - q).
            double u = UniformFromRaw(engine());
            double pk = std::exp(trials * std::log1p(-q));
            const double odds = q / (1.0 - q);
            while (u > pk && pk > 0.0 && k < n)
            {
                u -= pk;
                pk *= odds * static_cast<double>(n - k) / static_cast<double>(k + 1);
                ++k;
            }
        }
        else
        {
            const double s = std::sqrt(2.0 * mean * (1.0 - q));
            const double logAll = LogGamma(trials + 1.0);
            const double logQ = std::log(q);
            const double logRest = std::log1p(-q);
            for (;;)
            {
                double y = 0.0;
                double m = -1.0;
                while (!(m >= 0.0 && m < trials + 1.0))
                {
                    y = std::tan(std::numbers::pi * UniformFromRaw(engine()));
                    m = s * y + mean;
                }
                m = std::floor(m);
                const double density =
                    std::exp(logAll - LogGamma(m + 1.0) - LogGamma(trials - m + 1.0) + m * logQ +
                             (trials - m) * logRest);
                if (UniformFromRaw(engine()) <= 1.2 * s * (1.0 + y * y) * density)
                {
                    // Beyond 2^53 trials the double n may lie above n itself.
                    k = std::min(static_cast<std::uint64_t>(m), n);
                    break;
                }
            }
        }
        return upper ? n - k : k;
    }

    // Means of 2^31 or more give the largest 32-bit count without a draw.
    static constexpr double PoissonMeanLimit = Int32Bound;

    // The generator itself: tests compare whole states, the step engine
    // draws from it directly.
    const CMersenneTwister64& State() const { return Engine; }
    CMersenneTwister64& Generator() { return Engine; }
    bool operator==(const CRandom& other) const { return Engine == other.Engine; }

private:
    CMersenneTwister64 Engine;
};

} // namespace vdm
