#include "detector/Detector.h"
#include "detector/PendingAfterpulses.h"
#include "support/RandomTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using vdm::CDetector;
using vdm::CPendingAfterpulses;
using vdm::CRandom;
using vdm::PerCountDrawLimit;
using vdm::TransmittedPhotons;
using vdm::test::Advanced;

namespace
{
constexpr double Nan = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
constexpr std::int32_t Int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr double TimeStep = 1e-5; // s

CDetector MakeDetector(std::uint64_t seed)
{
    CDetector detector{CRandom(seed)};
    detector.Configure(TimeStep, 64);
    return detector;
}

// Delay in steps of an afterpulse whose two draws come next from random:
// the exponential delay of mean ApDecay, in steps, rounded up.
double NextDelay(CRandom& random, double apRate)
{
    random.Uniform();
    const double u2 = random.Uniform();
    return std::ceil((-(std::log(1.0 - u2) / apRate)) / TimeStep);
}

// A seed whose first afterpulses (every count passing) get these delays.
std::uint64_t SeedWithDelays(const std::vector<double>& delays, double apRate)
{
    for (std::uint64_t seed = 1;; ++seed)
    {
        CRandom random(seed);
        bool match = true;
        for (const double d : delays)
        {
            match = match && NextDelay(random, apRate) == d;
        }
        if (match)
        {
            return seed;
        }
    }
}

// Outputs a source has drawn since `before`, up to `limit` (then limit + 1).
unsigned long long OutputsSince(const CRandom& before, const CRandom& after,
                                unsigned long long limit)
{
    vdm::CMersenneTwister64 engine = before.State();
    for (unsigned long long n = 0; n <= limit; ++n)
    {
        if (engine == after.State())
        {
            return n;
        }
        engine();
    }
    return limit + 1;
}
} // namespace

TEST(Detector, DeadTimeLimit)
{
    struct Case
    {
        double deadTime; // s
        std::int32_t maxCountsPerStep;
        std::uint32_t stepSum;
        std::int32_t count;
    };
    const Case cases[] = {
        {0.0, 100000, 150000, 100000},
        {-0.0, 100000, 150000, 100000},
        {5e-6, 2, 10, 2},
        {3e-6, 4, 3, 3},
        {3e-6, 4, 4, 4},
        {3e-6, 4, 5, 4},
        {1e-5, 1, 7, 1},
        {2e-5, 1, 7, 1},
        {2e-6, 6, 7, 6}, // the quotient is slightly above 5
        {Inf, 0, 7, 0},
        // Quotients outside 32 bits are clamped, NaN counts as no limit; the
        // limit compares as unsigned, so a negative one limits nothing.
        {1e-300, Int32Max, 4000000000u, Int32Max},
        {-1e-300, Int32Min, 1000, 1000},
        {-1e-6, -10, 4000000, 4000000},
        {Nan, 100000, 150000, 100000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.deadTime);
        CDetector detector = MakeDetector(1);
        detector.DeadTime = c.deadTime;
        detector.Configure(TimeStep, 10);
        EXPECT_EQ(detector.TimeStep, TimeStep);
        EXPECT_EQ(detector.MaxCountsPerStep, c.maxCountsPerStep);
        detector.RecordStep(c.stepSum);
        ASSERT_EQ(detector.Counts.size(), 1u);
        EXPECT_EQ(detector.Counts[0], c.count);
    }
    // A time step that is not a number gives no limit either.
    CDetector detector = MakeDetector(1);
    detector.DeadTime = 1e-6;
    detector.Configure(Nan, 10);
    EXPECT_EQ(detector.MaxCountsPerStep, 100000);
}

TEST(Detector, ConfigureRatesAndRoom)
{
    struct Case
    {
        double apDecay; // s
        double apRate;  // 1/s
    };
    const Case cases[] = {{2e-6, 5e5}, {0.0, 0.0}, {-1.0, 0.0}, {Nan, 0.0}, {Inf, 0.0}};
    for (const Case& c : cases)
    {
        CDetector detector = MakeDetector(1);
        detector.ApDecay = c.apDecay;
        detector.ApRate = 123.0; // whatever the menu stored is replaced
        detector.Configure(TimeStep, 10);
        EXPECT_EQ(detector.ApRate, c.apRate) << c.apDecay;
    }

    CDetector detector{CRandom(1)};
    EXPECT_EQ(detector.MaxCountsPerStep, 0);
    detector.Configure(TimeStep, 1000);
    const auto capacity = detector.Counts.capacity();
    EXPECT_GE(capacity, 1000u);
    detector.Counts = {4, 5};
    detector.Counts.reserve(capacity);
    detector.Configure(TimeStep, 10); // never lowered, contents stay
    EXPECT_EQ(detector.Counts.capacity(), capacity);
    EXPECT_EQ(detector.Counts, (std::vector<std::int32_t>{4, 5}));
}

