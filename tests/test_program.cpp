// The real program driven through its standard streams in a temporary folder.

#include "kernels/Kernel.h"
#include "support/ConsoleTestSupport.h"
#include "support/OutputTestSupport.h"
#include "support/ProgramTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vdm::AllStepKernels;
using vdm::BestKernel;
using vdm::EStepKernel;
using vdm::KernelBuilt;
using vdm::KernelName;
using vdm::KernelSupported;
using vdm::test::CProcessOptions;
using vdm::test::CProcessResult;
using vdm::test::CSettingsText;
using vdm::test::CSpeciesText;
using vdm::test::DefaultScreen;
using vdm::test::FileNames;
using vdm::test::PlatformText;
using vdm::test::ReadCounts;
using vdm::test::ReadFile;

namespace
{

// The announcement of the output folder as the program prints it: the path
// quoted, backslashes escaped, then the line end (untranslated; see PlatformText).
std::string DirectoryLine(const fs::path& folder)
{
    std::ostringstream line;
    line << "create_directory() = " << std::quoted(folder.string()) << "\n";
    return line.str();
}

struct CRunOptions
{
    bool RemoveWorkDir = false;         // start in a folder that no longer exists
    std::uint64_t AddressLimit = 0;     // bytes of address space; 0 = no limit
    std::vector<std::string> Folders;   // created in the work folder before the start
    std::vector<std::string> Args = {}; // after the program name
    const char* Threads = "2";          // OMP_NUM_THREADS
    std::vector<std::pair<std::string, std::string>> Env = {}; // besides OMP_NUM_THREADS
};

// The tests of the whole program, driven as a user or a script drives it.
class ProgramBinary : public vdm::test::CProgramTest
{
protected:
    CProcessResult Run(const std::string& input, const CRunOptions& options = {})
    {
        for (const std::string& folder : options.Folders)
        {
            fs::create_directory(Work / folder);
        }
        CProcessOptions process = ProgramOptions(input, options.Args, options.Threads);
        process.RemoveWorkDir = options.RemoveWorkDir;
        process.AddressLimit = options.AddressLimit;
        process.Env.insert(process.Env.end(), options.Env.begin(), options.Env.end());
        return vdm::test::RunProcess(VDM_BINARY, process);
    }

    // The name of the run's output folder from the first line of the
    // transcript, after checking that line; empty when it is missing.
    std::string FolderName(const std::string& out)
    {
        std::string head = DirectoryLine(fs::canonical(Work) / "X");
        head.erase(head.size() - 3); // the placeholder name, the quote and the line end
        const std::string lineEnd = PlatformText("\n");
        if (out.compare(0, head.size(), head) != 0 ||
            out.size() < head.size() + 16 + lineEnd.size())
        {
            ADD_FAILURE() << "no directory line: " << out.substr(0, 200);
            return {};
        }
        const std::string name = out.substr(head.size(), 15);
        EXPECT_EQ(out.substr(head.size() + 15, 1 + lineEnd.size()), "\"" + lineEnd);
        for (const char c : name)
        {
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        }
        return name;
    }

