// The AVX-512 kernel: eight molecules in lockstep, one per 64-bit lane of a
// 512-bit register, with the lanes' conditions in mask registers. The steps
// are the AVX2 kernel's: a direction from one output, the move, the face
// tests, the MDE exponent, and a second output that decides "0 photons"
// without exp(); a lane whose step is anything else runs that one step
// through the scalar step loop (compiled here for AVX-512) from the state
// before it.

#include "simulation/Engine.h"
#include "simulation/KernelTarget.h"
#include "simulation/LaneEngine.h"
#include "simulation/Random.h"
#include "simulation/Saturating.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#if defined(VDM_X86_KERNELS)

VDM_AVX512_DIAGNOSTICS_BEGIN
#include <immintrin.h>

VDM_AVX512_REGION_BEGIN

namespace vdm::avx512
{

#include "simulation/ScalarStepBody.h"

#include "simulation/LaneGenerator512.h"

namespace
{

constexpr std::size_t Lanes = 8; // one 64-bit lane per molecule in 512 bits
constexpr __mmask8 AllLanes = 0xFF;

// Lane state between steps, in memory for the scalar steps.
struct alignas(64) CLaneState
{
    double X[Lanes], Y[Lanes], Z[Lanes]; // um
    const std::uint64_t* Next[Lanes];    // next word each generator hands out
    std::uint64_t Increment[Lanes];      // words of a common step at most: 2, or 1 when bleached
    std::uint64_t LastScalar[Lanes];     // last step run by the scalar step loop
    CMersenneTwister64* Generator[Lanes];
    __mmask8 Bleached = 0;

    const std::uint64_t* Begin(std::size_t l) const { return Generator[l]->Words.data(); }
    const std::uint64_t* End(std::size_t l) const
    {
        return Generator[l]->Words.data() + CMersenneTwister64::StateSize;
    }
    void SetBleached(std::size_t l, bool bleached)
    {
        const auto bit = static_cast<__mmask8>(1u << l);
        Bleached = static_cast<__mmask8>(bleached ? (Bleached | bit) : (Bleached & ~bit));
        Increment[l] = bleached ? 1 : 2;
    }
};

struct CStepResult
{
    __m512d X, Y, Z; // um, positions after the move
    __mmask8 Scalar; // the lanes that need the scalar step
    __mmask8 Silent; // the lanes that draw no uniform: bleached or a mean of 0
};

// The constants of one group's steps, per lane or shared.
struct CLaneConstants
{
    __m512i GridX, GridY, GridZ; // bits of the edges: a negative coordinate lies above them
    __m512d CenterX, CenterY, CenterZ, InvWXY2, InvWZ2;
    __m512i LengthBits;
    __m512d FarExponent, NearExponent, ZeroExponent, MeanAtCenter, ZeroLevel;
    __m512i ZeroRawLimit;
    __m512d FarRadius, LevelRadius, NearRadius, ZeroRadius, ScaledStep;
    bool FarSkipping;
    bool ZeroRegion; // some lane can be silent without being bleached
};

// Steps for which every lane certainly stays far from the focus or below
// the level of CZeroLevel, and which lanes draw nothing all the while.
struct CQuiet
{
    std::uint64_t Steps = 0;
    bool BelowLevel = false;
    __mmask8 Silent = 0;
};

// Move: direction d = v mod 6, the axis d / 2, the sign the parity of v;
// the other two axes add +0.0. Rejected directions and lanes that leave the
// box are marked for the scalar step.
inline CStepResult Move(const CLaneConstants& k, __m512d x, __m512d y, __m512d z, __m512i first)
{
    const __m512i v = lanes512::Temper(first);
    const __m512i axis = lanes512::DirectionAxis(v);
    const __m512d step =
        _mm512_castsi512_pd(_mm512_xor_si512(k.LengthBits, _mm512_slli_epi64(v, 63)));
    const __mmask8 alongX = _mm512_cmpeq_epi64_mask(axis, _mm512_setzero_si512());
    const __mmask8 alongZ = _mm512_cmpeq_epi64_mask(axis, lanes512::Broadcast(2));
    const __mmask8 alongY = static_cast<__mmask8>(~(alongX | alongZ));
    const __m512d nx = _mm512_add_pd(x, _mm512_maskz_mov_pd(alongX, step));
    const __m512d ny = _mm512_add_pd(y, _mm512_maskz_mov_pd(alongY, step));
    const __m512d nz = _mm512_add_pd(z, _mm512_maskz_mov_pd(alongZ, step));
    const auto beyond = [](__m512d p, __m512i edge)
    { return _mm512_cmpgt_epu64_mask(_mm512_castpd_si512(p), edge); };
    const __mmask8 scalar =
        static_cast<__mmask8>(lanes512::RejectedDirection(v) | beyond(nx, k.GridX) |
                              beyond(ny, k.GridY) | beyond(nz, k.GridZ));
    return {nx, ny, nz, scalar, 0};
}

// The approximate MDE exponent -2 ((dx^2 + dy^2) / wXY^2 + dz^2 / wZ^2) with
// the reciprocals, as the scalar kernel computes it.
inline __m512d Exponent(const CLaneConstants& k, const CStepResult& r)
{
    const __m512d dx = _mm512_sub_pd(r.X, k.CenterX);
    const __m512d dy = _mm512_sub_pd(r.Y, k.CenterY);
    const __m512d dz = _mm512_sub_pd(r.Z, k.CenterZ);
    const __m512d lateral = _mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy));
    const __m512d axial = _mm512_mul_pd(dz, dz);
    return _mm512_mul_pd(_mm512_set1_pd(-2.0), _mm512_add_pd(_mm512_mul_pd(lateral, k.InvWXY2),
                                                             _mm512_mul_pd(axial, k.InvWZ2)));
}

