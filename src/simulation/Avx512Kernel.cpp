// The AVX-512 kernel: eight molecules in lockstep, one per 64-bit lane of a
// 512-bit register, the lanes' conditions in mask registers. The steps are
// the lane kernel's (LaneKernel.h); here are what AVX-512 does its own way,
// and the scalar step loop compiled for AVX-512 for the rare steps.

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

namespace simd = lanes512;

#include "simulation/LaneKernel.h"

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

    // The lanes' next words by address in one register: two gathers give
    // the firsts and the seconds.
    class CWords
    {
    public:
        CWords(const std::uint64_t* const* next, const std::uint64_t*)
            : Next(_mm512_loadu_si512(next))
        {
        }

        void Load(__m512i& first, __m512i& second) const
        {
            first = _mm512_i64gather_epi64(Next, nullptr, 1);
            second =
                _mm512_i64gather_epi64(_mm512_add_epi64(Next, lanes512::Broadcast(8)), nullptr, 1);
        }

        // Two words (16 bytes), or one in a silent lane.
        void Advance(__mmask8 silent, bool)
        {
            Next = _mm512_add_epi64(Next, _mm512_mask_blend_epi64(silent, lanes512::Broadcast(16),
                                                                  lanes512::Broadcast(8)));
        }

        void Save(const std::uint64_t** next) const { _mm512_storeu_si512(next, Next); }

    private:
        __m512i Next;
    };
};

} // namespace

constinit const CStepKernel Kernel = CLaneKernel<CAvx512Lanes>::Table(EStepKernel::Avx512);

} // namespace vdm::avx512

VDM_REGION_END
VDM_AVX512_DIAGNOSTICS_END

#endif
