// Arguments of the program: --seed, --help, --version and usage errors.

#include "app/CommandLine.h"
#include "app/Program.h"
#include "kernels/Kernel.h"
#include "support/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using vdm::CCommandLine;
using Action = CCommandLine::CAction;

namespace
{
// The arguments each in brackets, so that an empty or blank one shows.
std::string Bracketed(const std::vector<std::string_view>& args)
{
    std::string text;
    for (const std::string_view arg : args)
    {
        text.append(1, '[').append(arg).append(1, ']');
    }
    return text;
}
} // namespace

TEST(CommandLine, SeedsAndActions)
{
    struct Case
    {
        std::vector<std::string_view> Args;
        Action Expected;
        std::optional<std::uint64_t> Seed;
        std::string Error;
    };
    std::vector<Case> cases = {
        {{}, Action::Run, std::nullopt, ""},
        {{"--seed", "0"}, Action::Run, 0, ""},
        {{"--seed", "18446744073709551615"}, Action::Run, 18446744073709551615ull, ""},
        {{"--seed=42"}, Action::Run, 42, ""},
        {{"--seed", "007"}, Action::Run, 7, ""},
        {{"--help"}, Action::Help, std::nullopt, ""},
        {{"-h"}, Action::Help, std::nullopt, ""},
        {{"--version"}, Action::Version, std::nullopt, ""},
        {{"--seed", "5", "--help"}, Action::Help, 5, ""},
        {{"--seed"}, Action::UsageError, std::nullopt, "--seed needs a value"},
        {{"--seed", "1", "--seed", "2"}, Action::UsageError, 1, "--seed given twice"},
        {{"seed"}, Action::UsageError, std::nullopt, "unknown argument 'seed'"},
        {{"--help", "-x"}, Action::UsageError, std::nullopt, "unknown argument '-x'"},
    };
    // Anything but the plain decimal digits of an unsigned 64-bit number.
    for (const std::string_view seed : {"18446744073709551616", "-1", "1e3", "abc", "+5", " 5", ""})
    {
        cases.push_back({{"--seed", seed},
                         Action::UsageError,
                         std::nullopt,
                         "invalid seed '" + std::string(seed) +
                             "' (an unsigned 64-bit decimal number is expected)"});
    }
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Bracketed(c.Args));
        const CCommandLine line = vdm::ParseCommandLine(c.Args);
        EXPECT_EQ(line.Action, c.Expected);
        EXPECT_EQ(line.Error, c.Error);
        if (c.Expected != Action::UsageError)
        {
            EXPECT_EQ(line.Seed, c.Seed);
        }
    }
}

TEST(CommandLine, TimeTagsAndClock)
{
    struct Case
    {
        std::vector<std::string_view> Args;
        bool TimeTags;
        std::optional<double> Clock;
        std::string Error;
    };
    const std::string expected =
        "' (a positive number of seconds per tick is expected, e.g. 1e-12)";
    std::vector<Case> cases = {
        {{}, false, std::nullopt, ""},
        {{"--time-tags"}, true, std::nullopt, ""},
        {{"--time-tags", "--clock", "1e-9"}, true, 1e-9, ""},
        {{"--clock=2.5e-11", "--time-tags", "--seed", "3"}, true, 2.5e-11, ""},
        {{"--time-tags", "--clock", "0.000001"}, true, 1e-6, ""},
        {{"--time-tags", "--clock"}, false, std::nullopt, "--clock needs a value"},
        {{"--clock", "1e-12"},
         false,
         std::nullopt,
         "--clock is the tick of the time tags and needs --time-tags"},
        {{"--time-tags", "--time-tags"}, false, std::nullopt, "--time-tags given twice"},
        {{"--time-tags", "--clock", "1", "--clock", "2"},
         false,
         std::nullopt,
         "--clock given twice"},
    };
    // Anything but a positive, finite number of seconds that a double holds.
    for (const std::string_view clock : {"0", "-1e-12", "nan", "inf", "1e-12s", "", " 1", "1e-400"})
    {
        cases.push_back({{"--time-tags", "--clock", clock},
                         false,
                         std::nullopt,
                         "invalid clock '" + std::string(clock) + expected});
    }
    for (const Case& c : cases)
    {
        SCOPED_TRACE(Bracketed(c.Args));
        const CCommandLine line = vdm::ParseCommandLine(c.Args);
        EXPECT_EQ(line.Error, c.Error);
        EXPECT_EQ(line.Action, c.Error.empty() ? Action::Run : Action::UsageError);
        if (c.Error.empty())
        {
            EXPECT_EQ(line.TimeTags, c.TimeTags);
            EXPECT_EQ(line.Clock, c.Clock);
        }
    }
}

class ProgramInProcess : public vdm::test::CTempDirTest
{
protected:
    int Run(std::vector<std::string_view> args)
    {
        std::istringstream in("n\n0\n1\n");
        return vdm::RunProgram(args, in, Out, Err);
    }
    bool WorkFolderEmpty() const { return std::filesystem::is_empty(Dir); }

    std::ostringstream Out;
    std::ostringstream Err;
};

TEST_F(ProgramInProcess, UsageErrorExitsTwoBeforeAnyFolder)
{
    EXPECT_EQ(Run({"--seed", "1e3"}), 2);
    EXPECT_EQ(Out.str(), "");
    EXPECT_EQ(Err.str(), "velkadrimonta: error: invalid seed '1e3' (an unsigned 64-bit decimal "
                         "number is expected)\n"
                         "usage: velkadrimonta [--seed N] [--time-tags [--clock S]]\n"
                         "       velkadrimonta --run FILE [--seed N]\n"
                         "       velkadrimonta --help | --version\n");
    EXPECT_TRUE(WorkFolderEmpty());
}

TEST_F(ProgramInProcess, HelpAndVersionGoToStandardOutput)
{
    EXPECT_EQ(Run({"--version"}), 0);
    EXPECT_EQ(Out.str(), "velkadrimonta 1.02\nStep kernel: " +
                             std::string(vdm::KernelName(vdm::ActiveKernel())) + "\n");
    Out.str("");
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_EQ(Out.str().rfind("usage: velkadrimonta [--seed N] [--time-tags [--clock S]]\n", 0), 0u)
        << Out.str();
    EXPECT_NE(Out.str().find("--seed N    seed every random source"), std::string::npos);
    EXPECT_NE(Out.str().find("--time-tags detect in continuous time"), std::string::npos);
    EXPECT_NE(Out.str().find("--clock S   the tick of the time tags in seconds (default 1e-12)"),
              std::string::npos);
    EXPECT_EQ(Err.str(), "");
    EXPECT_TRUE(WorkFolderEmpty());
}

TEST_F(ProgramInProcess, HelpAndVersionThatCannotBeWrittenExitOne)
{
    for (const char* arg : {"--help", "--version"})
    {
        SCOPED_TRACE(arg);
        vdm::test::CFullDevice device;
        std::ostream full(&device);
        std::istringstream in;
        Err.str("");
        const std::vector<std::string_view> args = {arg};
        EXPECT_EQ(vdm::RunProgram(args, in, full, Err), 1);
        EXPECT_EQ(Err.str(), "velkadrimonta: error: cannot write the " + std::string(arg + 2) +
                                 " to standard output: No space left on device\n");
    }
    EXPECT_TRUE(WorkFolderEmpty());
}
