// The detector in continuous time: the binning rule, the step boundaries, the
// exponential draw, the theory of dead time and afterpulses, and identity of
// the tags across step loops and kernels.

#include "detector/Detector.h"
#include "detector/TimeTagDetector.h"
#include "kernels/Kernel.h"
#include "model/Lattice.h"
#include "model/PhotonTiming.h"
#include "output/OutputFiles.h"
#include "output/RunFiles.h"
#include "support/LatticeTestSupport.h"
#include "support/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace vdm;
namespace fs = std::filesystem;

namespace
{

TEST(TimeTagBinning, StepOfTickIsPythonsFloorDivision)
{
    // tick // ticksPerStep as Python 3 computes it; where floor(tick / S)
    // in double arithmetic differs, the comment says so.
    struct Case
    {
        std::int64_t Tick;
        double TicksPerStep;
        std::int64_t Step;
    };
    const Case cases[] = {
        {0, 1.0, 0},
        {1125899906842623, 1.0, 1125899906842623},
        {1, 1.0000000000009095, 0},
        {1099511627776, 1.0000000000009095, 1099511627775},
        {1125899906842623, 1.0000000009313226, 1125899905794047},
        {12345678901, 3.0000000000000004, 4115226300},
        {2666666, 2666666.6666666665, 0},
        {2666667, 2666666.6666666665, 1},
        {7999999, 2666666.6666666665, 2},
        {8000000, 2666666.6666666665, 3},
        {329218103999999, 2666666.6666666665, 123456788},
        {329218104000000, 2666666.6666666665, 123456789},
        {1125899906842623, 2666666.6666666665, 422212465},
        {1593547448605159, 1.0000000005861414, 1593547447671114}, // floor(t / S): ...115
        {1623850465886733, 1.0000000007987737, 1623850464589643}, // floor(t / S): ...644
        {1479894573355371, 9.611968841477692, 153963729779200},   // floor(t / S): ...201
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(StepOfTick(c.Tick, c.TicksPerStep), c.Step) << c.Tick << " // " << c.TicksPerStep;
    }
}

TEST(TimeTagBinning, EveryStepStartsAtItsFirstTick)
{
    struct Case
    {
        double TicksPerStep;
        std::uint64_t FirstStep;
    };
    const Case cases[] = {
        {1.0, 0},
        {1.0, (std::uint64_t{1} << 50) - 1000},
        {1.0 + 0x1p-40, 1000000000000},
        {1.0000000005861414, 1593547447670000},
        {9.611968841477692, 153963729779000},
        {2666666.6666666665, 0},
        {2666666.6666666665, 422210000},
        {666666.6666666667, 3000},
        {1e6, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.TicksPerStep);
        EXPECT_EQ(StepStartTick(0, c.TicksPerStep), 0);
        for (std::uint64_t k = std::max<std::uint64_t>(c.FirstStep, 1); k < c.FirstStep + 3000; ++k)
        {
            const std::int64_t start = StepStartTick(k, c.TicksPerStep);
            const auto step = static_cast<std::int64_t>(k);
            ASSERT_EQ(StepOfTick(start, c.TicksPerStep), step) << k;
            ASSERT_EQ(StepOfTick(start - 1, c.TicksPerStep), step - 1) << k;
        }
    }
}

TEST(TimeTagDraws, ExponentialFromRawIsMinusTheLogarithm)
{
    EXPECT_EQ(ExponentialFromRaw(~std::uint64_t{0}), 0.0);         // U = 1
    EXPECT_DOUBLE_EQ(ExponentialFromRaw(0), 53.0 * std::log(2.0)); // U = 2^-53
    EXPECT_DOUBLE_EQ(ExponentialFromRaw(std::uint64_t{1} << 63), std::log(2.0));
    CMersenneTwister64 mt(17);
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i)
    {
        const std::uint64_t v = mt();
        const double u = static_cast<double>((v >> 11) + 1) * 0x1p-53;
        const double exact = -std::log(u);
        worst = std::max(worst, std::abs(ExponentialFromRaw(v) - exact) / std::max(exact, 1e-300));
    }
    EXPECT_LT(worst, 4e-15);
}