    // Keeps the files of the first seeded run of two traced species, compares
    // those of every later run with them, and empties the work folder.
    void ExpectTheFilesOfTheFirstRun(std::map<std::string, std::string>& first,
                                     const std::map<std::string, std::string>& files)
    {
        EXPECT_EQ(files.size(), 2u + 1u + 2u * 11u); // counts, report, traces
        if (first.empty())
        {
            first = files;
        }
        else
        {
            EXPECT_TRUE(files == first);
        }
        ClearWork();
    }
};

std::string ScreenWithSteps(const std::string& steps)
{
    std::string screen = DefaultScreen;
    const std::string from = "number:\t\t10000000";
    screen.replace(screen.find(from), from.size(), "number:\t\t" + steps);
    return screen;
}

const std::string SpeciesPrompts = "\nMol.-Spezies #1\n"
                                   "Molekuelanzahl: Diffusionskonstante: Lichtfaktor: "
                                   "Saettigungsrate: Bleach-Limit (0 deaktviert Bleaching): ";
const std::string CyclesPrompt = "\n\nAnzahl der Simulationszyklen eingeben: ";

// 1000 steps, one species of 10 molecules (D 100 um^2/s, 100000 photons/s, no
// saturation, no bleaching): the step is 0.02^2 / 600 s.
const std::string ShortRunSpecies = "1\n10\n100\n100000\n0\n0\n";
const CSettingsText ShortRunSettings = {.Cycles = "2",
                                        .Time = "0.000666667",
                                        .Step = "6.66667e-07",
                                        .Steps = "1000",
                                        .SpeciesCount = "1",
                                        .Molecules = "10",
                                        .Concentration = "7.68786e-11"};
const CSpeciesText ShortRunSpeciesText = {
    .Molecules = "10", .Concentration = "7.68786e-11", .Diffusion = "100", .Brightness = "100"};

// Two bright species in a small box, transmission and trace files: every
// random source counts.
const std::string TwoTracedSpecies = "1\n2000\n3\n2\n6\n70\n11\non\nn\n2\n6\n100\n1e8\n0\n0\n"
                                     "5\n20\n5e7\n0\n0\n2\n";

TEST_F(ProgramBinary, ShortRunTranscriptFilesAndStatus)
{
    const CProcessResult run = Run("1\n1000\nn\n" + ShortRunSpecies + "2\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, "");
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());

    std::string progress;
    for (int k = 0; k < 1000; k += 10)
    {
        progress += "Fortschritt: " + std::to_string(k / 10) + " %\r";
    }
    const std::string expected =
        PlatformText(DirectoryLine(fs::canonical(Work) / name) + DefaultScreen +
                     "enter total step nubmer: " + ScreenWithSteps("1000") + "\n\n" +
                     "Molekuelspeziesanzahl eingeben: " + SpeciesPrompts + CyclesPrompt +
                     vdm::test::Summary(ShortRunSettings, {ShortRunSpeciesText}) +
                     "\n\nRunning Cycle: 1\n" + progress + "\n\nRunning Cycle: 2\n" + progress +
                     "\n\nBleich-Rate: 0 s^(-1)\n"
                     "\nComputation time: ");
    ASSERT_GE(run.Out.size(), expected.size());
    EXPECT_EQ(run.Out.substr(0, expected.size()), expected);
    // Only the seconds vary: whole digits, then " s" and the line end.
    const std::string tail = run.Out.substr(expected.size());
    const std::string seconds = tail.substr(0, tail.find_first_not_of("0123456789"));
    EXPECT_FALSE(seconds.empty());
    EXPECT_EQ(tail, seconds + PlatformText(" s\n"));

    // The folder holds the two count files and the report; no trace file.
    EXPECT_EQ(FileNames(Work), std::set<std::string>{name});
    const fs::path folder = Work / name;
    EXPECT_EQ(FileNames(folder),
              (std::set<std::string>{"vdm_photon_data_cycle_1.dat", "vdm_photon_data_cycle_2.dat",
                                     "vdm_photon_parameter.txt"}));
    for (const char* file : {"vdm_photon_data_cycle_1.dat", "vdm_photon_data_cycle_2.dat"})
    {
        ASSERT_EQ(fs::file_size(folder / file), 4000u) << file;
        const std::vector<std::int32_t> counts = ReadCounts(folder / file);
        for (std::size_t k = 0; k < counts.size(); ++k)
        {
            ASSERT_GE(counts[k], 0) << file << " step " << k;
        }
    }
    // The report repeats the summary's rows and the console's seconds.
    EXPECT_EQ(ReadFile(folder / "vdm_photon_parameter.txt"),
              PlatformText(vdm::test::Report(
                  ShortRunSettings, "0", {ShortRunSpeciesText},
                  "vdm_photon_data_cycle_1.dat\nvdm_photon_data_cycle_2.dat\n", seconds)));
}

// A current folder whose name is not ASCII: the run is whole and the first
// line names the folder in UTF-8.
TEST_F(ProgramBinary, NonAsciiCurrentFolderIsKept)
{
    Work = Root / fs::path(u8"Mess-L\u00e4ufe \u03a9 \u6e2c\u5b9a");
    fs::create_directory(Work);
    const CProcessResult run = Run("1\n1000\nn\n" + ShortRunSpecies + "1\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, "");
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());
    EXPECT_NE(run.Out.find("Mess-L\xc3\xa4ufe \xce\xa9 \xe6\xb8\xac\xe5\xae\x9a"),
              std::string::npos);
    EXPECT_EQ(FileNames(Work / name),
              (std::set<std::string>{"vdm_photon_data_cycle_1.dat", "vdm_photon_parameter.txt"}));
    EXPECT_EQ(fs::file_size(Work / name / "vdm_photon_data_cycle_1.dat"), 4000u);
}

TEST_F(ProgramBinary, NoMoleculesEndsAfterTheSummaryWithAnEmptyFolder)
{
    const CProcessResult run = Run("n\n0\n1\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, "");
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(run.Out, PlatformText(DirectoryLine(fs::canonical(Work) / name) + DefaultScreen +
                                    "\n\n" + "Molekuelspeziesanzahl eingeben: " + CyclesPrompt +
                                    vdm::test::Summary({.Time = "1e+12"}) +
                                    "CLattice::RunSimulation() error: No Molecules defined !\n"));
    EXPECT_EQ(FileNames(Work), std::set<std::string>{name});
    EXPECT_TRUE(fs::is_empty(Work / name));
}

TEST_F(ProgramBinary, EndOfInputAtEveryStageStopsWithOneMessage)
{
    struct CStage
    {
        const char* Name;
        std::string Input;
        std::string Prompt; // the unanswered prompt, as printed
    };
    const std::vector<CStage> stages = {
        {"menu choice", "",
         "\nEnter number (1, ..., 11) to change parameter or press (n) to continue: "},
        {"value prompt", "1\n", "enter total step nubmer: "},
        {"input-error loop", "x\n", "input error: please press (n) to continue: "},
        {"species dialogue", "n\n1\n10\n", "Diffusionskonstante: "},
        {"cycles prompt", "n\n" + ShortRunSpecies, CyclesPrompt},
    };
    for (const CStage& stage : stages)
    {
        SCOPED_TRACE(stage.Name);
        ClearWork();
        const CProcessResult run = Run(stage.Input);
        EXPECT_EQ(run.Status, 1);
        std::string prompt = stage.Prompt;
        prompt.erase(0, prompt.find_first_not_of('\n'));
        prompt.erase(prompt.size() - 1);
        EXPECT_EQ(run.Err, PlatformText("error: input ended at the prompt \"" + prompt +
                                        "\"; the run is stopped\n"));
        // The transcript ends with the unanswered prompt and a line end.
        const std::string end = PlatformText(stage.Prompt + "\n");
        ASSERT_GE(run.Out.size(), end.size());
        EXPECT_EQ(run.Out.substr(run.Out.size() - end.size()), end);
        const std::string name = FolderName(run.Out);
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(FileNames(Work), std::set<std::string>{name});
        EXPECT_TRUE(fs::is_empty(Work / name));
    }
}

TEST_F(ProgramBinary, ZeroStepsPrintANotANumberBleachRate)
{
    const CProcessResult run = Run("1\n0\nn\n" + ShortRunSpecies + "1\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, "");
    EXPECT_NE(run.Out.find(PlatformText("Messdauer:\t\t0 s\n")), std::string::npos);
    EXPECT_NE(run.Out.find(PlatformText(
                  "\n\nRunning Cycle: 1\n\n\nBleich-Rate: nan s^(-1)\n\nComputation time: ")),
              std::string::npos)
        << run.Out.substr(run.Out.size() - 100);
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(fs::file_size(Work / name / "vdm_photon_data_cycle_1.dat"), 0u);
    EXPECT_NE(ReadFile(Work / name / "vdm_photon_parameter.txt")
                  .find(PlatformText("Bleich-Rate:\t\tnan s^(-1)\n\n")),
              std::string::npos);
}

TEST_F(ProgramBinary, ZeroCyclesStillWriteTheReport)
{
    const CProcessResult run = Run("1\n1000\nn\n" + ShortRunSpecies + "0\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Out.find("Running Cycle"), std::string::npos);
    EXPECT_NE(
        run.Out.find(PlatformText("Bleach-Limit:\t\t0 cycles \n\n\n\nBleich-Rate: 0 s^(-1)\n")),
        std::string::npos);
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(FileNames(Work / name), std::set<std::string>{"vdm_photon_parameter.txt"});
    EXPECT_NE(
        ReadFile(Work / name / "vdm_photon_parameter.txt")
            .find(PlatformText("\nAusgabe-Dateien\n===============\n\n\n\nComputation time: ")),
        std::string::npos);
}

// A thousand trace files are open at once through the cycle: more than the C
// runtime of Windows allows unless raised, more than a usual soft limit.
TEST_F(ProgramBinary, AThousandMoleculesWriteEveryTraceFile)
{
    const CProcessResult run = Run("1\n10\n11\non\nn\n1\n1000\n100\n100000\n0\n0\n1\n");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, "");
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());
    std::set<std::string> expected{name};
    for (int m = 1; m <= 1000; ++m)
    {
        expected.insert("species_1_mol_" + std::to_string(m) + "_pos_cycle_1.txt");
    }
    ASSERT_EQ(FileNames(Work), expected);
    for (const std::string& file : expected)
    {
        if (file != name)
        {
            ASSERT_EQ(vdm::test::CountLines(ReadFile(Work / file)), 10u) << file;
        }
    }
}

TEST_F(ProgramBinary, AnOutputFileThatCannotBeWrittenFailsTheRun)
{
    // A folder in the way of the first trace file: the run goes on, reports it
    // on standard error and ends with a failure status.
    const std::string blocked = "species_1_mol_1_pos_cycle_1.txt";
    const CProcessResult run =
        Run("1\n100\n11\non\nn\n" + ShortRunSpecies + "1\n", CRunOptions{false, 0, {blocked}});
    EXPECT_NE(run.Status, 0);
    EXPECT_NE(run.Status, vdm::test::AbortStatus);
    EXPECT_NE(run.Err.find(blocked), std::string::npos) << run.Err;
    EXPECT_NE(run.Out.find(PlatformText("\nComputation time: ")), std::string::npos);
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(fs::exists(Work / name / "vdm_photon_parameter.txt"));
    EXPECT_EQ(fs::file_size(Work / name / "vdm_photon_data_cycle_1.dat"), 400u);
}

TEST_F(ProgramBinary, FolderThatCannotBeCreatedStopsBeforeTheMenu)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps a running process's current folder from being removed";
#endif
    const CProcessResult run = Run("n\n0\n1\n", CRunOptions{true, 0, {}});
    EXPECT_NE(run.Status, 0);
    EXPECT_NE(run.Status, vdm::test::AbortStatus);
    EXPECT_NE(run.Err, "");
    EXPECT_EQ(run.Out.find("Parameter Settings"), std::string::npos) << run.Out;
}

TEST_F(ProgramBinary, ExhaustedMemoryEndsWithTheReason)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#elif defined(_WIN32)
    GTEST_SKIP() << "Windows has no limit of a process's address space";
#else
    // The largest molecule count with address space limited to 2 GiB.
    const CProcessResult run =
        Run("n\n1\n4294967295\n1\n1\n0\n0\n1\n", CRunOptions{false, std::uint64_t(2) << 30, {}});
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, PlatformText("error: std::bad_alloc\n"));
    EXPECT_EQ(run.Out.find("Anzahl der Simulationszyklen"), std::string::npos);
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(fs::is_empty(Work / name));
#endif
}

} // namespace
// Everything a seeded run wrote: its photon files and report (computation
// time aside) and the trace files, by name.
std::map<std::string, std::string> SeededRunFiles(const fs::path& work, const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(work / folder))
    {
        files[entry.path().filename().string()] = ReadFile(entry.path());
    }
    std::string& report = files["vdm_photon_parameter.txt"];
    report = report.substr(0, report.find("Computation time"));
    for (const auto& entry : fs::directory_iterator(work))
    {
        if (entry.is_regular_file())
        {
            files[entry.path().filename().string()] = ReadFile(entry.path());
        }
    }
    return files;
}

