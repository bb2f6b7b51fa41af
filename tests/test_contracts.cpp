// The texts that the program writes and the Python tools read, kept in
// tests/contracts/: here the real program's output must match them, and the
// tools' tests read the same files with their own readers (report.py,
// console.announced_folder), so that a change on one side fails a test that
// reads the other side's file.

#include "support/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iomanip>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using namespace vdm::test;

namespace
{

const fs::path ContractDir = VDM_CONTRACTS;

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos)
    {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A path as the first line writes it, between the quotes.
std::string AsQuoted(const fs::path& path)
{
    std::ostringstream out;
    out << std::quoted(path.string());
    const std::string quoted = out.str();
    return quoted.substr(1, quoted.size() - 2);
}

// The one folder a run created in work.
std::string CreatedFolder(const fs::path& work)
{
    std::vector<std::string> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(work))
    {
        if (entry.is_directory())
        {
            folders.push_back(entry.path().filename().string());
        }
    }
    EXPECT_EQ(folders.size(), 1u);
    return folders.empty() ? std::string() : folders[0];
}

class ContractBinary : public CTempDirTest
{
protected:
    // A finished run of the given answers in work, seeded.
    CProcessResult Run(const fs::path& work, const std::string& answers,
                       std::vector<std::string> args = {}) const
    {
        fs::create_directories(work);
        CProcessOptions options;
        options.WorkDir = work;
        options.Input = answers;
        options.Args = {"--seed", "20261225"};
        options.Args.insert(options.Args.end(), args.begin(), args.end());
        options.Env = {{"OMP_NUM_THREADS", "2"}};
        return RunProcess(VDM_BINARY, options);
    }
};

TEST_F(ContractBinary, FirstLineIsTheGoldenAnnouncement)
{
    const std::string golden = ReadFile(ContractDir / "first-line.txt");
#ifdef _WIN32
    const std::string mark = "windows: ";
    const fs::path work = Dir / "run A";
#else
    const std::string mark = "linux: ";
    const fs::path work = Dir / "run \"A\"\\x";
#endif
    const std::size_t at = golden.find("\n" + mark);
    ASSERT_NE(at, std::string::npos) << "no line marked " << mark;
    const std::size_t begin = at + 1 + mark.size();
    const std::string line = golden.substr(begin, golden.find('\n', begin) - begin);

    // No menu answer: the run ends at the first prompt, the line written.
    const CProcessResult result = Run(work, "");
    const std::string name = CreatedFolder(work);
    const std::string expected = Replace(Replace(line, "{DIR}", AsQuoted(Dir)), "{NAME}", name);
    EXPECT_EQ(result.Out.substr(0, result.Out.find('\n') + 1), PlatformText(expected + "\n"));
}

// A small box, two species (the second bleaches), transmission, background, dead time and
// afterpulses, two cycles: every row of the report has a value of its own.
const char* const ReportAnswers = "1\n4000\n3\n2\n6\n80\n7\n50\n8\n5e-8\n9\n2\n10\n1e-6\nn\n"
                                  "2\n5\n10\n200000\n0\n0\n3\n20\n150000\n50000\n5\n2\n";

// Computation time is the clock's: the golden texts say 0 s. A scan, not
// std::regex, whose automaton draws GCC 12's false -Wmaybe-uninitialized.
std::string WithoutSeconds(const std::string& text)
{
    static constexpr std::string_view Label = "Computation time: ";
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(Label); at != std::string::npos; at = text.find(Label, at))
    {
        const std::size_t digits = at + Label.size();
        std::size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        {
            ++end;
        }
        if (end > digits && text.compare(end, 2, " s") == 0)
        {
            out.append(text, from, digits - from);
            out += '0';
            from = end;
        }
        at = digits;
    }
    out.append(text, from);
    return out;
}

struct CReportCase
{
    const char* Name;
    const char* Golden;
    std::vector<std::string> Args;
};

void PrintTo(const CReportCase& c, std::ostream* out)
{
    *out << c.Name;
}

class ReportContractBinary : public ContractBinary,
                             public ::testing::WithParamInterface<CReportCase>
{
};

TEST_P(ReportContractBinary, ReportOfASeededRunIsTheGoldenText)
{
    const CReportCase& c = GetParam();
    const fs::path work = Dir / "work";
    const CProcessResult result = Run(work, ReportAnswers, c.Args);
    ASSERT_EQ(result.Status, 0) << result.Err;
    const fs::path report = work / CreatedFolder(work) / "vdm_photon_parameter.txt";
    EXPECT_EQ(WithoutSeconds(ReadFile(report)), PlatformText(ReadFile(ContractDir / c.Golden)));
}

const CReportCase ReportCases[] = {
    {"StepDetector", "report.txt", {}},
    {"TimeTags", "report-time-tags.txt", {"--time-tags"}},
};

INSTANTIATE_TEST_SUITE_P(Runs, ReportContractBinary, ::testing::ValuesIn(ReportCases),
                         [](const ::testing::TestParamInfo<CReportCase>& info)
                         { return std::string(info.param.Name); });

} // namespace
