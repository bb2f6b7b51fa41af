#pragma once

#include <stdexcept>
#include <string>

namespace vdm
{

// Standard input ended or failed while the dialogue waited for a line: no
// value can ever be accepted, so the run ends instead of asking again.
class CInputEnded : public std::runtime_error
{
public:
    explicit CInputEnded(const std::string& prompt)
        : std::runtime_error("input ended at the prompt \"" + prompt + "\"")
    {
    }
};

} // namespace vdm