// A detector in continuous time fed with `photons(k)` photons in step k; the
// tags of one cycle of `steps` steps and the counts of its steps.
struct CTagRun
{
    std::vector<std::int64_t> Tags;
    std::vector<std::uint64_t> Counts;
    std::int64_t DeadTicks = 0;
};

template <typename Photons>
CTagRun RunDetector(const CDetector& settings, double clock, std::uint64_t steps,
                    std::uint64_t seed, Photons photons, int dueLimit = -1)
{
    CTagRun run;
    CTimeTagDetector detector(CRandom(seed, ArrivalSourceIndex));
    detector.Configure(settings, clock);
    if (dueLimit >= 0)
    {
        detector.DueLimit = static_cast<std::size_t>(dueLimit);
    }
    run.DeadTicks = detector.DeadTicks;
    detector.SetSink(
        [](void* tags, const std::int64_t* data, std::size_t n)
        {
            auto& v = *static_cast<std::vector<std::int64_t>*>(tags);
            v.insert(v.end(), data, data + n);
            return true;
        },
        &run.Tags);
    CRandom random(seed, 0);
    detector.BeginCycle();
    run.Counts.reserve(steps);
    for (std::uint64_t k = 0; k < steps; ++k)
    {
        run.Counts.push_back(detector.RecordStep(photons(k), random));
    }
    detector.EndCycle();
    return run;
}

CDetector Settings(double timeStep, double shotNoise, double deadTime, double apFraction = 0.0,
                   double apDecay = 0.0)
{
    CDetector d;
    d.ShotNoise = shotNoise;
    d.DeadTime = deadTime;
    d.ApFraction = apFraction;
    d.ApDecay = apDecay;
    d.Configure(timeStep, 0);
    return d;
}

// Tags in order, each step's count the number of its tags, and no interval
// below the dead time.
void ExpectConsistent(const CTagRun& run, double ticksPerStep)
{
    ASSERT_TRUE(std::is_sorted(run.Tags.begin(), run.Tags.end()));
    std::vector<std::uint64_t> binned(run.Counts.size(), 0);
    for (const std::int64_t t : run.Tags)
    {
        const std::int64_t k = StepOfTick(t, ticksPerStep);
        ASSERT_GE(k, 0);
        ASSERT_LT(static_cast<std::size_t>(k), binned.size());
        ++binned[static_cast<std::size_t>(k)];
    }
    EXPECT_TRUE(binned == run.Counts);
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 1; i < run.Tags.size(); ++i)
    {
        shortest = std::min(shortest, run.Tags[i] - run.Tags[i - 1]);
    }
    EXPECT_GE(shortest, run.DeadTicks);
}