TEST(Detector, Background)
{
    // Background is Poisson with mean (ShotNoise x TimeStep) x 1000 and is
    // added after the dead-time limit. Tolerance: 5 standard errors.
    struct Case
    {
        double shotNoise; // kcps
        double deadTime;  // s
        std::uint32_t stepSum;
        double signal; // counts per step that pass the limit
        double background;
    };
    const Case cases[] = {
        {10.0, 0.0, 0, 0.0, 0.1},
        {10.0, 0.0, 3, 3.0, 0.1},
        {1000.0, 1e-5, 5, 1.0, 10.0},
    };
    constexpr int steps = 50000;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.shotNoise);
        CDetector detector = MakeDetector(9);
        detector.ShotNoise = c.shotNoise;
        detector.DeadTime = c.deadTime;
        detector.Configure(TimeStep, steps);
        double sum = 0.0;
        double sumSquares = 0.0;
        for (int k = 0; k < steps; ++k)
        {
            detector.RecordStep(c.stepSum);
            const double b = detector.Counts.back() - c.signal;
            ASSERT_GE(b, 0.0);
            sum += b;
            sumSquares += b * b;
        }
        const double mean = sum / steps;
        const double variance = (sumSquares - sum * mean) / (steps - 1);
        const double m = c.background;
        EXPECT_NEAR(mean, m, 5.0 * std::sqrt(m / steps));
        EXPECT_NEAR(variance, m, 5.0 * std::sqrt((m + 2.0 * m * m) / steps));
    }
}

