// The AVX2 kernel: four molecules in lockstep, one per 64-bit lane of a
// 256-bit register, the lanes' conditions as all-ones lanes of a register.
// The steps are the lane kernel's (LaneKernel-inl.h); here are what AVX2 does
// its own way, and the scalar step loop compiled for AVX2 for the rare steps.

#include "engine/Engine.h"
#include "kernels/KernelTarget.h"
#include "kernels/StepKernel.h"
#include "model/EmissionConstants.h"
#include "random/Random.h"
#include "random/Saturating.h"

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

#include "model/StepRules-inl.h"

#include "kernels/ScalarStepBody-inl.h"

#include "random/LaneExponential-inl.h"

#include "kernels/LaneGeneratorAvx2-inl.h"

#include "model/DarkStateRule-inl.h"

namespace simd = lanes;

#include "kernels/LaneKernel-inl.h"

namespace
{

struct CAvx2Lanes
{
    static constexpr bool ConstantsApart = false;

    static __m256i Less(__m256d a, __m256d b)
    {
        return _mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_LT_OQ));
    }
    static __m256i Greater(__m256d a, __m256d b)
    {
        return _mm256_castpd_si256(_mm256_cmp_pd(a, b, _CMP_GT_OQ));
    }
    static __m256i Equal(__m256i a, __m256i b) { return _mm256_cmpeq_epi64(a, b); }
    // AVX2 compares signed words; with the sign bit flipped they order as unsigned ones.
    static __m256i Unsigned(__m256i w) { return _mm256_xor_si256(w, lanes::Broadcast(1ull << 63)); }
    static __m256i Above(__m256i a, __m256i b) { return _mm256_cmpgt_epi64(a, b); }

    static __m256i Or(__m256i a, __m256i b) { return _mm256_or_si256(a, b); }
    static __m256i And(__m256i a, __m256i b) { return _mm256_and_si256(a, b); }
    static __m256i AndNot(__m256i a, __m256i b) { return _mm256_andnot_si256(a, b); }
    static __m256i Not(__m256i m) { return _mm256_andnot_si256(m, _mm256_set1_epi64x(-1)); }
    static __m256i None() { return _mm256_setzero_si256(); }
    static unsigned Bits(__m256i m)
    {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(m)));
    }
    static bool All(__m256i m) { return Bits(m) == 0xF; }
    static bool Empty(__m256i m) { return _mm256_testz_si256(m, m) != 0; }
    static __m256i MaskOf(unsigned bits)
    {
        const __m256i lane = _mm256_setr_epi64x(1, 2, 4, 8);
        return _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_set1_epi64x(bits), lane), lane);
    }

    static __m256d Keep(__m256i m, __m256d d)
    {
        return _mm256_castsi256_pd(_mm256_and_si256(m, _mm256_castpd_si256(d)));
    }
    static __m256d Drop(__m256i m, __m256d d)
    {
        return _mm256_castsi256_pd(_mm256_andnot_si256(m, _mm256_castpd_si256(d)));
    }
    static __m256d Blend(__m256i m, __m256d a, __m256d b)
    {
        return _mm256_blendv_pd(a, b, _mm256_castsi256_pd(m));
    }
    static __m256d Sqrt(__m256d v) { return _mm256_sqrt_pd(v); }
    static __m256d Min(__m256d a, __m256d b) { return _mm256_min_pd(a, b); }
    static __m256d Floor(__m256d v) { return _mm256_floor_pd(v); }
    static double LeastLane(__m256d v)
    {
        const __m128d half = _mm_min_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
        return _mm_cvtsd_f64(_mm_min_sd(half, _mm_unpackhi_pd(half, half)));
    }

    // The lanes' next words; each lane's two load as a pair.
    class CWords : public CLaneWords<simd::Lanes>
    {
    public:
        using CLaneWords::CLaneWords;

        // (a1 a2 c1 c2), (b1 b2 d1 d2) -> firsts (a1 b1 c1 d1), seconds (a2 b2 c2 d2).
        void Load(__m256i& first, __m256i& second) const
        {
            const auto pair = [this](std::size_t l)
            { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Next(l))); };
            const __m256i ac = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(0)), pair(2), 1);
            const __m256i bd = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(1)), pair(3), 1);
            first = _mm256_unpacklo_epi64(ac, bd);
            second = _mm256_unpackhi_epi64(ac, bd);
        }
    };
};

} // namespace

constinit const CStepKernel Kernel = CLaneKernel<CAvx2Lanes>::Table(EStepKernel::Avx2);

} // namespace vdm::avx2

VDM_REGION_END

#endif
