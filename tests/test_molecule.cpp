#include "model/Lattice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using vdm::BleachedCount;
using vdm::CLattice;
using vdm::CMolecule;
using vdm::CRandom;

namespace
{
// A molecule whose next move goes in direction d (1 +x, 2 -x, 3 +y, 4 -y,
// 5 +z, 6 -z).
CMolecule MoleculeDrawing(int d)
{
    for (std::uint64_t seed = 1;; ++seed)
    {
        CRandom peek(seed);
        if (peek.UniformInt(1, 6) == d)
        {
            return CMolecule(CRandom(seed));
        }
    }
}

double& Coordinate(CMolecule& m, int axis)
{
    return axis == 0 ? m.X : axis == 1 ? m.Y : m.Z;
}
} // namespace

TEST(Motion, FacesAndStrictComparisons)
{
    // Distinct edges per axis, so that a mixed-up axis shows.
    const double edges[3] = {6.0, 7.0, 8.0};
    struct Case
    {
        const char* name;
        bool towardFace;  // start on, or a step short of, the face moved toward
        double offset;    // distance of the start from that face, um
        bool reentry;     // expected
        double endOffset; // expected distance of the end from that face
    };
    // Step length 0.5 um: the values below are exact in binary.
    const Case cases[] = {
        {"leaves from the face", true, 0.0, true, 0.0},
        {"leaves from inside", true, 0.25, true, 0.0},
        {"ends exactly on the face", true, 0.5, false, 0.0},
        {"moves inward from the opposite face", false, 0.0, false, 0.5},
    };
    for (int d = 1; d <= 6; ++d)
    {
        const int axis = (d - 1) / 2;
        const bool up = d % 2 == 1;
        const double edge = edges[axis];
        for (const Case& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "direction " << d << ": " << c.name);
            CMolecule m = MoleculeDrawing(d);
            m.StepLength = 0.5;
            m.X = 1.0;
            m.Y = 2.0;
            m.Z = 3.0;
            m.EmittedPhotons = 9;
            m.Bleached = true;
            m.StepPhotons = 4;
            // The face the case starts from or a step short of; inward is the
            // direction from it into the box.
            const double face = up == c.towardFace ? edge : 0.0;
            const double inward = face == edge ? -1.0 : 1.0;
            Coordinate(m, axis) = face + inward * c.offset;
            CMolecule before = m;
            m.Move(edges[0], edges[1], edges[2]);

            const double expected = c.reentry ? edge - face : face + inward * c.endOffset;
            EXPECT_EQ(Coordinate(m, axis), expected);
            for (int other = 0; other < 3; ++other)
            {
                if (other != axis)
                {
                    EXPECT_EQ(Coordinate(m, other), Coordinate(before, other));
                }
            }
            EXPECT_EQ(m.EmittedPhotons, c.reentry ? 0u : 9u);
            EXPECT_EQ(m.Bleached, !c.reentry);
            EXPECT_EQ(m.StepPhotons, 4); // left for the emission of this step
            before.Random.Next();
            EXPECT_EQ(m.Random, before.Random);
        }
    }
}

TEST(Motion, UsesTheLatticeBox)
{
    CLattice lattice(1);
    lattice.DetectionUnit.WZ = 2.5;
    lattice.UpdateGrid(); // 6 x 6 x 10 um
    CMolecule m = MoleculeDrawing(6);
    m.StepLength = 0.1;
    m.Z = 0.0;
    m.Move(lattice);
    EXPECT_EQ(m.Z, 10.0);
}

TEST(Motion, ZeroStepLengthStillDraws)
{
    CMolecule m(CRandom(12));
    m.X = 1.5;
    m.Y = 0.0;
    m.Z = 6.0;
    m.EmittedPhotons = 3;
    CRandom expected(12);
    for (int i = 0; i < 1000; ++i)
    {
        m.Move(6.0, 6.0, 6.0);
        expected.UniformInt(1, 6);
    }
    EXPECT_EQ(m.Random, expected);
    EXPECT_EQ(m.X, 1.5);
    EXPECT_EQ(m.Y, 0.0);
    EXPECT_EQ(m.Z, 6.0);
    EXPECT_EQ(m.EmittedPhotons, 3u);
}

