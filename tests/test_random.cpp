#include "random/Random.h"
#include "support/RandomTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

using vdm::CRandom;
using vdm::test::Advanced;

namespace
{
constexpr std::uint64_t Max64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t MaxCount = std::numeric_limits<std::int32_t>::max();
constexpr double Nan = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
} // namespace

TEST(Random, MersenneTwisterCheckValue)
{
    // The standard's check: the 10000th output of the default-seeded engine.
    CRandom random(5489u);
    std::uint64_t v = 0;
    for (int i = 0; i < 10000; ++i)
    {
        v = random.Next();
    }
    EXPECT_EQ(v, 9981545732273789042ull);
}

// Golden sequences from seed 2024, computed with an independent
// implementation of the generator and the three draws.
// The generator is the standard's MT19937-64 output for output, whatever
// the seed, across many regenerations of its state.
TEST(Random, SameOutputsAsTheStandardEngine)
{
    for (const std::uint64_t seed : {0ull, 1ull, 5489ull, 0xFFFFFFFFFFFFFFFFull, 1234567890123ull})
    {
        std::mt19937_64 standard(seed);
        vdm::CMersenneTwister64 own(seed);
        for (int i = 0; i < 5000; ++i)
        {
            ASSERT_EQ(own(), standard()) << "seed " << seed << " output " << i;
        }
    }
}

// The published outputs of the reference code's array-seeded example.
TEST(Random, KeySeedingGivesTheReferenceOutputs)
{
    auto mt = vdm::CMersenneTwister64::FromKey({0x12345u, 0x23456u, 0x34567u, 0x45678u});
    for (const std::uint64_t v :
         {7266447313870364031ull, 4946485549665804864ull, 16945909448695747420ull,
          16394063075524226720ull, 4873882236456199058ull, 14877448043947020171ull,
          6740343660852211943ull, 13857871200353263164ull, 5249110015610582907ull,
          10205081126064480383ull})
    {
        EXPECT_EQ(mt(), v);
    }
    EXPECT_EQ(CRandom(7, 3).State(), vdm::CMersenneTwister64::FromKey({7, 3}));
}

// Run seeds N and N + 1 with many sources each: no source's first outputs
// appear anywhere in the first outputs of another source. (Seeding source i
// with N + i would make source 1 of run N the same stream as source 0 of run
// N + 1.)
TEST(Random, RunSeedSourcesNeverShareOutputs)
{
    constexpr std::uint64_t sources = 64;
    constexpr int outputs = 1000;
    std::unordered_map<std::uint64_t, std::uint64_t> owner; // output -> source id
    for (const std::uint64_t seed : {1000ull, 1001ull})
    {
        for (std::uint64_t i = 0; i < sources; ++i)
        {
            CRandom random(seed, i);
            const std::uint64_t id = seed * sources + i;
            for (int k = 0; k < outputs; ++k)
            {
                const auto [where, inserted] = owner.emplace(random.Next(), id);
                ASSERT_TRUE(inserted || where->second == id)
                    << "seed " << seed << " source " << i << " output " << k
                    << " repeats an output of source id " << where->second;
            }
        }
    }
    EXPECT_EQ(owner.size(), 2 * sources * outputs);
}

