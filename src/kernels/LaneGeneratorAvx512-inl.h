// The draws of the AVX-512 lane kernel, eight molecules' at a time in
// 512-bit registers: MT19937-64 regeneration and tempering (each three-input
// step one vpternlogq), the direction of a step (the rejection an unsigned
// compare into a mask) and the uniform of a raw output (the exact uint64 to
// double conversion of AVX-512 DQ), each equal to its scalar form in
// Random.h to the bit. Included into the kernel's namespace inside its
// instruction-set region (after <immintrin.h>, Random.h and LaneExponential-inl.h); it
// includes nothing itself.

namespace lanes512
{

// Molecules side by side, one per 64-bit lane; the lanes as doubles, as
// words, and a mask of lanes (lane l in bit l).
inline constexpr std::size_t Lanes = 8;
using Doubles = __m512d;
using Words = __m512i;
using Mask = __mmask8;

inline __m512i Broadcast(std::uint64_t v)
{
    return _mm512_set1_epi64(static_cast<long long>(v));
}

// CMersenneTwister64::Regenerate, eight words at a time where every word
// read is either not yet regenerated or regenerated 156 places earlier;
// the four words before 156 and the last four one by one.
inline void Regenerate(CMersenneTwister64& generator)
{
    using MT = CMersenneTwister64;
    constexpr std::size_t n = MT::StateSize;
    constexpr std::size_t shift = MT::Shift;
    std::uint64_t* const w = generator.Words.data();
    const __m512i upper = Broadcast(MT::UpperMask);
    const __m512i matrix = Broadcast(MT::Matrix);
    const __m512i one = Broadcast(1);
    const auto load = [w](std::size_t i) { return _mm512_loadu_si512(w + i); };
    // (high & upper) | (low & lower), then >> 1, xor the matrix where low is
    // odd, xor the word `other` places away.
    const auto word = [&](std::size_t i, std::size_t other)
    {
        const __m512i low = load(i + 1);
        const __m512i y = _mm512_ternarylogic_epi64(load(i), low, upper, 0xE4);
        const __m512i odd = _mm512_maskz_mov_epi64(_mm512_test_epi64_mask(low, one), matrix);
        return _mm512_ternarylogic_epi64(load(other), _mm512_srli_epi64(y, 1), odd, 0x96);
    };
    std::size_t i = 0;
#pragma GCC unroll 19
    for (; i + 8 <= n - shift; i += 8)
    {
        _mm512_storeu_si512(w + i, word(i, i + shift));
    }
    for (; i < n - shift; ++i)
    {
        w[i] = w[i + shift] ^ MT::Twist(w[i], w[i + 1]);
    }
#pragma GCC unroll 19
    for (; i + 8 < n; i += 8)
    {
        _mm512_storeu_si512(w + i, word(i, i - (n - shift)));
    }
    for (; i < n - 1; ++i)
    {
        w[i] = w[i - (n - shift)] ^ MT::Twist(w[i], w[i + 1]);
    }
    w[n - 1] = w[shift - 1] ^ MT::Twist(w[n - 1], w[0]);
    generator.Position = 0;
}

// z ^= (z >> u) & d and so on: a ^ (b & c) is vpternlogq 0x78.
inline __m512i Temper(__m512i z)
{
    using MT = CMersenneTwister64;
    z = _mm512_ternarylogic_epi64(z, _mm512_srli_epi64(z, MT::TemperU), Broadcast(MT::TemperD),
                                  0x78);
    z = _mm512_ternarylogic_epi64(z, _mm512_slli_epi64(z, MT::TemperS), Broadcast(MT::TemperB),
                                  0x78);
    z = _mm512_ternarylogic_epi64(z, _mm512_slli_epi64(z, MT::TemperT), Broadcast(MT::TemperC),
                                  0x78);
    return _mm512_xor_si512(z, _mm512_srli_epi64(z, MT::TemperL));
}

// v >= 2^64 - 4: the outputs the direction draw rejects.
inline __mmask8 RejectedDirection(__m512i v)
{
    return _mm512_cmpgt_epu64_mask(v, Broadcast(FirstRejectedDirection - 1));
}

// The axis of direction v mod 6 (0, 1, 2 for x, y, z), as the AVX2 kernel
// finds it: (v / 2) mod 3 from the byte sum of v / 2.
inline __m512i DirectionAxis(__m512i v)
{
    const __m512i s = _mm512_sad_epu8(_mm512_srli_epi64(v, 1), _mm512_setzero_si512());
    const __m512i q = _mm512_srli_epi64(_mm512_mul_epu32(s, Broadcast(43691)), 17);
    return _mm512_sub_epi64(s, _mm512_mul_epu32(q, Broadcast(3)));
}

// CRandom::UniformFromRaw of eight outputs: the conversion rounds once, as
// static_cast<double> does.
inline __m512d UniformFromRaw(__m512i v)
{
    return _mm512_mul_pd(_mm512_cvtepu64_pd(v), _mm512_set1_pd(0x1p-64));
}

// ExponentialFromRaw of eight outputs: the same operations in every lane
// (ExponentialLanes of LaneExponential-inl.h, included before this file).
struct CExponentLanes
{
    using D = __m512d;
    using U = std::uint64_t __attribute__((vector_size(64)));
    using M = __mmask8;

    static D Constant(double v) { return _mm512_set1_pd(v); }
    static D AsDoubles(U v) { return reinterpret_cast<D>(v); }
    static U AsWords(D v) { return reinterpret_cast<U>(v); }
    static D ToDouble(U v) { return _mm512_cvtepu64_pd(reinterpret_cast<__m512i>(v)); }
    static M Less(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static D Blend(M m, D a, D b) { return _mm512_mask_blend_pd(m, a, b); }
};

inline __m512d ExponentialFromRaw(__m512i v)
{
    return ExponentialLanes<CExponentLanes>(reinterpret_cast<CExponentLanes::U>(v));
}

} // namespace lanes512