TEST(Motion, MeanSquaredDisplacement)
{
    // Far from every face: after n moves <r^2> = n L^2. The spread of r^2
    // over molecules is about sqrt(2/3) n L^2; 5 standard errors.
    constexpr int molecules = 2000;
    constexpr int moves = 500;
    constexpr double step = 0.01;
    constexpr double edge = 1e3;
    double sum = 0.0;
    for (int i = 0; i < molecules; ++i)
    {
        CMolecule m(CRandom(1000 + static_cast<std::uint64_t>(i)));
        m.StepLength = step;
        m.X = m.Y = m.Z = edge / 2;
        for (int k = 0; k < moves; ++k)
        {
            m.Move(edge, edge, edge);
        }
        const double dx = m.X - edge / 2;
        const double dy = m.Y - edge / 2;
        const double dz = m.Z - edge / 2;
        sum += dx * dx + dy * dy + dz * dz;
    }
    const double expected = moves * step * step;
    EXPECT_NEAR(sum / molecules, expected,
                5.0 * std::sqrt(2.0 / 3.0) * expected / std::sqrt(molecules));
}

namespace
{
// A lattice at TimeStep 1e-5 s with the default focus at (3, 3, 3) um.
struct Emission : testing::Test
{
    CLattice Lattice{5};
    CMolecule Molecule{CRandom(6)};

    void SetUp() override
    {
        Lattice.TimeStep = 1e-5;
        Molecule.Brightness = 1e5; // 1 photon per step at the focus centre
        Molecule.X = Molecule.Y = Molecule.Z = 3.0;
    }
};
} // namespace

TEST_F(Emission, MeanFromProfileAndSaturation)
{
    const double peak = 1e-5 * 1e5;
    struct Case
    {
        const char* name;
        double x, y, z;           // um
        double brightness;        // photons/s
        double saturationPerStep; // photons per step
        double mean;              // expected mean of the Poisson draw
    };
    const Case cases[] = {
        {"focus centre", 3.0, 3.0, 3.0, 1e5, 0.0, peak},
        {"lateral radius", 3.5, 3.0, 3.0, 1e5, 0.0, peak * std::exp(-2.0)},
        {"lateral diagonal", 3.375, 2.5, 3.0, 1e5, 0.0, peak * std::exp(-2.0 * 1.5625)},
        {"axial radius", 3.0, 3.0, 2.5, 1e5, 0.0, peak * std::exp(-2.0)},
        {"saturated", 3.0, 3.0, 3.0, 3e5, 0.5, 0.5},
        {"below saturation", 3.0, 3.0, 3.0, 2e4, 0.5, 1e-5 * 2e4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Molecule.X = c.x;
        Molecule.Y = c.y;
        Molecule.Z = c.z;
        Molecule.Brightness = c.brightness;
        Molecule.SaturationPerStep = c.saturationPerStep;
        CRandom expected = Molecule.Random;
        std::uint32_t total = 0;
        for (int i = 0; i < 300; ++i)
        {
            const std::int32_t n = expected.Poisson(c.mean);
            ASSERT_EQ(Lattice.EmitPhotons(Molecule), static_cast<std::uint32_t>(n));
            ASSERT_EQ(Molecule.StepPhotons, n);
            total += static_cast<std::uint32_t>(n);
        }
        EXPECT_EQ(Molecule.EmittedPhotons, total);
        EXPECT_GT(total, 0u);
        Molecule.EmittedPhotons = 0;
    }
}

TEST_F(Emission, BleachingAtBudgetPlusOne)
{
    Molecule.Brightness = 3e5; // mean 3
    // A molecule source whose next draw is some n between 1 and 5.
    std::int32_t n = 0;
    for (std::uint64_t seed = 100; n < 1 || n > 5; ++seed)
    {
        Molecule.Random = CRandom(seed);
        CRandom peek = Molecule.Random;
        n = peek.Poisson(3.0);
    }
    const CMolecule fresh = Molecule;
    struct Case
    {
        std::uint32_t bleachLimit;
        std::uint32_t emittedBefore;
        bool bleaches;
    };
    const Case cases[] = {
        {0, 4000000000u, false},                       // no budget
        {5, 5 - static_cast<std::uint32_t>(n), false}, // reaches exactly 5
        {5, 5, true},
        {5, 6 - static_cast<std::uint32_t>(n), true}, // reaches 6
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.bleachLimit << " " << c.emittedBefore);
        Molecule = fresh;
        Molecule.BleachLimit = c.bleachLimit;
        Molecule.EmittedPhotons = c.emittedBefore;
        const std::uint32_t bleachedBefore = vdm::BleachedCount;
        const std::uint32_t delivered = Lattice.EmitPhotons(Molecule);
        EXPECT_EQ(Molecule.EmittedPhotons, c.emittedBefore + static_cast<std::uint32_t>(n));
        EXPECT_EQ(Molecule.Bleached, c.bleaches);
        EXPECT_EQ(vdm::BleachedCount - bleachedBefore, c.bleaches ? 1u : 0u);
        EXPECT_EQ(delivered, c.bleaches ? 0u : static_cast<std::uint32_t>(n));
        EXPECT_EQ(Molecule.StepPhotons, static_cast<std::int32_t>(delivered));
    }

    // Bleached: nothing delivered, nothing drawn, until a re-entry revives
    // the molecule; the emission right after that move counts again from 0.
    ASSERT_TRUE(Molecule.Bleached);
    const CRandom frozen = Molecule.Random;
    const std::uint32_t bleachedBefore = vdm::BleachedCount;
    for (int i = 0; i < 10; ++i)
    {
        Molecule.StepPhotons = 7;
        EXPECT_EQ(Lattice.EmitPhotons(Molecule), 0u);
        EXPECT_EQ(Molecule.StepPhotons, 0);
    }
    EXPECT_EQ(Molecule.Random, frozen);
    EXPECT_EQ(vdm::BleachedCount, bleachedBefore);

    Molecule.StepLength = 1.0;
    Molecule.X = Molecule.Y = Molecule.Z = 0.0;
    Molecule.Random = MoleculeDrawing(2).Random; // -x: re-enters at x = 6
    Molecule.Move(Lattice);
    EXPECT_FALSE(Molecule.Bleached);
    EXPECT_EQ(Molecule.EmittedPhotons, 0u);
    CRandom expected = Molecule.Random;
    const std::int32_t k =
        expected.Poisson(1e-5 * 3e5 * std::exp(-2.0 * (18.0 / 0.25 + 9.0 / 0.25)));
    EXPECT_EQ(Lattice.EmitPhotons(Molecule), static_cast<std::uint32_t>(k));
    EXPECT_EQ(Molecule.EmittedPhotons, static_cast<std::uint32_t>(k));
    EXPECT_EQ(Molecule.Random, expected); // drawn like any unbleached molecule
}

