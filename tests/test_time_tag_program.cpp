// --time-tags through the real program in a temporary folder: the files of
// the continuous detector, their identity with the step model where the two
// coincide, dead time against theory, threads, refusals and interruption.

#include "detector/TimeTagDetector.h"
#include "model/Lattice.h"
#include "support/OutputTestSupport.h"
#include "support/ProgramTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vdm::test::CProcessResult;
using vdm::test::PlatformText;
using vdm::test::ReadFile;

namespace
{

template <typename T> std::vector<T> ReadLittleEndian(const fs::path& path)
{
    return vdm::test::LittleEndian<T>(ReadFile(path));
}

std::string TagFile(int cycle)
{
    return "vdm_photon_timetags_cycle_" + std::to_string(cycle) + ".dat";
}

std::string CountFile(int cycle)
{
    return "vdm_photon_data_cycle_" + std::to_string(cycle) + ".dat";
}

// The time step the dialogue gives one species of diffusion constant d.
double StepOf(double d)
{
    vdm::CLattice lattice(1);
    lattice.AddSpecies(1, d, 1.0, 0, 0.0);
    return lattice.TimeStep;
}

class TimeTagBinary : public vdm::test::CProgramTest
{
protected:
    CProcessResult Run(const std::string& input, std::vector<std::string> args,
                       const char* threads = "2")
    {
        return vdm::test::RunProcess(VDM_BINARY, ProgramOptions(input, std::move(args), threads));
    }

    // The run's one output folder.
    fs::path Folder() { return vdm::test::OnlyFolder(Work); }

    // Everything in the folder, the report up to its computation time; the
    // folder is removed afterwards.
    std::map<std::string, std::string> TakeFiles()
    {
        const fs::path folder = Folder();
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(folder))
        {
            files[entry.path().filename().string()] = ReadFile(entry.path());
        }
        fs::remove_all(folder);
        return files;
    }
};

// With no dead time, background or afterpulses the two models coincide: the
// count files are those of the step model for the same seed, byte for byte,
// and the tags binned per step give them again.
TEST_F(TimeTagBinary, WithoutDeadTimeTheCountsAreThoseOfTheStepModel)
{
    const std::string input = "1\n20000\n6\n60\n3\n2\nn\n1\n10\n100\n3e7\n0\n0\n2\n";
    const CProcessResult plain = Run(input, {"--seed", "31"});
    ASSERT_EQ(plain.Status, 0) << plain.Err;
    const std::map<std::string, std::string> step = TakeFiles();
    const CProcessResult tagged = Run(input, {"--seed", "31", "--time-tags"});
    ASSERT_EQ(tagged.Status, 0) << tagged.Err;
    EXPECT_EQ(tagged.Err, "");
    const fs::path folder = Folder();
    const double ticksPerStep = StepOf(100.0) / 1e-12;
    for (int cycle = 1; cycle <= 2; ++cycle)
    {
        SCOPED_TRACE(cycle);
        EXPECT_TRUE(ReadFile(folder / CountFile(cycle)) == step.at(CountFile(cycle)));
        const auto counts = ReadLittleEndian<std::int32_t>(folder / CountFile(cycle));
        const auto tags = ReadLittleEndian<std::int64_t>(folder / TagFile(cycle));
        EXPECT_EQ(fs::file_size(folder / TagFile(cycle)), 8 * tags.size());
        ASSERT_EQ(counts.size(), 20000u);
        EXPECT_GT(tags.size(), 1000u);
        EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
        std::vector<std::int32_t> binned(counts.size(), 0);
        for (const std::int64_t t : tags)
        {
            const std::int64_t k = vdm::StepOfTick(t, ticksPerStep);
            ASSERT_TRUE(k >= 0 && k < 20000) << t;
            ++binned[static_cast<std::size_t>(k)];
        }
        EXPECT_TRUE(binned == counts);
    }
    // The report is the step model's, then the seed, the detector model, the clock and the
    // step with every digit.
    const std::string report = ReadFile(folder / "vdm_photon_parameter.txt");
    const std::string plainReport = step.at("vdm_photon_parameter.txt");
    const std::string head = "Computation time: ";
    ASSERT_NE(report.find(head), std::string::npos);
    EXPECT_EQ(report.substr(0, report.find(head)), plainReport.substr(0, plainReport.find(head)));
    const std::string tail = report.substr(report.find(head));
    EXPECT_EQ(tail.substr(tail.find(PlatformText(" s\n")) + PlatformText(" s\n").size()),
              PlatformText("Seed: 31\nDetector model: continuous (time tags)\nClock: 1e-12 s\n"
                           "Time step: 6.666666666666667e-07 s\n"));
    // Only the count files are listed as the run's results.
    EXPECT_EQ(report.find("timetags"), std::string::npos);
    // The console is the step model's but for the folder and the seconds.
    const auto dialogue = [](const std::string& out)
    { return out.substr(out.find('\n'), out.rfind("Computation time") - out.find('\n')); };
    EXPECT_EQ(dialogue(tagged.Out), dialogue(plain.Out));
}

