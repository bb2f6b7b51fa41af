// The AVX2 kernel: four molecules in lockstep, one per 64-bit lane. Almost
// every step of every molecule is the same few operations: a direction from
// one output, the move, the six face tests, the MDE exponent, and a second
// output that decides "0 photons" without exp() (far from the focus always,
// nearer by the bound of exp(-mean)). A lane whose step is anything else is
// sent, for that one step, through the scalar step loop (compiled here for
// AVX2) from the state before the step, so that the kernels share every
// rare path.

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

#include <immintrin.h>

VDM_AVX2_REGION_BEGIN

namespace vdm::avx2
{

#include "simulation/ScalarStepBody.h"

#include "simulation/LaneGenerator.h"

namespace
{

// The step's parts are lambdas for reading; inlined, so that the lanes stay in registers.
#define VDM_ALWAYS_INLINE __attribute__((always_inline))

constexpr std::size_t Lanes = 4; // one 64-bit lane per molecule in 256 bits

// Lane state between steps, in memory for the scalar steps.
struct alignas(32) CLaneState
{
    double X[Lanes], Y[Lanes], Z[Lanes]; // um
    std::int64_t Bleached[Lanes];        // all ones when bleached
    const std::uint64_t* Next[Lanes];    // next word each generator hands out
    std::uint64_t Increment[Lanes];      // words of a common step at most: 2, or 1 when bleached
    std::uint64_t LastScalar[Lanes];     // last step run by AdvanceMolecule
    CMersenneTwister64* Generator[Lanes];

