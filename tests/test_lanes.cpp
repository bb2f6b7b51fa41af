// The lane kernel against the scalar kernel: its vector draws against the
// scalar generator, and whole groups of molecules in states that force
// every rare path (rejected directions, generators at the end of their
// words, re-entries, bleached lanes, steps at the focus) against the same
// molecules run one by one.

#include "simulation/Engine.h"
#include "simulation/LaneEngine.h"
#include "simulation/LaneGenerator.h"
#include "simulation/Lattice.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <vector>

using namespace vdm;

namespace
{

// The largest 64-bit word, 2^64 - 1. Since 2^64 leaves 4 on division by 6, Max64 - 3 is the last
// multiple of six, and the values around it test the rejection in the draw of a direction.
constexpr std::uint64_t Max64 = std::numeric_limits<std::uint64_t>::max();

// The raw state word whose tempered output is v: each step of the
// tempering undone, the left shifts by repeated substitution.
std::uint64_t Untemper(std::uint64_t v)
{
    // The last step of the tempering is undone first. Shifts of 43 and 37 are more than half of
    // 64, so a second application pushes the mixed-in bits out of the word and each of these steps
    // is its own inverse.
    v ^= v >> 43;
    v ^= (v << 37) & 0xFFF7EEE000000000ull;
    std::uint64_t y = v;
    // The low 17 bits of v are already right, because the shift brought zeros in there. Each pass
    // makes 17 more right: 34, 51, then 68, which covers the word. A further pass changes nothing.
    for (int i = 0; i < 4; ++i)
    {
        y = v ^ ((y << 17) & 0x71D67FFFEDA60000ull);
    }
    std::uint64_t x = y;
    // The same from the top: 29 correct high bits become 58 after one pass and the whole word
    // after two. Every pass starts again from y, which must stay unchanged meanwhile.
    for (int i = 0; i < 3; ++i)
    {
        x = y ^ ((x >> 29) & 0x5555555555555555ull);
    }
    return x;
}

TEST(LaneDraws, UntemperInvertsTheTempering)
{
    std::mt19937_64 values(3);
    for (int i = 0; i < 1000; ++i)
    {
        const std::uint64_t v = values();
        ASSERT_EQ(CMersenneTwister64::Temper(Untemper(v)), v);
    }
    EXPECT_EQ(CMersenneTwister64::Temper(Untemper(Max64 - 4)), Max64 - 4);
}

#if defined(__AVX2__)

// Copies the vector out so that lane l can be compared as element l. The store is the unaligned
// one because the array is only sure to have the alignment of its elements.
std::array<std::uint64_t, 4> Lanes(__m256i v)
{
    std::array<std::uint64_t, 4> out{};
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data()), v);
    return out;
}

std::array<double, 4> Lanes(__m256d v)
{
    std::array<double, 4> out{};
    _mm256_storeu_pd(out.data(), v);
    return out;
}

// Reads four consecutive words, so v must have three more elements behind it.
__m256i Vector(const std::uint64_t* v)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
}

// Raw outputs at every edge the draws have: the rejection of the direction
// draw, the rounding of the uniform to 1.0, 53-bit and 32-bit boundaries.
std::vector<std::uint64_t> EdgeOutputs()
{
    // As a double, Max64 - 1024 rounds down to 2^64 - 2048, while Max64 - 1023 lies halfway and
    // rounds to 2^64. 2^53 + 1 is the first integer a double cannot hold.
    std::vector<std::uint64_t> v = {0,
                                    1,
                                    5,
                                    6,
                                    0xFFFFFFFFull,
                                    0x100000000ull,
                                    (1ull << 53) - 1,
                                    1ull << 53,
                                    (1ull << 53) + 1,
                                    (1ull << 54) + 3,
                                    1ull << 63,
                                    (1ull << 63) - 1,
                                    Max64 - 1025,
                                    Max64 - 1024,
                                    Max64 - 1023,
                                    Max64 - 5,
                                    Max64 - 4,
                                    Max64 - 3,
                                    Max64 - 2,
                                    Max64 - 1,
                                    Max64,
                                    0x0101010101010101ull,
                                    0xFFFFFFFFFFFFFF00ull};
    std::mt19937_64 values(11);
    // Random words fill the list up to 4000. The size has to be a multiple of four, since the test
    // loads four values at a time and would otherwise read past the end.
    while (v.size() % 4 != 0 || v.size() < 4000)
    {
        v.push_back(values());
    }
    return v;
}