// A clock of more than six digits is written as given, and the step with all
// of its: their quotient read back from the report bins the tags into the
// count file's steps.
TEST_F(TimeTagBinary, TheReportGivesTheClockAndTheStepExactly)
{
    const CProcessResult run = Run("1\n3000\n6\n60\n7\n100\nn\n1\n10\n100\n3e7\n0\n0\n1\n",
                                   {"--seed", "5", "--time-tags", "--clock", "1.23456789e-12"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const fs::path folder = Folder();
    const std::string report = ReadFile(folder / "vdm_photon_parameter.txt");
    const std::string clockLine = PlatformText("\nClock: 1.23456789e-12 s\n");
    ASSERT_NE(report.find(clockLine), std::string::npos) << report;
    const std::string tail = report.substr(report.find(clockLine) + clockLine.size());
    EXPECT_EQ(tail, PlatformText("Time step: 6.666666666666667e-07 s\n"));
    const double step = std::stod(tail.substr(tail.find(": ") + 2));
    EXPECT_EQ(step, StepOf(100.0));
    const auto counts = ReadLittleEndian<std::int32_t>(folder / CountFile(1));
    std::vector<std::int32_t> binned(counts.size(), 0);
    for (const std::int64_t t : ReadLittleEndian<std::int64_t>(folder / TagFile(1)))
    {
        const std::int64_t k = vdm::StepOfTick(t, step / 1.23456789e-12);
        ASSERT_TRUE(k >= 0 && k < 3000) << t;
        ++binned[static_cast<std::size_t>(k)];
    }
    EXPECT_TRUE(binned == counts);
    EXPECT_GT(std::accumulate(counts.begin(), counts.end(), 0), 100);
}

// Molecules held at their saturation everywhere in the box (a box inside the
// detection volume and a brightness far beyond saturation) emit a Poisson
// stream of exactly Molecules x SaturationRate; with background, a
// non-paralyzable dead time D lets r = L / (1 + L D) through. No interval is
// shorter than D anywhere, across steps, blocks and the two cycles.
TEST_F(TimeTagBinary, DeadTimeLossesOfMoleculesAtTheirSaturation)
{
    const CProcessResult run =
        Run("1\n300000\n3\n1\n7\n500\n8\n5e-8\nn\n1\n10\n100\n1e12\n2e5\n0\n2\n",
            {"--time-tags", "--seed", "8"});
    ASSERT_EQ(run.Status, 0) << run.Err;
    const fs::path folder = Folder();
    const double step = StepOf(100.0);
    const double ticksPerStep = step / 1e-12;
    const std::int64_t cycleTicks = vdm::StepStartTick(300000, ticksPerStep);
    std::vector<std::int64_t> all;
    for (int cycle = 1; cycle <= 2; ++cycle)
    {
        const auto tags = ReadLittleEndian<std::int64_t>(folder / TagFile(cycle));
        const auto counts = ReadLittleEndian<std::int32_t>(folder / CountFile(cycle));
        std::int64_t total = 0;
        for (const std::int32_t c : counts)
        {
            total += c;
        }
        EXPECT_EQ(static_cast<std::int64_t>(tags.size()), total);
        ASSERT_TRUE(tags.empty() || (tags.front() >= 0 && tags.back() < cycleTicks));
        for (const std::int64_t t : tags)
        {
            all.push_back(t + (cycle - 1) * cycleTicks);
        }
    }
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 1; i < all.size(); ++i)
    {
        shortest = std::min(shortest, all[i] - all[i - 1]);
    }
    EXPECT_GE(shortest, 50000);
    EXPECT_LT(shortest, 50100); // the stream is dense enough to come close
    const double rate = 10 * 2e5 + 5e5;
    const double theory = rate / (1.0 + rate * 5e-8);
    const double n = static_cast<double>(all.size());
    const double measured = n / (2 * 300000 * step);
    EXPECT_LT(std::abs(measured / theory - 1.0), 4.0 / (1.0 + rate * 5e-8) / std::sqrt(n))
        << "measured " << measured << " theory " << theory;
    RecordProperty("saturated", "n " + std::to_string(all.size()) + " measured/theory-1 " +
                                    std::to_string(measured / theory - 1.0) + " sigma " +
                                    std::to_string(1.0 / (1.0 + rate * 5e-8) / std::sqrt(n)) +
                                    " shortest " + std::to_string(shortest));
}

TEST_F(TimeTagBinary, SameSeedGivesTheSameTagsWhateverTheThreads)
{
    const std::string input = "1\n20000\n6\n70\n7\n300\n8\n2e-8\n9\n10\n10\n1e-7\n3\n2\nn\n2\n6\n"
                              "100\n3e7\n0\n0\n5\n20\n5e7\n0\n0\n2\n";
    std::map<std::string, std::string> first;
    for (const char* threads : {"1", "2", "8"})
    {
        SCOPED_TRACE(threads);
        const CProcessResult run = Run(input, {"--time-tags", "--seed", "4242"}, threads);
        ASSERT_EQ(run.Status, 0) << run.Err;
        std::map<std::string, std::string> files = TakeFiles();
        std::string& report = files["vdm_photon_parameter.txt"];
        report = report.substr(0, report.find("Computation time"));
        EXPECT_EQ(files.size(), 5u);
        EXPECT_GT(files[TagFile(2)].size(), 8000u);
        if (first.empty())
        {
            first = files;
        }
        EXPECT_TRUE(files == first);
    }
    const CProcessResult other = Run(input, {"--time-tags", "--seed", "4243"});
    ASSERT_EQ(other.Status, 0) << other.Err;
    EXPECT_TRUE(TakeFiles()[TagFile(1)] != first[TagFile(1)]);
}

TEST_F(TimeTagBinary, SettingsTheDetectorCannotRunAreRefusedBeforeAnyFolder)
{
    struct Case
    {
        std::vector<std::string> Args;
        std::string Menu;
        std::string Steps;
        std::string Error;
        // Molecules, D, brightness, saturation, bleach limit.
        std::string Species = "10\n100\n1e5\n0\n0\n";
    };
    const std::string stopped = "; the run is stopped\n";
    const Case cases[] = {
        {{"--time-tags"},
         "8\n-1e-9\n",
         "1000",
         "error: Dead-Time -1e-09 s: the continuous detector needs a dead time of 0 s or more"},
        {{"--time-tags"},
         "7\n-5\n",
         "1000",
         "error: Shot-Noise -5 kcps: the continuous detector needs a background rate of 0 kcps "
         "or more"},
        {{"--time-tags"},
         "7\n2e9\n",
         "1000",
         "error: Shot-Noise 2e+09 kcps at a clock of 1e-12 s: more than one background count per "
         "tick, which the clock cannot tell apart"},
        {{"--time-tags", "--clock", "1e-6"},
         "",
         "1000",
         "error: --clock 1e-06 s is coarser than the time step of 6.66667e-07 s "
         "(Schrittintervall); the tick must be at most one step"},
        {{"--time-tags"},
         "",
         "10000000000",
         "error: Total step number 10000000000 of 6.66667e-07 s at a clock of 1e-12 s: a cycle "
         "would last 6.66667e+15 ticks, more than the 2^51 that its time tags can hold and be "
         "binned into steps exactly; choose a coarser --clock or fewer steps"},
        // 1.5 ticks a step: steps of 1 and 2 ticks, and twice the background in every other.
        {{"--time-tags", "--clock", "4.4444444444444444e-7"},
         "",
         "1000",
         "error: --clock 4.44444e-07 s divides the time step of 6.66667e-07 s into 1.5 ticks, so "
         "steps of 1 and 2 ticks alternate and so does their background; the tick must be a "
         "whole fraction of the step or at most 1/100 of it"},
        // 2.3e9 background counts in one step of 2.3 ms: beyond what a step's count holds.
        {{"--time-tags"},
         "7\n1e9\n",
         "1",
         "error: up to 2.29885e+09 counts in one step of 0.00229885 s (Shot-Noise 1e+09 kcps: "
         "2.29885e+09 background counts a step), more than the 2^30 whose time tags a step's "
         "32-bit count can follow; choose a shorter step, less background or brightness, or a "
         "dead time",
         "1\n0.029\n0\n0\n0\n"},
        {{"--time-tags"},
         "",
         "1",
         "error: up to 6.66667e+09 counts in one step of 6.66667e-07 s (Mol.-Spezies #1: 1000 "
         "molecules of Lichtfaktor 1e+13 photons/s, up to 6.66667e+09 photons a step at the "
         "focus), more than the 2^30 whose time tags a step's 32-bit count can follow; choose a "
         "shorter step, less background or brightness, or a dead time",
         "1000\n100\n1e13\n0\n0\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Error);
        const CProcessResult run =
            Run("1\n" + c.Steps + "\n" + c.Menu + "n\n1\n" + c.Species + "1\n", c.Args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Err, PlatformText(c.Error + stopped));
        EXPECT_TRUE(fs::is_empty(Work));
        EXPECT_EQ(run.Out.find("Running Cycle"), std::string::npos);
    }
    // A dead time bounds a step's counts whatever the molecules: the brightest
    // species runs, its steps at one count per dead time at most.
    const CProcessResult dead =
        Run("1\n2\n8\n5e-8\nn\n1\n1000\n100\n1e16\n0\n0\n1\n", {"--time-tags"});
    ASSERT_EQ(dead.Status, 0) << dead.Err;
    const auto counts = ReadLittleEndian<std::int32_t>(Folder() / CountFile(1));
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(ReadLittleEndian<std::int64_t>(Folder() / TagFile(1)).size(),
              static_cast<std::size_t>(counts[0] + counts[1]));
    EXPECT_TRUE(counts[0] >= 13 && counts[0] <= 14) << counts[0]; // 666667 ticks / 50000
    fs::remove_all(Folder());
    // Without molecules the step and the clock never meet: the run ends as
    // ever, with its empty folder.
    const CProcessResult none = Run("n\n0\n1\n", {"--time-tags", "--clock", "1"});
    EXPECT_EQ(none.Status, 0) << none.Err;
    EXPECT_TRUE(fs::is_empty(Folder()));
}

TEST_F(TimeTagBinary, AnInterruptedRunKeepsTheFinishedCyclesTags)
{
    if (vdm::test::RunningUnderWine())
    {
        GTEST_SKIP() << "Wine delivers no console control event to a process group";
    }
    // 5000 molecules on one thread make a cycle of 50000 steps last a second or so.
    vdm::test::CProcess process(
        VDM_BINARY,
        ProgramOptions("1\n50000\n7\n100\nn\n1\n5000\n10\n1e5\n0\n0\n3\n", {"--time-tags"}, "1"));
    ASSERT_TRUE(process.Started());
    ASSERT_TRUE(vdm::test::WaitForOutput(process, PlatformText("Running Cycle: 2\n")));
    ASSERT_TRUE(process.Interrupt());
    const CProcessResult run = process.Wait();
    EXPECT_NE(run.Status, 0);
    const fs::path folder = Folder();
    EXPECT_EQ(vdm::test::FileNames(folder),
              (std::set<std::string>{CountFile(1), TagFile(1), "vdm_photon_parameter.txt"}));
    const auto tags = ReadLittleEndian<std::int64_t>(folder / TagFile(1));
    std::int64_t total = 0;
    for (const std::int32_t c : ReadLittleEndian<std::int32_t>(folder / CountFile(1)))
    {
        total += c;
    }
    EXPECT_EQ(static_cast<std::int64_t>(tags.size()), total);
    EXPECT_GT(total, 0);
}

} // namespace