// Lanes whose uniform lies below the fine bound of MeanUpperBound: then 0 photons.
inline __mmask8 BelowFineBound(const CLaneConstants& k, __m512d approx, __m512i second)
{
    const __m512d t = _mm512_add_pd(_mm512_mul_pd(approx, _mm512_set1_pd(std::numbers::log2e)),
                                    _mm512_set1_pd(1e-6));
    const __m512d i = _mm512_roundscale_pd(t, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d power = _mm512_castsi512_pd(_mm512_slli_epi64(
        _mm512_castpd_si512(_mm512_add_pd(i, _mm512_set1_pd(1023.0 + 0x1p52))), 52));
    const __m512d upper = _mm512_mul_pd(
        _mm512_mul_pd(k.MeanAtCenter, _mm512_mul_pd(power, _mm512_add_pd(_mm512_set1_pd(1.0),
                                                                         _mm512_sub_pd(t, i)))),
        _mm512_set1_pd(1.0 + 1e-9));
    const __m512d uniform = lanes512::UniformFromRaw(lanes512::Temper(second));
    const __mmask8 small = _mm512_cmp_pd_mask(upper, _mm512_set1_pd(0.5), _CMP_LT_OQ);
    return _mm512_mask_cmp_pd_mask(
        small, uniform,
        _mm512_mul_pd(_mm512_sub_pd(_mm512_set1_pd(1.0), upper), _mm512_set1_pd(1.0 - 0x1p-48)),
        _CMP_LT_OQ);
}

// Emission, decided as the scalar kernel decides it (see the AVX2 kernel):
// returns the lanes left open and sets r.Silent; allFar tells whether every
// lane was far, silent or bleached.
inline __mmask8 Emission(const CLaneConstants& k, CStepResult& r, __mmask8 bleached, __m512i second,
                         __mmask8 crossing, __m512d& approx, bool& allFar)
{
    approx = Exponent(k, r);
    const __mmask8 farLane = _mm512_cmp_pd_mask(approx, k.FarExponent, _CMP_LT_OQ);
    const __mmask8 aboveNear = _mm512_cmp_pd_mask(approx, k.NearExponent, _CMP_GT_OQ);
    r.Silent = bleached;
    if (k.ZeroRegion)
    {
        r.Silent = static_cast<__mmask8>(r.Silent |
                                         _mm512_cmp_pd_mask(approx, k.ZeroExponent, _CMP_LT_OQ));
    }
    const auto farOrSilent = static_cast<__mmask8>(r.Silent | (aboveNear & farLane));
    allFar = farOrSilent == AllLanes;
    if (allFar)
    {
        return 0;
    }
    const __m512i u = lanes512::Temper(second);
    const __mmask8 coarse =
        static_cast<__mmask8>(~crossing & _mm512_cmp_pd_mask(approx, k.ZeroLevel, _CMP_LT_OQ) &
                              _mm512_cmpgt_epu64_mask(k.ZeroRawLimit, u));
    auto open = static_cast<__mmask8>(~(farOrSilent | (aboveNear & coarse)));
    if (open != 0)
    {
        const auto decided =
            static_cast<__mmask8>(~crossing & aboveNear & BelowFineBound(k, approx, second));
        open = static_cast<__mmask8>(open & ~decided);
    }
    return open;
}

// StepsStillFar and StepsStillZero of the scalar kernel for every lane: a
// silent lane stays below ZeroExponent, any other between NearExponent and
// the scaled radius `radius`; bleached lanes never limit it.
inline std::uint64_t StepsStill(const CLaneConstants& k, __m512d approx, __mmask8 bleached,
                                __mmask8 silent, __m512d radius)
{
    const __m512d distance = _mm512_sqrt_pd(_mm512_mul_pd(_mm512_set1_pd(-0.5), approx));
    const __m512d within =
        _mm512_min_pd(_mm512_sub_pd(distance, radius), _mm512_sub_pd(k.NearRadius, distance));
    const __m512d gap = _mm512_mask_blend_pd(silent, within, _mm512_sub_pd(distance, k.ZeroRadius));
    alignas(64) double count[Lanes];
    _mm512_store_pd(count,
                    _mm512_div_pd(_mm512_mul_pd(gap, _mm512_set1_pd(1.0 - 0x1p-10)), k.ScaledStep));
    std::uint64_t run = std::uint64_t{1} << 30;
    for (std::size_t l = 0; l < Lanes; ++l)
    {
        if ((bleached >> l & 1) == 0)
        {
            const double c = count[l];
            run = std::min<std::uint64_t>(
                run, c >= 2.0 ? static_cast<std::uint64_t>(std::min(c, 0x1p30)) - 1 : 0);
        }
    }
    return run;
}

// One step of all lanes from positions x, y, z with the two words of each
// lane; `crossing` marks lanes whose second word is not yet there.
inline CStepResult Step(const CLaneConstants& k, CQuiet& quiet, __m512d x, __m512d y, __m512d z,
                        __mmask8 bleached, __m512i first, __m512i second, __mmask8 crossing)
{
    CStepResult r = Move(k, x, y, z, first);
    if (quiet.Steps > 0)
    {
        --quiet.Steps;
        r.Silent = quiet.Silent;
        if (quiet.BelowLevel)
        {
            const __m512i u = lanes512::Temper(second);
            const auto zero = static_cast<__mmask8>(
                quiet.Silent | (~crossing & _mm512_cmpgt_epu64_mask(k.ZeroRawLimit, u)));
            r.Scalar = static_cast<__mmask8>(r.Scalar | ~zero);
        }
        return r;
    }
    __m512d approx;
    bool allFar = false;
    r.Scalar = static_cast<__mmask8>(r.Scalar |
                                     Emission(k, r, bleached, second, crossing, approx, allFar));
    if (k.FarSkipping && r.Scalar == 0)
    {
        if (allFar)
        {
            quiet = {StepsStill(k, approx, bleached, r.Silent, k.FarRadius), false, r.Silent};
        }
        else if ((bleached | _mm512_cmp_pd_mask(approx, k.ZeroLevel, _CMP_LT_OQ)) == AllLanes)
        {
            quiet = {StepsStill(k, approx, bleached, r.Silent, k.LevelRadius), true, r.Silent};
        }
    }
    return r;
}

template <bool RecordPositions>
inline void RecordPositionsOf(double* const* positions, std::uint64_t j, const CStepResult& r)
{
    if constexpr (RecordPositions)
    {
        alignas(64) double px[Lanes], py[Lanes], pz[Lanes];
        _mm512_store_pd(px, r.X);
        _mm512_store_pd(py, r.Y);
        _mm512_store_pd(pz, r.Z);
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            positions[l][3 * j] = px[l];
            positions[l][3 * j + 1] = py[l];
            positions[l][3 * j + 2] = pz[l];
        }
    }
    else
    {
        (void)positions;
        (void)j;
        (void)r;
    }
}