TEST(LaneDraws, RegenerationEqualsTheScalarOne)
{
    // The element type is spelled out because the list mixes int and 64-bit values, from which
    // none could be deduced.
    for (const std::uint64_t seed :
         std::initializer_list<std::uint64_t>{0, 1, 5489, Max64, 1234567890123})
    {
        CMersenneTwister64 scalar(seed);
        CMersenneTwister64 vector(seed);
        // Each round starts from the state the round before left, so the two generators must agree
        // over the whole chain and not just after seeding.
        for (int round = 0; round < 50; ++round)
        {
            scalar.Regenerate();
            lanes::Regenerate(vector);
            ASSERT_TRUE(vector == scalar) << "seed " << seed << " round " << round;
        }
    }
}

TEST(LaneDraws, OutputsEqualTheScalarConversions)
{
    const std::vector<std::uint64_t> values = EdgeOutputs();
    for (std::size_t i = 0; i < values.size(); i += 4)
    {
        const __m256i raw = Vector(&values[i]);
        const auto tempered = Lanes(lanes::Temper(raw));
        const auto axis = Lanes(lanes::DirectionAxis(raw));
        const auto rejected = Lanes(lanes::RejectedDirection(raw));
        const auto uniform = Lanes(lanes::UniformFromRaw(raw));
        for (std::size_t l = 0; l < 4; ++l)
        {
            const std::uint64_t v = values[i + l];
            ASSERT_EQ(tempered[l], CMersenneTwister64::Temper(v)) << v;
            // Six directions fall into pairs on three axes: 0 and 1 give axis 0, 2 and 3 axis 1, 4
            // and 5 axis 2. The axis is compared for rejected values too.
            ASSERT_EQ(axis[l], v % 6 / 2) << v;
            // A lane of the mask counts as set when it is not zero; which bits are set is left
            // open.
            ASSERT_EQ(rejected[l] != 0, !CRandom::UniformIntAccepts(v, 6)) << v;
            // Compared as bits, because == on doubles would let 0.0 pass for -0.0.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(uniform[l]),
                      std::bit_cast<std::uint64_t>(CRandom::UniformFromRaw(v)))
                << v;
        }
    }
}

#endif

// Four molecules of one lattice in a given state, run through the lane
// kernel as a group and through the scalar kernel one by one.
struct CLaneState
{
    double X, Y, Z;           // um; NaN = placed by the lattice
    std::size_t Position;     // generator position, 0..312
    // A planted output needs a Position below 312, where there is a word to overwrite. As 0 stands
    // for none, an output of 0 cannot be planted.
    std::uint64_t ForcedNext; // tempered output to plant at Position (0 = none)
    bool Bleached;
    std::uint32_t Emitted;
};

// The last three members have defaults, so a case lists them only where it departs from them.
struct CLaneCase
{
    const char* Name;
    std::array<CLaneState, 4> Lanes;
    std::uint32_t BleachLimit = 0;
    double Brightness = 1e5; // photons/s
    double GridScaling = 6.0;
};

// NaN compares unequal to everything, so a Placed coordinate matches none of the markers below and
// keeps the value the lattice drew. The markers are negative, which no coordinate inside the box
// is, and are compared exactly.
constexpr double Placed = std::numeric_limits<double>::quiet_NaN();
constexpr double Focus = -1.0;  // at the focus centre
constexpr double Top = -2.0;    // on the upper face of the axis
constexpr double Bottom = -3.0; // on the lower face of the axis