TEST_F(ProgramBinary, SameSeedGivesTheSameFilesWhateverTheThreads)
{
    const std::string& input = TwoTracedSpecies;
    std::map<std::string, std::string> first;
    for (const char* threads : {"1", "2", "8"})
    {
        SCOPED_TRACE(threads);
        CRunOptions options;
        options.Args = {"--seed", "424242"};
        options.Threads = threads;
        const CProcessResult run = Run(input, options);
        ASSERT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(run.Err, "");
        const std::string folder = FolderName(run.Out);
        const std::string report = ReadFile(Work / folder / "vdm_photon_parameter.txt");
        EXPECT_EQ(report.substr(report.rfind(PlatformText(" s\n"))),
                  PlatformText(" s\nSeed: 424242\n"));
        ExpectTheFilesOfTheFirstRun(first, SeededRunFiles(Work, folder));
    }
    CRunOptions options;
    options.Args = {"--seed", "424243"};
    const CProcessResult other = Run(input, options);
    ASSERT_EQ(other.Status, 0) << other.Err;
    const std::map<std::string, std::string> files = SeededRunFiles(Work, FolderName(other.Out));
    for (const auto& [name, bytes] : files)
    {
        if (name.rfind("vdm_photon_data", 0) == 0 || name.rfind("species_", 0) == 0)
        {
            EXPECT_TRUE(bytes != first.at(name)) << name << " did not change with the seed";
        }
    }
}

