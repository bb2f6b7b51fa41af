/*
 * Checks the lattice from construction to whole simulated steps: its defaults, the seeding of its
 * random sources, the box geometry, concentrations, the time step and the placing of molecules.
 * Most tests follow the order a run needs: set the scaling and radii, call UpdateGrid, add
 * species, then call ResetMolecules before reading step lengths or moving anything. The box must
 * come first because AddSpecies places molecules in it, and the species must be complete because
 * the fastest one sets the time step for all. The last test goes on to move molecules, collect
 * their photons and record them in the detector, with parameters at or beyond the sensible limits.
 */
#include "model/Lattice.h"
#include "output/RunFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

using vdm::CLattice;
using vdm::CMolecule;
using vdm::CRandom;
using vdm::CRunFiles;

TEST(Lattice, DefaultsAfterConstruction)
{
    const CLattice lattice(1);
    const auto& unit = lattice.DetectionUnit;
    EXPECT_EQ(lattice.GridX, 6.0);
    EXPECT_EQ(lattice.GridY, 6.0);
    EXPECT_EQ(lattice.GridZ, 6.0);
    EXPECT_EQ(unit.CenterX, 3.0);
    EXPECT_EQ(unit.CenterY, 3.0);
    EXPECT_EQ(unit.CenterZ, 3.0);
    EXPECT_EQ(unit.WXY, 0.5);
    EXPECT_EQ(unit.WZ, 0.5);
    EXPECT_EQ(unit.WXY2, 0.25);
    EXPECT_EQ(unit.WZ2, 0.25);
    EXPECT_EQ(unit.Transmission, 100.0);
    EXPECT_EQ(lattice.TimeStep, 100000.0);
    EXPECT_EQ(lattice.TotalSteps, 10000000u);
    EXPECT_EQ(lattice.Cycles, 1u);
    EXPECT_EQ(lattice.MinStepSize, 0.02);
    EXPECT_EQ(lattice.GridScaling, 6.0);
    EXPECT_FALSE(lattice.SaveTrace);
    EXPECT_EQ(lattice.SpeciesCount, 0u);
    EXPECT_EQ(lattice.MoleculeCount, 0u);
    EXPECT_EQ(lattice.MeasurementTime, 0.0);
    EXPECT_EQ(lattice.BleachRate, 0.0);
    EXPECT_TRUE(lattice.Species.empty());
    // Output points at the lattice's own NoOutput until run files take its place, so it can be
    // used without a run.
    EXPECT_EQ(lattice.Output, &lattice.NoOutput);
    EXPECT_FALSE(lattice.Output->WriteFailed);
    // A run's files hold nothing open before its first cycle, and are the
    // lattice's output while they live.
    CLattice run(1);
    {
        const CRunFiles files(run);
        EXPECT_EQ(run.Output, &files);
        EXPECT_TRUE(files.TraceStreams.empty());
        EXPECT_FALSE(files.Photon.Stream.is_open());
    }
    // The end of the scope destroyed the run files, and their destruction must hand the output
    // back, or Output would point at a dead object.
    EXPECT_EQ(run.Output, &run.NoOutput);
    // The constructor's UpdateGrid has configured the detector.
    const auto& detector = unit.Detector;
    EXPECT_EQ(detector.TimeStep, 100000.0);
    EXPECT_EQ(detector.MaxCountsPerStep, 100000);
    EXPECT_EQ(detector.ApRate, 0.0);
    // Room for all 10000000 steps is reserved but not filled, hence a capacity with no elements.
    // The capacity may exceed the request, so it is only bounded from below.
    EXPECT_GE(detector.Counts.capacity(), 10000000u);
    EXPECT_TRUE(detector.Counts.empty());
}

