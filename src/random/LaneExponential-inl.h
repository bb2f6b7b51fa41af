// Draws written once for a lane type: the scalar code's is one double
// (CScalarLane), the vector kernels' their registers. The same operations in
// the same order give the same bits in every lane, so a vector kernel that
// takes several molecules' draws side by side draws what the scalar code
// draws for each. Included into namespace vdm by Random.h, and into each
// vector kernel's namespace inside its instruction-set region, so that the
// draws compile there for its processor; it includes nothing itself (it
// needs <bit> and <cstdint>).
//
// A lane type L has the lanes as doubles D, as unsigned 64-bit words U (with
// GCC's vector operators: >>, &, |, + as on std::uint64_t) and a mask M, and
//   Constant(double) -> D; Less (D, D) -> M; Blend(m, a, b): b inside m;
//   AsDoubles(U), AsWords(D): the same bits; ToDouble(U): the value of words
//   below 2^53, exactly.
// CScalarLane has what the dark states' rule (DarkStateRule-inl.h) needs
// besides.

struct CScalarLane
{
    using D = double;
    using U = std::uint64_t;
    using M = bool;

    static D Constant(double v) { return v; }
    static D AsDoubles(U v) { return std::bit_cast<double>(v); }
    static U AsWords(D v) { return std::bit_cast<std::uint64_t>(v); }
    static D ToDouble(U v) { return static_cast<double>(v); }
    static M Less(D a, D b) { return a < b; }
    static M Equal(D a, D b) { return a == b; }
    static D Min(D a, D b) { return a < b ? a : b; }
    static D Blend(M m, D a, D b) { return m ? b : a; }
    static M And(M a, M b) { return a && b; }
    static M Or(M a, M b) { return a || b; }
    static M AndNot(M a, M b) { return !a && b; }
    static M Xor(M a, M b) { return a != b; }
    static M Not(M m) { return !m; }
    static M None() { return false; }
    static bool Empty(M m) { return !m; }
};

// -ln(m 2^e) for m in [1/2, 1), e a whole number, with the four basic
// operations only: ln u = e ln 2 + ln m with m in [sqrt(1/2), sqrt(2)), and
// ln m = 2 atanh(s) = 2 (s + s^3 / 3 + s^5 / 5 + ...) with s = (m - 1) / (m + 1),
// |s| < 0.172: eleven terms reach the last bit.
template <typename L> inline typename L::D MinusLogLanes(typename L::D m, typename L::D e)
{
    using D = typename L::D;
    const typename L::M low = L::Less(m, L::Constant(0.70710678118654752));
    m = L::Blend(low, m, m * 2.0);
    e = L::Blend(low, e, e - 1.0);
    const D s = (m - 1.0) / (m + 1.0);
    const D z = s * s;
    D series = L::Constant(1.0 / 23.0);
    for (int k = 10; k >= 0; --k)
    {
        series = 1.0 / (2.0 * k + 1.0) + z * series;
    }
    const D lnM = 2.0 * s * series;
    constexpr double Ln2 = 0.693147180559945309417;
    return -(e * Ln2 + lnM);
}

// -ln(U) for U = (53 bits of v + 1) / 2^53 in (0, 1]: an exponential of mean
// 1 from one generator output in each lane. U is normal: its mantissa and
// exponent are its bits; the exponent, a whole number below 2^11, becomes a
// double exactly as the low bits of 2^52.
template <typename L> inline typename L::D ExponentialLanes(typename L::U v)
{
    using D = typename L::D;
    using U = typename L::U;
    const D u = L::ToDouble((v >> 11) + 1) * 0x1p-53;
    const U bits = L::AsWords(u);
    const D m = L::AsDoubles((bits & 0x000FFFFFFFFFFFFFu) | 0x3FE0000000000000u);
    const D e = L::AsDoubles((bits >> 52) | 0x4330000000000000u) - (0x1p52 + 1022.0);
    return MinusLogLanes<L>(m, e);
}
