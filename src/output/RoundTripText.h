#pragma once

#include <locale>
#include <ostream>
#include <sstream>
#include <string>

namespace vdm
{

// A double in the default stream format (six significant digits) where that
// reads back as the same double, else with as many more digits as it takes:
// 1e-12 stays "1e-12", a step of 2/3 us becomes "6.666666666666667e-07", so
// readers of a report get the value the run computed with.
inline std::string RoundTripText(double value)
{
    std::string text;
    for (int digits = 6; digits <= 17; ++digits)
    {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out.precision(digits);
        out << value;
        text = out.str();
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        double back = 0.0;
        if ((in >> back) && back == value)
        {
            break;
        }
    }
    return text;
}

} // namespace vdm
