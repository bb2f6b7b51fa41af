#include "simulation/Engine.h"

#include "simulation/LaneEngine.h"
#include "simulation/Lattice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#if defined(VDM_HAVE_OPENMP)
#include <omp.h>
#endif

// The step engine computes exactly what the reference loop computes, in a
// different order: every molecule draws only from its own random source, so
// within a block of steps each molecule can run through all steps on its own
// (in parallel over molecules). Only the step's photon sum, the transmission
// draws from the one shared source, the detector and the progress lines
// need the step order; they follow block by block, sequentially.

namespace vdm
{

namespace
{

// v / 6 >= (2^64 - 1) / 6, the rejection of the direction draw, is v >= 2^64 - 4.
constexpr std::uint64_t FirstRejected6 = std::numeric_limits<std::uint64_t>::max() / 6 * 6;

bool IsPowerOfTwo(double v)
{
    int exponent = 0;
    return std::isfinite(v) && v > 0.0 && std::frexp(v, &exponent) == 0.5;
}

} // namespace

bool IsRegular(const CEmissionConstants& c)
{
    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    return positive(c.GridX) && positive(c.GridY) && positive(c.GridZ) &&
           std::isfinite(c.StepLength) && c.StepLength >= 0.0;
}

CEmissionConstants CEmissionConstants::For(const CLattice& lattice, const CMolecule& molecule)
{
    const auto& unit = lattice.DetectionUnit;
    CEmissionConstants c;
    c.GridX = lattice.GridX;
    c.GridY = lattice.GridY;
    c.GridZ = lattice.GridZ;
    c.CenterX = unit.CenterX;
    c.CenterY = unit.CenterY;
    c.CenterZ = unit.CenterZ;
    c.WXY2 = unit.WXY2;
    c.WZ2 = unit.WZ2;
    // x / w equals x * (1 / w) to the bit only when w is a power of two.
    c.ExactReciprocal = IsPowerOfTwo(unit.WXY2) && IsPowerOfTwo(unit.WZ2);
    c.InvWXY2 = 1.0 / unit.WXY2;
    c.InvWZ2 = 1.0 / unit.WZ2;
    c.MeanAtCenter = lattice.TimeStep * molecule.Brightness;
    c.SaturationPerStep = molecule.SaturationPerStep;
    c.StepLength = molecule.StepLength;
    c.BleachLimit = molecule.BleachLimit;

    // Far from the focus the mean is so small that exp(-mean) rounds to 1.0:
    // the Poisson draw then takes one uniform and yields 0, whatever the
    // uniform is. Below FarExponent the mean is under 2^-60, far inside the
    // 2^-54 where that holds, so the rounding of the approximate exponent
    // cannot cross the line; above NearExponent the mean might underflow to
    // 0 (which draws nothing), so those positions take the full computation.
    // A negative saturation or brightness changes the mean's sign: no skip.
    c.FarExponent = -std::numeric_limits<double>::infinity();
    c.NearExponent = -std::numeric_limits<double>::infinity();
    c.Bounded = false;
    const double m = c.MeanAtCenter;
    if (std::isfinite(m) && m > 0.0 && m < CRandom::PoissonMeanLimit &&
        !(c.SaturationPerStep < 0.0) && std::isfinite(c.InvWXY2) && std::isfinite(c.InvWZ2) &&
        c.InvWXY2 > 0.0 && c.InvWZ2 > 0.0)
    {
        const double far = std::log(0x1p-60 / m);
        const double near = std::max(-700.0, std::log(1e-300 / m));
        if (near < far)
        {
            c.FarExponent = far;
            c.NearExponent = near;
            c.Bounded = true;
        }
    }
    // Skipping steps while far needs every point of the box beyond
    // NearExponent, so that no skipped step could have needed the full
    // computation for an underflowing mean.
    c.FarSkipping = false;
    if (c.Bounded && IsRegular(c))
    {
        const double fx = std::max(c.CenterX, c.GridX - c.CenterX);
        const double fy = std::max(c.CenterY, c.GridY - c.CenterY);
        const double fz = std::max(c.CenterZ, c.GridZ - c.CenterZ);
        const double deepest = -2.0 * ((fx * fx + fy * fy) * c.InvWXY2 + fz * fz * c.InvWZ2);
        c.FarRadius = std::sqrt(-0.5 * c.FarExponent);
        c.ScaledStep = c.StepLength * std::sqrt(std::max(c.InvWXY2, c.InvWZ2));
        // Steps far below the coordinates' resolution could move a coordinate
        // by more than StepLength through rounding alone.
        const double edge = std::max({c.GridX, c.GridY, c.GridZ});
        const bool resolved = c.StepLength == 0.0 || c.StepLength >= edge * 0x1p-40;
        c.FarSkipping = resolved && deepest > c.NearExponent + 1.0 && std::isfinite(c.FarRadius);
    }
    return c;
}

namespace
{

// The emission mean exactly as the reference computes it.
inline double ExactMean(const CEmissionConstants& c, double lateral, double axial, double approx)
{
    const double exponent = c.ExactReciprocal ? approx : -2.0 * (lateral / c.WXY2 + axial / c.WZ2);
    double mean = c.MeanAtCenter * std::exp(exponent);
    if (c.SaturationPerStep != 0.0 && c.SaturationPerStep < mean)
    {
        mean = c.SaturationPerStep;
    }
    return mean;
}

// An upper bound of meanAtCenter x exp(exponent) for exponents from about
// -90 to 0, without exp(): with t = exponent / ln 2 = i + f (0 <= f < 1),
// 2^f <= 1 + f. The margins cover the rounding of the approximate exponent
// and of exp() itself many times over.
inline double MeanUpperBound(double exponent, double meanAtCenter)
{
    const double t = exponent * std::numbers::log2e + 1e-6;
    const double i = std::floor(t);
    const double power = std::bit_cast<double>(static_cast<std::uint64_t>(i + 1023.0) << 52);
    return meanAtCenter * (power * (1.0 + (t - i))) * (1.0 + 1e-9);
}

// How many more steps a molecule at this far exponent certainly stays
// beyond FarExponent: in coordinates scaled by the MDE radii, the distance
// from the focus is sqrt(-exponent / 2) and one step changes it by at most
// ScaledStep. One step of slack covers rounding; FarExponent itself lies
// well inside the region where the shortcut holds.
inline std::uint64_t StepsStillFar(double exponent, const CEmissionConstants& c)
{
    if (!c.FarSkipping)
    {
        return 0;
    }
    const double gap = std::sqrt(-0.5 * exponent) - c.FarRadius;
    const double steps = gap * (1.0 - 0x1p-10) / c.ScaledStep; // +inf when it never moves
    return steps >= 2.0 ? static_cast<std::uint64_t>(std::min(steps, 0x1p30)) - 1 : 0;
}

// Draws from a molecule's generator with the position held in a local, so
// that it stays in a register: no other store in the step loop can touch
// it. The rare calls into shared draw code hand the position over first.
template <bool Tally> class CDrawSource
{
public:
    explicit CDrawSource(CMersenneTwister64& generator)
        : Generator(generator), Position(generator.Position)
    {
    }

    std::uint64_t operator()()
    {
        if constexpr (Tally)
        {
            ++Outputs;
        }
        if (Position >= CMersenneTwister64::StateSize) [[unlikely]]
        {
            Generator.Regenerate();
            Position = 0;
        }
        return CMersenneTwister64::Temper(Generator.Words[Position++]);
    }

    // f(generator) with the generator's own position up to date.
    template <typename Draw> auto WithGenerator(Draw f)
    {
        Generator.Position = Position;
        const auto result = f(Generator);
        if constexpr (Tally)
        {
            Outputs += (Generator.Position + CMersenneTwister64::StateSize - Position) %
                       CMersenneTwister64::StateSize;
        }
        Position = Generator.Position;
        return result;
    }

    void Store() { Generator.Position = Position; }

    std::uint64_t Outputs = 0;

private:
    CMersenneTwister64& Generator;
    std::size_t Position;
};

template <bool RecordPerStep, bool RecordPositions, bool Regular, bool Tally>
std::uint32_t AdvanceSteps(CMolecule& molecule, const CEmissionConstants& c, std::uint64_t steps,
                           std::int32_t* photons, std::uint32_t* stepSums, double* positions,
                           CEngineTally* tally)
{
    CDrawSource<Tally> generator(molecule.Random.Generator());
    std::uint64_t exps = 0;
    // exp() calls of one exact mean and of the Poisson product method.
    const auto countExps = [&exps](double mean)
    {
        if constexpr (Tally)
        {
            exps += 1 + (mean > 0.0 && mean < 12.0 ? 1 : 0);
        }
    };
    double x = molecule.X;
    double y = molecule.Y;
    double z = molecule.Z;
    std::uint32_t emitted = molecule.EmittedPhotons;
    bool bleached = molecule.Bleached;
    std::int32_t delivered = molecule.StepPhotons;
    std::uint32_t bleachEvents = 0;
    // Steps for which the molecule cannot come closer than FarExponent.
    std::uint64_t farSteps = 0;
    const double gx = c.GridX;
    const double gy = c.GridY;
    const double gz = c.GridZ;
    const double length = c.StepLength;
    // Direction 1 + d: d = 0, 2, 4 step forward along x, y, z; 1, 3, 5 back.
    const double delta[6][3] = {{length, 0.0, 0.0},  {-length, 0.0, 0.0}, {0.0, length, 0.0},
                                {0.0, -length, 0.0}, {0.0, 0.0, length},  {0.0, 0.0, -length}};

    for (std::uint64_t j = 0; j < steps; ++j)
    {
        // Move: outputs of the incomplete last block of six are redrawn.
        std::uint64_t v = generator();
        while (v >= FirstRejected6)
        {
            v = generator();
        }
        const unsigned d = static_cast<unsigned>(v % 6);
        if constexpr (Regular)
        {
            x += delta[d][0];
            y += delta[d][1];
            z += delta[d][2];
        }
        else
        {
            double q[3] = {x, y, z};
            q[d >> 1] = (d & 1u) != 0 ? q[d >> 1] - length : q[d >> 1] + length;
            x = q[0];
            y = q[1];
            z = q[2];
        }
        // Leaving the box re-enters at the opposite face as a fresh molecule.
        // Rare, so one well-predicted test guards the exact per-axis rule.
        if (x > gx || x < 0.0 || y > gy || y < 0.0 || z > gz || z < 0.0)
        {
            x = x > gx ? 0.0 : (x < 0.0 ? gx : x);
            y = y > gy ? 0.0 : (y < 0.0 ? gy : y);
            z = z > gz ? 0.0 : (z < 0.0 ? gz : z);
            emitted = 0;
            bleached = false;
            farSteps = 0;
        }

        // Emission: mean = (TimeStep x Brightness) x
        //   exp(-2 (((dx^2 + dy^2) / wXY^2) + dz^2 / wZ^2)), capped by saturation.
        const bool knownFar = farSteps > 0;
        farSteps -= knownFar ? 1 : 0;
        if (bleached)
        {
            delivered = 0;
        }
        else if (knownFar)
        {
            generator(); // far from the focus: one uniform, 0 photons
            delivered = 0;
        }
        else
        {
            const double dx = x - c.CenterX;
            const double dy = y - c.CenterY;
            const double dz = z - c.CenterZ;
            const double lateral = dx * dx + dy * dy;
            const double axial = dz * dz;
            const double approx = -2.0 * (lateral * c.InvWXY2 + axial * c.InvWZ2);
            std::int32_t n = 0;
            if (approx < c.FarExponent && approx > c.NearExponent)
            {
                generator(); // the Poisson draw's one uniform
                farSteps = StepsStillFar(approx, c);
            }
            else if (c.Bounded && approx >= c.FarExponent)
            {
                // The first uniform decides alone whenever it lies clearly
                // below exp(-mean) >= 1 - mean: then the draw yields 0 and
                // neither exponential is needed.
                const double first = CRandom::UniformFromRaw(generator());
                const double upper = MeanUpperBound(approx, c.MeanAtCenter);
                if (!(upper < 0.5 && first < (1.0 - upper) * (1.0 - 0x1p-48)))
                {
                    const double mean = ExactMean(c, lateral, axial, approx);
                    countExps(mean);
                    n = generator.WithGenerator(
                        [&](CMersenneTwister64& g)
                        { return CRandom::PoissonAfterFirst(g, mean, first); });
                }
            }
            else
            {
                const double mean = ExactMean(c, lateral, axial, approx);
                countExps(mean);
                n = generator.WithGenerator([&](CMersenneTwister64& g)
                                            { return CRandom::PoissonFrom(g, mean); });
            }
            // The budget saturates: a wrapped sum would let it pass a limit.
            emitted = SaturatingAdd(emitted, static_cast<std::uint32_t>(n));
            if (c.BleachLimit != 0 && emitted > c.BleachLimit)
            {
                bleached = true;
                ++bleachEvents;
                n = 0;
            }
            delivered = n;
        }

        if constexpr (RecordPerStep)
        {
            photons[j] = delivered;
        }
        else
        {
            stepSums[j] = SaturatingAdd(stepSums[j], static_cast<std::uint32_t>(delivered));
        }
        if constexpr (RecordPositions)
        {
            positions[3 * j] = x;
            positions[3 * j + 1] = y;
            positions[3 * j + 2] = z;
        }
    }
    generator.Store();
    if constexpr (Tally)
    {
        tally->Outputs += generator.Outputs;
        tally->Exps += exps;
    }
    molecule.X = x;
    molecule.Y = y;
    molecule.Z = z;
    molecule.EmittedPhotons = emitted;
    molecule.Bleached = bleached;
    molecule.StepPhotons = delivered;
    return bleachEvents;
}

} // namespace

template <bool RecordPerStep, bool RecordPositions>
std::uint32_t AdvanceMolecule(CMolecule& molecule, const CEmissionConstants& constants,
                              std::uint64_t steps, std::int32_t* photons, std::uint32_t* stepSums,
                              double* positions, CEngineTally* tally)
{
    const bool regular = IsRegular(constants);
    if (tally != nullptr)
    {
        return regular ? AdvanceSteps<RecordPerStep, RecordPositions, true, true>(
                             molecule, constants, steps, photons, stepSums, positions, tally)
                       : AdvanceSteps<RecordPerStep, RecordPositions, false, true>(
                             molecule, constants, steps, photons, stepSums, positions, tally);
    }
    return regular ? AdvanceSteps<RecordPerStep, RecordPositions, true, false>(
                         molecule, constants, steps, photons, stepSums, positions, nullptr)
                   : AdvanceSteps<RecordPerStep, RecordPositions, false, false>(
                         molecule, constants, steps, photons, stepSums, positions, nullptr);
}

template std::uint32_t AdvanceMolecule<false, false>(CMolecule&, const CEmissionConstants&,
                                                     std::uint64_t, std::int32_t*, std::uint32_t*,
                                                     double*, CEngineTally*);
template std::uint32_t AdvanceMolecule<true, false>(CMolecule&, const CEmissionConstants&,
                                                    std::uint64_t, std::int32_t*, std::uint32_t*,
                                                    double*, CEngineTally*);
template std::uint32_t AdvanceMolecule<true, true>(CMolecule&, const CEmissionConstants&,
                                                   std::uint64_t, std::int32_t*, std::uint32_t*,
                                                   double*, CEngineTally*);

unsigned EngineThreadCount(unsigned requested, std::size_t items)
{
    unsigned threads = requested;
#if defined(VDM_HAVE_OPENMP)
    if (threads == 0)
    {
        threads = static_cast<unsigned>(omp_get_max_threads());
    }
#else
    threads = 1;
#endif
    // A thread needs a few items of its own to pay for the hand-over at the
    // end of every block.
    const std::size_t useful = std::max<std::size_t>(1, items / MinMoleculesPerThread);
    return static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, useful));
}