// Background alone, rate L, dead time D: the detected rate is L / (1 + L D),
// and the intervals minus D are exponential of rate L (on whole ticks: the
// number of whole ticks of such an exponential, which the Kolmogorov-Smirnov
// test compares exactly).
TEST(TimeTagTheory, BackgroundThroughADeadTime)
{
    struct Case
    {
        double Rate;     // counts per s
        double DeadTime; // s
        std::uint64_t Steps;
    };
    const Case cases[] = {
        {1e5, 1e-7, 2000000},  // L D = 0.01
        {2e6, 5e-8, 100000},   // 0.1
        {4e7, 5e-8, 15000},    // 2
        {3.5e6, 5e-8, 100000}, // the 15 % loss of a real detector at 3.5 MHz
    };
    const double clock = 1e-12;
    const double step = 1e-6;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Rate);
        const CTagRun run = RunDetector(Settings(step, c.Rate / 1000.0, c.DeadTime), clock, c.Steps,
                                        11, [](std::uint64_t) { return 0u; });
        ExpectConsistent(run, step / clock);
        EXPECT_EQ(run.DeadTicks, std::llround(c.DeadTime / clock));

        const double duration = static_cast<double>(c.Steps) * step;
        const double n = static_cast<double>(run.Tags.size());
        const double theory = c.Rate / (1.0 + c.Rate * c.DeadTime);
        // A renewal process of intervals D + Exp(L): the count's relative
        // error is (1 / (L mean interval)) / sqrt(n).
        const double relativeError = 1.0 / (1.0 + c.Rate * c.DeadTime) / std::sqrt(n);
        const double measured = n / duration;
        EXPECT_LT(std::abs(measured / theory - 1.0), 4.0 * relativeError)
            << "measured " << measured << " theory " << theory;

        std::vector<std::int64_t> gaps;
        for (std::size_t i = 1; i < run.Tags.size(); ++i)
        {
            gaps.push_back(run.Tags[i] - run.Tags[i - 1] - run.DeadTicks);
        }
        std::sort(gaps.begin(), gaps.end());
        ASSERT_GE(gaps.front(), 0);
        const double perTick = c.Rate * clock;
        double d = 0.0;
        const auto m = static_cast<double>(gaps.size());
        for (std::size_t i = 0; i < gaps.size(); ++i)
        {
            const auto j = static_cast<double>(gaps[i]);
            const double below = -std::expm1(-perTick * j);        // P(gap < j)
            const double atMost = -std::expm1(-perTick * (j + 1)); // P(gap <= j)
            d = std::max(
                {d, static_cast<double>(i + 1) / m - atMost, below - static_cast<double>(i) / m});
        }
        // Kolmogorov's limit for a 0.1 % false alarm: sqrt(n) D < 1.95.
        EXPECT_LT(std::sqrt(m) * d, 1.95) << "KS statistic sqrt(n) D = " << std::sqrt(m) * d;
        // Measured against theory, for the record of the test run.
        RecordProperty("rate_" + std::to_string(c.Rate),
                       "n " + std::to_string(run.Tags.size()) + " measured/theory-1 " +
                           std::to_string(measured / theory - 1.0) + " sigma " +
                           std::to_string(relativeError) + " ks " +
                           std::to_string(std::sqrt(m) * d));
    }
}

// Afterpulses of background without dead time: a count at s is followed by
// its afterpulse at s + t with density p e^(-t / T) / T, so pairs of tags
// with a lag in [a, b) over a record of length R come to
// r^2 (b - a) (R - lag) + L p R (e^(-a / T) - e^(-b / T)), r = L (1 + p)
// (an afterpulse causes none). Lags binned at T / 4, far below the step.
void ExpectAfterpulseTheory(int dueLimit)
{
    const double rate = 1e5;    // background, counts per s
    const double p = 0.2;       // ApFraction 20 %
    const double decay = 1e-6;  // ApDecay, s
    const double clock = 1e-12; // s
    const double step = 1e-5;   // s
    const std::uint64_t steps = 400000;
    const CTagRun run = RunDetector(
        Settings(step, rate / 1000.0, 0.0, 100.0 * p, decay), clock, steps, 5,
        [](std::uint64_t) { return 0u; }, dueLimit);
    ExpectConsistent(run, step / clock);

    const double record = static_cast<double>(steps) * step;
    const double detected = rate * (1.0 + p);
    EXPECT_LT(std::abs(static_cast<double>(run.Tags.size()) / record / detected - 1.0),
              4.0 * std::sqrt(1.0 + 3.0 * p) / std::sqrt(static_cast<double>(run.Tags.size())));

    constexpr int Bins = 20;
    const double width = decay / 4.0;                                 // s
    const auto widthTicks = static_cast<std::int64_t>(width / clock); // exact: 250000
    std::vector<double> pairs(Bins, 0.0);
    for (std::size_t i = 0; i < run.Tags.size(); ++i)
    {
        for (std::size_t j = i + 1; j < run.Tags.size(); ++j)
        {
            const std::int64_t bin = (run.Tags[j] - run.Tags[i]) / widthTicks;
            if (bin >= Bins)
            {
                break;
            }
            pairs[static_cast<std::size_t>(bin)] += 1.0;
        }
    }
    double chi2 = 0.0;
    for (int b = 0; b < Bins; ++b)
    {
        const double lo = b * width;
        const double hi = lo + width;
        const double expected = detected * detected * width * (record - 0.5 * (lo + hi)) +
                                rate * p * record * (std::exp(-lo / decay) - std::exp(-hi / decay));
        chi2 += (pairs[b] - expected) * (pairs[b] - expected) / expected;
    }
    // 20 bins: chi-square above 45.3 has a probability of 0.1 %.
    EXPECT_LT(chi2, 45.3);
    // The first bin holds the afterpulse peak, well above the flat floor.
    EXPECT_GT(pairs[0], 2.0 * pairs[Bins - 1]);
    ::testing::Test::RecordProperty("afterpulse_" + std::to_string(dueLimit),
                                    "chi2 " + std::to_string(chi2) + " first bin " +
                                        std::to_string(pairs[0]) + " last bin " +
                                        std::to_string(pairs[Bins - 1]));
}

