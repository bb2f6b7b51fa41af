#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>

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

    // Means of 2^31 or more give the largest 32-bit count without a draw.
    static constexpr double PoissonMeanLimit = 2147483648.0;

    // The engine itself, for tests that compare whole states.
    const std::mt19937_64& State() const { return Engine; }
    // The step engine draws from a local copy that the compiler can keep in
    // registers, and stores it back after a block of steps.
    std::mt19937_64& Generator() { return Engine; }
    bool operator==(const CRandom& other) const { return Engine == other.Engine; }

private:
    std::mt19937_64 Engine;
};

} // namespace vdm
