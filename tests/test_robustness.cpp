// Absurd settings: counts that would not fit the files saturate instead of
// wrapping, and the work and memory of one step stay bounded (binomial draws
// above the per-count limit, pending afterpulses per due step).

#include "app/StopSignals.h"
#include "detector/Detector.h"
#include "detector/PendingAfterpulses.h"
#include "model/Lattice.h"
#include "random/Random.h"
#include "support/LatticeTestSupport.h"
#include "support/OutputTestSupport.h"
#include "support/RandomTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace fs = std::filesystem;
using namespace vdm;
using vdm::test::Advanced;

namespace
{
constexpr double Nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t Int32Max = std::numeric_limits<std::int32_t>::max();
constexpr double TimeStep = 1e-5; // s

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

// The pending store against the plain form it replaces: a list of delays,
// each counted down by one per step and counted when it reaches 1.
TEST(PendingAfterpulses, SameDueCountsAsCountingDownEachDelay)
{
    struct Case
    {
        const char* name;
        double meanDelay; // steps
        int steps;
        int perStep; // afterpulses added per step
    };
    const Case cases[] = {
        {"short delays", 3.0, 3000, 3},
        {"ring growth", 5000.0, 2000, 2},
        {"beyond the ring", 70000.0, 300, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRandom random(9);
        CPendingAfterpulses pending;
        std::vector<std::uint64_t> plain;
        for (int k = 0; k < c.steps || !plain.empty(); ++k)
        {
            if (k < c.steps)
            {
                for (int i = 0; i < c.perStep; ++i)
                {
                    const std::uint64_t d =
                        1 +
                        static_cast<std::uint64_t>(-std::log(1.0 - random.Uniform()) * c.meanDelay);
                    pending.Add(d);
                    plain.push_back(d);
                }
                if (k == c.steps / 2)
                {
                    // Several afterpulses of one due step in one add.
                    pending.Add(70000, 5);
                    plain.insert(plain.end(), 5, 70000);
                }
            }
            std::uint64_t due = 0;
            std::size_t kept = 0;
            for (const std::uint64_t d : plain)
            {
                if (d == 1)
                {
                    ++due;
                }
                else
                {
                    plain[kept++] = d - 1;
                }
            }
            plain.resize(kept);
            ASSERT_EQ(pending.TakeDue(), due) << "step " << k;
        }
        EXPECT_TRUE(plain.empty());
        EXPECT_TRUE(pending.Empty());
    }
}

TEST(PendingAfterpulses, ScheduleDelaysAndEquality)
{
    CPendingAfterpulses pending{4, 1, 70000, 4, 2};
    EXPECT_EQ(pending.Delays(), (std::vector<std::uint64_t>{1, 2, 4, 4, 70000}));
    EXPECT_EQ(pending.DueSteps(), 4u);
    EXPECT_EQ(pending.Count(), 5u);
    CPendingAfterpulses same{70000, 2, 4, 4, 1};
    EXPECT_EQ(pending, same);
    EXPECT_EQ(pending.TakeDue(), 1u);
    EXPECT_FALSE(pending == same);
    EXPECT_EQ(pending.Delays(), (std::vector<std::uint64_t>{1, 3, 3, 69999}));
    same.Pool = 1;
    EXPECT_EQ(same.Count(), 6u);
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

namespace
{
struct CAbsurdCase
{
    const char* Name;
    std::uint32_t Molecules;
    double Brightness;   // photons/s
    double Transmission; // percent
    double ShotNoise;    // kcps
    double DeadTime;     // s
    double ApFraction;   // percent
    double ApDecay;      // s
    bool SaveTrace;
    bool Saturates; // counts above the ceiling: the warning
    bool AtCeiling; // every count is 2147483647
    std::uint32_t BleachLimit = 0;
};

// One seeded lattice in a small box (0.02 um steps at D = 10 um^2/s)
// through two cycles of 40 steps in `dir`; returns the console text,
// standard error and the photon files.
struct CAbsurdRun
{
    std::string Console;
    std::string Errors;
    std::vector<std::string> Files;
};

CAbsurdRun RunAbsurd(CLattice& lattice, const CAbsurdCase& c, const fs::path& dir)
{
    vdm::test::Configure(lattice,
                         {.Species = {{c.Molecules, 10.0, c.Brightness, c.BleachLimit, 0.0}},
                          .Steps = 40,
                          .Transmission = c.Transmission,
                          .Detector = {c.ShotNoise, c.DeadTime, c.ApFraction, c.ApDecay},
                          .SaveTrace = c.SaveTrace});
    const vdm::test::CCycleRun cycles = vdm::test::RunCyclesIn(lattice, dir, 2);
    CAbsurdRun run{cycles.Console, cycles.Errors, {}};
    for (const char* name : {"vdm_photon_data_cycle_1.dat", "vdm_photon_data_cycle_2.dat"})
    {
        run.Files.push_back(vdm::test::ReadFile(dir / "out" / name));
    }
    return run;
}
} // namespace

// Settings far beyond physics: every step ends at once, no count is
// negative, saturated cycles are named on standard error, and the engine
// still matches the reference loop to the bit.
TEST(AbsurdSettings, EngineAndReferenceAgreeAndNothingWraps)
{
    const CAbsurdCase cases[] = {
        {"brightest molecules, half transmitted", 20, 1e308, 50.0, 0.0, 0.0, 0.0, 0.0, false, false,
         false},
        // Three molecules of 2^31 - 1 photons each (clamped means): a wrapping
        // photon sum would give 2147483645; a saturated step, named.
        {"brightest molecules, tiny dead time", 3, 1e308, 100.0, 0.0, 1e-300, 0.0, 0.0, false, true,
         true},
        {"background at its ceiling, every count an afterpulse", 3, 1e5, 100.0, 1e12, 0.0, 100.0,
         1e-4, false, true, true},
        {"background 1e12 kcps, 0.001 % afterpulses", 3, 1e5, 100.0, 1e12, 0.0, 0.001, 1e-4, false,
         true, true},
        // A mean of 6.7e9 background counts a step: the draw is clamped to
        // 2^31 - 1, which is a saturated step, not a count.
        {"background beyond the draw's range, nothing else", 3, 0.0, 100.0, 1e12, 0.0, 0.0, 0.0,
         false, true, true},
        {"bright, thinned, traced, huge background", 4, 1e308, 30.0, 1e12, 1e-300, 5.0, 1e-5, true,
         true, true},
        // 2^31 - 1 photons a step: the budget reaches the limit in two steps and
        // bleaches in the third, instead of wrapping below it.
        {"a bleach limit near 2^32", 3, 1e308, 100.0, 0.0, 0.0, 0.0, 0.0, true, false, false,
         4294967294u},
    };
    const vdm::test::CScratchDir scratch("vdm-absurd-");
    const fs::path& root = scratch.Path;
    for (const CAbsurdCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        fs::remove_all(root);
        CLattice reference(777);
        reference.UseReferenceLoop = true;
        const CAbsurdRun expected = RunAbsurd(reference, c, root / "reference");
        CLattice engine(777);
        engine.EngineThreads = 3;
        const CAbsurdRun run = RunAbsurd(engine, c, root / "engine");
        EXPECT_EQ(run.Console, expected.Console);
        EXPECT_EQ(run.Errors, expected.Errors);
        EXPECT_TRUE(run.Files == expected.Files);
        EXPECT_TRUE(engine.DetectionUnit.Detector.Random ==
                    reference.DetectionUnit.Detector.Random);
        EXPECT_TRUE(engine.DetectionUnit.Random == reference.DetectionUnit.Random);
        EXPECT_EQ(engine.DetectionUnit.Detector.PendingAfterpulses,
                  reference.DetectionUnit.Detector.PendingAfterpulses);
        for (const std::string& file : run.Files)
        {
            ASSERT_EQ(file.size(), 160u);
            for (const std::int32_t count : vdm::test::LittleEndian<std::int32_t>(file))
            {
                ASSERT_GE(count, 0);
                if (c.AtCeiling)
                {
                    ASSERT_EQ(count, Int32Max);
                }
            }
        }
        const std::string warning = "warning: cycle 1: 40 steps exceeded 2147483647 counts and "
                                    "were written as 2147483647\n"
                                    "warning: cycle 2: 40 steps exceeded 2147483647 counts and "
                                    "were written as 2147483647\n";
        EXPECT_EQ(run.Errors, c.Saturates ? warning : "");
    }
}

TEST(PhotonBudget, SaturatesInsteadOfWrapping)
{
    CLattice lattice(31);
    lattice.AddSpecies(1, 10.0, 1e308, 4294967294u, 0.0);
    lattice.ResetMolecules();
    CMolecule& molecule = lattice.Species[0][0];
    const std::uint32_t bleached = BleachedCount;
    // Every step draws the largest count: 2^31 - 1, then 2^32 - 2 (not above
    // the limit), then the saturated budget bleaches the molecule.
    EXPECT_EQ(lattice.EmitPhotons(molecule), 2147483647u);
    EXPECT_EQ(lattice.EmitPhotons(molecule), 2147483647u);
    EXPECT_EQ(molecule.EmittedPhotons, 4294967294u);
    EXPECT_EQ(lattice.EmitPhotons(molecule), 0u);
    EXPECT_TRUE(molecule.Bleached);
    EXPECT_EQ(molecule.EmittedPhotons, 4294967295u);
    EXPECT_EQ(BleachedCount, bleached + 1);
}

namespace
{
// Console text that raises the stop request after the third progress line,
// as a signal in the middle of a cycle would.
class CStopAfterProgress : public std::stringbuf
{
public:
    explicit CStopAfterProgress(volatile std::sig_atomic_t& stop) : Stop(stop) {}

protected:
    int_type overflow(int_type c) override
    {
        if (c == '\r' && ++Lines == 3)
        {
            Stop = SIGINT;
        }
        return std::stringbuf::overflow(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override
    {
        for (std::streamsize i = 0; i < n; ++i)
        {
            overflow(static_cast<unsigned char>(text[i]));
        }
        return n;
    }

private:
    volatile std::sig_atomic_t& Stop;
    int Lines = 0;
};
} // namespace

// A stop request ends the cycle unfinished in both step loops: nothing of it
// stays behind but what was there before (here a folder in the way of a
// trace file), and the file list is as before the cycle.
TEST(StopRequest, AnUnfinishedCycleLeavesNothingBehind)
{
    const vdm::test::CScratchDir scratch("vdm-stop-");
    const fs::path& root = scratch.Path;
    for (const bool reference : {true, false})
    {
        SCOPED_TRACE(reference ? "reference loop" : "engine");
        fs::remove_all(root);
        fs::create_directories(root / "out");
        fs::create_directory(root / "species_1_mol_2_pos_cycle_4.txt");
        const fs::path previous = fs::current_path();
        fs::current_path(root);
        CLattice lattice(41);
        lattice.UseReferenceLoop = reference;
        lattice.AddSpecies(3, 10.0, 1e6, 0, 0.0);
        lattice.TotalSteps = 100000;
        lattice.SaveTrace = true;
        std::ostringstream errors;
        lattice.ErrorStream = &errors;
        volatile std::sig_atomic_t stop = 0;
        lattice.StopRequest = &stop;
        std::string fileList = "vdm_photon_data_cycle_3.dat\n";
        CStopAfterProgress text(stop);
        std::ostream console(&text);
        const std::uint32_t bleached = BleachedCount;
        const bool finished = lattice.RunCycle(4, "out", fileList, console);
        fs::current_path(previous);
        EXPECT_FALSE(finished);
        EXPECT_EQ(fileList, "vdm_photon_data_cycle_3.dat\n");
        EXPECT_EQ(BleachedCount, bleached);
        EXPECT_TRUE(lattice.DetectionUnit.Detector.Counts.empty());
        EXPECT_TRUE(lattice.TraceStreams.empty());
        // Stopped at the step after the third progress line.
        EXPECT_EQ(text.str(), "\n\nRunning Cycle: 4\nFortschritt: 0 %\rFortschritt: 1 %\r"
                              "Fortschritt: 2 %\r");
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(root))
        {
            left.push_back(fs::relative(entry.path(), root).generic_string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"out", "species_1_mol_2_pos_cycle_4.txt"}));
    }
}

// Windows' closed console window (and logoff, shutdown) is the hangup of the
// run: it stops at the next block and ends with 129; Ctrl-C and Ctrl-Break
// stay with the runtime's signals. No test can close a console under Wine,
// so the handler's decision is checked on its own.
TEST(StopSignals, AClosedConsoleIsAHangup)
{
#ifndef _WIN32
    GTEST_SKIP() << "a Windows console's events";
#else
    for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
    {
        const CStopSignals signals;
        EXPECT_FALSE(CStopSignals::TakeConsoleEvent(CTRL_C_EVENT));
        EXPECT_FALSE(CStopSignals::TakeConsoleEvent(CTRL_BREAK_EVENT));
        EXPECT_EQ(CStopSignals::Flag(), 0);
        EXPECT_TRUE(CStopSignals::TakeConsoleEvent(event));
        EXPECT_EQ(CStopSignals::ExitStatus(CStopSignals::Flag()), 129);
    }
#endif
}