TEST_F(Emission, Transmission)
{
    Molecule.Brightness = 5e5; // mean 5 at the focus centre
    struct Case
    {
        double transmission; // percent
        double passing;      // expected fraction
        double tolerance;
        bool draws; // one transmission draw per photon
    };
    // 100000 photons: the binomial standard error at one half is 0.0016.
    const Case cases[] = {
        {100.0, 1.0, 0.0, false}, {50.0, 0.5, 0.008, true}, {0.0, 0.0, 0.0, true},
        {150.0, 1.0, 0.0, true},  {-10.0, 0.0, 0.0, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.transmission);
        Lattice.DetectionUnit.Transmission = c.transmission;
        Molecule.Random = CRandom(77);
        CRandom unitBefore = Lattice.DetectionUnit.Random;
        std::uint64_t emitted = 0;
        std::uint64_t passed = 0;
        for (int i = 0; i < 20000; ++i)
        {
            const std::uint32_t before = Molecule.EmittedPhotons;
            const std::uint32_t delivered = Lattice.EmitPhotons(Molecule);
            ASSERT_EQ(Molecule.StepPhotons, static_cast<std::int32_t>(delivered));
            emitted += Molecule.EmittedPhotons - before;
            passed += delivered;
        }
        ASSERT_GT(emitted, 90000u);
        EXPECT_NEAR(static_cast<double>(passed) / static_cast<double>(emitted), c.passing,
                    c.tolerance);
        vdm::CMersenneTwister64 engine = unitBefore.State();
        engine.discard(c.draws ? emitted : 0);
        EXPECT_EQ(Lattice.DetectionUnit.Random.State(), engine);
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
