// The step engine against the reference loop: the same seeds must give the
// same counts, files, console text, bleach count and random states, to the
// bit, for every configuration and any number of threads.

#include "engine/Engine.h"
#include "kernels/StepKernel.h"
#include "model/Lattice.h"
#include "support/LatticeTestSupport.h"
#include "support/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>

#if defined(VDM_HAVE_OPENMP)
#include <omp.h>
#endif

namespace fs = std::filesystem;
using namespace vdm;
using namespace vdm::test;

namespace
{

struct CEngineCase
{
    const char* Name;
    CLatticeSetup Setup;
    bool ExpectBleaching = false;
};

void PrintTo(const CEngineCase& c, std::ostream* os)
{
    *os << c.Name;
}

// Small boxes (1.5 um edges unless a case says otherwise) and bright
// molecules, so that photons, bleaching, saturation and re-entries all happen
// within a few thousand steps.
const std::vector<CEngineCase>& Cases()
{
    static const std::vector<CEngineCase> cases = {
        {"plain", {.Species = {{9, 10.0, 2e6, 0, 0.0}}}},
        {"two_species", {.Species = {{5, 100.0, 5e6, 0, 0.0}, {7, 10.0, 1e6, 0, 0.0}}}},
        {"empty_species_between",
         {.Species = {{3, 50.0, 3e6, 0, 0.0}, {0, 1.0, 1e5, 0, 0.0}, {4, 5.0, 4e6, 0, 0.0}}}},
        {"bleaching", {.Species = {{11, 20.0, 2e7, 40, 0.0}}}, true},
        {"saturation", {.Species = {{6, 20.0, 5e7, 0, 3e6}}}},
        {"transmission",
         {.Species = {{8, 20.0, 1e7, 0, 0.0}, {3, 2.0, 2e7, 0, 0.0}}, .Transmission = 37.5}},
        {"detector",
         {.Species = {{8, 20.0, 1e7, 0, 0.0}},
          .Cycles = 2,
          .Detector =
              {.ShotNoise = 2000.0, .DeadTime = 2e-6, .ApFraction = 30.0, .ApDecay = 3e-5}}},
        {"trace",
         {.Species = {{4, 20.0, 1e7, 60, 2e7}, {3, 5.0, 1e7, 0, 0.0}},
          .Steps = 1200,
          .Cycles = 2,
          .Transmission = 60.0,
          .SaveTrace = true},
         true},
        {"non_power_of_two_radius",
         {.Species = {{10, 30.0, 3e6, 0, 0.0}}, .GridScaling = 2.5, .WXY = 0.3}},
        {"many_molecules_default_box",
         {.Species = {{300, 10.0, 5e6, 0, 0.0}}, .Steps = 150, .Cycles = 3, .GridScaling = 6.0}},
        // Molecule counts that fill no group of lanes, or leave a rest: a box
        // with a far region, photons near the focus, and bleaching.
        {"one_molecule", {.Species = {{1, 20.0, 1e8, 0, 0.0}}, .Steps = 40000, .GridScaling = 3.0}},
        {"three_molecules",
         {.Species = {{3, 20.0, 1e8, 0, 0.0}}, .Steps = 20000, .GridScaling = 3.0}},
        {"five_molecules",
         {.Species = {{5, 20.0, 1e8, 0, 0.0}}, .Steps = 20000, .GridScaling = 3.0}},
        {"seven_molecules",
         {.Species = {{7, 20.0, 1e8, 0, 0.0}}, .Steps = 20000, .GridScaling = 3.0}},
        {"seventeen_molecules",
         {.Species = {{9, 20.0, 2e6, 400, 0.0}, {8, 5.0, 5e6, 0, 0.0}},
          .Cycles = 2,
          .GridScaling = 3.0},
         true},
        // Dark states below, near and above the step (3.3 us), fixed and
        // excitation-driven, beside a species without; with bleaching,
        // saturation, transmission and traces; and in a large box, whose
        // far region the bright fraction must not upset.
        {"dark_states",
         {.Species = {{6, 20.0, 2e7, 0, 0.0, {{0.3, 1e-6}, {0.2, 3e-5}, {0.0, 1e-6}}},
                      {5, 20.0, 1e7, 0, 0.0},
                      {4, 5.0, 2e7, 0, 0.0, {{0.6, 3e-6, true}}}},
          .GridScaling = 3.0}},
        {"dark_states_bleaching_saturation",
         {.Species = {{11, 20.0, 2e7, 40, 3e6, {{0.5, 3e-6, true}, {0.1, 2e-5}}}}},
         true},
        {"dark_states_transmission_trace",
         {.Species = {{4, 20.0, 1e7, 60, 2e7, {{0.4, 4e-6}}}, {3, 5.0, 1e7, 0, 0.0}},
          .Steps = 1200,
          .Transmission = 60.0,
          .SaveTrace = true},
         true},
        {"dark_states_transmission",
         {.Species = {{9, 20.0, 1e7, 0, 0.0, {{0.4, 4e-6}}}, {3, 2.0, 2e7, 0, 0.0}},
          .Steps = 5000,
          .Transmission = 50.0}},
        {"dark_states_large_box",
         {.Species = {{24, 400.0, 1e8, 0, 0.0, {{0.4, 2e-7}}},
                      {9, 50.0, 1e12, 0, 0.0, {{0.9, 1e-6, true}}}},
          .Steps = 6000,
          .GridScaling = 30.0,
          .Detector = {.ShotNoise = 20000.0}}},
        // Most of a large box lies where the mean underflows to 0, and
        // fast molecules cross the line often; a background gives counts.
        {"large_box",
         {.Species = {{24, 400.0, 1e8, 0, 0.0}, {9, 50.0, 1e12, 0, 0.0}},
          .Steps = 6000,
          .GridScaling = 30.0,
          .Detector = {.ShotNoise = 20000.0}}},
        // Several detectors: a split beam with a model each (and a dark state), and two colours
        // with cross-talk behind a transmission test and traces, and a
        // species that reaches no detector.
        {"split_detectors",
         {.Species = {{9, 20.0, 1e7, 0, 0.0, {{0.3, 1e-6, true}}}, {6, 5.0, 4e6, 0, 0.0}},
          .Cycles = 2,
          .Detectors =
              {{"a", "green", 0.5, {.ShotNoise = 2000.0, .ApFraction = 20.0, .ApDecay = 3e-5}},
               {"b", "green", 0.5, {.DeadTime = 2e-6}}}}},
        // Fewer photon steps than steps: ordered from a heap, not by steps.
        {"sparse_detectors",
         {.Species = {{10, 20.0, 1e6, 0, 0.0}},
          .Steps = 20000,
          .GridScaling = 4.0,
          .Transmission = 90.0,
          .Detectors = {{"a", "green", 0.7, {.ShotNoise = 20000.0}}, {"b", "green", 0.3}}}},
        // Several detectors over many short blocks, each routed while the
        // next advances and the detectors record the one before: photon
        // steps fewer than steps (a heap) and more (the counting sort).
        {"sparse_detectors_over_blocks",
         {.Species = {{10, 20.0, 2e7, 0, 0.0}},
          .Steps = 20000,
          .GridScaling = 4.0,
          .Transmission = 90.0,
          .Detectors = {{"a", "green", 0.7, {.ShotNoise = 20000.0}},
                        {"b", "green", 0.3, {.DeadTime = 2e-6}}},
          .BlockSteps = 700}},
        {"split_detectors_over_blocks",
         {.Species = {{9, 20.0, 1e7, 0, 0.0, {{0.3, 1e-6, true}}}, {6, 5.0, 4e6, 0, 0.0}},
          .Cycles = 2,
          .Detectors =
              {{"a", "green", 0.5, {.ShotNoise = 2000.0, .ApFraction = 20.0, .ApDecay = 3e-5}},
               {"b", "green", 0.5, {.DeadTime = 2e-6}}},
          .BlockSteps = 256}},
        {"two_colours",
         {.Species = {{5, 20.0, 1e7, 80, 0.0}, {4, 10.0, 8e6, 0, 0.0}, {3, 10.0, 8e6, 0, 0.0}},
          .Steps = 1500,
          .Cycles = 2,
          .Transmission = 70.0,
          .SaveTrace = true,
          .Detectors = {{"g", "green", 1.0, {.ApFraction = 10.0, .ApDecay = 1e-5}},
                        {"r1", "red", 0.6},
                        {"r2", "red", 0.3, {.ShotNoise = 500.0}}},
          .Emission = {{0.9, 0.1}, {0.0, 1.0}, {0.0, 0.0}}},
         true},
    };
    return cases;
}

bool SameBits(double a, double b)
{
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void ExpectSameState(const CLattice& a, const CLattice& b)
{
    ASSERT_EQ(a.Species.size(), b.Species.size());
    for (std::size_t s = 0; s < a.Species.size(); ++s)
    {
        ASSERT_EQ(a.Species[s].size(), b.Species[s].size());
        for (std::size_t m = 0; m < a.Species[s].size(); ++m)
        {
            const CMolecule& x = a.Species[s][m];
            const CMolecule& y = b.Species[s][m];
            EXPECT_TRUE(SameBits(x.X, y.X) && SameBits(x.Y, y.Y) && SameBits(x.Z, y.Z))
                << "species " << s << " molecule " << m;
            EXPECT_EQ(x.EmittedPhotons, y.EmittedPhotons);
            EXPECT_EQ(x.Bleached, y.Bleached);
            EXPECT_EQ(x.StepPhotons, y.StepPhotons);
            EXPECT_TRUE(x.Random == y.Random) << "species " << s << " molecule " << m;
            ASSERT_EQ(static_cast<bool>(x.Dark), static_cast<bool>(y.Dark));
            if (x.Dark)
            {
                EXPECT_TRUE(x.Dark->Random == y.Dark->Random);
                for (std::size_t i = 0; i < x.Dark->States.size(); ++i)
                {
                    EXPECT_EQ(x.Dark->States[i].Dark, y.Dark->States[i].Dark);
                    EXPECT_TRUE(SameBits(x.Dark->States[i].Hazard, y.Dark->States[i].Hazard));
                }
            }
        }
    }
    EXPECT_TRUE(a.DetectionUnit.Random == b.DetectionUnit.Random);
    EXPECT_TRUE(a.DetectionUnit.Detector.Random == b.DetectionUnit.Detector.Random);
    EXPECT_EQ(a.DetectionUnit.Detector.PendingAfterpulses,
              b.DetectionUnit.Detector.PendingAfterpulses);
    EXPECT_TRUE(a.RoutingRandom == b.RoutingRandom);
    ASSERT_EQ(a.Detectors.size(), b.Detectors.size());
    for (std::size_t d = 0; d < a.Detectors.size(); ++d)
    {
        EXPECT_TRUE(a.Detectors[d].Detector.Random == b.Detectors[d].Detector.Random) << d;
        EXPECT_EQ(a.Detectors[d].Detector.PendingAfterpulses,
                  b.Detectors[d].Detector.PendingAfterpulses);
    }
}

// Case, threads, and the step kernel: every one the processor supports,
// one it lacks skipped by name.
class EngineIdentity
    : public ::testing::TestWithParam<std::tuple<CEngineCase, unsigned, EStepKernel>>
{
protected:
    void SetUp() override
    {
        const EStepKernel kernel = std::get<2>(GetParam());
        if (!KernelSupported(kernel))
        {
            GTEST_SKIP() << "this processor or build has no " << KernelName(kernel);
        }
        Scratch = std::make_unique<CScratchDir>("vdm-engine-");
        Root = Scratch->Path;
    }
    std::unique_ptr<CScratchDir> Scratch;
    fs::path Root;
};

TEST_P(EngineIdentity, MatchesReferenceLoopToTheBit)
{
    const auto& [c, threads, kernel] = GetParam();
    const CLatticeSetup& setup = c.Setup;

    const std::uint32_t bleachedBefore = BleachedCount;
    CLattice reference(4242);
    Configure(reference, setup);
    reference.UseReferenceLoop = true;
    const CCycleRun referenceRun = RunCyclesIn(reference, Root / "reference", setup.Cycles);
    const std::uint32_t referenceBleached = BleachedCount - bleachedBefore;

    CLattice engine(4242);
    Configure(engine, setup);
    engine.EngineThreads = threads;
    engine.Kernel = kernel;
    const CCycleRun engineRun = RunCyclesIn(engine, Root / "engine", setup.Cycles);
    const std::uint32_t engineBleached = BleachedCount - bleachedBefore - referenceBleached;

    EXPECT_EQ(engineRun.Console + engineRun.FileList, referenceRun.Console + referenceRun.FileList);
    EXPECT_EQ(engineBleached, referenceBleached);
    ExpectSameState(reference, engine);
    const auto referenceFiles = ReadFiles(Root / "reference");
    const auto engineFiles = ReadFiles(Root / "engine");
    EXPECT_EQ(referenceFiles.size(), engineFiles.size());
    for (const auto& [name, content] : referenceFiles)
    {
        ASSERT_TRUE(engineFiles.contains(name)) << name;
        EXPECT_TRUE(engineFiles.at(name) == content) << name << " differs";
    }
    // The case must exercise what it is named for.
    if (setup.SaveTrace)
    {
        EXPECT_GT(referenceFiles.size(), setup.Cycles);
    }
    if (c.ExpectBleaching)
    {
        EXPECT_GT(referenceBleached, 0u);
    }
    std::size_t nonZeroBytes = 0;
    for (const auto& [name, content] : referenceFiles)
    {
        if (name.ends_with(".dat"))
        {
            nonZeroBytes += static_cast<std::size_t>(
                std::count_if(content.begin(), content.end(), [](char b) { return b != 0; }));
        }
    }
    EXPECT_GT(nonZeroBytes, setup.Steps / 20) << "too few photons to compare";
}

INSTANTIATE_TEST_SUITE_P(AllCases, EngineIdentity,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(1u, 2u, 3u, 8u),
                                            ::testing::ValuesIn(AllStepKernels)),
                         [](const auto& info)
                         {
                             return std::string(std::get<0>(info.param).Name) + "_threads" +
                                    std::to_string(std::get<1>(info.param)) + "_" +
                                    KernelName(std::get<2>(info.param));
                         });

// One molecule like probe, held at distance r from the focus along x.
CMolecule ProbeAt(const CMolecule& probe, const CLattice& lattice, double r)
{
    CMolecule molecule = probe;
    molecule.X = lattice.DetectionUnit.CenterX + r;
    molecule.Y = lattice.DetectionUnit.CenterY;
    molecule.Z = lattice.DetectionUnit.CenterZ;
    return molecule;
}

// The premise of skipping exp() far from the focus: for every mean below
// 2^-54 (and so below the engine's 2^-60), exp(-mean) is exactly 1.0.
TEST(EngineShortcut, ExpOfTinyMeanIsOne)
{
    for (double mean = 0x1p-54; mean > 0x1p-80; mean *= 0.999)
    {
        ASSERT_EQ(std::exp(-mean), 1.0) << mean;
    }
    EXPECT_LT(std::exp(-0x1p-52), 1.0);
}

// One molecule held still (step length 0) at radii across the skip
// boundary: the engine's step must leave the same photons and the same
// random state as the full move and emission.
TEST(EngineShortcut, SameResultAcrossTheBoundary)
{
    for (const double wxy : {0.5, 0.3})
    {
        CLattice lattice(99);
        lattice.DetectionUnit.WXY = wxy;
        lattice.DetectionUnit.WZ = wxy;
        lattice.UpdateGrid();
        lattice.AddSpecies(1, 1.0, 1e5, 0, 0.0);
        CMolecule probe = lattice.Species[0][0];
        probe.StepLength = 0.0;
        const CEmissionConstants c = CEmissionConstants::For(lattice, probe);
        ASSERT_TRUE(std::isfinite(c.FarExponent));
        // Radius where the approximate exponent meets FarExponent.
        const double boundary = std::sqrt(-c.FarExponent / 2.0 * lattice.DetectionUnit.WXY2);
        int skipped = 0;
        int computed = 0;
        for (int i = -2000; i <= 2000; ++i)
        {
            const double r = boundary * (1.0 + i * 1e-12);
            CMolecule full = ProbeAt(probe, lattice, r);
            CMolecule fast = full;
            full.Move(lattice);
            const std::uint32_t expected = lattice.EmitPhotons(full);
            std::int32_t photons = -1;
            AdvanceMolecule<true, false>(fast, c, 1, &photons, nullptr, nullptr);
            ASSERT_EQ(static_cast<std::uint32_t>(photons), expected) << r;
            ASSERT_TRUE(fast.Random == full.Random) << r;
            const double dx = r;
            const double approx = -2.0 * (dx * dx * c.InvWXY2);
            (approx < c.FarExponent ? skipped : computed)++;
        }
        EXPECT_GT(skipped, 0);
        EXPECT_GT(computed, 0);
    }
}

// The premise of deciding the underflow of the mean from the exponent alone:
// with this library's exp(), below the band's Zero the mean is 0 and above
// its Near it is not, for means at the focus across the whole range; and
// the band, where exp() decides, is thin.
TEST(EngineShortcut, UnderflowBandHoldsForThisLibrary)
{
    for (const double m : {1e-12, 1e-6, 0.01, 0.1, 0.2499, 0.4999, 0.5, 1.0, 3.0, 1e4, 0x1p30})
    {
        SCOPED_TRACE(m);
        const CUnderflowBand band = UnderflowBand(m);
        EXPECT_LT(band.Zero, band.Near);
        EXPECT_LT(band.Near - band.Zero, 2.5);
        int zero = 0;
        int positive = 0;
        for (double e = band.Zero - 3.0; e < band.Near + 3.0; e += 1.0 / 4096)
        {
            for (const double x : {e, std::nextafter(e, 0.0), std::nextafter(e, -1000.0)})
            {
                const double mean = m * std::exp(x);
                if (x < band.Zero)
                {
                    ASSERT_EQ(mean, 0.0) << x;
                    ++zero;
                }
                else if (x > band.Near)
                {
                    ASSERT_GT(mean, 0.0) << x;
                    ++positive;
                }
            }
        }
        EXPECT_GT(zero, 1000);
        EXPECT_GT(positive, 1000);
    }
}

// One molecule held still across both edges of the underflow band, in a
// box large enough to reach past it: the same photons and random state as
// the full move and emission, and the steps below the band draw nothing.
TEST(EngineShortcut, SameResultAcrossTheUnderflowBand)
{
    for (const double brightness : {1e5, 1e12})
    {
        CLattice lattice(98);
        lattice.GridScaling = 30.0;
        lattice.UpdateGrid();
        lattice.AddSpecies(1, 1.0, brightness, 0, 0.0);
        CMolecule probe = lattice.Species[0][0];
        probe.StepLength = 0.0;
        const CEmissionConstants c = CEmissionConstants::For(lattice, probe);
        ASSERT_TRUE(c.Bounded && c.FarSkipping);
        int silent = 0; // steps with a mean of 0
        for (const double edge : {c.ZeroExponent, c.NearExponent})
        {
            const double boundary = std::sqrt(-edge / 2.0 * lattice.DetectionUnit.WXY2);
            ASSERT_LT(lattice.DetectionUnit.CenterX + boundary * 1.001, lattice.GridX);
            for (int i = -300; i <= 300; ++i)
            {
                const double r = boundary * (1.0 + i * 1e-6);
                CMolecule full = ProbeAt(probe, lattice, r);
                CMolecule fast = full;
                full.Move(lattice);
                const CMersenneTwister64 before = full.Random.State();
                const std::uint32_t expected = lattice.EmitPhotons(full);
                silent += full.Random.State() == before ? 1 : 0;
                std::int32_t photons = -1;
                // Several steps: the later ones take the shortcut of the first.
                for (int k = 0; k < 3; ++k)
                {
                    AdvanceMolecule<true, false>(fast, c, 1, &photons, nullptr, nullptr);
                }
                CMolecule again = full;
                for (int k = 1; k < 3; ++k)
                {
                    again.Move(lattice);
                    lattice.EmitPhotons(again);
                }
                ASSERT_EQ(static_cast<std::uint32_t>(photons), expected) << r;
                ASSERT_TRUE(fast.Random == again.Random) << r;
            }
        }
        EXPECT_GT(silent, 300);
        EXPECT_LT(silent, 901);
    }
}

// Degenerate boxes (zero or negative edges, zero radii) behave the same in
// both loops and never hang.
TEST(EngineIdentity, DegenerateGeometry)
{
    for (const double wxy : {0.0, -0.5})
    {
        const CLatticeSetup c{.Species = {{5, 10.0, 1e6, 3, 0.0}}, .Steps = 200, .WXY = wxy};
        CLattice reference(7);
        Configure(reference, c);
        reference.UseReferenceLoop = true;
        std::ostringstream referenceText;
        reference.ResetMolecules();
        reference.RunStepsReference(2, referenceText);
        CLattice engine(7);
        Configure(engine, c);
        engine.EngineThreads = 2;
        std::ostringstream engineText;
        engine.ResetMolecules();
        engine.RunStepsEngine(2, engineText);
        EXPECT_EQ(engineText.str(), referenceText.str());
        EXPECT_EQ(engine.DetectionUnit.Detector.Counts, reference.DetectionUnit.Detector.Counts);
        ExpectSameState(reference, engine);
    }
}

#if defined(VDM_HAVE_OPENMP)
// A console that, from the first progress line on, lets no parallel region
// have more than one thread: as if OpenMP had handed out fewer threads than
// asked (OMP_DYNAMIC on a busy machine).
class CFewerThreadsAfterProgress : public std::stringbuf
{
public:
    ~CFewerThreadsAfterProgress() override { omp_set_max_active_levels(Levels); }

protected:
    int sync() override
    {
        if (str().find("Fortschritt") != std::string::npos)
        {
            omp_set_max_active_levels(0);
        }
        return std::stringbuf::sync();
    }

private:
    int Levels = omp_get_max_active_levels();
};

// The threads of an earlier block leave nothing behind in the sums of a block
// that runs with fewer of them.
TEST(EngineIdentity, ABlockWithFewerThreadsThanAskedAddsNoStaleSums)
{
    const CLatticeSetup c{
        .Species = {{16, 20.0, 1e8, 0, 0.0}}, .Steps = 3 * EngineBlockSteps, .GridScaling = 3.0};
    CLattice reference(9);
    Configure(reference, c);
    std::ostringstream referenceText;
    reference.ResetMolecules();
    reference.RunStepsReference(c.Steps / 100, referenceText);
    CLattice engine(9);
    Configure(engine, c);
    engine.EngineThreads = 4;
    CFewerThreadsAfterProgress text;
    std::ostream engineText(&text);
    engine.ResetMolecules();
    engine.RunStepsEngine(c.Steps / 100, engineText);
    EXPECT_EQ(text.str(), referenceText.str());
    EXPECT_EQ(engine.DetectionUnit.Detector.Counts, reference.DetectionUnit.Detector.Counts);
    ExpectSameState(reference, engine);
}
#endif

} // namespace

namespace
{
constexpr std::int32_t Int32Max = std::numeric_limits<std::int32_t>::max();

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