const std::vector<CLaneCase>& LaneCases()
{
    // The lanes of a case differ on purpose, so that they reach a rare path at different draws.
    // With 312 words, positions 310, 311 and 312 leave two, one and no words before the next
    // regeneration. The last case shrinks the box edges from 6 um to 1.5 um, which makes
    // re-entries frequent.
    static const std::vector<CLaneCase> cases = {
        {"words_running_out",
         {{{Placed, Placed, Placed, 311, 0, false, 0},
           {Placed, Placed, Placed, 312, 0, false, 0},
           {Placed, Placed, Placed, 310, 0, true, 0},
           {Placed, Placed, Placed, 311, 0, true, 0}}}},
        {"rejected_directions",
         {{{Placed, Placed, Placed, 20, Max64 - 4, false, 0},
           {Placed, Placed, Placed, 311, Max64, false, 0},
           {Placed, Placed, Placed, 7, Max64 - 5, false, 0},
           {Placed, Placed, Placed, 0, Max64 - 1, true, 0}}}},
        {"on_the_faces",
         {{{Top, Placed, Placed, 100, 0, true, 3},
           {Bottom, Bottom, Placed, 101, 0, false, 3},
           {Placed, Top, Bottom, 0, 0, false, 0},
           {Placed, Placed, Top, 311, 0, true, 0}}}},
        {"at_the_focus",
         {{{Focus, Focus, Focus, 0, 0, false, 0},
           {Focus, Focus, Focus, 311, 0, false, 0},
           {Focus, Focus, Focus, 57, 0, true, 0},
           {Placed, Placed, Placed, 312, 0, false, 0}}},
         5000,
         1e6},
        {"small_box_bleaching",
         {{{Placed, Placed, Placed, 312, 0, false, 0},
           {Placed, Placed, Placed, 312, 0, false, 0},
           {Placed, Placed, Placed, 311, 0, false, 0},
           {Placed, Placed, Placed, 1, 0, false, 0}}},
         25,
         2e7,
         1.5},
    };
    return cases;
}

class LaneKernel : public ::testing::TestWithParam<std::size_t>
{
};

