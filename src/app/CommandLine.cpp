#include "app/CommandLine.h"

#include "detector/TimeTagDetector.h"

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

namespace
{

std::optional<std::string> ParseRunPath(std::string_view text)
{
    if (text.empty())
    {
        return std::nullopt;
    }
    return std::string(text);
}

// An option that takes a value, written "--name V" or "--name=V".
bool IsOption(std::string_view arg, std::string_view name)
{
    return arg == name || (arg.starts_with(name) && arg.substr(name.size()).starts_with('='));
}

// The value of the option at args[i] (i moves past a separate value), parsed
// into target, which must not hold one yet. The error, or an empty string.
template <typename T>
std::string TakeValue(std::span<const std::string_view> args, std::size_t& i, std::string_view name,
                      std::optional<T>& target, std::optional<T> (*parse)(std::string_view),
                      std::string_view what, std::string_view expected)
{
    std::string_view value;
    if (args[i] == name)
    {
        if (i + 1 == args.size())
        {
            return std::string(name) + " needs a value";
        }
        value = args[++i];
    }
    else
    {
        value = args[i].substr(name.size() + 1);
    }
    if (target)
    {
        return std::string(name) + " given twice";
    }
    target = parse(value);
    if (!target)
    {
        return "invalid " + std::string(what) + " '" + std::string(value) + "' (" +
               std::string(expected) + ")";
    }
    return {};
}

} // namespace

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
    // A description (of the dialogue, of the run file) is the whole output of its call.
    for (const std::string_view arg : args)
    {
        for (const auto& [name, action] :
             {std::pair{"--dump-menu", CCommandLine::CAction::DumpMenu},
              std::pair{"--dump-schema", CCommandLine::CAction::DumpSchema},
              std::pair{"--dump-facts", CCommandLine::CAction::DumpFacts}})
        {
            if (arg == name)
            {
                if (args.size() != 1)
                {
                    return fail(std::string(name) + " takes no other argument");
                }
                line.Action = action;
                return line;
            }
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
        else if (IsOption(arg, "--seed"))
        {
            if (std::string error = TakeValue(args, i, "--seed", line.Seed, ParseSeed, "seed",
                                              "an unsigned 64-bit decimal number is expected");
                !error.empty())
            {
                return fail(std::move(error));
            }
        }
        else if (IsOption(arg, "--run"))
        {
            if (std::string error = TakeValue(args, i, "--run", line.RunFile, ParseRunPath,
                                              "run file", "the path of a TOML file is expected");
                !error.empty())
            {
                return fail(std::move(error));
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
        else if (IsOption(arg, "--clock"))
        {
            if (std::string error =
                    TakeValue(args, i, "--clock", line.Clock, ParseClock, "clock",
                              "a positive number of seconds per tick is expected, e.g. 1e-12");
                !error.empty())
            {
                return fail(std::move(error));
            }
        }
        else
        {
            return fail("unknown argument '" + std::string(arg) + "'");
        }
    }
    if (line.RunFile && (line.TimeTags || line.Clock))
    {
        return fail(std::string(line.TimeTags ? "--time-tags" : "--clock") +
                    " is a setting of the run file with --run (time_tags = true, clock_s = S)");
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
        << "       " << ProgramName << " --run FILE [--seed N]\n"
        << "       " << ProgramName << " --help | --version\n";
}

void PrintHelp(std::ostream& out)
{
    PrintUsage(out);
    out << "\n"
           "Simulates a fluorescence correlation spectroscopy measurement. The settings\n"
           "are asked on the console, or read from a run file (--run); a run can also be\n"
           "scripted by piping its answers to standard input, one per line.\n"
           "\n"
           "options:\n"
           "  --run FILE  run the settings of a TOML run file instead of asking them; the\n"
           "              run's folder gets run.toml, its settings with the seed used, which\n"
           "              runs the same files again (--dump-schema lists the keys)\n"
           "  --seed N    seed every random source of the run from N (an unsigned 64-bit\n"
           "              decimal number): the same seed and answers give the same files;\n"
           "              with --run it replaces the file's seed\n"
           "  --time-tags detect in continuous time (dead time, background and afterpulses\n"
           "              at the tick) and write every cycle's detected photons as time tags,\n"
           "              vdm_photon_timetags_cycle_N.dat, beside its count file\n"
           "  --clock S   the tick of the time tags in seconds (default "
        << DefaultClock
        << ")\n"
           "  --help      show this help and exit\n"
           "  --version   show the version and exit\n"
           "  --dump-menu print the dialogue's menu items, species values and cycles prompt\n"
           "              (keys, kinds, defaults, prompts) as JSON and exit\n"
           "  --dump-schema print the JSON Schema of a run file and exit\n"
           "  --dump-facts print what the analysis reads of a run's files (the report's rows\n"
           "              and lines, the file names, the defaults) as JSON and exit\n";
}

} // namespace vdm