inline __m512i EdgeBits(double v)
{
    return _mm512_set1_epi64(static_cast<long long>(std::bit_cast<std::uint64_t>(v)));
}

CLaneConstants LaneConstantsFor(const CEmissionConstants* const* constants, CLaneState& state,
                                CMolecule* const* molecules, std::uint64_t steps)
{
    alignas(64) double length[Lanes], far[Lanes], near[Lanes], zeroLine[Lanes];
    alignas(64) double meanAtCenter[Lanes], level[Lanes];
    alignas(64) double farRadius[Lanes], levelRadius[Lanes], nearRadius[Lanes];
    alignas(64) double zeroRadius[Lanes], scaledStep[Lanes];
    alignas(64) std::uint64_t rawLimit[Lanes];
    CLaneConstants k;
    k.FarSkipping = true;
    k.ZeroRegion = false;
    for (std::size_t l = 0; l < Lanes; ++l)
    {
        CMolecule& m = *molecules[l];
        const CEmissionConstants& c = *constants[l];
        state.Generator[l] = &m.Random.Generator();
        state.Next[l] = state.Begin(l) + state.Generator[l]->Position;
        state.X[l] = m.X;
        state.Y[l] = m.Y;
        state.Z[l] = m.Z;
        state.SetBleached(l, m.Bleached);
        state.LastScalar[l] = steps;
        length[l] = c.StepLength;
        far[l] = c.FarExponent;
        near[l] = c.NearExponent;
        zeroLine[l] = c.ZeroExponent;
        meanAtCenter[l] = c.MeanAtCenter;
        const CZeroLevel zero = CZeroLevel::For(c);
        level[l] = zero.Exponent;
        rawLimit[l] = zero.RawLimit;
        k.FarSkipping = k.FarSkipping && c.FarSkipping;
        k.ZeroRegion = k.ZeroRegion || c.ReachesZero;
        farRadius[l] = c.FarSkipping ? c.FarRadius : 0.0;
        // Scaled distance of the level; above 0 the level holds everywhere.
        levelRadius[l] = zero.Exponent < 0.0 ? std::sqrt(-0.5 * zero.Exponent) : -0x1p100;
        nearRadius[l] = c.FarSkipping ? c.NearRadius : 0.0;
        zeroRadius[l] = c.FarSkipping ? c.ZeroRadius : 0x1p100;
        scaledStep[l] = c.FarSkipping ? c.ScaledStep : 1.0;
    }
    // Box, focus and radii are the lattice's, the same in every lane.
    const CEmissionConstants& shared = *constants[0];
    const auto bits = EdgeBits;
    k.GridX = bits(shared.GridX);
    k.GridY = bits(shared.GridY);
    k.GridZ = bits(shared.GridZ);
    k.CenterX = _mm512_set1_pd(shared.CenterX);
    k.CenterY = _mm512_set1_pd(shared.CenterY);
    k.CenterZ = _mm512_set1_pd(shared.CenterZ);
    k.InvWXY2 = _mm512_set1_pd(shared.InvWXY2);
    k.InvWZ2 = _mm512_set1_pd(shared.InvWZ2);
    k.LengthBits = _mm512_castpd_si512(_mm512_load_pd(length));
    k.FarExponent = _mm512_load_pd(far);
    k.NearExponent = _mm512_load_pd(near);
    k.ZeroExponent = _mm512_load_pd(zeroLine);
    k.MeanAtCenter = _mm512_load_pd(meanAtCenter);
    k.ZeroLevel = _mm512_load_pd(level);
    k.ZeroRawLimit = _mm512_load_si512(rawLimit);
    k.FarRadius = _mm512_load_pd(farRadius);
    k.LevelRadius = _mm512_load_pd(levelRadius);
    k.NearRadius = _mm512_load_pd(nearRadius);
    k.ZeroRadius = _mm512_load_pd(zeroRadius);
    k.ScaledStep = _mm512_load_pd(scaledStep);
    return k;
}