TEST(Detector, NothingDrawnWithoutCause)
{
    // No counts, no background, nothing pending: count 0 and no draw.
    CDetector detector = MakeDetector(2);
    detector.ApFraction = 50.0;
    detector.ApDecay = 1e-5;
    detector.Configure(TimeStep, 10);
    const CRandom before = detector.Random;
    detector.RecordStep(0);
    EXPECT_EQ(detector.Counts, std::vector<std::int32_t>{0});
    EXPECT_EQ(detector.Random, before);

    // ApFraction 0: no afterpulse, no draw, the pending ones left alone.
    detector.ApFraction = 0.0;
    detector.PendingAfterpulses = {1, 3};
    EXPECT_EQ(detector.Afterpulses(1000), 0u);
    EXPECT_EQ(detector.PendingAfterpulses.Delays(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(detector.Random, before);
}

TEST(Detector, AfterpulseDraws)
{
    struct Case
    {
        const char* name;
        double apFraction; // percent
        double apDecay;    // s
        std::uint32_t counts;
        double afterpulses; // expected now
        double tolerance;
        bool twoDrawsEach; // U1 and U2 for every count
    };
    const Case cases[] = {
        {"every count, delay 1", 100.0, 1e-12, 5000, 5000, 0, true},
        {"half the counts", 50.0, 1e-12, 20000, 10000, 354, false}, // 5 sigma
        {"decay 0", 100.0, 0.0, 5000, 0, 0, true},
        {"negative decay", 100.0, -1e-5, 5000, 0, 0, true},
        {"infinite decay", 100.0, Inf, 5000, 0, 0, true},
        {"delays beyond 2^31 steps", 100.0, 1e14, 5000, 0, 0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CDetector detector = MakeDetector(3);
        detector.ApFraction = c.apFraction;
        detector.ApDecay = c.apDecay;
        detector.Configure(TimeStep, 10);
        const CRandom before = detector.Random;
        EXPECT_NEAR(detector.Afterpulses(c.counts), c.afterpulses, c.tolerance);
        EXPECT_TRUE(detector.PendingAfterpulses.Empty());
        if (c.twoDrawsEach)
        {
            EXPECT_EQ(detector.Random.State(), Advanced(before, 2ull * c.counts));
        }
    }
}

TEST(Detector, PendingAfterpulsesCountDown)
{
    CDetector detector = MakeDetector(4);
    detector.ApFraction = 10.0;
    detector.PendingAfterpulses = {1, 2, 1, 3, 5};
    EXPECT_EQ(detector.Afterpulses(0), 2u);
    EXPECT_EQ(detector.PendingAfterpulses.Delays(), (std::vector<std::uint64_t>{1, 2, 4}));
    EXPECT_EQ(detector.Afterpulses(0), 1u);
    EXPECT_EQ(detector.PendingAfterpulses.Delays(), (std::vector<std::uint64_t>{1, 3}));
}

TEST(Detector, AfterpulseLandsInStepKPlusDMinusOne)
{
    // One count in step 10; afterpulses never cause afterpulses. Counts are
    // taken away at the end of each cycle of cycleSteps steps, as the cycle
    // loop does, while the pending afterpulses stay with the detector.
    const double apDecay = 3.0 * TimeStep;
    struct Case
    {
        double delay; // steps
        std::size_t cycleSteps;
    };
    const Case cases[] = {{1, 20}, {2, 20}, {3, 20}, {7, 20}, {7, 12}, {2, 11}};
    constexpr std::size_t countStep = 10;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "delay " << c.delay << ", cycle " << c.cycleSteps);
        CDetector detector = MakeDetector(SeedWithDelays({c.delay}, 1.0 / apDecay));
        detector.ApFraction = 100.0;
        detector.ApDecay = apDecay;
        detector.Configure(TimeStep, c.cycleSteps);
        const CRandom before = detector.Random;
        std::vector<std::int32_t> all;
        for (std::size_t k = 0; k < 2 * c.cycleSteps; ++k)
        {
            detector.RecordStep(k == countStep ? 1 : 0);
            if (detector.Counts.size() == c.cycleSteps)
            {
                all.insert(all.end(), detector.Counts.begin(), detector.Counts.end());
                detector.Counts.clear();
            }
        }
        std::vector<std::int32_t> expected(2 * c.cycleSteps, 0);
        expected[countStep] = 1;
        expected[countStep + static_cast<std::size_t>(c.delay) - 1] += 1;
        EXPECT_EQ(all, expected);
        EXPECT_EQ(detector.Random.State(), Advanced(before, 2));
        EXPECT_TRUE(detector.PendingAfterpulses.Empty());
    }
}

TEST(Detector, TwoDelaysOfOneAndOneOfTwo)
{
    const double apDecay = 0.7 * TimeStep;
    for (const std::vector<double>& delays :
         {std::vector<double>{1, 1, 2}, std::vector<double>{2, 1, 1}})
    {
        CDetector detector = MakeDetector(SeedWithDelays(delays, 1.0 / apDecay));
        detector.ApFraction = 100.0;
        detector.ApDecay = apDecay;
        detector.Configure(TimeStep, 10);
        detector.RecordStep(3);
        detector.RecordStep(0);
        detector.RecordStep(0);
        EXPECT_EQ(detector.Counts, (std::vector<std::int32_t>{3 + 2, 1, 0}));
    }
}

TEST(Detector, AfterpulsesFollowTheLimitedCountAndBackground)
{
    // Every count, signal or background, gets an afterpulse in its own step;
    // the signal is limited to 2 before.
    CDetector detector = MakeDetector(5);
    detector.DeadTime = 5e-6;
    detector.ApFraction = 100.0;
    detector.ApDecay = 1e-12;
    detector.Configure(TimeStep, 1000);
    detector.RecordStep(7);
    EXPECT_EQ(detector.Counts.back(), 4);
    detector.ShotNoise = 300.0; // 3 background counts per step on average
    int above = 0;
    for (int k = 0; k < 1000; ++k)
    {
        detector.RecordStep(7);
        const std::int32_t count = detector.Counts.back();
        ASSERT_EQ(count % 2, 0);
        ASSERT_GE(count, 4);
        above += count > 4 ? 1 : 0;
    }
    EXPECT_GT(above, 900);
}

// Absurd settings: counts that would not fit the files saturate instead of
// wrapping, and the work of one step stays bounded (binomial draws above the
// per-count limit, pending afterpulses per due step).

TEST(Thinning, PerPhotonUpToTheLimitOneBinomialAbove)
{
    const auto limit = static_cast<std::int32_t>(PerCountDrawLimit);
    {
        CRandom random(5);
        CRandom copy = random;
        std::int32_t passed = 0;
        for (std::int32_t i = 0; i < limit; ++i)
        {
            passed += 100.0 * copy.Uniform() <= 30.0 ? 1 : 0;
        }
        EXPECT_EQ(TransmittedPhotons(random, limit, 30.0), passed);
        EXPECT_EQ(random, copy);
    }
    struct Case
    {
        double transmission; // percent
        double fraction;     // expected share that passes
    };
    const Case cases[] = {{30.0, 0.3}, {99.5, 0.995}, {100.0, 1.0}, {150.0, 1.0},
                          {0.0, 0.0},  {-10.0, 0.0},  {Nan, 0.0}};
    for (const std::int32_t n : {limit + 1, Int32Max})
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << n << " photons, " << c.transmission << " %");
            CRandom random(6);
            const CRandom before = random;
            const std::int32_t passed = TransmittedPhotons(random, n, c.transmission);
            const double expected = c.fraction * n;
            EXPECT_NEAR(passed, expected, 5.0 * std::sqrt(expected * (1.0 - c.fraction)) + 0.5);
            EXPECT_LE(OutputsSince(before, random, 100), 100u);
        }
    }
}

