#pragma once

#include <concepts>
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

} // namespace vdm