TEST(Lattice, SeededSourcesAreFixed)
{
    // Detector, detection unit, then one source per new molecule, across two
    // species: test seeds count up from the seed, a run seed keys each
    // source with its index.
    struct Case
    {
        const char* Name;
        // Make builds the lattice with one of the two kinds of seed, and Source gives the
        // generator expected at an index. Returning a pointer lets both constructors sit behind
        // one function type.
        std::function<std::unique_ptr<CLattice>()> Make;
        std::function<CRandom(std::uint64_t)> Source;
    };
    const std::vector<Case> cases = {
        {"test seed", [] { return std::make_unique<CLattice>(40); },
         [](std::uint64_t i) { return CRandom(40 + i); }},
        {"run seed", [] { return std::make_unique<CLattice>(vdm::CRunSeed{40}); },
         [](std::uint64_t i) { return CRandom(40, i); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const std::unique_ptr<CLattice> lattice = c.Make();
        lattice->AddSpecies(2, 1.0, 1e5, 0, 0.0);
        lattice->AddSpecies(1, 5.0, 1e5, 0, 0.0);
        EXPECT_EQ(lattice->DetectionUnit.Detector.Random, c.Source(0));
        EXPECT_EQ(lattice->DetectionUnit.Random, c.Source(1));
        // Indices 0 and 1 went to the detector and the detection unit. The molecules take 2 and 3
        // in the first species and 4 in the second, so the index must not restart with a species.
        std::uint64_t index = 2;
        for (const auto& species : lattice->Species)
        {
            for (const CMolecule& molecule : species)
            {
                // The expected source is advanced by the three draws below, in the order X, Y, Z.
                // The final comparison then also shows that placing a molecule used exactly three
                // draws.
                CRandom expected = c.Source(index++);
                EXPECT_EQ(molecule.X, expected.Uniform() * lattice->GridX);
                EXPECT_EQ(molecule.Y, expected.Uniform() * lattice->GridY);
                EXPECT_EQ(molecule.Z, expected.Uniform() * lattice->GridZ);
                EXPECT_EQ(molecule.Random, expected);
            }
        }
    }
}

TEST(Lattice, UpdateGridGeometry)
{
    struct Case
    {
        double gridScaling, wxy, wz;
        double gridX, gridZ; // um; GridY always equals GridX
    };
    // The rows follow GridX = 2 x GridScaling x WXY and GridZ = 2 x ((GridScaling - 1) x WXY +
    // WZ). The second row gives 2 x (5 x 0.5 + 2.5) = 10, where 2 x 6 x 2.5 would be 30. Nothing
    // is clamped, so a negative scaling gives negative edges.
    const Case cases[] = {
        {6.0, 0.5, 0.5, 6.0, 6.0},
        {6.0, 0.5, 2.5, 6.0, 10.0},   // z edge is not 2 x GridScaling x WZ
        {1.0, 0.5, 2.5, 1.0, 5.0},    // exactly 2 WXY by 2 WXY by 2 WZ
        {3.0, 0.25, 1.0, 1.5, 3.0},   // 2 x ((3 - 1) x 0.25 + 1)
        {0.0, 0.5, 0.5, 0.0, 0.0},    // degenerate: empty box
        {6.0, 0.0, 0.0, 0.0, 0.0},    // zero radii
        {-2.0, 0.5, 0.5, -2.0, -2.0}, // negative scaling
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.gridScaling << " " << c.wxy << " " << c.wz);
        CLattice lattice(1);
        lattice.GridScaling = c.gridScaling;
        lattice.DetectionUnit.WXY = c.wxy;
        lattice.DetectionUnit.WZ = c.wz;
        // Menu items that do not enter the geometry.
        lattice.MinStepSize = 0.5;
        lattice.TotalSteps = 1000;
        // The squares, edges and centre are derived values and follow the new radii and scaling
        // only once UpdateGrid has run.
        lattice.UpdateGrid();
        const auto& unit = lattice.DetectionUnit;
        // Exact comparison works because all inputs and results here are short binary fractions.
        EXPECT_EQ(lattice.GridX, c.gridX);
        EXPECT_EQ(lattice.GridY, c.gridX);
        EXPECT_EQ(lattice.GridZ, c.gridZ);
        EXPECT_EQ(unit.WXY2, c.wxy * c.wxy);
        EXPECT_EQ(unit.WZ2, c.wz * c.wz);
        EXPECT_EQ(unit.CenterX, c.gridX * 0.5);
        EXPECT_EQ(unit.CenterY, c.gridX * 0.5);
        EXPECT_EQ(unit.CenterZ, c.gridZ * 0.5);
    }
}

TEST(Lattice, Concentrations)
{
    CLattice lattice(1);
    lattice.AddSpecies(1, 1.0, 1e5, 0, 0.0);
    // One molecule in 6 x 6 x 6 um, which is 2.16e-13 l, gives 1 / (6.022e23 x 2.16e-13) =
    // 7.68786e-12 mol/l. The tolerance is tight enough to notice the constant: 6.02214e23 would
    // give 7.68768e-12.
    EXPECT_NEAR(lattice.MolarConcentration(), 7.68786e-12, 1e-17);
    EXPECT_NEAR(lattice.PartialConcentration(0), 7.68786e-12, 1e-17);
    lattice.AddSpecies(0, 1.0, 1e5, 0, 0.0);
    lattice.AddSpecies(99, 2.0, 1e5, 0, 0.0);
    // 1 + 0 + 99 molecules make a hundred times the first value, so the tolerance is a hundred
    // times wider as well.
    EXPECT_NEAR(lattice.MolarConcentration(), 7.68786e-10, 1e-15);
    EXPECT_EQ(lattice.PartialConcentration(1), 0.0);
    // The shares are rounded one by one, so their sum may miss the total by the last bits.
    EXPECT_DOUBLE_EQ(lattice.PartialConcentration(0) + lattice.PartialConcentration(2),
                     lattice.MolarConcentration());
    // Whatever volume results is divided by: an empty box gives infinity.
    lattice.GridScaling = 0.0;
    lattice.UpdateGrid();
    // There are molecules in the box, so this is a positive number over zero. Without them it
    // would be 0 / 0, which is not a number.
    EXPECT_TRUE(std::isinf(lattice.MolarConcentration()));
}

TEST(Lattice, AddSpeciesCountsAndTimeStep)
{
    {
        // A species without molecules still counts and lowers TimeStep.
        CLattice lattice(1);
        lattice.AddSpecies(0, 1.0, 1e5, 0, 0.0);
        EXPECT_EQ(lattice.SpeciesCount, 1u);
        EXPECT_EQ(lattice.MoleculeCount, 0u);
        ASSERT_EQ(lattice.Species.size(), 1u);
        EXPECT_TRUE(lattice.Species[0].empty());
        // The time step follows from a mean square displacement of 6 x D x t in three dimensions:
        // t = MinStepSize^2 / (6 x D), here 0.0004 / 6 s.
        EXPECT_EQ(lattice.TimeStep, 0.02 * 0.02 / 6.0);
        EXPECT_NEAR(lattice.TimeStep, 6.66667e-5, 1e-10);
    }
    struct Case
    {
        const char* name;
        std::vector<double> diffusionConstants; // um^2/s, one species each
        double timeStep;                        // s
        std::vector<double> stepLengths;        // um, in species order
    };
    // The shortest step time of all species wins. In the second case D = 10 alone would give
    // 6.67e-6 s, and D = 100 lowers it to 6.67e-7 s. The slower species then moves sqrt(6 x 10 x
    // 6.67e-7) = 0.00632 um a step and the faster one the full 0.02 um.
    const Case cases[] = {
        {"fast first", {100.0, 10.0}, 0.02 * 0.02 / 600.0, {0.02, 0.00632456}},
        {"slow first", {10.0, 100.0}, 0.02 * 0.02 / 600.0, {0.00632456, 0.02}},
        // tau infinite: TimeStep unchanged, the molecules never move.
        {"still", {0.0, 1.0}, 0.02 * 0.02 / 6.0, {0.0, 0.02}},
        // Every tau of 100000 s or more: TimeStep stays, steps below MinStepSize.
        {"slow only", {1e-12}, 100000.0, {std::sqrt(6e-12 * 1e5)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CLattice lattice(1);
        // Species get 1, 2, ... molecules, so the sizes checked below also show that the species
        // kept their order.
        std::uint32_t count = 1;
        for (const double d : c.diffusionConstants)
        {
            lattice.AddSpecies(count++, d, 1e5, 7, 2e5);
        }
        // Called once the last species has settled TimeStep, since step length and saturation per
        // step both depend on it.
        lattice.ResetMolecules();
        EXPECT_DOUBLE_EQ(lattice.TimeStep, c.timeStep);
        EXPECT_EQ(lattice.SpeciesCount, c.diffusionConstants.size());
        std::uint32_t total = 0;
        for (std::size_t s = 0; s < lattice.Species.size(); ++s)
        {
            ASSERT_EQ(lattice.Species[s].size(), s + 1);
            total += static_cast<std::uint32_t>(lattice.Species[s].size());
            for (const CMolecule& molecule : lattice.Species[s])
            {
                EXPECT_EQ(molecule.DiffusionConstant, c.diffusionConstants[s]);
                EXPECT_EQ(molecule.Brightness, 1e5);
                EXPECT_EQ(molecule.BleachLimit, 7u);
                EXPECT_EQ(molecule.SaturationRate, 2e5);
                EXPECT_NEAR(molecule.StepLength, c.stepLengths[s], 1e-8);
                EXPECT_EQ(molecule.SaturationPerStep, lattice.TimeStep * 2e5);
            }
        }
        EXPECT_EQ(lattice.MoleculeCount, total);
    }
    // The order of adding does not change the values.
    CLattice forward(1);
    CLattice reverse(1);
    forward.AddSpecies(1, 100.0, 1e5, 0, 0.0);
    forward.AddSpecies(1, 10.0, 1e5, 0, 0.0);
    reverse.AddSpecies(1, 10.0, 1e5, 0, 0.0);
    reverse.AddSpecies(1, 100.0, 1e5, 0, 0.0);
    forward.ResetMolecules();
    reverse.ResetMolecules();
    EXPECT_EQ(forward.TimeStep, reverse.TimeStep);
    // The same species has index 0 in one lattice and 1 in the other, hence the crossed indices.
    EXPECT_EQ(forward.Species[0][0].StepLength, reverse.Species[1][0].StepLength);
    EXPECT_EQ(forward.Species[1][0].StepLength, reverse.Species[0][0].StepLength);
}

TEST(Lattice, NewMoleculesLieInTheBox)
{
    CLattice lattice(1);
    // A longer z axis makes the box 6 x 6 x 10 um, so a coordinate scaled with the wrong edge can
    // be noticed. UpdateGrid must run before the molecules are placed.
    lattice.DetectionUnit.WZ = 2.5;
    lattice.UpdateGrid();
    lattice.AddSpecies(500, 1.0, 1e5, 0, 0.0);
    for (const CMolecule& m : lattice.Species[0])
    {
        // The upper face belongs to the box, because a uniform draw can round to 1.0.
        EXPECT_TRUE(m.X >= 0.0 && m.X <= lattice.GridX);
        EXPECT_TRUE(m.Y >= 0.0 && m.Y <= lattice.GridY);
        EXPECT_TRUE(m.Z >= 0.0 && m.Z <= lattice.GridZ);
    }
}

// Parameters the menu and the dialogue accept without a range test: the
// steps must run and every recorded count must be a count.
TEST(Lattice, DegenerateParametersNeitherHangNorCrash)
{
    struct Case
    {
        const char* name;
        double gridScaling, wxy, wz, minStepSize;
        std::vector<double> diffusionConstants;
        double deadTime, apDecay;
        double shotNoise; // kcps; 0 where TimeStep stays at 100000 s
    };
    // With t = MinStepSize^2 / (6 x D), zero diffusion gives infinity, a zero step size gives 0,
    // and both together give 0 / 0, not a number. A negative step size is squared and gives the
    // same time as a positive one. Noise is left out where the step stays at 100000 s, as 10 kcps
    // would mean 1e9 counts in each step.
    const Case cases[] = {
        {"zero radii", 6.0, 0.0, 0.0, 0.02, {10.0}, 0.0, 0.0, 10.0},
        {"zero grid", 0.0, 0.5, 0.5, 0.02, {10.0}, 0.0, 0.0, 10.0},
        {"negative grid", -1.0, 0.5, 0.5, 0.02, {10.0}, 1e-300, 1e-5, 10.0},
        {"negative diffusion", 6.0, 0.5, 0.5, 0.02, {10.0, -5.0}, -1e-300, 1e-5, 10.0},
        {"zero diffusion", 6.0, 0.5, 0.5, 0.02, {0.0}, 0.0, 1e300, 0.0},
        {"zero step size", 6.0, 0.5, 0.5, 0.0, {10.0}, 1e-9, 1e-5, 10.0},
        {"negative step size", 6.0, 0.5, 0.5, -0.02, {10.0}, 0.0, -1.0, 10.0},
        {"zero step size and diffusion", 6.0, 0.5, 0.5, 0.0, {0.0}, 1e-9, 1e-5, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CLattice lattice(3);
        lattice.GridScaling = c.gridScaling;
        lattice.DetectionUnit.WXY = c.wxy;
        lattice.DetectionUnit.WZ = c.wz;
        lattice.MinStepSize = c.minStepSize;
        // Set before UpdateGrid, which also configures the detector for this number of steps.
        lattice.TotalSteps = 200;
        lattice.UpdateGrid();
        for (const double d : c.diffusionConstants)
        {
            lattice.AddSpecies(3, d, 1e6, 10, 0.0);
        }
        auto& detector = lattice.DetectionUnit.Detector;
        detector.ShotNoise = c.shotNoise;
        detector.DeadTime = c.deadTime;
        detector.ApFraction = 50.0;
        detector.ApDecay = c.apDecay;
        // Adding species may have changed TimeStep since UpdateGrid, and the detector's own
        // settings are new, so it is configured again before the first step.
        detector.Configure(lattice.TimeStep, lattice.TotalSteps);
        lattice.ResetMolecules();
        for (std::uint64_t k = 0; k < lattice.TotalSteps; ++k)
        {
            // The photons of all molecules in a step are summed first, so the detector gets one
            // call and one total per step, not one per molecule. Each molecule moves before it
            // emits, so its photons belong to the new position.
            std::uint32_t stepSum = 0;
            for (auto& species : lattice.Species)
            {
                for (CMolecule& molecule : species)
                {
                    molecule.Move(lattice);
                    stepSum += lattice.EmitPhotons(molecule);
                }
            }
            detector.RecordStep(stepSum);
        }
        // Each step must leave one entry, even if it saw no photons. Asserted first, because an
        // empty list would pass the loop below unchecked.
        ASSERT_EQ(detector.Counts.size(), lattice.TotalSteps);
        for (const std::int32_t count : detector.Counts)
        {
            // The counts are signed, so a value spoiled by an overflow or a bad conversion can
            // show as a negative one.
            EXPECT_GE(count, 0);
        }
    }
}
