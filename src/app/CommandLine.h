#pragma once

#include "Version.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vdm
{

inline constexpr const char* ProgramName = "velkadrimonta";

// What the arguments ask for. Without arguments the program runs seeded from
// the clock; --seed makes the whole run reproducible.
struct CCommandLine
{
    enum class CAction
    {
        Run,
        Help,
        Version,
        DumpMenu,
        DumpSchema,
        DumpFacts,
        UsageError
    };
    CAction Action = CAction::Run;
    std::optional<std::uint64_t> Seed;
    // --time-tags: the detector in continuous time, with time-tag files.
    bool TimeTags = false;
    std::optional<double> Clock; // s per tick; only with TimeTags
    // --run FILE: the settings from a run file instead of the dialogue.
    std::optional<std::string> RunFile;
    std::string Error; // with UsageError: what is wrong, for the message
};

// The arguments after the program name.
CCommandLine ParseCommandLine(std::span<const std::string_view> args);

// An unsigned 64-bit decimal: digits only (no sign, no exponent, no spaces)
// and no more than 2^64 - 1.
std::optional<std::uint64_t> ParseSeed(std::string_view text);

// A clock tick in seconds: one decimal number (12e-13, 0.000000000001),
// positive and finite.
std::optional<double> ParseClock(std::string_view text);

void PrintUsage(std::ostream& out);
void PrintHelp(std::ostream& out);

} // namespace vdm