TEST(TimeTagTheory, AfterpulsesAtLagsBelowOneStep)
{
    // As the detector runs, and with no room for ticks to come, so that
    // every afterpulse waits in the pool: the same law.
    for (const int dueLimit : {-1, 0})
    {
        SCOPED_TRACE(dueLimit);
        ExpectAfterpulseTheory(dueLimit);
    }
}

// Photons of a constant rate (Poisson per step, uniform inside it) with
// background through a dead time that reaches over step boundaries.
TEST(TimeTagTheory, SignalThroughADeadTimeAcrossSteps)
{
    const double step = 1e-7; // s, only twice the dead time
    const double signal = 3e6;
    const double background = 1e6;
    const double deadTime = 5e-8;
    const std::uint64_t steps = 2000000;
    CRandom photons(99);
    const CTagRun run = RunDetector(
        Settings(step, background / 1000.0, deadTime), 1e-12, steps, 3,
        [&](std::uint64_t) { return static_cast<std::uint32_t>(photons.Poisson(signal * step)); });
    ExpectConsistent(run, step / 1e-12);
    const double rate = signal + background;
    const double theory = rate / (1.0 + rate * deadTime);
    const double n = static_cast<double>(run.Tags.size());
    const double measured = n / (static_cast<double>(steps) * step);
    EXPECT_LT(std::abs(measured / theory - 1.0), 4.0 / (1.0 + rate * deadTime) / std::sqrt(n))
        << "measured " << measured << " theory " << theory;
    RecordProperty("signal", "n " + std::to_string(run.Tags.size()) + " measured/theory-1 " +
                                 std::to_string(measured / theory - 1.0) + " sigma " +
                                 std::to_string(1.0 / (1.0 + rate * deadTime) / std::sqrt(n)));
}

// Many photons in one step: placed in halves shared out binomially; with a
// dead time most of them are dropped unplaced, and still no interval is short.
TEST(TimeTagTheory, CrowdedStepsKeepTheDeadTime)
{
    const double step = 1e-6;
    for (const std::uint32_t n : {5000u, 1000000u, 4000000000u})
    {
        SCOPED_TRACE(n);
        const CTagRun run =
            RunDetector(Settings(step, 0.0, 1e-8), 1e-12, 20, 8, [n](std::uint64_t) { return n; });
        ExpectConsistent(run, step / 1e-12);
        // Every photon stream this dense fills each dead time at once.
        EXPECT_NEAR(static_cast<double>(run.Tags.size()), 20.0 * 100.0, 20.0 * 3.0);
    }
    // Without a dead time every photon is a tag, also when they share a tick.
    const CTagRun all = RunDetector(Settings(1e-12 * 3, 0.0, 0.0), 1e-12, 4, 8,
                                    [](std::uint64_t) { return 10000u; });
    ExpectConsistent(all, 3.0);
    EXPECT_EQ(all.Tags.size(), 40000u);
}

