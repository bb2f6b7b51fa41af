#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

namespace vdm
{

// a + b, or the largest value of the type where the sum would wrap: counts
// and photon sums stop at their ceiling instead of turning small.
template <std::unsigned_integral T> constexpr T SaturatingAdd(T a, T b)
{
    const T sum = a + b;
    return sum < a ? std::numeric_limits<T>::max() : sum;
}

// 2^31: an integral double d fits a signed 32-bit integer exactly when
// -Int32Bound <= d < Int32Bound. Counts of one step are signed 32-bit, so
// this is also where doubles stop being counts.
inline constexpr double Int32Bound = 0x1p31;

// An integral double as a signed 32-bit integer, clamped to the type's range
// instead of converted out of it; not for NaN.
constexpr std::int32_t SaturatingInt32(double d)
{
    if (d >= Int32Bound)
    {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (d < -Int32Bound)
    {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(d);
}

} // namespace vdm