TEST_F(ProgramBinary, EveryKernelNamesItselfAndGivesTheSameFiles)
{
    const std::string& input = TwoTracedSpecies;
    std::map<std::string, std::string> first;
    for (const EStepKernel kernel : AllStepKernels)
    {
        SCOPED_TRACE(KernelName(kernel));
        if (!KernelSupported(kernel))
        {
            continue; // refused below
        }
        CRunOptions options;
        options.Env = {{"VDM_KERNEL", KernelName(kernel)}};
        options.Args = {"--version"};
        const CProcessResult version = Run("", options);
        EXPECT_EQ(version.Status, 0);
        EXPECT_EQ(version.Out, PlatformText("velkadrimonta 1.02\nStep kernel: " +
                                            std::string(KernelName(kernel)) + "\n"));
        options.Args = {"--seed", "424242"};
        const CProcessResult run = Run(input, options);
        ASSERT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(run.Err, "");
        ExpectTheFilesOfTheFirstRun(first, SeededRunFiles(Work, FolderName(run.Out)));
    }
    // Without VDM_KERNEL the best kernel runs; a kernel that is unknown or
    // that cannot run is refused before anything else happens.
    CRunOptions best;
    best.Args = {"--version"};
    EXPECT_EQ(Run("", best).Out, PlatformText("velkadrimonta 1.02\nStep kernel: " +
                                              std::string(KernelName(BestKernel())) + "\n"));
    std::vector<std::pair<std::string, std::string>> refused = {
        {"sse9", "VDM_KERNEL=sse9: unknown kernel (scalar, avx2 or avx512 are known)"},
        {"AVX2", "VDM_KERNEL=AVX2: unknown kernel (scalar, avx2 or avx512 are known)"}};
    for (const EStepKernel kernel : AllStepKernels)
    {
        if (!KernelSupported(kernel))
        {
            const std::string name = KernelName(kernel);
            refused.push_back(
                {name, "VDM_KERNEL=" + name +
                           (KernelBuilt(kernel) ? ": this processor does not support it"
                                                : ": this build has no such kernel")});
        }
    }
    for (const auto& [request, message] : refused)
    {
        for (const char* arg : {"--version", "--seed"})
        {
            SCOPED_TRACE(request + " " + arg);
            CRunOptions options;
            options.Env = {{"VDM_KERNEL", request}};
            options.Args = {arg};
            if (std::string(arg) == "--seed")
            {
                options.Args.push_back("1");
            }
            const CProcessResult run = Run(input, options);
            EXPECT_EQ(run.Status, 2);
            EXPECT_EQ(run.Out, "");
            EXPECT_EQ(run.Err, PlatformText("velkadrimonta: error: " + message + "\n"));
            EXPECT_TRUE(fs::is_empty(Work));
        }
    }
}