    const std::uint64_t* Begin(std::size_t l) const { return Generator[l]->Words.data(); }
    const std::uint64_t* End(std::size_t l) const
    {
        return Generator[l]->Words.data() + CMersenneTwister64::StateSize;
    }
    void SetBleached(std::size_t l, bool bleached)
    {
        Bleached[l] = bleached ? -1 : 0;
        Increment[l] = bleached ? 1 : 2;
    }
};

struct CStepResult
{
    __m256d X, Y, Z; // um, positions after the move
    __m256i Scalar;  // all ones in the lanes that need the scalar step
    __m256i Silent;  // all ones in the lanes that draw no uniform: bleached or a mean of 0
};

// The bits of a non-negative double, sign bit flipped: as signed 64-bit
// integers they order as the doubles do, and a negative double lies above all.
inline __m256i OrderedBits(double v)
{
    return _mm256_set1_epi64x(
        static_cast<long long>(std::bit_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63)));
}

template <typename T> inline __m256i load(const T* p)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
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
    alignas(32) double length[Lanes], far[Lanes], near[Lanes], zeroLine[Lanes];
    alignas(32) double meanAtCenter[Lanes], level[Lanes];
    alignas(32) double farRadius[Lanes], levelRadius[Lanes], nearRadius[Lanes];
    alignas(32) double zeroRadius[Lanes], scaledStep[Lanes];
    alignas(32) std::int64_t rawLimit[Lanes];
    bool farSkipping = true;
    bool zeroRegion = false; // some lane can be silent without being bleached
    constexpr std::uint64_t signBit = std::uint64_t{1} << 63;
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
        rawLimit[l] = static_cast<std::int64_t>(zero.RawLimit ^ signBit);
        farSkipping = farSkipping && c.FarSkipping;
        zeroRegion = zeroRegion || c.ReachesZero;
        farRadius[l] = c.FarSkipping ? c.FarRadius : 0.0;
        // Scaled distance of the level; above 0 the level holds everywhere.
        levelRadius[l] = zero.Exponent < 0.0 ? std::sqrt(-0.5 * zero.Exponent) : -0x1p100;
        nearRadius[l] = c.FarSkipping ? c.NearRadius : 0.0;
        zeroRadius[l] = c.FarSkipping ? c.ZeroRadius : 0x1p100;
        scaledStep[l] = c.FarSkipping ? c.ScaledStep : 1.0;
    }

    // Box, focus and radii are the lattice's, the same in every lane.
    const CEmissionConstants& shared = *constants[0];
    const auto bitsOf = OrderedBits;
    const __m256i gridX = bitsOf(shared.GridX);
    const __m256i gridY = bitsOf(shared.GridY);
    const __m256i gridZ = bitsOf(shared.GridZ);
    const __m256d centerX = _mm256_set1_pd(shared.CenterX);
    const __m256d centerY = _mm256_set1_pd(shared.CenterY);
    const __m256d centerZ = _mm256_set1_pd(shared.CenterZ);
    const __m256d invWXY2 = _mm256_set1_pd(shared.InvWXY2);
    const __m256d invWZ2 = _mm256_set1_pd(shared.InvWZ2);
    const __m256i lengthBits = _mm256_castpd_si256(_mm256_load_pd(length));
    const __m256d farExponent = _mm256_load_pd(far);
    const __m256d nearExponent = _mm256_load_pd(near);
    const __m256d zeroExponent = _mm256_load_pd(zeroLine);
    const __m256d mean = _mm256_load_pd(meanAtCenter);
    const __m256d zeroLevel = _mm256_load_pd(level);
    const __m256i zeroRawLimit = load(rawLimit);
    const __m256i sign = _mm256_set1_epi64x(std::numeric_limits<long long>::min());
    const __m256i two = _mm256_set1_epi64x(2);
    const __m256i allOnes = _mm256_set1_epi64x(-1);

    // Steps for which every lane certainly stays far from the focus (they
    // need the move only) or below the level of CZeroLevel (they need the
    // raw output of the uniform only), bleached lanes and lanes with a mean
    // of 0 aside; those stay silent all the while.
    std::uint64_t quietSteps = 0;
    bool quietBelowLevel = false;
    __m256i quietSilent = _mm256_setzero_si256();

    // Move: direction d = v mod 6 (0, 2, 4 forward along x, y, z; 1, 3, 5
    // back), so the axis is d / 2 and the sign the parity of v; the other two
    // axes add +0.0, which changes nothing. Lanes whose direction is rejected or that leave
    // the box (as unsigned bits, a negative coordinate is above every edge)
    // are marked for the scalar step.
    const auto move = [&](__m256d x, __m256d y, __m256d z, __m256i first)
                          VDM_ALWAYS_INLINE -> CStepResult
    {
        const __m256i v = lanes::Temper(first);
        const __m256i axis = lanes::DirectionAxis(v);
        const __m256i signedStep = _mm256_xor_si256(lengthBits, _mm256_slli_epi64(v, 63));
        const __m256i alongX = _mm256_cmpeq_epi64(axis, _mm256_setzero_si256());
        const __m256i alongZ = _mm256_cmpeq_epi64(axis, two);
        const __m256i alongY = _mm256_andnot_si256(_mm256_or_si256(alongX, alongZ), signedStep);
        const __m256d nx =
            _mm256_add_pd(x, _mm256_castsi256_pd(_mm256_and_si256(alongX, signedStep)));
        const __m256d ny = _mm256_add_pd(y, _mm256_castsi256_pd(alongY));
        const __m256d nz =
            _mm256_add_pd(z, _mm256_castsi256_pd(_mm256_and_si256(alongZ, signedStep)));
        const auto beyond = [&sign](__m256d p, __m256i edge)
        { return _mm256_cmpgt_epi64(_mm256_xor_si256(_mm256_castpd_si256(p), sign), edge); };
        const __m256i scalar =
            _mm256_or_si256(_mm256_or_si256(lanes::RejectedDirection(v), beyond(nx, gridX)),
                            _mm256_or_si256(beyond(ny, gridY), beyond(nz, gridZ)));
        return {nx, ny, nz, scalar, _mm256_setzero_si256()};
    };

    // Emission, decided as the scalar kernel decides it: the exponent
    // -2 (((dx^2 + dy^2) / wXY^2) + dz^2 / wZ^2) with the reciprocals;
    // between NearExponent and FarExponent the one uniform gives 0 photons;
    // above FarExponent it does so when it lies below a bound of exp(-mean):
    // first the coarse one of CZeroLevel on the raw output, and only for the
    // lanes that leaves open the fine one of MeanUpperBound; below
    // ZeroExponent the mean is 0 and nothing is drawn. Returns the lanes
    // left open and sets r.Silent; `allFar` tells whether every lane was
    // far, silent or bleached.
    const auto emission = [&](CStepResult& r, __m256i bleached, __m256i second, __m256i crossing,
                              __m256d& approx, bool& allFar) VDM_ALWAYS_INLINE -> __m256i
    {
        const __m256d dx = _mm256_sub_pd(r.X, centerX);
        const __m256d dy = _mm256_sub_pd(r.Y, centerY);
        const __m256d dz = _mm256_sub_pd(r.Z, centerZ);
        const __m256d lateral = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
        const __m256d axial = _mm256_mul_pd(dz, dz);
        approx = _mm256_mul_pd(_mm256_set1_pd(-2.0), _mm256_add_pd(_mm256_mul_pd(lateral, invWXY2),
                                                                   _mm256_mul_pd(axial, invWZ2)));
        const __m256i farLane = _mm256_castpd_si256(_mm256_cmp_pd(approx, farExponent, _CMP_LT_OQ));
        const __m256i aboveNear =
            _mm256_castpd_si256(_mm256_cmp_pd(approx, nearExponent, _CMP_GT_OQ));
        r.Silent = zeroRegion ? _mm256_or_si256(bleached, _mm256_castpd_si256(_mm256_cmp_pd(
                                                              approx, zeroExponent, _CMP_LT_OQ)))
                              : bleached;
        const __m256i farOrBleached =
            _mm256_or_si256(r.Silent, _mm256_and_si256(aboveNear, farLane));
        allFar = _mm256_movemask_pd(_mm256_castsi256_pd(farOrBleached)) == 0xF;
        if (allFar)
        {
            return _mm256_setzero_si256();
        }
        const __m256i u = _mm256_xor_si256(lanes::Temper(second), sign);
        const __m256i coarse = _mm256_andnot_si256(
            crossing,
            _mm256_and_si256(_mm256_castpd_si256(_mm256_cmp_pd(approx, zeroLevel, _CMP_LT_OQ)),
                             _mm256_cmpgt_epi64(zeroRawLimit, u)));
        __m256i open = _mm256_andnot_si256(
            _mm256_or_si256(farOrBleached, _mm256_and_si256(aboveNear, coarse)), allOnes);
        if (_mm256_movemask_pd(_mm256_castsi256_pd(open)) != 0)
        {
            // MeanUpperBound: 2^i (1 + f) with t = approx log2(e) + 1e-6 = i + f.
            const __m256d t = _mm256_add_pd(
                _mm256_mul_pd(approx, _mm256_set1_pd(std::numbers::log2e)), _mm256_set1_pd(1e-6));
            const __m256d i = _mm256_floor_pd(t);
            const __m256d power = _mm256_castsi256_pd(_mm256_slli_epi64(
                _mm256_castpd_si256(_mm256_add_pd(i, _mm256_set1_pd(1023.0 + 0x1p52))), 52));
            const __m256d upper = _mm256_mul_pd(
                _mm256_mul_pd(mean, _mm256_mul_pd(power, _mm256_add_pd(_mm256_set1_pd(1.0),
                                                                       _mm256_sub_pd(t, i)))),
                _mm256_set1_pd(1.0 + 1e-9));
            const __m256d uniform = lanes::UniformFromRaw(lanes::Temper(second));
            const __m256d fine =
                _mm256_and_pd(_mm256_cmp_pd(upper, _mm256_set1_pd(0.5), _CMP_LT_OQ),
                              _mm256_cmp_pd(uniform,
                                            _mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), upper),
                                                          _mm256_set1_pd(1.0 - 0x1p-48)),
                                            _CMP_LT_OQ));
            const __m256i decided = _mm256_andnot_si256(
                crossing, _mm256_and_si256(aboveNear, _mm256_castpd_si256(fine)));
            open = _mm256_andnot_si256(decided, open);
        }
        return open;
    };

    // StepsStillFar and StepsStillZero of the scalar kernel for every lane:
    // a silent lane stays below ZeroExponent, any other between NearExponent
    // and the scaled radius of FarExponent or of the level; bleached lanes
    // never limit it.
    const auto stepsStill = [&](__m256d approx, __m256i bleached, __m256i silent,
                                const double* radius) -> std::uint64_t
    {
        const __m256d distance = _mm256_sqrt_pd(_mm256_mul_pd(_mm256_set1_pd(-0.5), approx));
        const __m256d within = _mm256_min_pd(_mm256_sub_pd(distance, _mm256_load_pd(radius)),
                                             _mm256_sub_pd(_mm256_load_pd(nearRadius), distance));
        const __m256d gap =
            _mm256_blendv_pd(within, _mm256_sub_pd(distance, _mm256_load_pd(zeroRadius)),
                             _mm256_castsi256_pd(silent));
        alignas(32) double count[Lanes];
        _mm256_store_pd(count, _mm256_div_pd(_mm256_mul_pd(gap, _mm256_set1_pd(1.0 - 0x1p-10)),
                                             _mm256_load_pd(scaledStep)));
        alignas(32) std::int64_t isBleached[Lanes];
        _mm256_store_si256(reinterpret_cast<__m256i*>(isBleached), bleached);
        std::uint64_t run = std::uint64_t{1} << 30;
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            if (isBleached[l] == 0)
            {
                const double c = count[l];
                run = std::min<std::uint64_t>(
                    run, c >= 2.0 ? static_cast<std::uint64_t>(std::min(c, 0x1p30)) - 1 : 0);
            }
        }
        return run;
    };

    // One step of all lanes from positions x, y, z with the two words of
    // each lane; `crossing` marks lanes whose second word is not yet there.
    const auto step = [&](__m256d x, __m256d y, __m256d z, __m256i bleached, __m256i first,
                          __m256i second, __m256i crossing) VDM_ALWAYS_INLINE -> CStepResult
    {
        CStepResult r = move(x, y, z, first);
        if (quietSteps > 0)
        {
            --quietSteps;
            r.Silent = quietSilent;
            if (quietBelowLevel)
            {
                const __m256i u = _mm256_xor_si256(lanes::Temper(second), sign);
                const __m256i zero = _mm256_or_si256(
                    quietSilent,
                    _mm256_andnot_si256(crossing, _mm256_cmpgt_epi64(zeroRawLimit, u)));
                r.Scalar = _mm256_or_si256(r.Scalar, _mm256_andnot_si256(zero, allOnes));
            }
            return r;
        }
        __m256d approx;
        bool allFar = false;
        const __m256i open = emission(r, bleached, second, crossing, approx, allFar);
        r.Scalar = _mm256_or_si256(r.Scalar, open);
        if (farSkipping && _mm256_testz_si256(r.Scalar, r.Scalar) != 0)
        {
            if (allFar)
            {
                quietSteps = stepsStill(approx, bleached, r.Silent, farRadius);
                quietBelowLevel = false;
                quietSilent = r.Silent;
            }
            else if (_mm256_movemask_pd(
                         _mm256_or_pd(_mm256_castsi256_pd(bleached),
                                      _mm256_cmp_pd(approx, zeroLevel, _CMP_LT_OQ))) == 0xF)
            {
                quietSteps = stepsStill(approx, bleached, r.Silent, levelRadius);
                quietBelowLevel = true;
                quietSilent = r.Silent;
            }
        }
        return r;
    };

    const auto recordPositions = [&](std::uint64_t j, const CStepResult& r)
    {
        if constexpr (RecordPositions)
        {
            alignas(32) double px[Lanes], py[Lanes], pz[Lanes];
            _mm256_store_pd(px, r.X);
            _mm256_store_pd(py, r.Y);
            _mm256_store_pd(pz, r.Z);
            for (std::size_t l = 0; l < Lanes; ++l)
            {
                positions[l][3 * j] = px[l];
                positions[l][3 * j + 1] = py[l];
                positions[l][3 * j + 2] = pz[l];
            }
        }
        else
        {
            (void)j;
            (void)r;
        }
    };

    // After a step with scalar lanes or one at the end of a generator's
    // words: the common lanes take the step's result, the others run it
    // again in the scalar kernel from the state before it.
    const auto settle = [&](std::uint64_t j, const CStepResult& r)
    {
        alignas(32) double nx[Lanes], ny[Lanes], nz[Lanes];
        _mm256_store_pd(nx, r.X);
        _mm256_store_pd(ny, r.Y);
        _mm256_store_pd(nz, r.Z);
        recordPositions(j, r);
        const int scalarLanes = _mm256_movemask_pd(_mm256_castsi256_pd(r.Scalar));
        const int silentLanes = _mm256_movemask_pd(_mm256_castsi256_pd(r.Silent));
        if (scalarLanes != 0)
        {
            quietSteps = 0;
        }
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            CMersenneTwister64& generator = *state.Generator[l];
            if ((scalarLanes >> l & 1) != 0)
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
            const std::uint64_t words = (silentLanes >> l & 1) != 0 ? 1 : 2;
            if (state.Next[l] + words > state.End(l))
            {
                // Last word for the direction, the uniform from the next 312.
                lanes::Regenerate(generator);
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
        // state; a generator regenerates, as in the scalar kernel, only
        // right before its next draw.
        std::uint64_t run = steps - j;
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            if (state.Next[l] == state.End(l))
            {
                lanes::Regenerate(*state.Generator[l]);
                state.Next[l] = state.Begin(l);
            }
            const auto remaining = static_cast<std::uint64_t>(state.End(l) - state.Next[l]);
            run = std::min(run, remaining >= 2 ? (remaining - 2) / state.Increment[l] + 1 : 0);
        }
        __m256d x = _mm256_load_pd(state.X);
        __m256d y = _mm256_load_pd(state.Y);
        __m256d z = _mm256_load_pd(state.Z);
        const __m256i bleached = load(state.Bleached);
        if (run == 0)
        {
            // A lane with one word left: loaded one by one, the missing second
            // word as 0 and the lane marked, so that only a far step (whose
            // uniform decides nothing) is taken in common.
            alignas(32) std::uint64_t first[Lanes], second[Lanes];
            alignas(32) std::int64_t crossing[Lanes];
            for (std::size_t l = 0; l < Lanes; ++l)
            {
                const auto remaining = static_cast<std::uint64_t>(state.End(l) - state.Next[l]);
                first[l] = state.Next[l][0];
                second[l] = remaining >= 2 ? state.Next[l][1] : 0;
                crossing[l] = remaining < 2 ? -1 : 0;
            }
            settle(j, step(x, y, z, bleached, load(first), load(second), load(crossing)));
            ++j;
            continue;
        }
        const std::uint64_t* next[Lanes];
        std::uint64_t increment[Lanes];
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            next[l] = state.Next[l];
            increment[l] = state.Increment[l];
        }
        const auto save = [&]
        {
            for (std::size_t l = 0; l < Lanes; ++l)
            {
                state.Next[l] = next[l];
            }
            _mm256_store_pd(state.X, x);
            _mm256_store_pd(state.Y, y);
            _mm256_store_pd(state.Z, z);
        };
        const std::uint64_t stop = j + run;
        bool settled = false;
        for (; j < stop && !settled; ++j)
        {
            // Both words of each lane: (a1 a2 c1 c2), (b1 b2 d1 d2) ->
            // firsts (a1 b1 c1 d1), seconds (a2 b2 c2 d2).
            const auto pair = [&next](std::size_t l)
            { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(next[l])); };
            const __m256i ac = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(0)), pair(2), 1);
            const __m256i bd = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(1)), pair(3), 1);
            const CStepResult r = step(x, y, z, bleached, _mm256_unpacklo_epi64(ac, bd),
                                       _mm256_unpackhi_epi64(ac, bd), _mm256_setzero_si256());
            if (_mm256_testz_si256(r.Scalar, r.Scalar) == 0) [[unlikely]]
            {
                save();
                settle(j, r);
                settled = true;
                continue;
            }
            recordPositions(j, r);
            x = r.X;
            y = r.Y;
            z = r.Z;
            // Two words, or one in a silent lane; without a region of mean 0
            // only the bleached lanes are silent, all through the run.
            if (zeroRegion)
            {
                const int silentLanes = _mm256_movemask_pd(_mm256_castsi256_pd(r.Silent));
                for (std::size_t l = 0; l < Lanes; ++l)
                {
                    next[l] += 2 - (silentLanes >> l & 1);
                }
            }
            else
            {
                for (std::size_t l = 0; l < Lanes; ++l)
                {
                    next[l] += increment[l];
                }
            }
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

#undef VDM_ALWAYS_INLINE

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
    EStepKernel::Avx2,
    Lanes,
    {&AdvanceGroup<false, false>, &AdvanceGroup<true, false>, &AdvanceGroup<true, true>},
    {&AdvanceSingle<false, false>, &AdvanceSingle<true, false>, &AdvanceSingle<true, true>}};

} // namespace vdm::avx2

VDM_REGION_END

#endif
