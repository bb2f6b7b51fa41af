// The output folder, the photon count file, the parameter report and the
// reporting of output files that cannot be written.

#include "model/Lattice.h"
#include "output/OutputDir.h"
#include "output/OutputErrors.h"
#include "output/OutputFiles.h"
#include "output/RunFiles.h"
#include "support/ConsoleTestSupport.h"
#include "support/LatticeTestSupport.h"
#include "support/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace vdm;
using namespace vdm::test;

namespace
{

// Reseeds the global rand() and draws n names, so element i is the name that attempt i of
// CreateOutputDirSeeded with the same seed tries. Each call restarts the sequence, and anything
// else using rand() continues from where this leaves it.
std::vector<std::string> DrawNames(unsigned seed, int n)
{
    std::srand(seed);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
    {
        names.push_back(DrawFolderName());
    }
    return names;
}

// Builds the exact line the program prints before it tries a folder. std::quoted puts a backslash
// before quotes and backslashes in the path, so the separators of a Windows path come out doubled.
std::string Announcement(const std::string& path)
{
    std::ostringstream line;
    line << "create_directory() = " << std::quoted(path) << "\n";
    return line.str();
}

// The platform's directory separator, as the program puts it into paths.
const std::string Sep(1, static_cast<char>(fs::path::preferred_separator));

using OutputDir = CTempDirTest;

TEST(FolderName, FifteenCharactersOfTheAlphabetFromRandModulo62)
{
    // The expected name is finished before DrawNames runs, because both draw from the one global
    // generator and DrawNames seeds it again.
    std::srand(20240607u);
    std::string expected;
    for (int i = 0; i < 15; ++i)
    {
        // The alphabet is spelled out instead of taken from FolderAlphabet, so a change of that
        // constant fails here. A remainder of 10 gives 'A', 36 gives 'a' and 61 gives 'z'.
        expected +=
            "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[std::rand() % 62];
    }
    EXPECT_EQ(DrawNames(20240607u, 1)[0], expected);

    // Over many names every one of the 62 characters occurs and nothing else.
    std::set<char> seen;
    // 1000 names hold 15000 characters, about 242 for each of the 62, so a character the generator
    // can produce is practically certain to occur.
    for (const std::string& name : DrawNames(7u, 1000))
    {
        ASSERT_EQ(name.size(), 15u);
        seen.insert(name.begin(), name.end());
    }
    // The set iterates in ascending character order, so this comparison also needs FolderAlphabet
    // to be sorted that way: digits, then capitals, then small letters.
    EXPECT_EQ(std::string(seen.begin(), seen.end()), std::string(FolderAlphabet));
}

TEST_F(OutputDir, CreatesTheFirstNameAndAnnouncesItsQuotedPath)
{
#ifdef _WIN32
    // No Windows name holds a quote or a backslash: the separators show the quoted form.
    const fs::path odd = Dir / "run A";
    std::string escaped;
    for (const char c : Dir.string())
    {
        // Does by hand what std::quoted does to a backslash, so that the expected text does not
        // depend on the function being checked.
        escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    const std::string expectedPath = escaped + "\\\\run A\\\\";
#else
    // A quote and a backslash in the current directory show the quoted form.
    const fs::path odd = Dir / "run \"A\"\\x";
    // Read without the C++ escapes, the folder run "A"\x has to appear as run \"A\"\\x, with a
    // backslash before each quote and before the backslash itself.
    const std::string expectedPath = Dir.string() + "/run \\\"A\\\"\\\\x/";
#endif
    fs::create_directory(odd);
    // CreateOutputDirSeeded takes no folder argument; it creates the new folder in the current
    // directory, so the directory has to be changed first.
    fs::current_path(odd);
    std::ostringstream out;
    const std::string name = CreateOutputDirSeeded(42u, out);
    EXPECT_EQ(name, DrawNames(42u, 1)[0]);
    EXPECT_TRUE(fs::is_directory(odd / name));
    EXPECT_EQ(out.str(), "create_directory() = \"" + expectedPath + name + "\"\n");
}

// The path is never a narrow string on its way: on Windows that would name
// another folder (the runtime reads narrow strings in the ANSI code page).
TEST_F(OutputDir, NonAsciiCurrentDirectoryIsKept)
{
    // The u8 literal makes the path from UTF-8 whatever the narrow encoding of the platform is.
    // The name mixes Latin, Greek and Chinese characters, which no single one-byte code page
    // covers.
    const fs::path odd = Dir / fs::path(u8"Mess-L\u00e4ufe \u03a9 \u6e2c\u5b9a");
    fs::create_directory(odd);
    fs::current_path(odd);
    std::ostringstream out;
    const std::string name = CreateOutputDirSeeded(9u, out);
    EXPECT_EQ(name, DrawNames(9u, 1)[0]);
    EXPECT_TRUE(fs::is_directory(odd / name));
    EXPECT_EQ(out.str(), Announcement(odd.string() + Sep + name));
    // The announced path is UTF-8 on both platforms.
    EXPECT_NE(out.str().find("Mess-L\xc3\xa4ufe \xce\xa9 \xe6\xb8\xac\xe5\xae\x9a"),
              std::string::npos);
}

TEST_F(OutputDir, ClockSeededNameIsCreatedInTheCurrentDirectory)
{
    CLattice lattice(1);
    CRunFiles files(lattice);
    std::ostringstream out;
    const std::string name = lattice.CreateOutputDir(out);
    ASSERT_EQ(name.size(), FolderNameLength);
    EXPECT_EQ(name.find_first_not_of(FolderAlphabet), std::string::npos);
    EXPECT_TRUE(fs::is_directory(name));
    EXPECT_EQ(out.str(), Announcement(Dir.string() + Sep + name));
}

// A second run in the same second draws the same names: a taken name, by a
// folder of an earlier run or by any other entry, is passed over.
TEST_F(OutputDir, TakenNameIsPassedOverForTheNextOfTheSequence)
{
    for (const bool takenByFolder : {true, false})
    {
        SCOPED_TRACE(takenByFolder ? "folder" : "file");
        // Both passes work in the same folder, and the entries of the first stay there. A second
        // seed gives the second pass its own names, so that only names[0] is taken.
        const unsigned seed = takenByFolder ? 1000u : 1001u;
        const std::vector<std::string> names = DrawNames(seed, 2);
        if (takenByFolder)
        {
            fs::create_directory(names[0]);
            // The file inside the taken folder shows later that the earlier run's output was
            // neither replaced nor emptied.
            WriteFile(fs::path(names[0]) / "vdm_photon_parameter.txt", "earlier run");
        }
        else
        {
            WriteFile(names[0], "a file");
        }
        std::ostringstream out;
        EXPECT_EQ(CreateOutputDirSeeded(seed, out), names[1]);
        // Exact equality also shows that the taken name was not announced: the one line belongs to
        // the name that was finally created.
        EXPECT_EQ(out.str(), Announcement(Dir.string() + Sep + names[1]));
        EXPECT_TRUE(fs::is_directory(names[1]));
        // An empty folder shows that this is a new one, not an existing one taken over.
        EXPECT_TRUE(fs::is_empty(names[1]));
        if (takenByFolder)
        {
            EXPECT_EQ(ReadFile(fs::path(names[0]) / "vdm_photon_parameter.txt"), "earlier run");
        }
        else
        {
            EXPECT_EQ(ReadFile(names[0]), "a file");
        }
    }
}

TEST_F(OutputDir, GivesUpAfterTheBoundedNumberOfTakenNames)
{
    // One name more than the allowed attempts: the extra one stays free, and the check that it
    // does not exist afterwards shows that the search stopped at the limit.
    const std::vector<std::string> names = DrawNames(77u, MaxFolderNameAttempts + 1);
    for (int i = 0; i < MaxFolderNameAttempts; ++i)
    {
        // The names are taken by files, not folders, so that a directory found at the end could
        // only have been made by the call under test.
        WriteFile(names[static_cast<std::size_t>(i)], "");
    }
    const std::string last = Dir.string() + Sep + names[MaxFolderNameAttempts - 1];
    std::ostringstream out;
    try
    {
        CreateOutputDirSeeded(77u, out);
        // Reached only if the call returns normally. An exception of another type passes the
        // handler below and fails the test through GoogleTest.
        FAIL() << "no failure";
    }
    catch (const COutputDirError& e)
    {
        EXPECT_EQ(std::string(e.what()), "create_directory(\"" + last + "\"): File exists");
    }
    // The announcement is the only line, for the last name tried.
    EXPECT_EQ(out.str(), Announcement(last));
    EXPECT_FALSE(fs::exists(names[MaxFolderNameAttempts]));
    for (const auto& entry : fs::directory_iterator(Dir))
    {
        EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    }
}

// Any failure other than a taken name stops at once, with the OS reason.
TEST_F(OutputDir, StopsAtOnceWhenTheFolderCannotBeCreated)
{
#ifdef _WIN32
    if (RunningUnderWine())
    {
        GTEST_SKIP() << "Wine does not hold folder paths to the 248 characters of Windows";
    }
    // A current directory so deep that a folder in it passes the 248
    // characters Windows allows a folder's path (the program is not long-path
    // aware); the reason's wording is the runtime's.
    constexpr std::size_t depth = 240;
    const std::string reason;
#else
    // A current directory so deep that its path plus "/" and 15 characters
    // exceeds the longest path the system takes (4095 characters).
    constexpr std::size_t depth = 4085;
    const std::string reason = "File name too long";
#endif
    // Descends in parts of up to 200 characters, below the usual limit of 255 for a single name.
    // The last part takes what is left after one separator, so the path ends at exactly depth
    // characters. With depth 4085, a folder name then makes 4085 + 1 + 15 = 4101 characters, past
    // the limit of 4095; with 240 it makes 256, past 248.
    while (fs::current_path().string().size() < depth)
    {
        const std::size_t left = depth - fs::current_path().string().size() - 1;
        const std::string part(std::min<std::size_t>(left, 200), 'd');
        fs::create_directory(part);
        fs::current_path(part);
    }
    const std::string cwd = fs::current_path().string();
    ASSERT_EQ(cwd.size(), depth);
    const std::string path = cwd + Sep + DrawNames(3u, 1)[0];
    std::ostringstream out;
    try
    {
        CreateOutputDirSeeded(3u, out);
        FAIL() << "no failure";
    }
    catch (const COutputDirError& e)
    {
        const std::string head = "create_directory(\"" + path + "\"): ";
        const std::string what = e.what();
        // The head is compared apart from the reason, whose wording belongs to the system. Some
        // text must follow it in any case, and the full message is compared where the platform
        // branch above gives the wording.
        EXPECT_EQ(what.substr(0, head.size()), head);
        EXPECT_GT(what.size(), head.size());
        if (!reason.empty())
        {
            EXPECT_EQ(what, head + reason);
        }
    }
    // A second attempt would have added a second line, so a single announcement shows that the
    // first failure ended the search.
    EXPECT_EQ(out.str(), Announcement(path));
}

TEST_F(OutputDir, ReportsAnUnreadableCurrentDirectory)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps the current directory from being removed";
#endif
    fs::create_directory("gone");
    fs::current_path("gone");
    // POSIX lets a process remove the directory it stands in; asking for the current directory
    // then fails with "No such file or directory". The absolute path is needed because "gone"
    // would now be looked up inside the removed folder.
    fs::remove(Dir / "gone");
    std::ostringstream out;
    try
    {
        CreateOutputDirSeeded(5u, out);
        FAIL() << "no failure";
    }
    catch (const COutputDirError& e)
    {
        EXPECT_EQ(std::string(e.what()), "current_path(): No such file or directory");
    }
    // The current directory is read before anything is announced, so a failure there leaves the
    // output empty.
    EXPECT_EQ(out.str(), "");
}

using PhotonFile = CTempDirTest;

TEST_F(PhotonFile, CountsAreWrittenLittleEndianInPlaceOfAnOlderFile)
{
    fs::create_directory("F");
    WriteFile("F/vdm_photon_data_cycle_12.dat", std::string(100, 'x'));
    CLattice lattice(3);
    std::ostringstream err;
    CRunFiles files(lattice, err);
    std::string list = "vdm_photon_data_cycle_11.dat\n";
    lattice.OpenPhotonFile(12, "F", list);
    EXPECT_EQ(list, "vdm_photon_data_cycle_11.dat\nvdm_photon_data_cycle_12.dat\n");
    std::vector<std::int32_t>& counts = lattice.DetectionUnit.Detector.Counts;
    counts = {0, 1, 258, 0x01020304, std::numeric_limits<std::int32_t>::max()};
    const std::size_t capacity = counts.capacity();
    lattice.WritePhotonCounts();
    EXPECT_EQ(ReadFile("F/vdm_photon_data_cycle_12.dat"), std::string("\0\0\0\0"
                                                                      "\1\0\0\0"
                                                                      "\2\1\0\0"
                                                                      "\4\3\2\1"
                                                                      "\xff\xff\xff\x7f",
                                                                      20));
    EXPECT_TRUE(counts.empty());
    EXPECT_EQ(counts.capacity(), capacity);
    EXPECT_FALSE(files.Photon.Stream.is_open());
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(files.OutputFailed);
}

// How one output file is made unwritable, and the one line that reports it.
struct CFailureCase
{
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores only.
    const char* Name;
    std::string Path; // as given to the stream
    // The word after "cannot" in the report: open or write.
    const char* What;
    const char* Reason;
    // Sets up the obstacle with relative paths, so the run's folder has to be the current
    // directory when it is called.
    void (*Prepare)();
    // A failed write, or a count file that cannot be opened, ends the cycle
    // unfinished; a trace file that cannot be opened costs only itself.
    bool Stops;
};

// GoogleTest finds this function by the argument's type and uses it when it prints the parameter;
// without it, the raw bytes of the struct would be shown.
void PrintTo(const CFailureCase& c, std::ostream* os)
{
    *os << c.Name;
}

// A plain file stands where the folder should be, so nothing can be opened below it.
void FolderIsAFile()
{
    WriteFile("F", "");
}
#ifndef _WIN32
// Opening the link succeeds, and the failure comes only when buffered data reaches the device,
// which refuses every write as if the disk were full.
void PhotonFileIsFull()
{
    fs::create_directory("F");
    fs::create_symlink("/dev/full", "F/vdm_photon_data_cycle_1.dat");
}
#endif
// A folder with the trace file's name makes opening that file fail, while F exists, so the photon
// file is not affected. Trace files lie in the current directory, not in F.
void TraceFileIsAFolder()
{
    fs::create_directory("F");
    fs::create_directory("species_1_mol_2_pos_cycle_1.txt");
}
#ifndef _WIN32
void TraceFileIsFull()
{
    fs::create_directory("F");
    fs::create_symlink("/dev/full", "species_1_mol_2_pos_cycle_1.txt");
}
#endif

// Built from Sep at start-up. Objects in one source file are initialized in the order of their
// definitions, so Sep has to stay above this line and this line above FailureCases.
const std::string PhotonPath = "." + Sep + "F" + Sep + "vdm_photon_data_cycle_1.dat";

// Windows has no device that fails every write (/dev/full), and its reasons differ.
const CFailureCase FailureCases[] = {
#ifdef _WIN32
    {"photon_open", PhotonPath, "open", "No such file or directory", FolderIsAFile, true},
    {"trace_open", "species_1_mol_2_pos_cycle_1.txt", "open", "Permission denied",
     TraceFileIsAFolder, false},
#else
    {"photon_open", PhotonPath, "open", "Not a directory", FolderIsAFile, true},
    {"photon_write", PhotonPath, "write", "No space left on device", PhotonFileIsFull, true},
    {"trace_open", "species_1_mol_2_pos_cycle_1.txt", "open", "Is a directory", TraceFileIsAFolder,
     false},
    {"trace_write", "species_1_mol_2_pos_cycle_1.txt", "write", "No space left on device",
     TraceFileIsFull, true},
#endif
};

class OutputFailure : public CTempDirTest, public ::testing::WithParamInterface<CFailureCase>
{
};

// The failing file is reported once with its path and the reason and the run
// is marked failed. A cycle that goes on leaves every other file complete; one
// that stops leaves nothing of itself, not even the file list's entry.
TEST_P(OutputFailure, IsReportedOnceAndTheOtherFilesAreCompleteOrGone)
{
    const CFailureCase& c = GetParam();
    constexpr std::uint64_t steps = 2000; // trace files of ~50 kB: the buffer fills mid-cycle
    for (const bool reference : {true, false})
    {
        SCOPED_TRACE(reference ? "reference loop" : "engine");
        const fs::path run = Dir / (reference ? "reference" : "engine");
        fs::create_directory(run);
        fs::current_path(run);
        c.Prepare();
        CLattice lattice(11);
        lattice.UseReferenceLoop = reference;
        Configure(lattice,
                  {.Species = {{3, 10.0, 2e6, 0, 0.0}}, .Steps = steps, .SaveTrace = true});
        std::ostringstream err;
        std::ostringstream out;
        CRunFiles files(lattice, err);
        std::string list;
        const bool finished = lattice.RunCycle(1, "F", list, out);

        std::ostringstream line;
        line << "cannot " << c.What << ' ' << std::quoted(c.Path) << ": " << c.Reason << "\n";
        EXPECT_EQ(err.str(), line.str());
        EXPECT_TRUE(files.OutputFailed);
        EXPECT_EQ(files.WriteFailed, c.Stops);
        EXPECT_EQ(finished, !c.Stops);
        EXPECT_TRUE(files.TraceStreams.empty());
        EXPECT_FALSE(files.Photon.Stream.is_open());
        if (c.Stops)
        {
            EXPECT_EQ(list, "");
            std::set<std::string> left;
            for (const auto& entry : fs::recursive_directory_iterator(run))
            {
                left.insert(fs::relative(entry.path(), run).generic_string());
            }
            EXPECT_EQ(left, std::set<std::string>{"F"});
            if (reference && c.Path != PhotonPath)
            {
                // A trace file fails mid-cycle (its buffer fills): stopped at
                // the step after the failure, long before the end.
                EXPECT_EQ(out.str().find("Fortschritt: 50 %"), std::string::npos);
            }
            fs::current_path(Dir);
            continue;
        }
        EXPECT_EQ(list, "vdm_photon_data_cycle_1.dat\n");
        if (c.Path != PhotonPath)
        {
            EXPECT_EQ(fs::file_size("F/vdm_photon_data_cycle_1.dat"), 4 * steps);
        }
        for (int m = 1; m <= 3; ++m)
        {
            const std::string name = TraceFileName(1, static_cast<std::uint64_t>(m), 1);
            if (name != c.Path)
            {
                EXPECT_EQ(CountLines(ReadFile(name)), steps) << name;
            }
        }
        fs::current_path(Dir);
    }
}

// The last argument makes the test names from the cases, such as photon_open, where GoogleTest
// would otherwise number them.
INSTANTIATE_TEST_SUITE_P(Files, OutputFailure, ::testing::ValuesIn(FailureCases),
                         [](const auto& info) { return std::string(info.param.Name); });

using ParameterReport = CTempDirTest;

TEST_F(ParameterReport, OneSpeciesCharacterForCharacter)
{
    fs::create_directory("F");
    WriteFile("F/vdm_photon_parameter.txt", std::string(5000, 'x'));
    CLattice lattice(1);
    lattice.AddSpecies(10, 1.0, 100000.0, 0, 0.0);
    lattice.TotalSteps = 1000;
    lattice.MeasurementTime = static_cast<double>(lattice.TotalSteps) * lattice.TimeStep;
    lattice.BleachRate = 15.0;
    lattice.StartTime = 0;
    lattice.StopTime = 2900000000; // 2.9 s shows as 2 s
    std::ostringstream err;
    CRunFiles files(lattice, err);
    lattice.WriteParameterFile("./F/vdm_photon_parameter.txt", "vdm_photon_data_cycle_1.dat\n");
    EXPECT_EQ(ReadFile("F/vdm_photon_parameter.txt"),
              PlatformText(Report({.Time = "0.0666667",
                                   .Step = "6.66667e-05",
                                   .Steps = "1000",
                                   .SpeciesCount = "1",
                                   .Molecules = "10",
                                   .Concentration = "7.68786e-11"},
                                  "15",
                                  {{.Molecules = "10",
                                    .Concentration = "7.68786e-11",
                                    .Diffusion = "1",
                                    .Brightness = "100"}},
                                  "vdm_photon_data_cycle_1.dat\n", "2")));
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(files.OutputFailed);
    EXPECT_FALSE(files.ReportStream.is_open());
}

// Three species with none in the middle one, changed detector settings,
// TotalSteps 0 (bleach rate 0 / 0) and three cycles.
TEST_F(ParameterReport, SpeciesWithoutMoleculesKeepsItsNumber)
{
    fs::create_directory("F");
    CLattice lattice(1);
    lattice.DetectionUnit.WXY = 0.3;
    lattice.DetectionUnit.Transmission = 80.0;
    CDetector& detector = lattice.DetectionUnit.Detector;
    detector.ShotNoise = 2.5;
    detector.DeadTime = 5e-08;
    detector.ApFraction = 1.5;
    detector.ApDecay = 1e-06;
    lattice.UpdateGrid();
    lattice.AddSpecies(2, 2.5, 250000.0, 1000, 500000.0);
    lattice.AddSpecies(0, 10.0, 100000.0, 0, 0.0);
    lattice.AddSpecies(3, 0.5, 2e6, 0, 1234.5);
    lattice.Cycles = 3;
    lattice.TotalSteps = 0;
    lattice.MeasurementTime = 0.0;
    volatile double noTime = 0.0;
    lattice.BleachRate = std::copysign(noTime / noTime, -1.0); // the sign bit of x86's 0 / 0
    lattice.StartTime = 5000000000;
    lattice.StopTime = 5999999999;
    std::ostringstream err;
    CRunFiles files(lattice, err);
    lattice.WriteParameterFile("./F/vdm_photon_parameter.txt",
                               "vdm_photon_data_cycle_1.dat\nvdm_photon_data_cycle_2.dat\n"
                               "vdm_photon_data_cycle_3.dat\n");
    EXPECT_EQ(ReadFile("F/vdm_photon_parameter.txt"),
              PlatformText(Report({.Cycles = "3",
                                   .Step = "6.66667e-06",
                                   .Steps = "0",
                                   .GridX = "3.6",
                                   .GridY = "3.6",
                                   .GridZ = "4",
                                   .WXY = "0.3",
                                   .Transmission = "80",
                                   .ShotNoise = "2.5",
                                   .DeadTime = "5e-08",
                                   .ApFraction = "1.5",
                                   .ApDecay = "1e-06",
                                   .SpeciesCount = "3",
                                   .Molecules = "5",
                                   .Concentration = "1.60164e-10"},
                                  "nan",
                                  {{.Molecules = "2",
                                    .Concentration = "6.40655e-11",
                                    .Diffusion = "2.5",
                                    .Brightness = "250",
                                    .Saturation = "500",
                                    .BleachLimit = "1000"},
                                   {.Number = "3",
                                    .Molecules = "3",
                                    .Concentration = "9.60983e-11",
                                    .Diffusion = "0.5",
                                    .Brightness = "2000",
                                    .Saturation = "1.2345"}},
                                  "vdm_photon_data_cycle_1.dat\nvdm_photon_data_cycle_2.dat\n"
                                  "vdm_photon_data_cycle_3.dat\n",
                                  "0")));
    EXPECT_EQ(err.str(), "");
}

TEST_F(ParameterReport, SeededRunNamesItsSeedLast)
{
    fs::create_directory("F");
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{18446744073709551615u}})
    {
        CLattice lattice(CRunSeed{seed});
        lattice.AddSpecies(1, 1.0, 1000.0, 0, 0.0);
        CRunFiles files(lattice);
        lattice.WriteParameterFile("./F/vdm_photon_parameter.txt", "vdm_photon_data_cycle_1.dat\n");
        const std::string report = ReadFile("F/vdm_photon_parameter.txt");
        const std::string tail =
            PlatformText("vdm_photon_data_cycle_1.dat\n\n\n\nComputation time: 0 s\nSeed: " +
                         std::to_string(seed) + "\n");
        ASSERT_GE(report.size(), tail.size());
        EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    }
}