TEST_F(ProgramBinary, UsageErrorExitsTwoBeforeAnyFolder)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--seed", "-1"}, {"--seed"}, {"--frobnicate"}})
    {
        CRunOptions options;
        options.Args = args;
        const CProcessResult run = Run("n\n0\n1\n", options);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find(
                      PlatformText("usage: velkadrimonta [--seed N] [--time-tags [--clock S]]\n")),
                  std::string::npos)
            << run.Err;
        EXPECT_TRUE(fs::is_empty(Work));
    }
}

namespace
{
std::string CycleFile(int cycle)
{
    return "vdm_photon_data_cycle_" + std::to_string(cycle) + ".dat";
}
} // namespace

TEST_F(ProgramBinary, CountsBeyondTheFileFormatSaturateWithAWarning)
{
    struct CCase
    {
        const char* Name;
        std::string Input;
        std::size_t Steps;
        int Cycles;
    };
    const CCase cases[] = {
        // An immobile species keeps the time step at 100000 s: 30 kcps of
        // background alone are 3e9 counts per step.
        {"immobile species, ordinary background", "1\n1000\n7\n30\nn\n1\n5\n0\n200000\n0\n0\n1\n",
         1000, 1},
        {"tiny dead time, huge background and brightness",
         "1\n1000\n3\n0.01\n7\n1000\n8\n1e-16\nn\n1\n1\n10\n1e15\n0\n0\n1\n", 1000, 1},
        // No signal: the background is exactly 2147483647, the afterpulses
        // of each step go beyond it.
        {"afterpulses on a clamped background",
         "1\n300\n7\n30\n9\n50\n10\n1e-12\nn\n1\n5\n0\n0\n0\n0\n2\n", 300, 2},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        ClearWork();
        CRunOptions options;
        options.Args = {"--seed", "2"};
        const CProcessResult run = Run(c.Input, options);
        EXPECT_EQ(run.Status, 0);
        const std::string name = FolderName(run.Out);
        ASSERT_FALSE(name.empty());
        // With this seed every step of the reproductions goes beyond the
        // ceiling (some other placements leave steps exactly on it).
        std::string warnings;
        for (int cycle = 1; cycle <= c.Cycles; ++cycle)
        {
            const std::vector<std::int32_t> counts = ReadCounts(Work / name / CycleFile(cycle));
            EXPECT_EQ(counts.size(), c.Steps);
            EXPECT_TRUE(std::all_of(counts.begin(), counts.end(),
                                    [](std::int32_t v) { return v == 2147483647; }))
                << "cycle " << cycle;
            warnings += "warning: cycle " + std::to_string(cycle) + ": " + std::to_string(c.Steps) +
                        " steps exceeded 2147483647 counts and were written as 2147483647\n";
        }
        EXPECT_EQ(run.Err, PlatformText(warnings));
    }
}

