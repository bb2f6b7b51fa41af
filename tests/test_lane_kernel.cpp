// The lane kernels against the scalar kernel: their vector draws against
// the scalar generator, and whole groups of molecules in states that force
// every rare path (rejected directions, generators at the end of their
// words, re-entries, bleached lanes, steps at the focus) against the same
// molecules run one by one. Every kernel the processor supports runs; one
// it lacks is skipped by name.

#include "engine/Engine.h"
#include "kernels/Kernel.h"
#include "kernels/KernelTarget.h"
#include "kernels/StepKernel.h"
#include "model/Lattice.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using namespace vdm;

#if defined(VDM_X86_KERNELS)

VDM_AVX512_DIAGNOSTICS_BEGIN
#include <immintrin.h>

VDM_AVX2_REGION_BEGIN

// The AVX2 draws, compiled for AVX2 as in the kernel; called only where the
// processor supports it.
namespace avx2draws
{

#include "random/LaneExponential-inl.h"

#include "kernels/LaneGeneratorAvx2-inl.h"

struct CDraws
{
    std::array<std::uint64_t, 4> Tempered, Axis, Rejected;
    std::array<double, 4> Uniform, Exponential;
};

CDraws DrawsOf(const std::uint64_t* values)
{
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
    CDraws d;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d.Tempered.data()), lanes::Temper(raw));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d.Axis.data()), lanes::DirectionAxis(raw));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d.Rejected.data()),
                        lanes::RejectedDirection(raw));
    _mm256_storeu_pd(d.Uniform.data(), lanes::UniformFromRaw(raw));
    _mm256_storeu_pd(d.Exponential.data(), lanes::ExponentialFromRaw(raw));
    return d;
}

bool Rejected(const CDraws& d, std::size_t lane)
{
    return d.Rejected[lane] != 0;
}

void Regenerate(CMersenneTwister64& generator)
{
    lanes::Regenerate(generator);
}

} // namespace avx2draws

VDM_REGION_END

VDM_AVX512_REGION_BEGIN

// The same for the AVX-512 draws, eight outputs at a time.
namespace avx512draws
{

#include "random/LaneExponential-inl.h"

#include "kernels/LaneGeneratorAvx512-inl.h"

struct CDraws
{
    std::array<std::uint64_t, 8> Tempered, Axis;
    std::uint8_t Rejected;
    std::array<double, 8> Uniform, Exponential;
};

CDraws DrawsOf(const std::uint64_t* values)
{
    const __m512i raw = _mm512_loadu_si512(values);
    CDraws d;
    _mm512_storeu_si512(d.Tempered.data(), lanes512::Temper(raw));
    _mm512_storeu_si512(d.Axis.data(), lanes512::DirectionAxis(raw));
    d.Rejected = lanes512::RejectedDirection(raw);
    _mm512_storeu_pd(d.Uniform.data(), lanes512::UniformFromRaw(raw));
    _mm512_storeu_pd(d.Exponential.data(), lanes512::ExponentialFromRaw(raw));
    return d;
}

bool Rejected(const CDraws& d, std::size_t lane)
{
    return (d.Rejected >> lane & 1) != 0;
}

void Regenerate(CMersenneTwister64& generator)
{
    lanes512::Regenerate(generator);
}

} // namespace avx512draws

VDM_REGION_END
VDM_AVX512_DIAGNOSTICS_END

#endif