bool CLattice::RunStepsEngine(std::uint64_t progressInterval, std::ostream& out)
{
    CDetector& detector = DetectionUnit.Detector;
    CRandom& transmissionRandom = DetectionUnit.Random;
    const double transmission = DetectionUnit.Transmission;
    const bool thin = transmission != 100.0;
    const bool trace = SaveTrace;
    const bool perMolecule = thin || trace;
    const bool plainDetector = detector.ShotNoise == 0.0 && detector.ApFraction == 0.0;

    struct CSlot
    {
        CMolecule* Molecule;
        std::size_t Species;
        std::size_t Index;
        CEmissionConstants Constants;
    };
    std::vector<CSlot> slots;
    for (std::size_t s = 0; s < Species.size(); ++s)
    {
        for (std::size_t m = 0; m < Species[s].size(); ++m)
        {
            slots.push_back({&Species[s][m], s, m, CEmissionConstants::For(*this, Species[s][m])});
        }
    }
    const std::size_t count = slots.size();

    // Work items: groups of LaneCount molecules for the lane kernel, and
    // single molecules for the scalar kernel (the rest that fills no group,
    // and every molecule the lanes cannot take).
    struct CWorkItem
    {
        std::size_t Slots[LaneCount];
        bool Lanes;
    };
    std::vector<CWorkItem> items;
    {
        CWorkItem group{};
        std::size_t filled = 0;
        for (std::size_t m = 0; m < count; ++m)
        {
            if (LaneCount > 1 && UseLaneKernel && LaneEligible(slots[m].Constants))
            {
                group.Slots[filled++] = m;
                if (filled == LaneCount)
                {
                    group.Lanes = true;
                    items.push_back(group);
                    filled = 0;
                }
            }
            else
            {
                items.push_back({{m}, false});
            }
        }
        for (std::size_t i = 0; i < filled; ++i)
        {
            items.push_back({{group.Slots[i]}, false});
        }
    }
    // A thread with no item of its own would only wait at the barriers.
    const unsigned threads = EngineThreadCount(EngineThreads, items.size());

    // Block length in steps: long blocks make the hand-over rare; with
    // per-molecule buffers the block shrinks so that memory stays bounded.
    std::uint64_t block = EngineBlockSteps;
    if (perMolecule && count > 0)
    {
        const std::uint64_t budget = trace ? TraceBufferEntries : PhotonBufferEntries;
        block = std::clamp<std::uint64_t>(budget / count, 16, EngineBlockSteps);
    }
    block = std::max<std::uint64_t>(1, std::min<std::uint64_t>(block, TotalSteps));

    std::vector<std::int32_t> photons(perMolecule ? count * block : 0);
    std::vector<std::uint32_t> stepSums(perMolecule ? block : threads * block);
    // One row per thread; row 0 also takes the sums of each step.
    std::vector<double> positions(trace ? count * block * 3 : 0);
    std::vector<std::uint32_t> bleachEvents(count, 0);

    // One work item through a block: a group in the lane kernel, a single
    // molecule in the scalar kernel; photons per molecule into its row of
    // photons, or added to the thread's row of step sums.
    const auto advance = [&](auto recordPerStep, auto recordPositions, const CWorkItem& item,
                             std::uint64_t steps, std::uint32_t* sums)
    {
        constexpr bool RecordPerStep = decltype(recordPerStep)::value;
        constexpr bool RecordPositions = decltype(recordPositions)::value;
        const std::size_t lanes = item.Lanes ? LaneCount : 1;
        CMolecule* molecules[LaneCount] = {};
        const CEmissionConstants* constants[LaneCount] = {};
        std::int32_t* rows[LaneCount] = {};
        double* traces[LaneCount] = {};
        for (std::size_t l = 0; l < lanes; ++l)
        {
            const std::size_t m = item.Slots[l];
            molecules[l] = slots[m].Molecule;
            constants[l] = &slots[m].Constants;
            rows[l] = RecordPerStep ? &photons[m * block] : nullptr;
            traces[l] = RecordPositions ? &positions[m * block * 3] : nullptr;
        }
        if (item.Lanes)
        {
            const auto events = AdvanceLanes<RecordPerStep, RecordPositions>(
                molecules, constants, steps, rows, sums, traces);
            for (std::size_t l = 0; l < lanes; ++l)
            {
                bleachEvents[item.Slots[l]] += events[l];
            }
        }
        else
        {
            bleachEvents[item.Slots[0]] += AdvanceMolecule<RecordPerStep, RecordPositions>(
                *molecules[0], *constants[0], steps, rows[0], sums, traces[0]);
        }
    };

    std::uint64_t untilProgress = 1; // step 0 shows progress
    for (std::uint64_t first = 0; first < TotalSteps; first += block)
    {
        if (StopRequested())
        {
            return false;
        }
        const std::uint64_t steps = std::min(block, TotalSteps - first);
        // Without per-molecule buffers every thread adds its molecules'
        // photons into its own row of stepSums; the rows are summed into
        // row 0, by steps in parallel, after all molecules are through.
        const bool sumInParallel = !thin;

#if defined(VDM_HAVE_OPENMP)
#pragma omp parallel num_threads(threads) if (threads > 1)
#endif
        {
#if defined(VDM_HAVE_OPENMP)
            const auto t = static_cast<std::size_t>(omp_get_thread_num());
            const auto team = static_cast<std::size_t>(omp_get_num_threads());
#else
            const std::size_t t = 0;
            const std::size_t team = 1;
#endif
            if (!perMolecule)
            {
                // OpenMP may run fewer threads than asked (OMP_DYNAMIC): the
                // rows of threads absent from this block are cleared as well,
                // or an earlier block's sums would be added once more.
                for (std::size_t row = t; row < threads; row += team)
                {
                    std::fill_n(&stepSums[row * block], steps, 0u);
                }
            }
            // Molecules near the focus cost more (exponentials, photons):
            // they are handed out one item at a time so that no thread waits long.
#if defined(VDM_HAVE_OPENMP)
#pragma omp for schedule(dynamic, 1)
#endif
            for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(items.size()); ++i)
            {
                const CWorkItem& item = items[static_cast<std::size_t>(i)];
                std::uint32_t* const sums = perMolecule ? nullptr : &stepSums[t * block];
                if (trace)
                {
                    advance(std::true_type{}, std::true_type{}, item, steps, sums);
                }
                else if (perMolecule)
                {
                    advance(std::true_type{}, std::false_type{}, item, steps, sums);
                }
                else
                {
                    advance(std::false_type{}, std::false_type{}, item, steps, sums);
                }
            }
            if (sumInParallel)
            {
#if defined(VDM_HAVE_OPENMP)
#pragma omp for schedule(static)
#endif
                for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(steps); ++i)
                {
                    const auto j = static_cast<std::size_t>(i);
                    std::uint32_t sum = 0;
                    if (perMolecule)
                    {
                        for (std::size_t m = 0; m < count; ++m)
                        {
                            sum = SaturatingAdd(sum,
                                                static_cast<std::uint32_t>(photons[m * block + j]));
                        }
                    }
                    else
                    {
                        for (std::size_t row = 0; row < threads; ++row)
                        {
                            sum = SaturatingAdd(sum, stepSums[row * block + j]);
                        }
                    }
                    stepSums[j] = sum;
                }
            }
        }

        // In step order: transmission thinning (molecule by molecule, photon
        // by photon, from the one shared source), detector, progress.
        for (std::uint64_t j = 0; j < steps; ++j)
        {
            // Steps of absurd settings can be slow here (many counts); a stop
            // abandons the block, whose cycle is discarded anyway.
            if (StopRequested()) [[unlikely]]
            {
                return false;
            }
            std::uint32_t stepSum = 0;
            if (sumInParallel)
            {
                stepSum = stepSums[j];
            }
            else
            {
                for (std::size_t m = 0; m < count; ++m)
                {
                    std::int32_t& n = photons[m * block + j];
                    if (n > 0)
                    {
                        n = TransmittedPhotons(transmissionRandom, n, transmission);
                    }
                    stepSum = SaturatingAdd(stepSum, static_cast<std::uint32_t>(n));
                }
            }
            if (plainDetector)
            {
                // No background and no afterpulses: only the dead-time cap.
                const auto cap = static_cast<std::uint32_t>(detector.MaxCountsPerStep);
                detector.AppendCount(std::min(stepSum, cap));
            }
            else
            {
                detector.RecordStep(stepSum);
            }
            // k mod interval == 0, without a division per step.
            if (--untilProgress == 0)
            {
                const std::uint64_t k = first + j;
                out << "Fortschritt: " << (100 * k) / TotalSteps << " %\r" << std::flush;
                untilProgress = progressInterval;
            }
        }

        if (perMolecule)
        {
            for (std::size_t m = 0; m < count; ++m)
            {
                slots[m].Molecule->StepPhotons = photons[m * block + steps - 1];
            }
        }
        if (trace)
        {
#if defined(VDM_HAVE_OPENMP)
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
#endif
            for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(count); ++i)
            {
                const std::size_t m = static_cast<std::size_t>(i);
                WriteTraceBlock(slots[m].Species, slots[m].Index,
                                {&positions[m * block * 3], &photons[m * block], steps});
            }
        }
    }

    for (const std::uint32_t events : bleachEvents)
    {
        BleachedCount += events;
    }
    return true;
}

} // namespace vdm