TEST_F(ProgramBinary, AbsurdSettingsEndSoonInLittleMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#else
    struct CCase
    {
        const char* Name;
        std::string Input;
    };
    const CCase cases[] = {
        // A transmission draw per photon took 18 s per molecule and step.
        {"brightest molecules, half transmitted", "1\n1000\n6\n50\nn\n1\n20\n10\n1e308\n0\n0\n1\n"},
        // An afterpulse draw per count took 93 s for 5 steps.
        {"background 1e12 kcps, 0.001 % afterpulses",
         "1\n1000\n7\n1e12\n9\n0.001\n10\n1e-4\nn\n1\n1\n10\n1e5\n0\n0\n1\n"},
        // The pending afterpulses ran out of memory.
        {"background 1e12 kcps, every count an afterpulse",
         "1\n1000\n7\n1e12\n9\n100\n10\n1e-4\nn\n1\n1\n10\n1e5\n0\n0\n1\n"},
    };
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        ClearWork();
        CRunOptions options;
        options.AddressLimit = std::uint64_t(1) << 30;
        const CProcessResult run = Run(c.Input, options);
        EXPECT_EQ(run.Status, 0) << run.Err;
        const std::string name = FolderName(run.Out);
        ASSERT_FALSE(name.empty());
        const std::vector<std::int32_t> counts =
            ReadCounts(Work / name / "vdm_photon_data_cycle_1.dat");
        EXPECT_EQ(counts.size(), 1000u);
        EXPECT_TRUE(
            std::all_of(counts.begin(), counts.end(), [](std::int32_t v) { return v >= 0; }));
        EXPECT_TRUE(fs::exists(Work / name / "vdm_photon_parameter.txt"));
    }
#endif
}

TEST_F(ProgramBinary, ACrLfDialogueGivesTheFilesOfTheLfOne)
{
    const std::string lf = "1\n500\n6\n70\n9\n20\n10\n3e-5\n11\non\nn\n" + ShortRunSpecies + "2\n";
    std::string crlf;
    for (const char c : lf)
    {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    CRunOptions options;
    options.Args = {"--seed", "99"};
    const CProcessResult first = Run(lf, options);
    ASSERT_EQ(first.Status, 0) << first.Err;
    const std::string firstFolder = FolderName(first.Out);
    const std::map<std::string, std::string> expected = SeededRunFiles(Work, firstFolder);
    ClearWork();
    const CProcessResult run = Run(crlf, options);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, "");
    const std::string folder = FolderName(run.Out);
    EXPECT_TRUE(SeededRunFiles(Work, folder) == expected);
    EXPECT_EQ(expected.size(), 2u + 1u + 2u * 10u); // counts, report, traces
    // The transcripts differ only in the folder name and the seconds.
    const auto withoutTime = [](std::string out, const std::string& name)
    {
        out.replace(out.find(name), name.size(), "");
        return out.substr(0, out.rfind("Computation time: "));
    };
    EXPECT_EQ(withoutTime(run.Out, folder), withoutTime(first.Out, firstFolder));
}

