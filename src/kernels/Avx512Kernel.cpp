// The AVX-512 kernel: eight molecules in lockstep, one per 64-bit lane of a
// 512-bit register, the lanes' conditions in mask registers. The steps are
// the lane kernel's (LaneKernel-inl.h); here are what AVX-512 does its own way,
// and the scalar step loop compiled for AVX-512 for the rare steps.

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

VDM_AVX512_DIAGNOSTICS_BEGIN
#include <immintrin.h>

VDM_AVX512_REGION_BEGIN

namespace vdm::avx512
{

#include "model/StepRules-inl.h"

#include "kernels/ScalarStepBody-inl.h"

#include "random/LaneExponential-inl.h"

#include "kernels/LaneGeneratorAvx512-inl.h"

#include "model/DarkStateRule-inl.h"

namespace simd = lanes512;

#include "kernels/LaneKernel-inl.h"

namespace
{

struct CAvx512Lanes
{
    static constexpr bool ConstantsApart = true;

    static __mmask8 Less(__m512d a, __m512d b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static __mmask8 Greater(__m512d a, __m512d b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static __mmask8 Equal(__m512i a, __m512i b) { return _mm512_cmpeq_epi64_mask(a, b); }
    static __m512i Unsigned(__m512i w) { return w; } // AVX-512 compares unsigned words as they are
    static __mmask8 Above(__m512i a, __m512i b) { return _mm512_cmpgt_epu64_mask(a, b); }

    static __mmask8 Or(__mmask8 a, __mmask8 b) { return static_cast<__mmask8>(a | b); }
    static __mmask8 And(__mmask8 a, __mmask8 b) { return static_cast<__mmask8>(a & b); }
    static __mmask8 AndNot(__mmask8 a, __mmask8 b) { return static_cast<__mmask8>(~a & b); }
    static __mmask8 Not(__mmask8 m) { return static_cast<__mmask8>(~m); }
    static __mmask8 None() { return 0; }
    static unsigned Bits(__mmask8 m) { return m; }
    static bool All(__mmask8 m) { return m == 0xFF; }
    static bool Empty(__mmask8 m) { return m == 0; }
    static __mmask8 MaskOf(unsigned bits) { return static_cast<__mmask8>(bits); }

    static __m512d Keep(__mmask8 m, __m512d d) { return _mm512_maskz_mov_pd(m, d); }
    static __m512d Drop(__mmask8 m, __m512d d) { return _mm512_maskz_mov_pd(Not(m), d); }
    static __m512d Blend(__mmask8 m, __m512d a, __m512d b) { return _mm512_mask_blend_pd(m, a, b); }
    static __m512d Sqrt(__m512d v) { return _mm512_sqrt_pd(v); }
    static __m512d Min(__m512d a, __m512d b) { return _mm512_min_pd(a, b); }
    static __m512d Floor(__m512d v)
    {
        return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }
    static double LeastLane(__m512d v) { return _mm512_reduce_min_pd(v); }

    // The lanes' next words by address in one register. Each lane's two
    // words load as one pair; four pairs fill a register, and the lanes'
    // firsts and seconds are the low and high words of the two registers
    // (a gather of eight words costs about as much as the whole step).
    class CWords : public CLaneWords<simd::Lanes>
    {
    public:
        using CLaneWords::CLaneWords;

        // Pairs (a1 a2), (b1 b2) ... (h1 h2): (a c e g) and (b d f h) -> firsts
        // (a1 b1 ... h1), seconds (a2 b2 ... h2).
        void Load(__m512i& first, __m512i& second) const
        {
            const auto pair = [this](std::size_t l)
            { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Next(l))); };
            const auto four = [&pair](std::size_t l)
            {
                const __m256i low =
                    _mm256_inserti128_si256(_mm256_castsi128_si256(pair(l)), pair(l + 2), 1);
                const __m256i high =
                    _mm256_inserti128_si256(_mm256_castsi128_si256(pair(l + 4)), pair(l + 6), 1);
                return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
            };
            const __m512i even = four(0);
            const __m512i odd = four(1);
            first = _mm512_unpacklo_epi64(even, odd);
            second = _mm512_unpackhi_epi64(even, odd);
        }
    };
};

} // namespace

constinit const CStepKernel Kernel = CLaneKernel<CAvx512Lanes>::Table(EStepKernel::Avx512);

} // namespace vdm::avx512

VDM_REGION_END
VDM_AVX512_DIAGNOSTICS_END

#endif
