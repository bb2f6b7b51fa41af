#include "app/CommandLine.h"

#include <charconv>
#include <cmath>
#include <ostream>

namespace vdm
{

std::optional<std::uint64_t> ParseSeed(std::string_view text)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    for (const char c : text)
    {
        if (c < '0' || c > '9')
        {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
    {
        return std::nullopt; // out of range
    }
    return value;
}

std::optional<double> ParseClock(std::string_view text)
{
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || !(value > 0.0))
    {
        return std::nullopt;
    }
    return value;
}

CCommandLine ParseCommandLine(std::span<const std::string_view> args)
{
    CCommandLine line;
    bool help = false;
    bool version = false;
    const auto fail = [&line](std::string error)
    {
        line.Action = CCommandLine::CAction::UsageError;
        line.Error = std::move(error);
        return line;
    };
    // The description of the dialogue is the whole output of its call.
    for (const std::string_view arg : args)
    {
        if (arg == "--dump-menu")
        {
            if (args.size() != 1)
            {
                return fail("--dump-menu takes no other argument");
            }
            line.Action = CCommandLine::CAction::DumpMenu;
            return line;
        }
    }
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        const std::string_view arg = args[i];
        if (arg == "--help" || arg == "-h")
        {
            help = true;
        }
        else if (arg == "--version")
        {
            version = true;
        }
        else if (arg == "--seed" || arg.starts_with("--seed="))
        {
            std::string_view value;
            if (arg == "--seed")
            {
                if (i + 1 == args.size())
                {
                    return fail("--seed needs a value");
                }
                value = args[++i];
            }
            else
            {
                value = arg.substr(7);
            }
            if (line.Seed)
            {
                return fail("--seed given twice");
            }
            line.Seed = ParseSeed(value);
            if (!line.Seed)
            {
                return fail("invalid seed '" + std::string(value) +
                            "' (an unsigned 64-bit decimal number is expected)");
            }
        }
        else if (arg == "--time-tags")
        {
            if (line.TimeTags)
            {
                return fail("--time-tags given twice");
            }
            line.TimeTags = true;
        }
        else if (arg == "--clock" || arg.starts_with("--clock="))
        {
            std::string_view value;
            if (arg == "--clock")
            {
                if (i + 1 == args.size())
                {
                    return fail("--clock needs a value");
                }
                value = args[++i];
            }
            else
            {
                value = arg.substr(8);
            }
            if (line.Clock)
            {
                return fail("--clock given twice");
            }
            line.Clock = ParseClock(value);
            if (!line.Clock)
            {
                return fail("invalid clock '" + std::string(value) +
                            "' (a positive number of seconds per tick is expected, e.g. 1e-12)");
            }
        }
        else
        {
            return fail("unknown argument '" + std::string(arg) + "'");
        }
    }
    if (line.Clock && !line.TimeTags && !help && !version)
    {
        return fail("--clock is the tick of the time tags and needs --time-tags");
    }
    if (help)
    {
        line.Action = CCommandLine::CAction::Help;
    }
    else if (version)
    {
        line.Action = CCommandLine::CAction::Version;
    }
    return line;
}

void PrintUsage(std::ostream& out)
{
    out << "usage: " << ProgramName << " [--seed N] [--time-tags [--clock S]]\n"
        << "       " << ProgramName << " --help | --version\n";
}

void PrintHelp(std::ostream& out)
{
    PrintUsage(out);
    out << "\n"
           "Simulates a fluorescence correlation spectroscopy measurement. The settings\n"
           "are asked on the console; a run can be scripted by piping its answers to\n"
           "standard input, one per line.\n"
           "\n"
           "options:\n"
           "  --seed N    seed every random source of the run from N (an unsigned 64-bit\n"
           "              decimal number): the same seed and answers give the same files\n"
           "  --time-tags detect in continuous time (dead time, background and afterpulses\n"
           "              at the tick) and write every cycle's detected photons as time tags,\n"
           "              vdm_photon_timetags_cycle_N.dat, beside its count file\n"
           "  --clock S   the tick of the time tags in seconds (default 1e-12)\n"
           "  --help      show this help and exit\n"
           "  --version   show the version and exit\n"
           "  --dump-menu print the dialogue's menu items, species values and cycles prompt\n"
           "              (keys, kinds, defaults, prompts) as JSON and exit\n";
}

} // namespace vdm
