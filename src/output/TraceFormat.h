#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace vdm
{

// Longest trace line: three doubles of at most 13 characters in %g form
// with six significant digits ("-1.23457e-308"), an int32, tabs, newline.
inline constexpr std::size_t MaxTraceLineLength = 3 * 14 + 12 + 1;

// Writes "X\tY\tZ\tphotons\n" as the default stream formatting would (general
// format, six significant digits) and returns the end of the line. to_chars
// in general format with precision 6 is defined to match printf's %.6g, which
// is what an ostream uses by default.
inline char* FormatTraceLine(char* first, double x, double y, double z, std::int32_t photons)
{
    char* const last = first + MaxTraceLineLength;
    first = std::to_chars(first, last, x, std::chars_format::general, 6).ptr;
    *first++ = '\t';
    first = std::to_chars(first, last, y, std::chars_format::general, 6).ptr;
    *first++ = '\t';
    first = std::to_chars(first, last, z, std::chars_format::general, 6).ptr;
    *first++ = '\t';
    first = std::to_chars(first, last, photons).ptr;
    *first++ = '\n';
    return first;
}

} // namespace vdm
