// The draws of the AVX2 lane kernel, four molecules' at a time in 256-bit
// registers: MT19937-64 regeneration and tempering, the direction of a step
// and the uniform of a raw output, each equal to its scalar form in
// Random.h to the bit. Included into the kernel's namespace inside its
// instruction-set region (after <immintrin.h>, Random.h and LaneExponential-inl.h); it
// includes nothing itself.

namespace lanes
{

// Molecules side by side, one per 64-bit lane; the lanes as doubles, as
// words, and a mask of lanes (all ones in the lanes of the mask).
inline constexpr std::size_t Lanes = 4;
using Doubles = __m256d;
using Words = __m256i;
using Mask = __m256i;

// CMersenneTwister64::Regenerate, four words at a time: words i..i+3 read
// only words not yet regenerated (i+1..i+4 and i+156..i+159) or words
// regenerated 156 places earlier, so the scalar order is kept.
inline void Regenerate(CMersenneTwister64& generator)
{
    using MT = CMersenneTwister64;
    constexpr std::size_t n = MT::StateSize;
    constexpr std::size_t shift = MT::Shift;
    std::uint64_t* const w = generator.Words.data();
    const __m256i upper = _mm256_set1_epi64x(static_cast<long long>(MT::UpperMask));
    const __m256i lower = _mm256_set1_epi64x(static_cast<long long>(MT::LowerMask));
    const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(MT::Matrix));
    const auto load = [w](std::size_t i)
    { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)); };
    const auto twist = [&](std::size_t i)
    {
        const __m256i low = load(i + 1);
        const __m256i y =
            _mm256_or_si256(_mm256_and_si256(load(i), upper), _mm256_and_si256(low, lower));
        // The matrix where y (that is, low) is odd: bit 0 moved to the sign bit selects it.
        const __m256d odd = _mm256_blendv_pd(_mm256_setzero_pd(), _mm256_castsi256_pd(matrix),
                                             _mm256_castsi256_pd(_mm256_slli_epi64(low, 63)));
        return _mm256_xor_si256(_mm256_srli_epi64(y, 1), _mm256_castpd_si256(odd));
    };
    const auto store = [w](std::size_t i, __m256i v)
    { _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + i), v); };
    // Unrolled: the two loop exits would otherwise be mispredicted at every regeneration.
    std::size_t i = 0;
#pragma GCC unroll 39
    for (; i < n - shift; i += 4)
    {
        store(i, _mm256_xor_si256(load(i + shift), twist(i)));
    }
#pragma GCC unroll 38
    for (; i + 4 < n; i += 4)
    {
        store(i, _mm256_xor_si256(load(i - shift), twist(i)));
    }
    // The last four words: the very last one twists with the new word 0.
    for (; i < n - 1; ++i)
    {
        w[i] = w[i - shift] ^ MT::Twist(w[i], w[i + 1]);
    }
    w[n - 1] = w[shift - 1] ^ MT::Twist(w[n - 1], w[0]);
    generator.Position = 0;
}

inline __m256i Broadcast(std::uint64_t v)
{
    __m256i c = _mm256_set1_epi64x(static_cast<long long>(v));
    __asm__("" : "+x"(c));
    return c;
}

inline __m256i Temper(__m256i z)
{
    using MT = CMersenneTwister64;
    const auto mask = Broadcast;
    z = _mm256_xor_si256(z, _mm256_and_si256(_mm256_srli_epi64(z, MT::TemperU), mask(MT::TemperD)));
    z = _mm256_xor_si256(z, _mm256_and_si256(_mm256_slli_epi64(z, MT::TemperS), mask(MT::TemperB)));
    z = _mm256_xor_si256(z, _mm256_and_si256(_mm256_slli_epi64(z, MT::TemperT), mask(MT::TemperC)));
    return _mm256_xor_si256(z, _mm256_srli_epi64(z, MT::TemperL));
}

// v >= 2^64 - 4 (unsigned): the outputs the direction draw rejects.
inline __m256i RejectedDirection(__m256i v)
{
    const __m256i sign = Broadcast(1ull << 63);
    const __m256i last = Broadcast((FirstRejectedDirection - 1) ^ (1ull << 63));
    return _mm256_cmpgt_epi64(_mm256_xor_si256(v, sign), last);
}

// The axis of direction v mod 6 (0, 1, 2 for x, y, z), its sign being the
// parity of v: (v mod 6) / 2 = (v / 2) mod 3, without a division. As 2^8 = 1
// (mod 3), v / 2 = (sum of its bytes) (mod 3); the byte sum (at most 1912) is
// divided by 3 with a multiplication.
inline __m256i DirectionAxis(__m256i v)
{
    const __m256i s = _mm256_sad_epu8(_mm256_srli_epi64(v, 1), _mm256_setzero_si256());
    const __m256i q = _mm256_srli_epi64(_mm256_mul_epu32(s, Broadcast(43691)), 17);
    return _mm256_sub_epi64(s, _mm256_mul_epu32(q, Broadcast(3)));
}

// static_cast<double>(v) for unsigned 64-bit v, rounded once: the high and
// low halves become doubles exactly (2^84 + high x 2^32, 2^52 + low), and
// their sum, less the offsets, is rounded by the one final addition.
inline __m256d ToDouble(__m256i v)
{
    const __m256d offsetHigh = _mm256_set1_pd(0x1p84);
    const __m256d offsets = _mm256_set1_pd(0x1p84 + 0x1p52);
    const __m256i high = _mm256_or_si256(_mm256_srli_epi64(v, 32), _mm256_castpd_si256(offsetHigh));
    const __m256i low = _mm256_blend_epi32(v, _mm256_castpd_si256(_mm256_set1_pd(0x1p52)), 0xAA);
    return _mm256_add_pd(_mm256_sub_pd(_mm256_castsi256_pd(high), offsets),
                         _mm256_castsi256_pd(low));
}

// CRandom::UniformFromRaw of four outputs.
inline __m256d UniformFromRaw(__m256i v)
{
    return _mm256_mul_pd(ToDouble(v), _mm256_set1_pd(0x1p-64));
}

// ExponentialFromRaw of four outputs: the same operations in every lane
// (ExponentialLanes of LaneExponential-inl.h, included before this file).
struct CExponentLanes
{
    using D = __m256d;
    using U = std::uint64_t __attribute__((vector_size(32)));
    using M = __m256d;

    static D Constant(double v) { return _mm256_set1_pd(v); }
    static D AsDoubles(U v) { return reinterpret_cast<D>(v); }
    static U AsWords(D v) { return reinterpret_cast<U>(v); }
    static D ToDouble(U v) { return lanes::ToDouble(reinterpret_cast<__m256i>(v)); }
    static M Less(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static D Blend(M m, D a, D b) { return _mm256_blendv_pd(a, b, m); }
};

inline __m256d ExponentialFromRaw(__m256i v)
{
    return ExponentialLanes<CExponentLanes>(reinterpret_cast<CExponentLanes::U>(v));
}

} // namespace lanes