// A fixed seed gives fixed tags: the first ones of a small case, exactly.
// A step of 10^9 background counts ends within one block of tags once its
// sink asks to stop, and says that it stopped.
TEST(TimeTagDetector, ASinkThatAsksToStopEndsEvenAHugeStep)
{
    CTimeTagDetector detector(CRandom(4, ArrivalSourceIndex));
    detector.Configure(Settings(1e-3, 1e9, 0.0), 1e-12); // one background count a tick
    struct CSeen
    {
        std::size_t Calls = 0;
        std::size_t Tags = 0;
    } seen;
    detector.SetSink(
        [](void* context, const std::int64_t*, std::size_t n)
        {
            auto& s = *static_cast<CSeen*>(context);
            ++s.Calls;
            s.Tags += n;
            return false;
        },
        &seen);
    CRandom random(4, 0);
    detector.BeginCycle();
    EXPECT_FALSE(detector.Halted());
    EXPECT_EQ(detector.RecordStep(0, random), CTimeTagDetector::BlockTags);
    EXPECT_TRUE(detector.Halted());
    EXPECT_EQ(seen.Calls, 1u);
    EXPECT_EQ(seen.Tags, CTimeTagDetector::BlockTags);
    detector.BeginCycle();
    EXPECT_FALSE(detector.Halted());
}

TEST(TimeTagDraws, FixedSeedGivesFixedTags)
{
    const CTagRun run =
        RunDetector(Settings(1e-6, 2000.0, 2e-8, 50.0, 1e-7), 1e-12, 1000, 42,
                    [](std::uint64_t k) { return static_cast<std::uint32_t>(k % 3); });
    ASSERT_GE(run.Tags.size(), 8u);
    std::ostringstream first;
    for (std::size_t i = 0; i < 8; ++i)
    {
        first << run.Tags[i] << ' ';
    }
    EXPECT_EQ(first.str(), "1019008 1207865 1346313 1632948 1653955 2146757 2179735 2381679 ");
}

// The same seed gives the same tags and counts from the reference loop and
// from the engine with any thread count, with and without the lane kernel:
// photons placed uniformly in their step, and placed molecule by molecule
// (lifetimes, pulses).
struct CLoop
{
    bool Reference;
    unsigned Threads;
    EStepKernel Kernel;
};

// Two species, bright and fast, behind a detector with every effect; three
// detectors, each its own model, in two channels that the species share.
const std::vector<test::CSpeciesSetup> TwoSpecies = {{9, 10.0, 2e7, 0, 0.0},
                                                     {12, 100.0, 5e6, 0, 0.0}};
const test::CDetectorSetup NoisyDetector = {
    .ShotNoise = 200.0, .DeadTime = 3e-8, .ApFraction = 10.0, .ApDecay = 2e-7};
const std::vector<test::CNamedDetectorSetup> ThreeDetectors = {
    {"g1", "green", 0.5, NoisyDetector},
    {"g2", "green", 0.5, {.DeadTime = 5e-8}},
    {"r", "red", 1.0, {.ShotNoise = 1000.0}}};
const std::vector<std::vector<double>> TwoColours = {{0.8, 0.2}, {0.5, 0.5}};

const test::CLatticeSetup TimeTagSetup = {
    .Species = TwoSpecies, .Steps = 30000, .Transmission = 70.0, .Detector = NoisyDetector};

// Several detectors, each its own model: their tags merged, with channels.
const test::CLatticeSetup SeveralDetectorSetup = {.Species = TwoSpecies,
                                                  .Steps = 10000,
                                                  .Transmission = 70.0,
                                                  .Detectors = ThreeDetectors,
                                                  .Emission = TwoColours};
// The same over many short blocks; with a low merge limit some of them are
// recorded in order, some side by side (mixed).
const test::CLatticeSetup SeveralBlocksSetup = []
{
    test::CLatticeSetup setup = SeveralDetectorSetup;
    setup.BlockSteps = 300;
    return setup;
}();

// Photons placed molecule by molecule: a lifetime under continuous
// excitation; pulses with a lifetime for one species, through transmission
// and with traces (per-molecule rows instead of lists).
const CExcitation Laser{true, true, 4e7, 1e-10, 1.6e-11};
const test::CLatticeSetup LifetimeSetup = {
    .Species = TwoSpecies, .Steps = 1200, .Detector = NoisyDetector, .Lifetimes = {4e-9}};