TEST(Random, GoldenSequencesFromFixedSeed)
{
    {
        CRandom random(2024);
        const std::vector<std::uint64_t> expected = {
            11302035004393361974ull, 14659923886798723969ull, 4900509279141520181ull,
            6166694541703810714ull};
        for (const std::uint64_t v : expected)
        {
            EXPECT_EQ(random.Next(), v);
        }
    }
    {
        CRandom random(2024);
        for (const double u :
             {0.612684545263525, 0.7947160663269658, 0.2656571403365305, 0.3342971809584887})
        {
            EXPECT_EQ(random.Uniform(), u);
        }
    }
    struct Case
    {
        const char* name;
        double mean; // 0 = UniformInt(1, 6)
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {"direction", 0.0, {5, 2, 6, 5, 5, 4, 5, 6, 3, 5, 1, 3, 2, 1, 1, 4, 1, 5, 3, 1}},
        {"poisson 3.5", 3.5, {4, 3, 5, 4, 4, 4, 3, 3, 3, 2, 5, 8, 3, 2, 2, 6, 2, 2, 5, 5}},
        {"poisson 40", 40.0, {49, 40, 38, 48, 30, 44, 38, 36, 40, 41,
                              34, 44, 45, 46, 38, 35, 40, 41, 37, 46}},
        {"poisson 1e6", 1e6, {1001560, 1000027, 999713, 1001274, 999702, 1000220, 998587, 999812}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRandom random(2024);
        for (const int v : c.expected)
        {
            EXPECT_EQ(c.mean == 0.0 ? random.UniformInt(1, 6) : random.Poisson(c.mean), v);
        }
    }
}

TEST(Random, SeededAndCopiedSourcesRepeat)
{
    CRandom a(77);
    CRandom b(77);
    CRandom other(78);
    EXPECT_EQ(a, b);
    EXPECT_NE(a.Next(), other.Next());
    b.Next();
    CRandom copy = a; // a copy continues with the same sequence
    for (int i = 0; i < 100; ++i)
    {
        const std::uint64_t v = a.Next();
        EXPECT_EQ(copy.Next(), v);
        EXPECT_EQ(b.Next(), v);
    }
}

TEST(Random, UniformOfRawOutputs)
{
    struct Case
    {
        std::uint64_t raw;
        double expected;
    };
    const Case cases[] = {
        {0, 0.0},
        {1, 0x1p-64},
        {1ull << 63, 0.5},
        {Max64 - 1024, 1.0 - 0x1p-53}, // rounds down to the largest double below 2^64
        {Max64 - 1023, 1.0},           // the 1024 largest outputs round to 2^64
        {Max64, 1.0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CRandom::UniformFromRaw(c.raw), c.expected) << c.raw;
    }

    // Each Uniform is exactly one raw output, converted as above.
    CRandom random(5);
    CRandom raw = random;
    for (int i = 0; i < 1000; ++i)
    {
        EXPECT_EQ(random.Uniform(), CRandom::UniformFromRaw(raw.Next()));
    }
}

TEST(Random, UniformIntRejectsTheIncompleteLastBlock)
{
    const std::uint64_t six = CRandom::RangeSize(1, 6);
    ASSERT_EQ(six, 6u);
    struct Case
    {
        std::uint64_t raw;
        bool accepted;
        int value; // when accepted, with low 1 and high 6
    };
    const Case cases[] = {
        {0, true, 1},          {5, true, 6},          {6, true, 1},          {Max64 - 4, true, 6},
        {Max64 - 3, false, 0}, {Max64 - 2, false, 0}, {Max64 - 1, false, 0}, {Max64, false, 0},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(CRandom::UniformIntAccepts(c.raw, six), c.accepted) << c.raw;
        if (c.accepted)
        {
            EXPECT_EQ(CRandom::UniformIntFromRaw(c.raw, 1, six), c.value) << c.raw;
        }
    }
    // Range sizes that divide 2^64 accept every output.
    EXPECT_TRUE(CRandom::UniformIntAccepts(Max64, 1));
    EXPECT_TRUE(CRandom::UniformIntAccepts(Max64, 2));
    EXPECT_TRUE(CRandom::UniformIntAccepts(Max64, 8));

    // The draw itself: 1 + (v mod 6) of one output, 1..6 with frequency 1/6.
    CRandom random(11);
    CRandom raw = random;
    int frequency[7] = {};
    constexpr int draws = 60000;
    for (int i = 0; i < draws; ++i)
    {
        const int d = random.UniformInt(1, 6);
        ASSERT_EQ(d, static_cast<int>(1 + raw.Next() % 6));
        ++frequency[d];
    }
    for (int d = 1; d <= 6; ++d)
    {
        // Binomial standard deviation sqrt(60000 * 1/6 * 5/6) = 91; 5 sigma.
        EXPECT_NEAR(frequency[d], draws / 6, 456) << d;
    }
}

TEST(Random, PoissonMeansThatDrawNothing)
{
    struct Case
    {
        double mean;
        std::int32_t expected;
    };
    const Case cases[] = {
        {0.0, 0},          {-0.0, 0},       {-1.0, 0},
        {-Inf, 0},         {Nan, 0},        {2147483648.0, MaxCount}, // 2^31
        {1e300, MaxCount}, {Inf, MaxCount},
    };
    for (const Case& c : cases)
    {
        CRandom random(3);
        const CRandom before = random;
        EXPECT_EQ(random.Poisson(c.mean), c.expected) << c.mean;
        EXPECT_EQ(random, before) << c.mean;
    }
}

TEST(Random, PoissonMethodSwitchesAtTwelve)
{
    // Below 12 the product method: k + 1 uniforms for a result of k.
    for (const double mean : {1e-9, 1.0, 11.999})
    {
        CRandom random(8);
        for (int i = 0; i < 200; ++i)
        {
            const CRandom before = random;
            const std::int32_t k = random.Poisson(mean);
            ASSERT_EQ(random.State(), Advanced(before, static_cast<unsigned long long>(k) + 1))
                << mean;
            if (mean == 1e-9)
            {
                ASSERT_EQ(k, 0);
            }
        }
    }
    // At 12.0 the rejection method takes over: the golden sequences of the
    // two methods from the same seed part at once.
    const std::vector<std::int32_t> rejection = {15, 8, 11, 12, 10, 10, 15, 18, 18, 5, 13, 17};
    const std::vector<std::int32_t> product = {16, 11, 10, 14, 9, 10, 21, 11, 16, 10, 12, 11};
    CRandom atTwelve(8);
    CRandom below(8);
    for (std::size_t i = 0; i < rejection.size(); ++i)
    {
        EXPECT_EQ(atTwelve.Poisson(12.0), rejection[i]) << i;
        EXPECT_EQ(below.Poisson(11.999), product[i]) << i;
    }
}

TEST(Random, PoissonMoments)
{
    // Either side of the switch at 12 and far beyond. Tolerances are 5
    // standard errors: sqrt(mean / n) for the mean, sqrt((mean + 2 mean^2)
    // / n) for the variance.
    constexpr int n = 20000;
    for (const double mean : {0.1, 1.0, 5.0, 11.999, 12.0, 12.5, 40.0, 1000.0, 1e6})
    {
        CRandom random(static_cast<std::uint64_t>(mean * 1000.0) + 1);
        double sum = 0.0;
        double sumSquares = 0.0;
        for (int i = 0; i < n; ++i)
        {
            const std::int32_t k = random.Poisson(mean);
            ASSERT_GE(k, 0);
            sum += k;
            sumSquares += static_cast<double>(k) * k;
        }
        const double sampleMean = sum / n;
        const double sampleVariance = (sumSquares - sum * sampleMean) / (n - 1);
        EXPECT_NEAR(sampleMean, mean, 5.0 * std::sqrt(mean / n)) << mean;
        EXPECT_NEAR(sampleVariance, mean, 5.0 * std::sqrt((mean + 2.0 * mean * mean) / n)) << mean;
    }
}

TEST(Random, PoissonJustBelowTheLargestMean)
{
    CRandom random(4);
    for (const double mean : {2e9, 2147483647.0})
    {
        const std::int32_t k = random.Poisson(mean);
        EXPECT_NEAR(static_cast<double>(k), mean, 10.0 * std::sqrt(mean)) << mean;
    }
}

TEST(Binomial, MomentsOnBothSidesOfTheMethodSwitch)
{
    struct Case
    {
        std::uint64_t n;
        double p;
    };
    // Means n min(p, 1 - p) from 0.5 to 10^6; 11.9 and 12 straddle the switch.
    const Case cases[] = {{10, 0.05},        {1000000, 5e-7},   {119, 0.1},
                          {120, 0.1},        {120, 0.9},        {3000, 0.5},
                          {1u << 21, 0.375}, {1u << 21, 0.999}, {4294967295u, 0.0002}};
    constexpr int draws = 20000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "n " << c.n << ", p " << c.p);
        CRandom random(11);
        double sum = 0.0;
        double squares = 0.0;
        for (int i = 0; i < draws; ++i)
        {
            const std::uint64_t k = random.Binomial(c.n, c.p);
            ASSERT_LE(k, c.n);
            const double x = static_cast<double>(k);
            sum += x;
            squares += x * x;
        }
        const double n = static_cast<double>(c.n);
        const double mean = n * c.p;
        const double variance = n * c.p * (1.0 - c.p);
        const double sampleMean = sum / draws;
        const double sampleVariance = squares / draws - sampleMean * sampleMean;
        // 5 standard errors; the variance's standard error for a near-normal
        // count is variance x sqrt(2 / draws).
        EXPECT_NEAR(sampleMean, mean, 5.0 * std::sqrt(variance / draws));
        EXPECT_NEAR(sampleVariance, variance, 5.0 * variance * std::sqrt(2.0 / draws) + 0.05);
    }
}

TEST(Binomial, CertainOutcomesDrawNothing)
{
    struct Case
    {
        std::uint64_t n;
        double p;
        std::uint64_t expected;
    };
    const Case cases[] = {{0, 0.5, 0},   {100, 0.0, 0},   {100, -1.0, 0},
                          {100, Nan, 0}, {100, 1.0, 100}, {100, 7.0, 100}};
    for (const Case& c : cases)
    {
        CRandom random(3);
        const CRandom before = random;
        EXPECT_EQ(random.Binomial(c.n, c.p), c.expected) << c.n << " " << c.p;
        EXPECT_EQ(random, before);
    }
}