TEST(Detector, CountsSaturateAndNeverWrap)
{
    struct Case
    {
        const char* name;
        double deadTime;   // s
        double shotNoise;  // kcps
        double apFraction; // percent
        std::uint32_t stepSum;
        std::int32_t count;
        std::uint64_t saturated;
    };
    const Case cases[] = {
        // The background mean is clamped to the largest count, the signal added.
        {"background at its ceiling plus signal", 0.0, 1e12, 0.0, 100000, Int32Max, 1},
        // A cap of 6.7e294 counts, clamped to 2^31 - 1: the count is beyond the file's.
        {"tiny dead time, huge signal", 1e-300, 0.0, 0.0, 4000000000u, Int32Max, 1},
        {"tiny dead time, signal and background", 1e-300, 1e12, 0.0, 2000000000u, Int32Max, 1},
        // A negative dead time limits nothing: the whole sum is above 2^31.
        {"negative dead time", -1e-6, 0.0, 0.0, 4000000000u, Int32Max, 1},
        // The file's ceiling, which every clamped draw gives: saturated.
        {"exactly the largest count", 1e-300, 0.0, 0.0, 2147483647u, Int32Max, 1},
        {"one below the largest count", 1e-300, 0.0, 0.0, 2147483646u, Int32Max - 1, 0},
        {"afterpulses on a clamped background", 0.0, 1e12, 100.0, 0, Int32Max, 1},
        {"ordinary", 0.0, 0.0, 0.0, 1234, 1234, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CDetector detector{CRandom(21)};
        detector.DeadTime = c.deadTime;
        detector.ShotNoise = c.shotNoise;
        detector.ApFraction = c.apFraction;
        detector.ApDecay = 1e-12; // every afterpulse in its own step
        detector.Configure(TimeStep, 4);
        detector.RecordStep(c.stepSum);
        detector.RecordStep(c.stepSum);
        EXPECT_EQ(detector.Counts, (std::vector<std::int32_t>{c.count, c.count}));
        EXPECT_EQ(detector.SaturatedSteps, 2 * c.saturated);
    }
}

TEST(Detector, PendingAfterpulsesOutlastASaturatedStep)
{
    CDetector detector{CRandom(22)};
    detector.ApFraction = 10.0;
    detector.ApDecay = 1e-12;
    detector.DeadTime = 1e-300;
    detector.Configure(TimeStep, 4);
    detector.PendingAfterpulses = {1, 3};
    // Every afterpulse of the huge step falls into it: the count is the
    // ceiling, the pending afterpulse due now is taken with them, the later
    // one stays and arrives two steps on.
    detector.RecordStep(2147483000u);
    detector.RecordStep(0);
    detector.RecordStep(0);
    EXPECT_EQ(detector.Counts[0], Int32Max);
    EXPECT_EQ(detector.SaturatedSteps, 1u);
    EXPECT_EQ(detector.Counts[1], 0);
    EXPECT_EQ(detector.Counts[2], 1);
    EXPECT_TRUE(detector.PendingAfterpulses.Empty());
}

TEST(Detector, AfterpulsesOfHugeStepsAreDecidedTogether)
{
    // 2^22 counts at 50 %, mean delay 4 steps: a binomial number of
    // afterpulses, geometric over the next steps with P(d = 1) = h.
    constexpr std::uint32_t counts = 1u << 22;
    const double apDecay = 4.0 * TimeStep;
    const double h = -std::expm1(-TimeStep / apDecay);
    CDetector detector{CRandom(23)};
    detector.ApFraction = 50.0;
    detector.ApDecay = apDecay;
    detector.Configure(TimeStep, 200);
    const CRandom before = detector.Random;
    const std::uint32_t now = detector.Afterpulses(counts);
    EXPECT_LE(OutputsSince(before, detector.Random, 1000), 1000u);
    const double total = 0.5 * counts;
    EXPECT_NEAR(now, total * h, 5.0 * std::sqrt(total));
    EXPECT_EQ(detector.PendingAfterpulses.DueSteps(), 0u);
    EXPECT_EQ(detector.PendingAfterpulses.Count(), detector.PendingAfterpulses.Pool);
    double sum = now;
    double remaining = total * (1.0 - h);
    for (int k = 1; k < 150; ++k)
    {
        const double expected = remaining * h;
        const std::uint32_t a = detector.Afterpulses(0);
        EXPECT_NEAR(a, expected, 5.0 * std::sqrt(expected) + 1.0) << "step " << k;
        remaining -= expected;
        sum += a;
    }
    EXPECT_NEAR(sum, total, 5.0 * std::sqrt(total * 0.5));
    EXPECT_TRUE(detector.PendingAfterpulses.Empty());

    // At the limit itself every count still makes its own draws.
    CDetector exact{CRandom(24)};
    exact.ApFraction = 100.0;
    exact.ApDecay = 1e-12;
    exact.Configure(TimeStep, 4);
    const CRandom start = exact.Random;
    EXPECT_EQ(exact.Afterpulses(PerCountDrawLimit), PerCountDrawLimit);
    EXPECT_EQ(exact.Random.State(), Advanced(start, 2ull * PerCountDrawLimit));
}

TEST(Detector, AggregateAfterpulsesDiscardLikeTheirOwnDraws)
{
    struct Case
    {
        const char* name;
        double apFraction;
        double apDecay; // s
        double now;     // expected share counted now
        bool pooled;
    };
    const Case cases[] = {
        {"decay 0", 100.0, 0.0, 0.0, false},
        {"negative decay", 100.0, -1.0, 0.0, false},
        {"delays beyond 2^31 steps", 100.0, 1e14, 0.0, false},
        {"NaN fraction counts every count", Nan, 1e-12, 1.0, false},
        {"negative fraction", -5.0, 1e-12, 0.0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CDetector detector{CRandom(25)};
        detector.ApFraction = c.apFraction;
        detector.ApDecay = c.apDecay;
        detector.Configure(TimeStep, 4);
        const std::uint32_t counts = 3u << 20;
        EXPECT_NEAR(detector.Afterpulses(counts), c.now * counts, 1e-9);
        EXPECT_EQ(detector.PendingAfterpulses.Pool != 0, c.pooled);
    }
}

TEST(Detector, AFullStoreSendsNewAfterpulsesToThePool)
{
    CDetector detector{CRandom(26)};
    detector.ApFraction = 100.0;
    detector.ApDecay = 3.0 * TimeStep;
    detector.Configure(TimeStep, 4);
    for (std::uint64_t i = 0; i < CPendingAfterpulses::FarLimit; ++i)
    {
        detector.PendingAfterpulses.Add(CPendingAfterpulses::RingLimit + 1 + i);
    }
    ASSERT_TRUE(detector.PendingAfterpulses.Full());
    const std::uint32_t now = detector.Afterpulses(1000);
    const std::uint64_t pooled = detector.PendingAfterpulses.Pool;
    EXPECT_EQ(now + pooled, 1000u) << "every afterpulse is now or pooled";
    EXPECT_GT(pooled, 500u);
    EXPECT_EQ(detector.PendingAfterpulses.DueSteps(), CPendingAfterpulses::FarLimit);
}