namespace
{

constexpr std::uint64_t Max64 = std::numeric_limits<std::uint64_t>::max();

// The raw state word whose tempered output is v: each step of the
// tempering undone, the left shifts by repeated substitution.
std::uint64_t Untemper(std::uint64_t v)
{
    v ^= v >> 43;
    v ^= (v << 37) & 0xFFF7EEE000000000ull;
    std::uint64_t y = v;
    for (int i = 0; i < 4; ++i)
    {
        y = v ^ ((y << 17) & 0x71D67FFFEDA60000ull);
    }
    std::uint64_t x = y;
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

// Raw outputs at every edge the draws have: the rejection of the direction
// draw, the rounding of the uniform to 1.0, 53-bit and 32-bit boundaries
// (the exponential's: U = 1 and 2^-53, and where its mantissa crosses
// sqrt(1/2)).
std::vector<std::uint64_t> EdgeOutputs()
{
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
                                    0xFFFFFFFFFFFFFF00ull,
                                    0xB504F333F9DE6000ull,
                                    0xB504F333F9DE6800ull};
    std::mt19937_64 values(11);
    while (v.size() % 8 != 0 || v.size() < 4000)
    {
        v.push_back(values());
    }
    return v;
}

#if defined(VDM_X86_KERNELS)

// A vector regeneration of the state against the scalar one, from several
// seeds through many rounds.
void ExpectRegenerationEqualsTheScalarOne(void (*regenerate)(CMersenneTwister64&))
{
    for (const std::uint64_t seed :
         std::initializer_list<std::uint64_t>{0, 1, 5489, Max64, 1234567890123})
    {
        CMersenneTwister64 scalar(seed);
        CMersenneTwister64 vector(seed);
        for (int round = 0; round < 50; ++round)
        {
            scalar.Regenerate();
            regenerate(vector);
            ASSERT_TRUE(vector == scalar) << "seed " << seed << " round " << round;
        }
    }
}

// The vector draws of every edge output, a group of lanes at a time, against
// the scalar conversions of the same output.
template <std::size_t Lanes, typename CDraws>
void ExpectOutputsEqualTheScalarConversions(CDraws (*drawsOf)(const std::uint64_t*),
                                            bool (*rejected)(const CDraws&, std::size_t))
{
    const std::vector<std::uint64_t> values = EdgeOutputs();
    for (std::size_t i = 0; i + Lanes <= values.size(); i += Lanes)
    {
        const CDraws d = drawsOf(&values[i]);
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            const std::uint64_t v = values[i + l];
            ASSERT_EQ(d.Tempered[l], CMersenneTwister64::Temper(v)) << v;
            ASSERT_EQ(d.Axis[l], v % 6 / 2) << v;
            ASSERT_EQ(rejected(d, l), !CRandom::UniformIntAccepts(v, 6)) << v;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(d.Uniform[l]),
                      std::bit_cast<std::uint64_t>(CRandom::UniformFromRaw(v)))
                << v;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(d.Exponential[l]),
                      std::bit_cast<std::uint64_t>(ExponentialFromRaw(v)))
                << v;
        }
    }
}

// The draws of one vector kernel, compiled for its instruction set.
struct CVectorDraws
{
    EStepKernel Kernel;
    void (*Regenerate)(CMersenneTwister64&);
    void (*ExpectOutputs)();
};

void PrintTo(const CVectorDraws& d, std::ostream* os)
{
    *os << KernelName(d.Kernel);
}

const CVectorDraws VectorKernelDraws[] = {
    {EStepKernel::Avx2, avx2draws::Regenerate,
     [] { ExpectOutputsEqualTheScalarConversions<4>(avx2draws::DrawsOf, avx2draws::Rejected); }},
    {EStepKernel::Avx512, avx512draws::Regenerate,
     []
     { ExpectOutputsEqualTheScalarConversions<8>(avx512draws::DrawsOf, avx512draws::Rejected); }},
};

class VectorDraws : public ::testing::TestWithParam<CVectorDraws>
{
protected:
    void SetUp() override
    {
        if (!KernelSupported(GetParam().Kernel))
        {
            GTEST_SKIP() << "this processor has no " << KernelName(GetParam().Kernel);
        }
    }
};

TEST_P(VectorDraws, RegenerationEqualsTheScalarOne)
{
    ExpectRegenerationEqualsTheScalarOne(GetParam().Regenerate);
}

TEST_P(VectorDraws, OutputsEqualTheScalarConversions)
{
    GetParam().ExpectOutputs();
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorDraws, ::testing::ValuesIn(VectorKernelDraws),
                         [](const auto& info)
                         { return std::string(KernelName(info.param.Kernel)); });

#endif

// Four molecules of one lattice in a given state, run through the lane
// kernel as a group and through the scalar kernel one by one.
struct CLaneState
{
    double X, Y, Z;           // um; NaN = placed by the lattice
    std::size_t Position;     // generator position, 0..312
    std::uint64_t ForcedNext; // tempered output to plant at Position (0 = none)
    bool Bleached;
    std::uint32_t Emitted;
};

struct CLaneCase
{
    const char* Name;
    std::array<CLaneState, 4> Lanes;
    std::uint32_t BleachLimit = 0;
    double Brightness = 1e5; // photons/s
    double GridScaling = 6.0;
    std::vector<CDarkState> DarkStates = {}; // of all eight molecules
};

constexpr double Placed = std::numeric_limits<double>::quiet_NaN();
constexpr double Focus = -1.0;  // at the focus centre
constexpr double Top = -2.0;    // on the upper face of the axis
constexpr double Bottom = -3.0; // on the lower face of the axis

