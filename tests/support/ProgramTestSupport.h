#pragma once

// The fixture of the tests that drive the real program through its standard
// streams.

#include "ProcessSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vdm::test
{

// Each test gets a work folder, the program's current directory, that holds
// only what the program wrote.
class CProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Root = MakeTempDir("vdm-program-");
        Work = Root / "work";
        std::filesystem::create_directories(Work);
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(Root, ignored);
    }

    // A run in the work folder with this input and these arguments; a few
    // threads are enough for the small runs and keep parallel tests light.
    CProcessOptions ProgramOptions(const std::string& input, std::vector<std::string> args = {},
                                   const char* threads = "2") const
    {
        CProcessOptions options;
        options.WorkDir = Work;
        options.Input = input;
        options.Args = std::move(args);
        options.Env = {{"OMP_NUM_THREADS", threads}};
        return options;
    }

    // Empties the work folder for the next run of the same test.
    void ClearWork()
    {
        std::filesystem::remove_all(Work);
        std::filesystem::create_directory(Work);
    }

    std::filesystem::path Root;
    std::filesystem::path Work;
};

// The one folder a run made in dir (a failure when there is not exactly one).
inline std::filesystem::path OnlyFolder(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
    {
        if (entry.is_directory())
        {
            folders.push_back(entry.path());
        }
    }
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? dir : folders.front();
}

} // namespace vdm::test
