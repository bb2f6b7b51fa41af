// The process runner that the program tests stand on, against a stand-in child.

#include "support/ProcessSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using vdm::test::CProcess;
using vdm::test::CProcessOptions;
using vdm::test::EInterrupt;
using vdm::test::PlatformText;

namespace
{

// Runs a small child program through the process runner and checks what crosses the boundary in
// each direction. Going in are arguments, environment, work folder, input and interrupts; coming
// back are output, error text and exit status. RunProcess covers children that end by themselves,
// while a CProcess object lets a test watch the output, interrupt the child and then collect its
// result with Wait. The tests that use CProcess first poll for the child's "ready" line.
CProcessOptions Args(std::vector<std::string> args, bool keepInputOpen = false)
{
    CProcessOptions options;
    options.Args = std::move(args);
    options.KeepInputOpen = keepInputOpen;
    return options;
}

TEST(ProcessRunner, PassesArgumentsEnvironmentFolderAndInput)
{
    const fs::path dir = vdm::test::MakeTempDir("vdm-runner-");
    CProcessOptions options;
    // Spaces, quotes and backslashes must survive the Windows command line.
    options.Args = {"echo", "7", "two words", "say \"hi\"", "back\\slash\\", ""};
    // The value holds an equals sign and a space, so splitting at any but the first "=" would show
    // in the "env" line.
    options.Env = {{"VDM_CHILD_VALUE", "a=b c"}};
    options.WorkDir = dir;
    options.Input = "first line\nsecond line\n";
    const vdm::test::CProcessResult result = vdm::test::RunProcess(VDM_PROCESS_CHILD, options);
    EXPECT_EQ(result.Status, 7);
    // The "7" is missing from the echoed arguments because the child takes it as its exit status.
    // The empty last argument must still yield its own "arg " line.
    EXPECT_EQ(result.Out, PlatformText("arg two words\n"
                                       "arg say \"hi\"\n"
                                       "arg back\\slash\\\n"
                                       "arg \n"
                                       "env a=b c\n"
                                       "cwd " +
                                       dir.filename().string() +
                                       "\n"
                                       "in first line\nsecond line\n"));
    EXPECT_EQ(result.Err, PlatformText("to stderr\n"));
    // Reached after a mismatch too, since a failed EXPECT does not leave the test.
    fs::remove_all(dir);
}

TEST(ProcessRunner, EmptyInputIsEndOfFileAndTheStatusIsKept)
{
    const vdm::test::CProcessResult result =
        vdm::test::RunProcess(VDM_PROCESS_CHILD, Args({"echo", "0"}));
    EXPECT_EQ(result.Status, 0);
    EXPECT_NE(result.Out.find(PlatformText("env (none)\n")), std::string::npos) << result.Out;
    // Nothing follows "in ", so the child read end of file at once.
    EXPECT_EQ(result.Out.substr(result.Out.size() - 3), "in ");
}

TEST(ProcessRunner, AProgramThatDoesNotExistGivesNoStatus)
{
    const vdm::test::CProcessResult result =
        vdm::test::RunProcess(fs::path(VDM_PROCESS_CHILD).parent_path() / "no-such-program");
    EXPECT_TRUE(result.Status == -1 || result.Status == 127) << result.Status;
}

// Waits until the child has printed its first line, so that its handlers are set.
bool WaitUntilReady(const CProcess& process)
{
    // 3000 tries with 10 ms of sleep give the child about 30 s before the wait fails.
    for (int i = 0; i < 3000; ++i)
    {
        if (process.OutputSoFar().find("ready") != std::string::npos)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProcessRunner, InterruptReachesTheProgramsHandler)
{
    if (vdm::test::RunningUnderWine())
    {
        GTEST_SKIP() << "Wine delivers no console control event to a process group";
    }
    struct CCase
    {
        EInterrupt Kind;
        int Signal; // as the program's handler sees it
    };
#ifdef _WIN32
    // Both arrive as Ctrl-Break, which the C runtime raises as SIGBREAK.
    const CCase cases[] = {{EInterrupt::Interrupt, SIGBREAK}, {EInterrupt::Terminate, SIGBREAK}};
#else
    const CCase cases[] = {{EInterrupt::Interrupt, SIGINT}, {EInterrupt::Terminate, SIGTERM}};
#endif
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.Signal);
        CProcess process(VDM_PROCESS_CHILD, Args({"wait"}, true));
        ASSERT_TRUE(process.Started());
        // A signal sent before the handler is set would take its default action and end the child
        // without the status expected below.
        ASSERT_TRUE(WaitUntilReady(process));
        ASSERT_TRUE(process.Interrupt(c.Kind));
        const vdm::test::CProcessResult result = process.Wait();
        // The child adds 40 to the signal its handler saw: SIGINT, 2, gives 42 and SIGTERM, 15,
        // gives 55.
        EXPECT_EQ(result.Status, 40 + c.Signal);
        EXPECT_FALSE(process.Interrupt(c.Kind)); // it has ended
    }
}

TEST(ProcessRunner, ARunningProgramIsEndedWhenTheRunnerGoes)
{
    // Must return at once instead of waiting the child's minute out.
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner block makes the destructor run before the clock is read again.
        CProcess process(VDM_PROCESS_CHILD, Args({"wait"}));
        ASSERT_TRUE(WaitUntilReady(process));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

} // namespace
