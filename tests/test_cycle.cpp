// Whole cycles: the files they leave against a straightforward replay of the
// same seeds, the console text, empty cycles and the open-file limit.

#include "model/Lattice.h"
#include "output/OutputFiles.h"
#include "output/RunFiles.h"
#include "support/LatticeTestSupport.h"
#include "support/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace vdm;
using namespace vdm::test;

namespace
{

// The small box of the shared set-up, no detector effects.
void Populate(CLattice& lattice, const std::vector<CSpeciesSetup>& species, std::uint64_t steps,
              bool saveTrace)
{
    Configure(lattice, {.Species = species, .Steps = steps, .SaveTrace = saveTrace});
}

struct CExpectedCycle
{
    std::vector<std::int32_t> Counts;
    std::vector<std::vector<std::string>> Traces; // [species][molecule]
};

// One cycle written out plainly, the trace lines formatted by an ostream.
CExpectedCycle Replay(CLattice& twin)
{
    CExpectedCycle expected;
    std::vector<std::vector<std::ostringstream>> traces(twin.Species.size());
    for (std::size_t s = 0; s < twin.Species.size(); ++s)
    {
        traces[s].resize(twin.Species[s].size());
    }
    twin.ResetMolecules();
    for (std::uint64_t k = 0; k < twin.TotalSteps; ++k)
    {
        std::uint32_t stepSum = 0;
        for (std::size_t s = 0; s < twin.Species.size(); ++s)
        {
            for (std::size_t m = 0; m < twin.Species[s].size(); ++m)
            {
                CMolecule& molecule = twin.Species[s][m];
                molecule.Move(twin);
                stepSum += twin.EmitPhotons(molecule);
                traces[s][m] << molecule.X << '\t' << molecule.Y << '\t' << molecule.Z << '\t'
                             << molecule.StepPhotons << '\n';
            }
        }
        twin.DetectionUnit.Detector.RecordStep(stepSum);
    }
    expected.Counts = twin.DetectionUnit.Detector.Counts;
    twin.DetectionUnit.Detector.Counts.clear();
    expected.Traces.resize(traces.size());
    for (std::size_t s = 0; s < traces.size(); ++s)
    {
        for (const auto& trace : traces[s])
        {
            expected.Traces[s].push_back(trace.str());
        }
    }
    return expected;
}

struct CTraceLine
{
    std::array<double, 3> Position;
    std::int32_t Photons;
};

std::vector<CTraceLine> ParseTrace(const std::string& text)
{
    std::vector<CTraceLine> lines;
    std::istringstream in(text);
    CTraceLine line{};
    while (in >> line.Position[0] >> line.Position[1] >> line.Position[2] >> line.Photons)
    {
        lines.push_back(line);
    }
    return lines;
}

using Cycle = CTempDirTest;

TEST_F(Cycle, FilesMatchAStraightforwardReplayOfTheSameSeeds)
{
    constexpr std::uint64_t steps = 3000;
    constexpr std::uint32_t cycles = 2;
    // The middle species has no molecule: no file, and the third keeps number 3.
    const std::vector<CSpeciesSetup> species = {
        {3, 10.0, 2e6, 400, 0.0}, {0, 1.0, 1e5, 0, 0.0}, {2, 2.5, 4e6, 0, 3e6}};
    CLattice lattice(21);
    CLattice twin(21);
    Populate(lattice, species, steps, true);
    Populate(twin, species, steps, true);
    const std::array<double, 3> edges = {lattice.GridX, lattice.GridY, lattice.GridZ};
    fs::create_directory("F");
    std::ostringstream out;
    std::ostringstream err;
    CRunFiles files(lattice, err);
    std::string list;
    std::int64_t photons = 0;
    for (std::uint32_t c = 1; c <= cycles; ++c)
    {
        SCOPED_TRACE(c);
        lattice.RunCycle(c, "F", list, out);
        const CExpectedCycle expected = Replay(twin);

        const std::string photonPath = "F/" + PhotonFileName(c);
        ASSERT_EQ(fs::file_size(photonPath), 4 * steps);
        const std::vector<std::int32_t> counts = ReadCounts(photonPath);
        ASSERT_EQ(counts, expected.Counts);
        EXPECT_TRUE(lattice.DetectionUnit.Detector.Counts.empty());

        // No background, afterpulses or dead time: line k of all trace files
        // sums to the count of step k.
        std::vector<std::int64_t> sums(steps, 0);
        for (std::size_t s = 0; s < species.size(); ++s)
        {
            EXPECT_FALSE(fs::exists(TraceFileName(s + 1, species[s].Count + 1, c)));
            for (std::uint32_t m = 0; m < species[s].Count; ++m)
            {
                const std::string name = TraceFileName(s + 1, m + 1, c);
                const std::string text = ReadFile(name);
                ASSERT_EQ(text, PlatformText(expected.Traces[s][m])) << name;
                const std::vector<CTraceLine> lines = ParseTrace(text);
                ASSERT_EQ(lines.size(), steps) << name;
                const double stepLength = lattice.Species[s][m].StepLength;
                for (std::uint64_t k = 0; k < steps; ++k)
                {
                    sums[k] += lines[k].Photons;
                    for (int a = 0; a < 3; ++a)
                    {
                        ASSERT_GE(lines[k].Position[a], 0.0) << name << " line " << k;
                        ASSERT_LE(lines[k].Position[a], edges[a]) << name << " line " << k;
                    }
                    if (k == 0)
                    {
                        continue; // the reset position is not written
                    }
                    // One axis per step, by StepLength (6 digits written) or
                    // to the opposite face.
                    int moved = 0;
                    for (int a = 0; a < 3; ++a)
                    {
                        const double from = lines[k - 1].Position[a];
                        const double to = lines[k].Position[a];
                        if (from == to)
                        {
                            continue;
                        }
                        ++moved;
                        const bool stepped = std::abs(std::abs(to - from) - stepLength) < 2e-5;
                        const bool reentered = to == 0.0 || to == edges[a];
                        EXPECT_TRUE(stepped || reentered) << name << " line " << k;
                    }
                    ASSERT_EQ(moved, 1) << name << " line " << k;
                }
            }
        }
        for (std::uint64_t k = 0; k < steps; ++k)
        {
            ASSERT_EQ(sums[k], counts[k]) << "step " << k;
            photons += counts[k];
        }
    }
    EXPECT_GT(photons, 1000);
    EXPECT_EQ(list, "vdm_photon_data_cycle_1.dat\nvdm_photon_data_cycle_2.dat\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(files.OutputFailed);
    EXPECT_TRUE(files.TraceStreams.empty());
    EXPECT_FALSE(files.Photon.Stream.is_open());
    for (std::size_t s = 0; s < species.size(); ++s)
    {
        for (std::size_t m = 0; m < lattice.Species[s].size(); ++m)
        {
            EXPECT_TRUE(lattice.Species[s][m].Random == twin.Species[s][m].Random);
        }
    }
}

std::string Progress(std::uint64_t steps)
{
    const std::uint64_t interval = steps / 100 == 0 ? 1 : steps / 100;
    std::string text;
    for (std::uint64_t k = 0; k < steps; k += interval)
    {
        text += "Fortschritt: " + std::to_string(100 * k / steps) + " %\r";
    }
    return text;
}

TEST_F(Cycle, ConsoleShowsTheHeaderAndTheProgress)
{
    struct CCase
    {
        std::uint64_t Steps;
        std::size_t Lines;
        const char* Begin; // the text after the header
    };
    const std::string fiveSteps = "Fortschritt: 0 %\rFortschritt: 20 %\rFortschritt: 40 %\r"
                                  "Fortschritt: 60 %\rFortschritt: 80 %\r";
    for (const CCase& c :
         {CCase{0, 0, ""}, CCase{1, 1, "Fortschritt: 0 %\r"}, CCase{5, 5, fiveSteps.c_str()},
          CCase{150, 150,
                "Fortschritt: 0 %\rFortschritt: 0 %\rFortschritt: 1 %\r"
                "Fortschritt: 2 %\rFortschritt: 2 %\rFortschritt: 3 %\r"},
          CCase{250, 125, "Fortschritt: 0 %\rFortschritt: 0 %\rFortschritt: 1 %\r"},
          CCase{1000, 100, "Fortschritt: 0 %\rFortschritt: 1 %\r"}})
    {
        SCOPED_TRACE(c.Steps);
        CLattice lattice(4);
        Populate(lattice, {{2, 10.0, 1e6, 0, 0.0}}, c.Steps, false);
        fs::create_directory("F");
        std::ostringstream out;
        CRunFiles files(lattice);
        std::string list;
        lattice.RunCycle(7, "F", list, out);
        const std::string header = "\n\nRunning Cycle: 7\n";
        const std::string progress = out.str().substr(header.size());
        EXPECT_EQ(out.str().substr(0, header.size()), header);
        EXPECT_EQ(progress, Progress(c.Steps));
        EXPECT_EQ(progress.rfind(c.Begin, 0), 0u);
        EXPECT_EQ(std::count(progress.begin(), progress.end(), '\r'),
                  static_cast<std::ptrdiff_t>(c.Lines));
        if (c.Steps >= 100)
        {
            EXPECT_TRUE(progress.ends_with("Fortschritt: 99 %\r"));
        }
    }
    // Without SaveTrace the current directory holds the output folder only.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(Dir))
    {
        EXPECT_EQ(entry.path().filename(), "F");
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(Cycle, NoStepsLeaveEmptyFilesAndOnlyTheHeaders)
{
    CLattice lattice(8);
    Populate(lattice, {{2, 10.0, 1e6, 0, 0.0}, {1, 1.0, 1e6, 0, 0.0}}, 0, true);
    fs::create_directory("F");
    std::ostringstream out;
    std::ostringstream err;
    CRunFiles files(lattice, err);
    std::string list;
    for (std::uint32_t c = 1; c <= 3; ++c)
    {
        lattice.RunCycle(c, "F", list, out);
    }
    EXPECT_EQ(out.str(), "\n\nRunning Cycle: 1\n\n\nRunning Cycle: 2\n\n\nRunning Cycle: 3\n");
    EXPECT_EQ(list, "vdm_photon_data_cycle_1.dat\nvdm_photon_data_cycle_2.dat\n"
                    "vdm_photon_data_cycle_3.dat\n");
    for (std::uint32_t c = 1; c <= 3; ++c)
    {
        EXPECT_EQ(fs::file_size("F/" + PhotonFileName(c)), 0u);
        for (const auto& [s, m] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1}})
        {
            const std::string name =
                TraceFileName(static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(m), c);
            ASSERT_TRUE(fs::is_regular_file(name)) << name;
            EXPECT_EQ(fs::file_size(name), 0u) << name;
        }
    }
    EXPECT_EQ(err.str(), "");
}

// A new cycle starts every molecule unbleached with an empty budget, at a
// place drawn afresh from its own source, with the step values of the
// lattice's time step. The faster species (10 um^2/s) sets that step to
// 0.02^2 / (6 x 10) s and so steps by the minimal step size, 0.02 um; the
// species of a quarter of its diffusion constant by half of that. A
// saturation rate of 2e6 photons/s is 2e6 x 0.02^2 / 60 = 40 / 3 photons a
// step; none is none.
TEST(ResetMolecules, StartsEveryMoleculeAfreshAtANewPlace)
{
    CLattice lattice(9);
    Populate(lattice, {{2, 10.0, 1e6, 5, 2e6}, {1, 2.5, 1e6, 0, 0.0}}, 10, false);
    struct CStepValues
    {
        double StepLength;        // um
        double SaturationPerStep; // photons
    };
    const CStepValues expected[] = {{0.02, 40.0 / 3.0}, {0.01, 0.0}};
    CMolecule& first = lattice.Species[0][0];
    first.Bleached = true;
    first.EmittedPhotons = 77;
    std::vector<CRandom> randoms;
    for (const auto& molecules : lattice.Species)
    {
        for (const CMolecule& molecule : molecules)
        {
            randoms.push_back(molecule.Random);
        }
    }
    lattice.ResetMolecules();
    std::size_t i = 0;
    for (std::size_t s = 0; s < lattice.Species.size(); ++s)
    {
        for (const CMolecule& molecule : lattice.Species[s])
        {
            SCOPED_TRACE(i);
            CRandom& random = randoms[i++];
            EXPECT_FALSE(molecule.Bleached);
            EXPECT_EQ(molecule.EmittedPhotons, 0u);
            EXPECT_DOUBLE_EQ(molecule.StepLength, expected[s].StepLength);
            EXPECT_DOUBLE_EQ(molecule.SaturationPerStep, expected[s].SaturationPerStep);
            EXPECT_EQ(molecule.X, random.Uniform() * lattice.GridX);
            EXPECT_EQ(molecule.Y, random.Uniform() * lattice.GridY);
            EXPECT_EQ(molecule.Z, random.Uniform() * lattice.GridZ);
        }
    }
    EXPECT_EQ(i, 3u);
}

// Runs one trace cycle of the given molecules in the current folder, with
// "F" as output folder; gives the error stream.
std::string RunTraceCycle(std::uint32_t molecules, std::uint64_t steps)
{
    fs::create_directory("F");
    CLattice lattice(33);
    Populate(lattice, {{molecules, 10.0, 1e6, 0, 0.0}}, steps, true);
    std::ostringstream out;
    std::ostringstream err;
    CRunFiles files(lattice, err);
    std::string list;
    lattice.RunCycle(1, "F", list, out);
    EXPECT_EQ(files.OutputFailed, !err.str().empty());
    EXPECT_EQ(fs::file_size("F/vdm_photon_data_cycle_1.dat"), 4 * steps);
    return err.str();
}

using TraceFileCountInProcess = CTempDirTest;

// All trace files of a cycle are open at once: a thousand is more than the C
// runtime of Windows (512 streams) or a usual soft limit (1024) allows untouched.
TEST_F(TraceFileCountInProcess, AThousandMoleculesWriteEveryTraceFile)
{
    constexpr std::uint32_t molecules = 1000;
    constexpr std::uint64_t steps = 20;
    EXPECT_EQ(RunTraceCycle(molecules, steps), "");
    for (std::uint32_t m = 1; m <= molecules; ++m)
    {
        ASSERT_EQ(CountLines(ReadFile(TraceFileName(1, m, 1))), steps) << m;
    }
}

#ifdef _WIN32
// Past the most streams the C runtime can hold, each file that does not open
// is reported once with the runtime's reason; the others are complete.
TEST_F(TraceFileCountInProcess, FilesPastTheRuntimeLimitAreReportedWithTheReason)
{
    constexpr std::uint32_t molecules = 2100; // msvcrt holds at most 2048 streams
    constexpr std::uint64_t steps = 5;
    const std::string errors = RunTraceCycle(molecules, steps);
    std::string expected;
    std::uint32_t complete = 0;
    for (std::uint32_t m = 1; m <= molecules; ++m)
    {
        // "Too many open files" or, from Wine's runtime, "... in system".
        const std::string name = TraceFileName(1, m, 1);
        const std::string head = "cannot open \"" + name + "\": Too many open files";
        const std::size_t at = errors.find(head);
        if (at == std::string::npos)
        {
            ++complete;
            EXPECT_EQ(CountLines(ReadFile(name)), steps) << name;
        }
        else
        {
            // Wine's runtime leaves the file it could not give a stream empty.
            EXPECT_EQ(ReadFile(name), "") << name;
            expected += errors.substr(at, errors.find('\n', at) + 1 - at);
        }
    }
    EXPECT_GT(complete, 2000u);
    EXPECT_LT(complete, molecules);
    EXPECT_EQ(errors, expected);
}
#endif

#ifndef _WIN32
// The open-file limit of POSIX systems (RLIMIT_NOFILE).

// Runs one trace cycle in a child process whose open-file limit is lowered
// to soft/hard; the child leaves its error stream in errors.txt and exits
// with 1 if an output failure was reported.
int RunWithOpenFileLimit(rlim_t soft, rlim_t hard, std::uint32_t molecules, std::uint64_t steps)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        CLattice lattice(31);
        Populate(lattice, {{molecules, 10.0, 1e6, 0, 0.0}}, steps, true);
        lattice.UseReferenceLoop = true; // no thread pool after fork
        std::ostringstream out;
        std::ostringstream err;
        CRunFiles files(lattice, err);
        // UBSan checks each dynamic type the first time it meets it through a
        // pipe, which needs free descriptors: a small cycle and one report
        // beforehand get all of those checks done while descriptors are free.
        {
            CLattice warmUp(32);
            Populate(warmUp, {{1, 10.0, 1e6, 0, 0.0}}, 1, true);
            warmUp.UseReferenceLoop = true;
            CRunFiles warmUpFiles(warmUp, err);
            std::string warmUpList;
            warmUp.RunCycle(9, "F", warmUpList, out);
            warmUpFiles.ReportOutputFailure("warm-up", "open", 0);
        }
        err.str("");
        const rlimit limit{soft, hard};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        {
            ::_exit(90);
        }
        std::string list;
        lattice.RunCycle(1, "F", list, out);
        WriteFile("errors.txt", err.str());
        ::_exit(files.OutputFailed ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    {
        return -1;
    }
    return WEXITSTATUS(status);
}

using OpenFileLimit = CTempDirTest;

TEST_F(OpenFileLimit, IsRaisedSoThatEveryTraceFileOpens)
{
    constexpr std::uint32_t molecules = 200;
    constexpr std::uint64_t steps = 50;
    fs::create_directory("F");
    ASSERT_EQ(RunWithOpenFileLimit(32, 1024, molecules, steps), 0);
    EXPECT_EQ(ReadFile("errors.txt"), "");
    EXPECT_EQ(fs::file_size("F/vdm_photon_data_cycle_1.dat"), 4 * steps);
    for (std::uint32_t m = 1; m <= molecules; ++m)
    {
        ASSERT_EQ(CountLines(ReadFile(TraceFileName(1, m, 1))), steps) << m;
    }
}

// Past the hard limit the photon count file is still complete, and every
// trace file that cannot be opened is reported once.
TEST_F(OpenFileLimit, TraceFilesPastTheHardLimitAreReportedOnce)
{
    constexpr std::uint32_t molecules = 100;
    constexpr std::uint64_t steps = 50;
    fs::create_directory("F");
    ASSERT_EQ(RunWithOpenFileLimit(40, 40, molecules, steps), 1);
    EXPECT_EQ(fs::file_size("F/vdm_photon_data_cycle_1.dat"), 4 * steps);
    std::string expectedErrors;
    std::uint32_t complete = 0;
    for (std::uint32_t m = 1; m <= molecules; ++m)
    {
        const std::string name = TraceFileName(1, m, 1);
        if (fs::exists(name))
        {
            ++complete;
            EXPECT_EQ(CountLines(ReadFile(name)), steps) << name;
        }
        else
        {
            expectedErrors += "cannot open \"" + name + "\": Too many open files\n";
        }
    }
    EXPECT_GT(complete, 10u);
    EXPECT_LT(complete, molecules);
    EXPECT_EQ(ReadFile("errors.txt"), expectedErrors);
}

#endif

} // namespace

namespace
{
// Console text that raises the stop request after the third progress line,
// as a signal in the middle of a cycle would.
class CStopAfterProgress : public std::stringbuf
{
public:
    explicit CStopAfterProgress(volatile std::sig_atomic_t& stop) : Stop(stop) {}

protected:
    int_type overflow(int_type c) override
    {
        if (c == '\r' && ++Lines == 3)
        {
            Stop = SIGINT;
        }
        return std::stringbuf::overflow(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override
    {
        for (std::streamsize i = 0; i < n; ++i)
        {
            overflow(static_cast<unsigned char>(text[i]));
        }
        return n;
    }

private:
    volatile std::sig_atomic_t& Stop;
    int Lines = 0;
};
} // namespace

// A stop request ends the cycle unfinished in both step loops: nothing of it
// stays behind but what was there before (here a folder in the way of a
// trace file), and the file list is as before the cycle.
TEST(StopRequest, AnUnfinishedCycleLeavesNothingBehind)
{
    const vdm::test::CScratchDir scratch("vdm-stop-");
    const fs::path& root = scratch.Path;
    for (const bool reference : {true, false})
    {
        SCOPED_TRACE(reference ? "reference loop" : "engine");
        fs::remove_all(root);
        fs::create_directories(root / "out");
        fs::create_directory(root / "species_1_mol_2_pos_cycle_4.txt");
        const fs::path previous = fs::current_path();
        fs::current_path(root);
        CLattice lattice(41);
        lattice.UseReferenceLoop = reference;
        lattice.AddSpecies(3, 10.0, 1e6, 0, 0.0);
        lattice.TotalSteps = 100000;
        lattice.SaveTrace = true;
        std::ostringstream errors;
        CRunFiles files(lattice, errors);
        volatile std::sig_atomic_t stop = 0;
        lattice.StopRequest = &stop;
        std::string fileList = "vdm_photon_data_cycle_3.dat\n";
        CStopAfterProgress text(stop);
        std::ostream console(&text);
        const std::uint32_t bleached = BleachedCount;
        const bool finished = lattice.RunCycle(4, "out", fileList, console);
        fs::current_path(previous);
        EXPECT_FALSE(finished);
        EXPECT_EQ(fileList, "vdm_photon_data_cycle_3.dat\n");
        EXPECT_EQ(BleachedCount, bleached);
        EXPECT_TRUE(lattice.DetectionUnit.Detector.Counts.empty());
        EXPECT_TRUE(files.TraceStreams.empty());
        // Stopped at the step after the third progress line.
        EXPECT_EQ(text.str(), "\n\nRunning Cycle: 4\nFortschritt: 0 %\rFortschritt: 1 %\r"
                              "Fortschritt: 2 %\r");
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(root))
        {
            left.push_back(fs::relative(entry.path(), root).generic_string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"out", "species_1_mol_2_pos_cycle_4.txt"}));
    }
}