TEST_F(ParameterReport, NoCycleLeavesTheFileSectionEmpty)
{
    fs::create_directory("F");
    CLattice lattice(1);
    lattice.AddSpecies(1, 1.0, 1000.0, 0, 0.0);
    lattice.Cycles = 0;
    CRunFiles files(lattice);
    lattice.WriteParameterFile("./F/vdm_photon_parameter.txt", "");
    const std::string report = ReadFile("F/vdm_photon_parameter.txt");
    const std::string tail =
        PlatformText("\nAusgabe-Dateien\n===============\n\n\n\nComputation time: 0 s\n");
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    EXPECT_EQ(report.rfind(PlatformText("Cycle-Anzahl:\t\t0\n\n"), 0), 0u);
}

TEST_F(ParameterReport, UnwritableReportIsReportedOnce)
{
    struct CCase
    {
        const char* Path;
        int Species; // 100 species: the report fills the stream's buffer before the end
        const char* Line;
    };
    std::vector<CCase> cases = {
        {"./missing/vdm_photon_parameter.txt", 1,
         "cannot open \"./missing/vdm_photon_parameter.txt\": No such file or directory\n"}};
#ifndef _WIN32
    // A report that cannot be written needs /dev/full, which Windows has no twin of.
    fs::create_directory("F");
    fs::create_symlink("/dev/full", "F/vdm_photon_parameter.txt");
    cases.push_back({"./F/vdm_photon_parameter.txt", 1,
                     "cannot write \"./F/vdm_photon_parameter.txt\": No space left on device\n"});
    cases.push_back({"./F/vdm_photon_parameter.txt", 100,
                     "cannot write \"./F/vdm_photon_parameter.txt\": No space left on device\n"});
#endif
    for (const CCase& c : cases)
    {
        SCOPED_TRACE(c.Species);
        CLattice lattice(1);
        for (int s = 0; s < c.Species; ++s)
        {
            lattice.AddSpecies(1, 1.0, 1000.0, 0, 0.0);
        }
        std::ostringstream err;
        CRunFiles files(lattice, err);
        lattice.WriteParameterFile(c.Path, "");
        EXPECT_EQ(err.str(), c.Line);
        EXPECT_TRUE(files.OutputFailed);
        EXPECT_FALSE(files.ReportStream.is_open());
    }
}

} // namespace