TEST_F(ProgramBinary, AnInterruptedRunKeepsItsFinishedCycles)
{
    if (vdm::test::RunningUnderWine())
    {
        GTEST_SKIP() << "Wine delivers no console control event to a process group";
    }
    using vdm::test::EInterrupt;
    struct CCase
    {
        const char* Name;
        EInterrupt Kind;
        int Status;
        std::uint32_t Cycles;      // asked for
        std::uint32_t Interrupted; // the cycle the interrupt falls into
    };
#ifdef _WIN32
    constexpr int interruptStatus = 143; // both arrive as Ctrl-Break
#else
    constexpr int interruptStatus = 130;
#endif
    const CCase cases[] = {
        {"interrupt in the second cycle", EInterrupt::Interrupt, interruptStatus, 3, 2},
        {"termination in the second cycle", EInterrupt::Terminate, 143, 3, 2},
        {"interrupt in the only cycle", EInterrupt::Interrupt, interruptStatus, 1, 1},
#ifndef _WIN32
        // A closed terminal; Windows' closed console window cannot be sent.
        {"hangup in the second cycle", EInterrupt::Hangup, 129, 3, 2},
#endif
    };
    // 50000 steps of two traced molecules; 1000 background counts per step,
    // each with an afterpulse, make a cycle take about a second.
    const std::string settings =
        "1\n50000\n7\n1.5e5\n9\n100\n10\n1e-5\n11\non\nn\n1\n2\n10\n1e5\n0\n0\n";
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        ClearWork();
        vdm::test::CProcess process(VDM_BINARY,
                                    ProgramOptions(settings + std::to_string(c.Cycles) + "\n"));
        ASSERT_TRUE(process.Started());
        ASSERT_TRUE(vdm::test::WaitForOutput(
            process, PlatformText("Running Cycle: " + std::to_string(c.Interrupted) + "\n")));
        ASSERT_TRUE(process.Interrupt(c.Kind));
        const CProcessResult run = process.Wait();

        const std::uint32_t finished = c.Interrupted - 1;
        EXPECT_EQ(run.Status, c.Status);
        EXPECT_EQ(run.Err,
                  PlatformText("interrupted in cycle " + std::to_string(c.Interrupted) + " of " +
                               std::to_string(c.Cycles) + "; the report lists the " +
                               std::to_string(finished) +
                               (finished == 1 ? " finished cycle\n" : " finished cycles\n")));
        EXPECT_NE(run.Out.find(PlatformText("\n\nBleich-Rate: ")), std::string::npos);
        const std::string name = FolderName(run.Out);
        ASSERT_FALSE(name.empty());

        // The finished cycles' files, complete; nothing of the unfinished one.
        std::set<std::string> inFolder = {"vdm_photon_parameter.txt"};
        std::set<std::string> traces = {name};
        std::string fileList;
        for (std::uint32_t cycle = 1; cycle <= finished; ++cycle)
        {
            inFolder.insert(CycleFile(static_cast<int>(cycle)));
            fileList += PlatformText(CycleFile(static_cast<int>(cycle)) + "\n");
            EXPECT_EQ(fs::file_size(Work / name / CycleFile(static_cast<int>(cycle))), 200000u);
            for (const char* molecule : {"1", "2"})
            {
                const std::string trace = std::string("species_1_mol_") + molecule + "_pos_cycle_" +
                                          std::to_string(cycle) + ".txt";
                traces.insert(trace);
                EXPECT_EQ(vdm::test::CountLines(ReadFile(Work / trace)), 50000u) << trace;
            }
        }
        EXPECT_EQ(FileNames(Work / name), inFolder);
        EXPECT_EQ(FileNames(Work), traces);
        // The report counts only the finished cycles, as the analysis needs.
        const std::string report = ReadFile(Work / name / "vdm_photon_parameter.txt");
        EXPECT_EQ(report.substr(0, report.find(PlatformText("\n"))),
                  "Cycle-Anzahl:\t\t" + std::to_string(finished));
        const std::string listHead = PlatformText("===============\n");
        const std::size_t list = report.find(listHead);
        ASSERT_NE(list, std::string::npos);
        EXPECT_EQ(
            report.substr(list + listHead.size(), fileList.size() + 2 * PlatformText("\n").size()),
            fileList + PlatformText("\n\n"));
    }
}

// The second interrupt ends the program at once; whether it comes before
// the ordered end is done is up to the scheduler, so only the status is sure.
TEST_F(ProgramBinary, ASecondInterruptStillEndsTheRun)
{
    if (vdm::test::RunningUnderWine())
    {
        GTEST_SKIP() << "Wine delivers no console control event to a process group";
    }
    vdm::test::CProcess process(
        VDM_BINARY,
        ProgramOptions("1\n50000\n7\n1.5e5\n9\n100\n10\n1e-5\nn\n1\n2\n10\n1e5\n0\n0\n5\n"));
    ASSERT_TRUE(process.Started());
    ASSERT_TRUE(vdm::test::WaitForOutput(process, PlatformText("Running Cycle: 1\n")));
    ASSERT_TRUE(process.Interrupt());
    process.Interrupt();
    const CProcessResult run = process.Wait();
#ifdef _WIN32
    EXPECT_NE(run.Status, 0);
#else
    EXPECT_EQ(run.Status, 130);
#endif
    EXPECT_EQ(run.Out.find("Running Cycle: 2"), std::string::npos);
}

TEST_F(ProgramBinary, StepsWhoseCountsCannotBeHeldAreRefusedByName)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit allows";
#else
    // 4 x 10^11 bytes of counts per cycle, with 2 GiB of address space.
    CRunOptions options;
    options.AddressLimit = std::uint64_t(2) << 30;
    const CProcessResult run = Run("1\n100000000000\nn\n" + ShortRunSpecies + "1\n", options);
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, PlatformText("error: Total step number 100000000000: the counts of one "
                                    "cycle (4 bytes a step) do not fit in memory; the run is "
                                    "stopped\n"));
    EXPECT_EQ(run.Out.find("Running Cycle"), std::string::npos);
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(fs::is_empty(Work / name));
#endif
}