const std::vector<CLaneCase>& LaneCases()
{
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
        // Most lanes where the mean underflows to 0 (no uniform drawn), one
        // on a face far out, one lane bleached.
        {"large_box",
         {{{Placed, Placed, Placed, 311, 0, false, 0},
           {Top, Top, Placed, 200, 0, false, 0},
           {Placed, Placed, Placed, 312, 0, true, 0},
           {Placed, Bottom, Placed, 0, 0, false, 0}}},
         0,
         1e6,
         30.0},
        // Dark states of about a step (6.7 us) and longer: lanes dark through
        // a step draw no uniform, lanes that switch take the scalar step.
        {"dark_at_the_focus",
         {{{Focus, Focus, Focus, 0, 0, false, 0},
           {Focus, Focus, Focus, 311, 0, false, 0},
           {Focus, Focus, Focus, 57, 0, true, 0},
           {Placed, Placed, Placed, 312, 0, false, 0}}},
         5000,
         1e6,
         6.0,
         {{0.4, 6e-6}, {0.2, 5e-5}}},
        // One excitation-driven state: decided in the vector far from the
        // focus, through the rule at the exact MDE near it.
        {"dark_driven",
         {{{Focus, Focus, Focus, 0, 0, false, 0},
           {Focus, Focus, Focus, 311, 0, false, 0},
           {Focus, Focus, Focus, 57, 0, true, 0},
           {Placed, Placed, Placed, 312, 0, false, 0}}},
         5000,
         1e6,
         6.0,
         {{0.4, 6e-6, true}}},
        // Three states side by side in every lane, and more than the lanes
        // take side by side (each lane then through the rule of one molecule).
        {"dark_three_states",
         {{{Focus, Focus, Focus, 0, 0, false, 0},
           {Focus, Focus, Focus, 311, 0, false, 0},
           {Placed, Placed, Placed, 57, 0, true, 0},
           {Placed, Placed, Placed, 312, 0, false, 0}}},
         0,
         1e6,
         6.0,
         {{0.3, 7e-6}, {0.2, 2e-5}, {0.5, 3e-6}}},
        {"dark_five_states",
         {{{Focus, Focus, Focus, 0, 0, false, 0},
           {Placed, Placed, Placed, 311, 0, false, 0},
           {Focus, Focus, Focus, 57, 0, true, 0},
           {Placed, Placed, Placed, 312, 0, false, 0}}},
         0,
         1e6,
         6.0,
         {{0.3, 7e-6}, {0.2, 2e-5}, {0.5, 3e-6}, {0.1, 1e-6}, {0.4, 4e-5}}},
        {"dark_words_running_out",
         {{{Placed, Placed, Placed, 311, 0, false, 0},
           {Placed, Placed, Placed, 312, 0, false, 0},
           {Placed, Placed, Placed, 310, 0, true, 0},
           {Placed, Placed, Placed, 311, 0, false, 0}}},
         0,
         2e7,
         1.5,
         {{0.5, 2e-6}}},
        {"dark_large_box",
         {{{Placed, Placed, Placed, 311, 0, false, 0},
           {Top, Top, Placed, 200, 0, false, 0},
           {Placed, Placed, Placed, 312, 0, true, 0},
           {Placed, Bottom, Placed, 0, 0, false, 0}}},
         0,
         1e6,
         30.0,
         {{0.3, 7e-6}}},
    };
    return cases;
}

void PrintTo(const CLaneCase& c, std::ostream* os)
{
    *os << c.Name;
}

// Case and lane kernel; eight molecules fill one AVX-512 group or two AVX2
// groups, the second four taking the case's states in reverse order.
class LaneKernel : public ::testing::TestWithParam<std::tuple<CLaneCase, EStepKernel>>
{
protected:
    void SetUp() override
    {
        const EStepKernel kernel = std::get<1>(GetParam());
        if (!KernelSupported(kernel))
        {
            GTEST_SKIP() << "this processor or build has no " << KernelName(kernel);
        }
    }
};

constexpr std::size_t GroupMolecules = 8;

