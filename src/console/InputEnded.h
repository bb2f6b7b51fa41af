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
        : std::runtime_error("input ended at the prompt \"" + Trimmed(prompt) + "\"")
    {
    }

private:
    // Prompts carry leading line ends and a trailing blank for the console;
    // the message names only their words.
    static std::string Trimmed(const std::string& prompt)
    {
        const char* const space = " \t\n";
        const auto first = prompt.find_first_not_of(space);
        if (first == std::string::npos)
        {
            return {};
        }
        return prompt.substr(first, prompt.find_last_not_of(space) - first + 1);
    }
};

} // namespace vdm