const test::CLatticeSetup PulsedSetup = {.Species = TwoSpecies,
                                         .Steps = 1200,
                                         .Transmission = 70.0,
                                         .Detector = NoisyDetector,
                                         .Lifetimes = {4e-9},
                                         .Excitation = Laser};
const test::CLatticeSetup PulsedTraceSetup = {.Species = TwoSpecies,
                                              .Steps = 1200,
                                              .Detector = NoisyDetector,
                                              .SaveTrace = true,
                                              .Excitation = Laser};

const test::CLatticeSetup SeveralPulsedSetup = {.Species = TwoSpecies,
                                                .Steps = 1200,
                                                .Transmission = 70.0,
                                                .Detectors = ThreeDetectors,
                                                .Emission = TwoColours,
                                                .Lifetimes = {4e-9, 1e-9},
                                                .Excitation = Laser};

// Dark states in the time tags: fixed and excitation-driven, placed
// uniformly (through transmission), with a lifetime, pulsed with traces,
// and pulsed to several detectors.
const std::vector<CDarkState> FixedDark = {{0.3, 2e-5, false}, {0.2, 2e-6, false}};
const std::vector<CDarkState> DrivenDark = {{0.4, 5e-6, true}};
const std::vector<test::CSpeciesSetup> DarkSpecies = {{9, 10.0, 2e7, 0, 0.0, FixedDark},
                                                      {12, 100.0, 5e6, 0, 0.0, DrivenDark}};
const test::CLatticeSetup DarkSetup = {
    .Species = DarkSpecies, .Steps = 3000, .Transmission = 70.0, .Detector = NoisyDetector};
const test::CLatticeSetup DarkLifetimeSetup = {.Species = DarkSpecies,
                                               .Steps = 1200,
                                               .Detector = {.DeadTime = 3e-8},
                                               .Lifetimes = {4e-9, 1e-9}};
const test::CLatticeSetup DarkPulsedTraceSetup = {
    .Species = DarkSpecies,
    .Steps = 1200,
    .Transmission = 70.0,
    .Detector = {.ShotNoise = 200.0, .DeadTime = 3e-8},
    .SaveTrace = true,
    .Lifetimes = {4e-9},
    .Excitation = Laser};
const test::CLatticeSetup DarkSeveralPulsedSetup = {
    .Species = DarkSpecies,
    .Steps = 1200,
    .Transmission = 70.0,
    .Detectors = {{"g", "green", 1.0, {.DeadTime = 3e-8}}, {"r", "red", 1.0, {.ShotNoise = 500.0}}},
    .Emission = TwoColours,
    .Lifetimes = {4e-9, 1e-9},
    .Excitation = Laser};

// Every file of the run's folder, by name.
std::map<std::string, std::string> RunTimeTagCycles(const test::CLatticeSetup& setup,
                                                    const CLoop& loop, const fs::path& dir,
                                                    std::size_t mergeLimit = 0)
{
    CLattice lattice(777);
    test::Configure(lattice, setup);
    if (mergeLimit != 0)
    {
        lattice.MergeTagLimit = mergeLimit;
    }
    lattice.ConfigureTimeTags(1e-12);
    lattice.UseReferenceLoop = loop.Reference;
    lattice.EngineThreads = loop.Threads;
    lattice.Kernel = loop.Kernel;
    test::RunCyclesIn(lattice, dir, 2);
    return test::ReadFiles(dir / "out");
}