// Plants the states of a case in four molecules, advances a copy of them with the scalar kernel
// and the molecules themselves with the lane kernel, then compares records, event counts and final
// states.
TEST_P(LaneKernel, GroupEqualsTheMoleculesOneByOne)
{
    const CLaneCase& c = LaneCases()[GetParam()];
    SCOPED_TRACE(c.Name);
    CLattice lattice(77);
    lattice.GridScaling = c.GridScaling;
    // The box has to be up to date before AddSpecies, which places the molecules in it.
    lattice.UpdateGrid();
    lattice.AddSpecies(4, 10.0, c.Brightness, c.BleachLimit, 0.0);
    lattice.ResetMolecules();
    const auto& unit = lattice.DetectionUnit;
    const double edge[3] = {lattice.GridX, lattice.GridY, lattice.GridZ};
    const double center[3] = {unit.CenterX, unit.CenterY, unit.CenterZ};
    std::vector<CMolecule>& molecules = lattice.Species[0];
    for (std::size_t l = 0; l < 4; ++l)
    {
        const CLaneState& s = c.Lanes[l];
        CMolecule& m = molecules[l];
        double* const coordinates[3] = {&m.X, &m.Y, &m.Z};
        const double wanted[3] = {s.X, s.Y, s.Z};
        for (int a = 0; a < 3; ++a)
        {
            if (wanted[a] == Focus)
            {
                *coordinates[a] = center[a];
            }
            else if (wanted[a] == Top)
            {
                *coordinates[a] = edge[a];
            }
            else if (wanted[a] == Bottom)
            {
                *coordinates[a] = 0.0;
            }
        }
        CMersenneTwister64& g = m.Random.Generator();
        // A generator at the end of its words is left as it is, so that its next draw has to
        // regenerate. The others get a fresh block first, and Position is set afterwards, whatever
        // Regenerate leaves there.
        if (s.Position < CMersenneTwister64::StateSize)
        {
            g.Regenerate();
        }
        g.Position = s.Position;
        if (s.ForcedNext != 0)
        {
            // The words are stored untempered, so the wanted output is planted as the raw word
            // that tempers to it.
            g.Words[s.Position] = Untemper(s.ForcedNext);
        }
        m.Bleached = s.Bleached;
        m.EmittedPhotons = s.Emitted;
    }

    constexpr std::uint64_t steps = 700; // several regenerations
    // Copied only after the planting, so both kernels start from equal coordinates, counters and
    // generators.
    std::vector<CMolecule> alone = molecules;
    std::vector<std::vector<std::int32_t>> expectedPhotons(4, std::vector<std::int32_t>(steps));
    std::vector<std::vector<double>> expectedPositions(4, std::vector<double>(3 * steps));
    std::uint32_t expectedEvents[4] = {};
    for (std::size_t l = 0; l < 4; ++l)
    {
        const CEmissionConstants k = CEmissionConstants::For(lattice, alone[l]);
        expectedEvents[l] = AdvanceMolecule<true, true>(
            alone[l], k, steps, expectedPhotons[l].data(), nullptr, expectedPositions[l].data());
    }

    // The kernel in groups of LaneCount: four lanes, or four single molecules.
    std::vector<std::vector<std::int32_t>> photons(4, std::vector<std::int32_t>(steps, -7));
    std::vector<std::vector<double>> positions(4, std::vector<double>(3 * steps));
    // Pointers into this vector are taken only after it is complete, because push_back may move
    // the elements.
    std::vector<CEmissionConstants> constants;
    for (std::size_t l = 0; l < 4; ++l)
    {
        constants.push_back(CEmissionConstants::For(lattice, molecules[l]));
        // The comparison is meant for molecules the lane kernel accepts, so a case outside its
        // range stops here.
        ASSERT_TRUE(LaneEligible(constants[l]));
    }
    std::uint32_t events[4] = {};
    // first + l stays below four only if LaneCount divides four. A LaneCount of 4 gives one round,
    // of 1 four rounds.
    for (std::size_t first = 0; first < 4; first += LaneCount)
    {
        CMolecule* group[LaneCount];
        const CEmissionConstants* groupConstants[LaneCount];
        std::int32_t* groupPhotons[LaneCount];
        double* groupPositions[LaneCount];
        for (std::size_t l = 0; l < LaneCount; ++l)
        {
            group[l] = &molecules[first + l];
            groupConstants[l] = &constants[first + l];
            groupPhotons[l] = photons[first + l].data();
            groupPositions[l] = positions[first + l].data();
        }
        const auto groupEvents = AdvanceLanes<true, true>(group, groupConstants, steps,
                                                          groupPhotons, nullptr, groupPositions);
        for (std::size_t l = 0; l < LaneCount; ++l)
        {
            events[first + l] = groupEvents[l];
        }
    }

    std::int64_t photonSum = 0;
    for (std::size_t l = 0; l < 4; ++l)
    {
        SCOPED_TRACE(l);
        EXPECT_EQ(photons[l], expectedPhotons[l]);
        EXPECT_EQ(positions[l], expectedPositions[l]);
        EXPECT_EQ(events[l], expectedEvents[l]);
        const CMolecule& a = molecules[l];
        const CMolecule& b = alone[l];
        // The end position is compared as bits, which also tells 0.0 from -0.0; the recorded
        // positions above are compared by value.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.X), std::bit_cast<std::uint64_t>(b.X));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.Y), std::bit_cast<std::uint64_t>(b.Y));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.Z), std::bit_cast<std::uint64_t>(b.Z));
        EXPECT_EQ(a.EmittedPhotons, b.EmittedPhotons);
        EXPECT_EQ(a.Bleached, b.Bleached);
        EXPECT_EQ(a.StepPhotons, b.StepPhotons);
        // Equal generators mean that both kernels used the same number of draws. One draw too many
        // or too few would otherwise show only in later steps.
        EXPECT_TRUE(a.Random == b.Random);
        for (const std::int32_t n : expectedPhotons[l])
        {
            photonSum += n;
        }
    }
    // Holds for the case that starts at the focus. Without photons there, the comparison of counts
    // would pass on zeros alone.
    if (c.Lanes[0].X == Focus)
    {
        EXPECT_GT(photonSum, 0) << "the case must emit photons";
    }
}

// The range covers indices 0 to 4, so a case added to LaneCases runs only if the 5 is raised too.
// The names become test names and must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RarePaths, LaneKernel, ::testing::Range<std::size_t>(0, 5),
                         [](const auto& info)
                         { return std::string(LaneCases()[info.param].Name); });

} // namespace
