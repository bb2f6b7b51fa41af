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

#include "simulation/LaneKernel.h"

namespace
{

struct CAvx512Lanes
{
    static constexpr std::size_t Lanes = 8; // one 64-bit lane per molecule in 512 bits
    using D = __m512d;
    using W = __m512i;
    using M = __mmask8;

    static D Load(const double* p) { return _mm512_load_pd(p); }
    static void Store(double* p, D v) { _mm512_store_pd(p, v); }
    static W LoadWords(const std::uint64_t* p) { return _mm512_load_si512(p); }
    static D Broadcast(double v) { return _mm512_set1_pd(v); }
    static W Word(std::uint64_t v) { return lanes512::Broadcast(v); }

    static M Less(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static M Greater(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
    static M Equal(W a, W b) { return _mm512_cmpeq_epi64_mask(a, b); }
    static W Unsigned(W w) { return w; } // AVX-512 compares unsigned words as they are
    static M Above(W a, W b) { return _mm512_cmpgt_epu64_mask(a, b); }

    static M Or(M a, M b) { return static_cast<M>(a | b); }
    static M And(M a, M b) { return static_cast<M>(a & b); }
    static M AndNot(M a, M b) { return static_cast<M>(~a & b); }
    static M Not(M m) { return static_cast<M>(~m); }
    static M None() { return 0; }
    static unsigned Bits(M m) { return m; }
    static bool All(M m) { return m == 0xFF; }
    static bool Empty(M m) { return m == 0; }
    static M MaskOf(unsigned bits) { return static_cast<M>(bits); }

    static D Keep(M m, D d) { return _mm512_maskz_mov_pd(m, d); }
    static D Drop(M m, D d) { return _mm512_maskz_mov_pd(Not(m), d); }
    static D Blend(M m, D a, D b) { return _mm512_mask_blend_pd(m, a, b); }
    static D Sqrt(D v) { return _mm512_sqrt_pd(v); }
    static D Min(D a, D b) { return _mm512_min_pd(a, b); }
    static D Floor(D v)
    {
        return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    }

    static W Temper(W w) { return lanes512::Temper(w); }
    static W DirectionAxis(W v) { return lanes512::DirectionAxis(v); }
    static M RejectedDirection(W v) { return lanes512::RejectedDirection(v); }
    static D UniformFromRaw(W v) { return lanes512::UniformFromRaw(v); }
    static void Regenerate(CMersenneTwister64& generator) { lanes512::Regenerate(generator); }

    // The lanes' next words by address in one register: two gathers give
    // the firsts and the seconds.
    class CWords
    {
    public:
        CWords(const std::uint64_t* const* next, const std::uint64_t*)
            : Next(_mm512_loadu_si512(next))
        {
        }

        void Load(W& first, W& second) const
        {
            first = _mm512_i64gather_epi64(Next, nullptr, 1);
            second =
                _mm512_i64gather_epi64(_mm512_add_epi64(Next, lanes512::Broadcast(8)), nullptr, 1);
        }

        // Two words (16 bytes), or one in a silent lane.
        void Advance(M silent, bool)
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
