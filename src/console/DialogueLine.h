#pragma once

#include <istream>
#include <string>

namespace vdm
{

// One answer line of the dialogue, without its line end. A line that ends
// in CR LF (a dialogue file written on Windows) loses the CR as well, so
// that the same file reads the same on every platform; a CR anywhere else
// stays part of the line. False when the input has ended or failed.
inline bool ReadDialogueLine(std::istream& in, std::string& line)
{
    if (!std::getline(in, line))
    {
        return false;
    }
    // Without eof the line ended in a newline; a line cut off by the end of
    // the input keeps its last character.
    if (!in.eof() && !line.empty() && line.back() == '\r')
    {
        line.pop_back();
    }
    return true;
}

} // namespace vdm