namespace
{
// The report's cycle count and its file list, with the report's line ends.
void ExpectReportLists(const fs::path& report, int cycles)
{
    std::string list;
    for (int cycle = 1; cycle <= cycles; ++cycle)
    {
        list += PlatformText(CycleFile(cycle) + "\n");
    }
    const std::string text = ReadFile(report);
    EXPECT_EQ(text.substr(0, text.find(PlatformText("\n"))),
              "Cycle-Anzahl:\t\t" + std::to_string(cycles));
    const std::string head = PlatformText("===============\n");
    const std::size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.substr(at + head.size(), list.size() + 2 * PlatformText("\n").size()),
              list + PlatformText("\n\n"));
}
} // namespace

// A disk full for a moment: the second cycle's first trace file fails, the
// third cycle would write fine again. The run stops in the failed cycle and
// keeps only the finished one, as an interrupted run does, with status 1.
TEST_F(ProgramBinary, AFailedWriteEndsTheRunWithTheFinishedCycles)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that fails every write (/dev/full)";
#else
    const std::string full = "species_1_mol_1_pos_cycle_2.txt";
    fs::create_symlink("/dev/full", Work / full);
    // 1000 steps: 30 kB of trace a molecule, more than a stream's buffer.
    const CProcessResult run = Run("1\n1000\n11\non\nn\n" + ShortRunSpecies + "3\n");
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, "cannot write \"" + full +
                           "\": No space left on device\n"
                           "stopped after a failed write in cycle 2 of 3; the report lists the 1 "
                           "finished cycle\n");
    EXPECT_EQ(run.Out.find("Running Cycle: 3"), std::string::npos);
    EXPECT_NE(run.Out.find("\n\nBleich-Rate: "), std::string::npos);
    const std::string name = FolderName(run.Out);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(FileNames(Work / name),
              (std::set<std::string>{CycleFile(1), "vdm_photon_parameter.txt"}));
    EXPECT_EQ(fs::file_size(Work / name / CycleFile(1)), 4000u);
    std::set<std::string> expected = {name};
    for (int m = 1; m <= 10; ++m)
    {
        expected.insert("species_1_mol_" + std::to_string(m) + "_pos_cycle_1.txt");
    }
    EXPECT_EQ(FileNames(Work), expected);
    ExpectReportLists(Work / name / "vdm_photon_parameter.txt", 1);
#endif
}

// Standard output closed before the start (a reader that went away during
// the dialogue): the run goes on, its files are those of the same run with a
// reader, and standard error says once what was lost.
TEST_F(ProgramBinary, AClosedStandardOutputCostsOnlyTheConsoleText)
{
    const std::string input = "1\n100\n11\non\nn\n" + ShortRunSpecies + "2\n";
    CProcessOptions closed = ProgramOptions(input, {"--seed", "17"});
    closed.OutputClosed = true;
    const CProcessResult run = vdm::test::RunProcess(VDM_BINARY, closed);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, PlatformText("warning: standard output cannot be written; the run goes on "
                                    "without its console text\n"));
    std::string folder;
    for (const auto& entry : fs::directory_iterator(Work))
    {
        if (entry.is_directory())
        {
            folder = entry.path().filename().string();
        }
    }
    ASSERT_FALSE(folder.empty());
    ExpectReportLists(Work / folder / "vdm_photon_parameter.txt", 2);
    const std::map<std::string, std::string> files = SeededRunFiles(Work, folder);

    ClearWork();
    CRunOptions options;
    options.Args = closed.Args;
    const CProcessResult reference = Run(input, options);
    ASSERT_EQ(reference.Status, 0) << reference.Err;
    EXPECT_TRUE(SeededRunFiles(Work, FolderName(reference.Out)) == files);
    EXPECT_EQ(files.size(), 2u + 1u + 2u * 10u); // counts, report, traces
}

// Help and version are the whole output: one that cannot be written fails.
TEST_F(ProgramBinary, HelpAndVersionThatCannotBeWrittenExitOne)
{
    for (const char* arg : {"--help", "--version"})
    {
        SCOPED_TRACE(arg);
        CProcessOptions options;
        options.Args = {arg};
        options.OutputClosed = true;
        const CProcessResult run = vdm::test::RunProcess(VDM_BINARY, options);
        EXPECT_EQ(run.Status, 1);
        const std::string what = std::string(arg).substr(2);
        const std::string head =
            "velkadrimonta: error: cannot write the " + what + " to standard output: ";
        EXPECT_EQ(run.Err.rfind(head, 0), 0u) << run.Err;
#ifndef _WIN32
        EXPECT_EQ(run.Err, head + "Broken pipe\n");
#endif
    }
}
