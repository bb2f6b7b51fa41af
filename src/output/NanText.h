#pragma once

#include <cmath>
#include <ostream>

namespace vdm
{

// A double as the default stream formatting writes it, except that every
// not-a-number is written "nan": 0.0 / 0.0 (a rate over a measurement time of
// 0 s) has its sign bit set on x86, which the runtime would print as "-nan".
struct CNanText
{
    double Value;
};

inline CNanText NanText(double value)
{
    return CNanText{value};
}

inline std::ostream& operator<<(std::ostream& out, CNanText text)
{
    if (std::isnan(text.Value))
    {
        return out << "nan";
    }
    return out << text.Value;
}

} // namespace vdm