template <bool RecordPerStep, bool RecordPositions>
std::array<std::uint32_t, Lanes>
AdvanceLanes(CMolecule* const* molecules, const CEmissionConstants* const* constants,
             std::uint64_t steps, std::int32_t* const* photons, std::uint32_t* stepSums,
             double* const* positions, std::uint32_t* const* photonSteps,
             std::int32_t* const* photonCounts, std::size_t* photonStepCounts)
{
    std::array<std::uint32_t, Lanes> bleachEvents{};
    if (steps == 0)
    {
        return bleachEvents;
    }
    CLaneState state;
    const CLaneConstants k = LaneConstantsFor(constants, state, molecules, steps);
    CQuiet quiet;

    // After a step with scalar lanes or one at the end of a generator's
    // words: the common lanes take the step's result, the others run it
    // again in the scalar step loop from the state before it.
    const auto settle = [&](std::uint64_t j, const CStepResult& r)
    {
        alignas(64) double nx[Lanes], ny[Lanes], nz[Lanes];
        _mm512_store_pd(nx, r.X);
        _mm512_store_pd(ny, r.Y);
        _mm512_store_pd(nz, r.Z);
        RecordPositionsOf<RecordPositions>(positions, j, r);
        if (r.Scalar != 0)
        {
            quiet.Steps = 0;
        }
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            CMersenneTwister64& generator = *state.Generator[l];
            if ((r.Scalar >> l & 1) != 0)
            {
                CMolecule& m = *molecules[l];
                m.X = state.X[l];
                m.Y = state.Y[l];
                m.Z = state.Z[l];
                generator.Position = static_cast<std::size_t>(state.Next[l] - state.Begin(l));
                // Listed photons go to the list, not to a row.
                std::int32_t delivered = 0;
                std::int32_t* const row =
                    !RecordPerStep ? nullptr
                                   : (photonCounts != nullptr ? &delivered : photons[l] + j);
                bleachEvents[l] += AdvanceOne<RecordPerStep, RecordPositions>(
                    m, *constants[l], 1, row, RecordPerStep ? nullptr : stepSums + j,
                    RecordPositions ? positions[l] + 3 * j : nullptr, nullptr);
                if constexpr (RecordPerStep)
                {
                    if (photonSteps != nullptr && *row > 0)
                    {
                        if (photonCounts != nullptr)
                        {
                            photonCounts[l][photonStepCounts[l]] = delivered;
                        }
                        photonSteps[l][photonStepCounts[l]++] = static_cast<std::uint32_t>(j);
                    }
                }
                state.X[l] = m.X;
                state.Y[l] = m.Y;
                state.Z[l] = m.Z;
                state.Next[l] = state.Begin(l) + generator.Position;
                state.SetBleached(l, m.Bleached);
                state.LastScalar[l] = j;
                continue;
            }
            state.X[l] = nx[l];
            state.Y[l] = ny[l];
            state.Z[l] = nz[l];
            const std::uint64_t words = (r.Silent >> l & 1) != 0 ? 1 : 2;
            if (state.Next[l] + words > state.End(l))
            {
                // Last word for the direction, the uniform from the next 312.
                lanes512::Regenerate(generator);
                state.Next[l] = state.Begin(l) + 1;
            }
            else
            {
                state.Next[l] += words;
            }
        }
    };

    std::uint64_t j = 0;
    while (j < steps)
    {
        // Common steps that every lane can take with both words inside its
        // state; a generator regenerates only right before its next draw.
        std::uint64_t run = steps - j;
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            if (state.Next[l] == state.End(l))
            {
                lanes512::Regenerate(*state.Generator[l]);
                state.Next[l] = state.Begin(l);
            }
            const auto remaining = static_cast<std::uint64_t>(state.End(l) - state.Next[l]);
            run = std::min(run, remaining >= 2 ? (remaining - 2) / state.Increment[l] + 1 : 0);
        }
        __m512d x = _mm512_load_pd(state.X);
        __m512d y = _mm512_load_pd(state.Y);
        __m512d z = _mm512_load_pd(state.Z);
        const __mmask8 bleached = state.Bleached;
        if (run == 0)
        {
            // A lane with one word left: the missing second word as 0 and the
            // lane marked, so that only a step whose uniform decides nothing
            // is taken in common.
            alignas(64) std::uint64_t first[Lanes], second[Lanes];
            __mmask8 crossing = 0;
            for (std::size_t l = 0; l < Lanes; ++l)
            {
                const auto remaining = static_cast<std::uint64_t>(state.End(l) - state.Next[l]);
                first[l] = state.Next[l][0];
                second[l] = remaining >= 2 ? state.Next[l][1] : 0;
                crossing = static_cast<__mmask8>(crossing | (remaining < 2 ? 1u << l : 0u));
            }
            settle(j, Step(k, quiet, x, y, z, bleached, _mm512_load_si512(first),
                           _mm512_load_si512(second), crossing));
            ++j;
            continue;
        }
        // The lanes' next words by address: two gathers give the firsts and
        // the seconds.
        __m512i next = _mm512_loadu_si512(state.Next);
        const auto save = [&]
        {
            _mm512_storeu_si512(state.Next, next);
            _mm512_store_pd(state.X, x);
            _mm512_store_pd(state.Y, y);
            _mm512_store_pd(state.Z, z);
        };
        const std::uint64_t stop = j + run;
        bool settled = false;
        for (; j < stop && !settled; ++j)
        {
            const __m512i first = _mm512_i64gather_epi64(next, nullptr, 1);
            const __m512i second =
                _mm512_i64gather_epi64(_mm512_add_epi64(next, lanes512::Broadcast(8)), nullptr, 1);
            const CStepResult r = Step(k, quiet, x, y, z, bleached, first, second, 0);
            if (r.Scalar != 0) [[unlikely]]
            {
                save();
                settle(j, r);
                settled = true;
                continue;
            }
            RecordPositionsOf<RecordPositions>(positions, j, r);
            x = r.X;
            y = r.Y;
            z = r.Z;
            // Two words (16 bytes), or one in a silent lane.
            next = _mm512_add_epi64(next, _mm512_mask_blend_epi64(r.Silent, lanes512::Broadcast(16),
                                                                  lanes512::Broadcast(8)));
        }
        if (!settled)
        {
            save();
        }
    }

    for (std::size_t l = 0; l < Lanes; ++l)
    {
        CMolecule& m = *molecules[l];
        m.X = state.X[l];
        m.Y = state.Y[l];
        m.Z = state.Z[l];
        state.Generator[l]->Position = static_cast<std::size_t>(state.Next[l] - state.Begin(l));
        if (state.LastScalar[l] != steps - 1)
        {
            m.StepPhotons = 0; // the last step was a common one
        }
    }
    return bleachEvents;
}

template <bool RecordPerStep, bool RecordPositions>
void AdvanceGroup(const CGroup& group, std::uint64_t steps)
{
    const auto events = AdvanceLanes<RecordPerStep, RecordPositions>(
        group.Molecules, group.Constants, steps, group.Photons, group.StepSums, group.Positions,
        group.PhotonSteps, group.PhotonCounts, group.PhotonStepCounts);
    for (std::size_t l = 0; l < Lanes; ++l)
    {
        group.BleachEvents[l] += events[l];
    }
}

} // namespace

const CStepKernel Kernel = {
    EStepKernel::Avx512,
    Lanes,
    {&AdvanceGroup<false, false>, &AdvanceGroup<true, false>, &AdvanceGroup<true, true>},
    {&AdvanceSingle<false, false>, &AdvanceSingle<true, false>, &AdvanceSingle<true, true>}};

} // namespace vdm::avx512

VDM_REGION_END
VDM_AVX512_DIAGNOSTICS_END

#endif