TEST(TimeTagIdentity, SameTagsFromEveryStepLoopAndKernel)
{
    const test::CScratchDir scratch("vdm-timetags-");
    const fs::path& root = scratch.Path;
    struct Case
    {
        const char* Name;
        const test::CLatticeSetup& Setup;
        std::size_t Files;
        std::vector<unsigned> Threads;
        // Few tags held before a merge: the engine's detectors record in order.
        std::size_t MergeLimit = 0;
    };
    const Case cases[] = {{"one", TimeTagSetup, 4, {1, 4}},
                          {"several", SeveralDetectorSetup, 12, {1, 2, 3, 8}},
                          {"lifetime", LifetimeSetup, 4, {1, 4}},
                          {"pulsed", PulsedSetup, 6, {1, 4}},
                          {"pulsed, traces", PulsedTraceSetup, 6, {1, 4}},
                          {"several, pulsed", SeveralPulsedSetup, 14, {1, 3}},
                          {"several_in_order", SeveralDetectorSetup, 12, {3}, 64},
                          {"several, blocks", SeveralBlocksSetup, 12, {1, 2, 3, 8}},
                          {"several, blocks, mixed", SeveralBlocksSetup, 12, {1, 3}, 4500},
                          {"dark", DarkSetup, 4, {1, 4}},
                          {"dark, lifetime", DarkLifetimeSetup, 4, {1, 3}},
                          {"dark, pulsed, traces", DarkPulsedTraceSetup, 6, {1, 4}},
                          {"dark, several, pulsed", DarkSeveralPulsedSetup, 12, {1, 3}}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const auto reference = RunTimeTagCycles(c.Setup, {true, 1, EStepKernel::Scalar},
                                                root / c.Name / "ref", c.MergeLimit);
        ASSERT_EQ(reference.size(), c.Files);
        EXPECT_GT(reference.at("vdm_photon_timetags_cycle_1.dat").size(),
                  2400u); // hundreds of tags or more
        for (const EStepKernel kernel : AllStepKernels)
        {
            if (!KernelSupported(kernel))
            {
                continue;
            }
            for (const unsigned threads : c.Threads)
            {
                const std::string name = std::string(KernelName(kernel)) + std::to_string(threads);
                SCOPED_TRACE(name);
                const auto files = RunTimeTagCycles(c.Setup, {false, threads, kernel},
                                                    root / c.Name / name, c.MergeLimit);
                EXPECT_TRUE(files == reference);
            }
        }
    }
}

// A time-tag file that cannot be opened, or a full disk under it: named on
// the error stream like a count file, and the cycle is stopped and discarded
// with its count file; what stood in the way stays.
TEST(TimeTagFiles, AFileThatCannotBeWrittenIsNamed)
{
    const test::CScratchDir scratch("vdm-timetag-files-");
    const fs::path& root = scratch.Path;
    const std::string path = OutputFilePath("out", TimeTagFileName(1));
    struct Case
    {
        const char* Name;
        const char* What;
        bool Full;
    };
    const Case cases[] = {{"a folder in the way", "open", false}, {"a full disk", "write", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
#ifdef _WIN32
        if (c.Full)
        {
            continue; // no /dev/full
        }
#endif
        fs::create_directories(root / "out");
        if (c.Full)
        {
            fs::create_symlink("/dev/full", root / "out" / TimeTagFileName(1));
        }
        else
        {
            fs::create_directory(root / "out" / TimeTagFileName(1));
        }
        CLattice lattice(5);
        std::ostringstream errors;
        CRunFiles files(lattice, errors);
        lattice.TotalSteps = 1000;
        lattice.DetectionUnit.Detector.ShotNoise = 1e5; // 10^8 counts per s
        lattice.AddSpecies(1, 100.0, 1e5, 0, 0.0);
        lattice.DetectionUnit.Detector.Configure(lattice.TimeStep, lattice.TotalSteps);
        lattice.ConfigureTimeTags(1e-12);
        const fs::path previous = fs::current_path();
        fs::current_path(root);
        std::ostringstream console;
        std::string list;
        EXPECT_FALSE(lattice.RunCycle(1, "out", list, console));
        fs::current_path(previous);
        std::ostringstream quoted;
        quoted << std::quoted(path);
        const std::string reported = errors.str();
        EXPECT_EQ(reported.rfind("cannot " + std::string(c.What) + " " + quoted.str() + ": ", 0),
                  0u)
            << reported;
        EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1);
        EXPECT_TRUE(files.OutputFailed);
        EXPECT_FALSE(fs::exists(root / "out" / "vdm_photon_data_cycle_1.dat"));
        EXPECT_EQ(list, "");
        EXPECT_EQ(fs::exists(root / "out" / TimeTagFileName(1)), !c.Full);
        fs::remove_all(root);
    }
}

} // namespace