TEST_P(LaneKernel, GroupEqualsTheMoleculesOneByOne)
{
    const auto& [c, kernelId] = GetParam();
    const CStepKernel& kernel = StepKernelFor(kernelId);
    ASSERT_EQ(kernel.Kernel, kernelId);
    const std::size_t lanes = kernel.Lanes;
    ASSERT_EQ(GroupMolecules % lanes, 0u);
    CLattice lattice(77);
    lattice.GridScaling = c.GridScaling;
    lattice.UpdateGrid();
    lattice.AddSpecies(GroupMolecules, 10.0, c.Brightness, c.BleachLimit, 0.0);
    if (!c.DarkStates.empty())
    {
        lattice.SetDarkStates(0, c.DarkStates);
    }
    lattice.ResetMolecules();
    const auto& unit = lattice.DetectionUnit;
    const double edge[3] = {lattice.GridX, lattice.GridY, lattice.GridZ};
    const double center[3] = {unit.CenterX, unit.CenterY, unit.CenterZ};
    std::vector<CMolecule>& molecules = lattice.Species[0];
    for (std::size_t l = 0; l < GroupMolecules; ++l)
    {
        const CLaneState& s = c.Lanes[l < 4 ? l : 7 - l];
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
        if (s.Position < CMersenneTwister64::StateSize)
        {
            g.Regenerate();
        }
        g.Position = s.Position;
        if (s.ForcedNext != 0)
        {
            g.Words[s.Position] = Untemper(s.ForcedNext);
        }
        m.Bleached = s.Bleached;
        m.EmittedPhotons = s.Emitted;
    }

    constexpr std::uint64_t steps = 700; // several regenerations
    std::vector<CMolecule> alone = molecules;
    std::vector<std::vector<std::int32_t>> expectedPhotons(GroupMolecules,
                                                           std::vector<std::int32_t>(steps));
    std::vector<std::vector<double>> expectedPositions(GroupMolecules,
                                                       std::vector<double>(3 * steps));
    std::uint32_t expectedEvents[GroupMolecules] = {};
    for (std::size_t l = 0; l < GroupMolecules; ++l)
    {
        const CEmissionConstants k = CEmissionConstants::For(lattice, alone[l]);
        expectedEvents[l] = AdvanceMolecule<true, true>(
            alone[l], k, steps, expectedPhotons[l].data(), nullptr, expectedPositions[l].data());
    }

    std::vector<std::vector<std::int32_t>> photons(GroupMolecules,
                                                   std::vector<std::int32_t>(steps, 0));
    std::vector<std::vector<double>> positions(GroupMolecules, std::vector<double>(3 * steps));
    std::vector<CEmissionConstants> constants;
    for (std::size_t l = 0; l < GroupMolecules; ++l)
    {
        constants.push_back(CEmissionConstants::For(lattice, molecules[l]));
        ASSERT_TRUE(LaneEligible(constants[l]));
    }
    std::uint32_t events[GroupMolecules] = {};
    const auto recording = static_cast<std::size_t>(ERecording::PerStepAndPositions);
    for (std::size_t first = 0; first < GroupMolecules; first += lanes)
    {
        CMolecule* group[MaxLanes];
        const CEmissionConstants* groupConstants[MaxLanes];
        std::int32_t* groupPhotons[MaxLanes];
        double* groupPositions[MaxLanes];
        for (std::size_t l = 0; l < lanes; ++l)
        {
            group[l] = &molecules[first + l];
            groupConstants[l] = &constants[first + l];
            groupPhotons[l] = photons[first + l].data();
            groupPositions[l] = positions[first + l].data();
        }
        kernel.Group[recording](
            {group, groupConstants, groupPhotons, groupPositions, nullptr, &events[first]}, steps);
    }

    std::int64_t photonSum = 0;
    for (std::size_t l = 0; l < GroupMolecules; ++l)
    {
        SCOPED_TRACE(l);
        EXPECT_EQ(photons[l], expectedPhotons[l]);
        EXPECT_EQ(positions[l], expectedPositions[l]);
        EXPECT_EQ(events[l], expectedEvents[l]);
        const CMolecule& a = molecules[l];
        const CMolecule& b = alone[l];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.X), std::bit_cast<std::uint64_t>(b.X));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.Y), std::bit_cast<std::uint64_t>(b.Y));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.Z), std::bit_cast<std::uint64_t>(b.Z));
        EXPECT_EQ(a.EmittedPhotons, b.EmittedPhotons);
        EXPECT_EQ(a.Bleached, b.Bleached);
        EXPECT_EQ(a.StepPhotons, b.StepPhotons);
        EXPECT_TRUE(a.Random == b.Random);
        ASSERT_EQ(static_cast<bool>(a.Dark), !c.DarkStates.empty());
        if (a.Dark)
        {
            EXPECT_TRUE(a.Dark->Random == b.Dark->Random);
            EXPECT_EQ(a.Dark->States[0].Dark, b.Dark->States[0].Dark);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(a.Dark->States[0].Hazard),
                      std::bit_cast<std::uint64_t>(b.Dark->States[0].Hazard));
        }
        for (const std::int32_t n : expectedPhotons[l])
        {
            photonSum += n;
        }
    }
    if (c.Lanes[0].X == Focus)
    {
        EXPECT_GT(photonSum, 0) << "the case must emit photons";
    }
}

INSTANTIATE_TEST_SUITE_P(RarePaths, LaneKernel,
                         ::testing::Combine(::testing::ValuesIn(LaneCases()),
                                            ::testing::Values(EStepKernel::Avx2,
                                                              EStepKernel::Avx512)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).Name) + "_" +
                                    KernelName(std::get<1>(info.param));
                         });

} // namespace
