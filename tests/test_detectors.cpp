// Several detectors: the run file's [[detectors]] and emission keys (read,
// refused, written back with the routing), the routing rule's draws, and the
// files: the count files sum to the count file and each is its binned tags.

#include "app/RunFile.h"
#include "detector/TimeTagDetector.h"
#include "model/Lattice.h"
#include "model/Routing.h"
#include "output/OutputFiles.h"
#include "support/LatticeTestSupport.h"
#include "support/OutputTestSupport.h"
#include "support/RunFileTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vdm;
using test::OneSpecies;
using test::ReadText;
using test::RefusalText;
using test::Written;

namespace
{

// Two detectors behind green, one behind red.
const std::string ThreeDetectors =
    "cycles = 1\n"
    "[[detectors]]\nname = \"g1\"\nchannel = \"green\"\nsplit = 0.5\n"
    "[[detectors]]\nname = \"g2\"\nchannel = \"green\"\nsplit = 0.5\n"
    "[[detectors]]\nname = \"r\"\nchannel = \"red\"\n";

// Gives each detector its own name and its own channel, d0 behind c0, d1 behind c1 and so on, so
// neither the unique-name rule nor the limit on a channel's splits can refuse the text. That
// leaves the number of tables as the one thing under test: 255 pass, 256 are refused.
std::string Detectors(std::size_t n)
{
    std::string text;
    for (std::size_t d = 0; d < n; ++d)
    {
        text += "[[detectors]]\nname = \"d" + std::to_string(d) + "\"\nchannel = \"c" +
                std::to_string(d) + "\"\n";
    }
    return text;
}

// Each refusal is compared as a whole string, so a changed word, line number or key path fails
// here. Detectors and species are counted from 1 in the key paths.
TEST(DetectorRunFile, BadInputIsNamedByFileLineAndKey)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {ThreeDetectors + "[[detectors]]\nname = \"g1\"\nchannel = \"red\"\nsplit = 0\n" +
             OneSpecies,
         "t.toml:14: detectors[4].name: a second detector named \"g1\"; names are unique"},
        {"cycles = 1\n[[detectors]]\nname = \"a b\"\nchannel = \"g\"\n" + OneSpecies,
         "t.toml:3: detectors[1].name: \"a b\" is not a name: 1 to 32 letters, digits, _ or - "
         "are expected"},
        {"cycles = 1\n[[detectors]]\nname = \"a\"\n" + OneSpecies,
         "t.toml:2: detectors[1].channel: missing (the spectral channel the detector sits behind: "
         "letters, digits, _ and -)"},
        {"cycles = 1\n[[detectors]]\nname = \"a\"\nchannel = \"g\"\nsplit = -0.1\n" + OneSpecies,
         "t.toml:5: detectors[1].split: -0.1 is out of range: from 0.0 to 1.0 is expected"},
        {"cycles = 1\n[[detectors]]\nname = \"a\"\nchannel = \"g\"\nsplit = nan\n" + OneSpecies,
         "t.toml:5: detectors[1].split: a finite number is expected, not nan"},
        {ThreeDetectors + "[[detectors]]\nname = \"g3\"\nchannel = \"green\"\nsplit = 0.25\n" +
             OneSpecies,
         "t.toml:16: detectors[4].split: the splits of channel green sum to 1.25, more than 1"},
        {"cycles = 1\n[[detectors]]\nname = \"a\"\nchannel = \"g\"\ndead_time = 1e-8\n" +
             OneSpecies,
         "t.toml:5: detectors[1].dead_time: unknown key; did you mean dead_time_s?"},
        {"cycles = 1\n[[detectors]]\nname = \"a\"\nchannel = \"g\"\n"
         "afterpulse_fraction_percent = 101\n" +
             OneSpecies,
         "t.toml:5: detectors[1].afterpulse_fraction_percent: 101.0 is out of range: from 0.0 to "
         "100.0 is expected"},
        {"cycles = 1\ndetectors = []\n" + OneSpecies,
         "t.toml:2: detectors: no detector: at least one [[detectors]] table is expected"},
        {"cycles = 1\n" + Detectors(256) + OneSpecies,
         "t.toml:2: detectors: 256 detectors: at most 255 are allowed"},
        {"cycles = 1\ndead_time_s = 1e-8\n" + Detectors(1) + OneSpecies,
         "t.toml:2: dead_time_s: with [[detectors]] each detector has its own settings "
         "(dead_time_s, background_kcps, afterpulse_fraction_percent, afterpulse_decay_s); the "
         "menu's detector settings are not given"},
        {ThreeDetectors + OneSpecies + "emission = { green = 0.7, blue = 0.3 }\n",
         "t.toml:19: species[1].emission.blue: no detector sits behind channel blue (channels: "
         "green, red)"},
        {ThreeDetectors + OneSpecies + "emission = { green = 0.7, red = 0.4 }\n",
         "t.toml:19: species[1].emission: the fractions sum to 1.1, more than 1"},
        {ThreeDetectors + OneSpecies + "emission = { green = -0.5 }\n",
         "t.toml:19: species[1].emission.green: -0.5 is out of range: from 0.0 to 1.0 is expected"},
        {ThreeDetectors + OneSpecies + "emission = { green = nan }\n",
         "t.toml:19: species[1].emission.green: a finite number is expected, not nan"},
        {"cycles = 1\n" + OneSpecies + "emission = { green = 1 }\n",
         "t.toml:8: species[1].emission: there are no [[detectors]] whose channels it could name"},
        {ThreeDetectors + OneSpecies +
             "fret = { efficiency = 1.2, donor = \"green\", acceptor = \"red\" }\n",
         "t.toml:19: species[1].fret.efficiency: 1.2 is out of range: from 0.0 to 1.0 is expected"},
        {ThreeDetectors + OneSpecies +
             "fret = { efficiency = -0.1, donor = \"green\", acceptor = \"red\" }\n",
         "t.toml:19: species[1].fret.efficiency: -0.1 is out of range: from 0.0 to 1.0 is "
         "expected"},
        {ThreeDetectors + OneSpecies + "fret = { efficiency = 0.5, donor = \"green\" }\n",
         "t.toml:19: species[1].fret.acceptor: missing (the acceptor's spectral channel)"},
        {ThreeDetectors + OneSpecies +
             "fret = { efficiency = 0.5, donor = \"green\", acceptor = \"yellow\" }\n",
         "t.toml:19: species[1].fret.acceptor: no detector sits behind channel yellow (channels: "
         "green, red)"},
        {ThreeDetectors + OneSpecies +
             "fret = { efficiency = 0.5, donor = \"red\", acceptor = \"red\" }\n",
         "t.toml:19: species[1].fret.acceptor: the acceptor's channel is the donor's; a FRET pair "
         "needs two channels"},
        {ThreeDetectors + OneSpecies + "emission = { red = 1 }\n" +
             "fret = { efficiency = 0.5, donor = \"green\", acceptor = \"red\" }\n",
         "t.toml:20: species[1].fret: a species has emission or fret, not both (fret gives its "
         "emission)"},
    };
    for (const auto& [text, message] : cases)
    {
        // The input text is the only thing that tells the cases apart, so it is attached to a
        // failure.
        SCOPED_TRACE(text);
        EXPECT_EQ(RefusalText(text), message);
    }
    // The most detectors a channel byte can name are accepted.
    EXPECT_EQ(ReadText("cycles = 1\n" + Detectors(255) + OneSpecies).Detectors.size(), 255u);
}

// The FRET pair's emission: w_D = (1 - E)(1 - L), w_A = gamma E + (1 - E) L + d,
// normalised; the routing table is emission x split.
TEST(DetectorRunFile, TablesAreWrittenBackInFullWithTheRouting)
{
    // The three species cover the three ways to get an emission: given outright, derived from a
    // FRET pair, and left out.
    const CRunSettings settings = ReadText(
        ThreeDetectors + OneSpecies + "emission = { green = 0.75, red = 0.25 }\n" + OneSpecies +
        "fret = { efficiency = 0.5, donor = \"green\", acceptor = \"red\", gamma = 2, "
        "leakage = 0.2 }\n" +
        OneSpecies);
    // One row per species, one column per detector in the order of the run file.
    const std::vector<std::vector<double>> table = RoutingTable(settings);
    // FRET: w_D = 0.5 x 0.8 = 0.4, w_A = 2 x 0.5 + 0.5 x 0.2 = 1.1.
    const double donor = 0.4 / 1.5;
    // Both weights are divided by their sum, 0.4 + 1.1 = 1.5, so the pair's emission adds up to 1.
    // The run file leaves out direct_excitation, which therefore adds 0 to the acceptor.
    const double acceptor = 1.1 / 1.5;
    // Species 1 sends 0.75 to green, which two detectors share at 0.5 each: 0.375 apiece; red has
    // one detector with the default split of 1 and keeps 0.25. Species 3 names no emission and
    // goes wholly to green, the first detector's channel.
    const std::vector<std::vector<double>> expected = {
        {0.375, 0.375, 0.25}, {donor * 0.5, donor * 0.5, acceptor}, {0.5, 0.5, 0.0}};
    // The doubles are compared without a tolerance, so even a reordering of the arithmetic that
    // changes the last bit shows up here.
    EXPECT_EQ(table, expected);
    const std::string written = Written(settings);
    const std::string detectors =
        "\n[[detectors]]\nname = \"g1\"\nchannel = \"green\"\nsplit = 0.5\ndead_time_s = 0.0\n"
        "background_kcps = 0.0\nafterpulse_fraction_percent = 0.0\nafterpulse_decay_s = 0.0\n";
    // The detector settings that the input left out are written with their defaults, so the file
    // states each value the run used.
    EXPECT_NE(written.find("time_tags = false\n" + detectors), std::string::npos) << written;
    // The routing goes out as TOML comments, which a reader skips: it informs the user, and the
    // table is derived anew from emission and split when the file is read.
    EXPECT_NE(written.find("\n# routing: species 1 -> detector g1: 0.375\n"
                           "# routing: species 1 -> detector g2: 0.375\n"
                           "# routing: species 1 -> detector r: 0.25\n"
                           "# routing: species 2 -> detector g1: 0.13333333333333333\n"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("bleach_limit_photons = 0\nemission = { green = 0.75, red = 0.25 }\n"),
              std::string::npos);
    // Omitted FRET keys are filled in too: direct_excitation appears as 0.0 although the input had
    // none.
    EXPECT_NE(written.find("fret = { efficiency = 0.5, donor = \"green\", acceptor = \"red\", "
                           "gamma = 2.0, leakage = 0.2, direct_excitation = 0.0 }\n"),
              std::string::npos);
    // What is written reads back as the same settings.
    EXPECT_EQ(Written(ReadText(written)), written);
    // Rebuilt from the written text, the table must match to the last bit, which needs numbers
    // printed with enough digits to read back as the same double.
    EXPECT_EQ(RoutingTable(ReadText(written)), table);

    // The report's lines, after everything else.
    CLattice lattice(CRunSeed{3});
    // The report is taken from the lattice, not from the settings, so this also checks that
    // applying them carries over detectors, emission and FRET values.
    ApplyRunSettings(settings, lattice);
    std::ostringstream report;
    lattice.WriteDetectorLines(report);
    // Fields are separated by tabs, and whole numbers appear without a decimal point, unlike in
    // the run file (0 here, 0.0 there). Species 2 shows the normalised pair, 0.4 / 1.5 and 1.1 /
    // 1.5, while its FRET line keeps the values as they were given.
    EXPECT_EQ(report.str(), "Detectors: 3\n"
                            "Detector 1: g1\tgreen\t0.5\t0\t0\t0\t0\n"
                            "Detector 2: g2\tgreen\t0.5\t0\t0\t0\t0\n"
                            "Detector 3: r\tred\t1\t0\t0\t0\t0\n"
                            "Emission 1: green=0.75\tred=0.25\n"
                            "Routing 1: 0.375\t0.375\t0.25\n"
                            "Emission 2: green=0.26666666666666666\tred=0.7333333333333334\n"
                            "Routing 2: 0.13333333333333333\t0.13333333333333333\t"
                            "0.7333333333333334\n"
                            "FRET 2: 0.5\tgreen\tred\t2\t0.2\t0\n"
                            "Emission 3: green=1\tred=0\n"
                            "Routing 3: 0.5\t0.5\t0\n");
}

// One uniform per photon against the cumulative sums, from the routing
// source alone; certain routes draw nothing.
TEST(Routing, EachPhotonIsOneUniformAgainstTheCumulativeSums)
{
    // The shares add up to 0.875 on purpose: the cumulative sums are 0.25, 0.75 and 0.875, and a
    // photon whose uniform is 0.875 or more reaches no detector.
    const CRoute route({0.25, 0.5, 0.125});
    CRandom random(CRandom(11, RoutingSourceIndex));
    // The copy starts in the same state, so it replays the very uniforms that RoutePhotons uses.
    CRandom copy = random;
    std::uint32_t sums[3] = {};
    RoutePhotons(random, 40, route, sums);
    std::uint32_t expected[3] = {};
    for (int i = 0; i < 40; ++i)
    {
        // Drawn once for each photon, including those that end up in no detector. A draw of 0.6,
        // for example, is past 0.25 but below 0.75 and counts for the second detector; a draw of
        // exactly 0.25 goes there too.
        const double u = copy.Uniform();
        if (u < 0.25)
        {
            ++expected[0];
        }
        else if (u < 0.75)
        {
            ++expected[1];
        }
        else if (u < 0.875)
        {
            ++expected[2];
        }
    }
    // Compared as vectors, because EXPECT_EQ on two plain arrays would compare their addresses.
    EXPECT_EQ(std::vector<std::uint32_t>(sums, sums + 3),
              std::vector<std::uint32_t>(expected, expected + 3));
    // Equal states after the loop show that exactly 40 uniforms were taken, one per photon.
    EXPECT_TRUE(random == copy);

    // One route sends everything to the second detector, the other loses everything. The copy is
    // no longer advanced from here on, so a single draw by RoutePhotons would make the two sources
    // differ.
    for (const std::vector<double>& certain :
         {std::vector<double>{0.0, 1.0, 0.0}, std::vector<double>{0.0, 0.0, 0.0}})
    {
        std::uint32_t counts[3] = {};
        RoutePhotons(random, 7, CRoute(certain), counts);
        EXPECT_EQ(counts[1], certain[1] == 1.0 ? 7u : 0u);
        EXPECT_EQ(counts[0] + counts[2], 0u);
        EXPECT_TRUE(random == copy) << "drew for a certain route";
    }
}

// Reads the bytes as 32-bit integers in the machine's own byte order. The division drops a
// trailing partial value, so callers check the number of entries themselves.
std::vector<std::int32_t> Int32s(const std::string& bytes)
{
    std::vector<std::int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

// The per-detector count files sum to the count file step by step; with time
// tags each is its detector's tags binned by step, and the tags are in order.
TEST(DetectorFiles, CountFilesSumToTheCountFileAndAreTheBinnedTags)
{
    const test::CScratchDir scratch("vdm-detectors-");
    for (const bool tags : {false, true})
    {
        SCOPED_TRACE(tags ? "time tags" : "step model");
        CLattice lattice(99);
        // The detectors differ on purpose: a has background and afterpulses, b a dead time, c
        // neither. The sums must therefore hold for counts after these effects, not just for
        // routed photons. The second species emits only into red and so reaches c alone.
        test::Configure(
            lattice,
            {.Species = {{8, 20.0, 1e7, 0, 0.0}, {5, 5.0, 5e6, 0, 0.0}},
             .Steps = 4000,
             .Detectors =
                 {{"a", "green", 0.5, {.ShotNoise = 3000.0, .ApFraction = 20.0, .ApDecay = 2e-6}},
                  {"b", "green", 0.5, {.DeadTime = 1e-7}},
                  {"c", "red", 1.0}},
             .Emission = {{0.7, 0.3}, {0.0, 1.0}}});
        if (tags)
        {
            lattice.ConfigureTimeTags(1e-12);
        }
        const fs::path dir = scratch.Path / (tags ? "tags" : "steps");
        test::RunCyclesIn(lattice, dir, 1);
        const auto files = test::ReadFiles(dir / "out");
        const std::vector<std::int32_t> sum = Int32s(files.at(PhotonFileName(1)));
        ASSERT_EQ(sum.size(), 4000u);
        std::vector<std::int32_t> added(sum.size(), 0);
        std::vector<std::vector<std::int32_t>> perDetector;
        // The order of the names matters: it must be that of the configured detectors, since
        // perDetector is later compared with bins indexed by the channel byte.
        for (const char* name : {"a", "b", "c"})
        {
            perDetector.push_back(Int32s(files.at(DetectorFileName(1, name))));
            ASSERT_EQ(perDetector.back().size(), sum.size());
            std::int64_t total = 0;
            for (std::size_t k = 0; k < sum.size(); ++k)
            {
                added[k] += perDetector.back()[k];
                total += perDetector.back()[k];
            }
            // Without this, files full of zeros would satisfy the sum check and prove nothing.
            EXPECT_GT(total, 100) << name;
        }
        EXPECT_EQ(added, sum);
        // The channel file must exist with time tags and must be absent without them.
        EXPECT_EQ(files.contains(ChannelFileName(1)), tags);
        if (!tags)
        {
            continue;
        }
        const std::string& tagBytes = files.at(TimeTagFileName(1));
        const std::string& channels = files.at(ChannelFileName(1));
        // A tag is an 8-byte tick in one file and a single channel byte in the other, matched by
        // position.
        ASSERT_EQ(tagBytes.size(), channels.size() * 8);
        std::vector<std::vector<std::int32_t>> binned(3, std::vector<std::int32_t>(sum.size(), 0));
        // Starting at -1 lets the first tag have tick 0 on any channel, while a negative first
        // tick below -1 fails the order check.
        std::int64_t previous = -1;
        std::size_t previousChannel = 0;
        for (std::size_t i = 0; i < channels.size(); ++i)
        {
            std::int64_t tick = 0;
            std::memcpy(&tick, tagBytes.data() + 8 * i, 8);
            // Where char is signed, a byte of 128 or more would turn negative and then into a huge
            // index; going through unsigned char keeps it within 0 to 255.
            const auto channel = static_cast<std::size_t>(static_cast<unsigned char>(channels[i]));
            ASSERT_LT(channel, 3u);
            // In time order; at one tick the lower detector first.
            ASSERT_TRUE(tick > previous || (tick == previous && channel >= previousChannel)) << i;
            previous = tick;
            previousChannel = channel;
            // The second argument is the length of a step in clock ticks, which turns a tick into
            // the index of its step.
            ++binned[channel][static_cast<std::size_t>(
                StepOfTick(tick, lattice.TimeStep / lattice.TimeTags.Clock))];
        }
        EXPECT_EQ(binned, perDetector);
    }
}

// A full disk under one detector's count file: named once on the error
// stream, the cycle discarded with every file it made. The engine writes the
// count files block by block, so it stops within a block or two, long before
// the reference loop, which writes them at the cycle's end.
TEST(DetectorFiles, AFullDiskUnderADetectorsCountFileIsNamedOnceAndDiscardsTheCycle)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device that fails every write (/dev/full)";
#else
    const test::CScratchDir scratch("vdm-detectors-full-");
    for (const bool reference : {true, false})
    {
        SCOPED_TRACE(reference ? "reference loop" : "engine");
        CLattice lattice(99);
        // 40000 steps in blocks of 2000 make 20 blocks, so an engine that stops within a block or
        // two is far from the halfway mark checked at the end.
        test::Configure(lattice, {.Species = {{8, 20.0, 1e7, 0, 0.0}},
                                  .Steps = 40000,
                                  .Detectors = {{"a", "green", 0.5}, {"b", "green", 0.5}},
                                  .BlockSteps = 2000});
        lattice.UseReferenceLoop = reference;
        lattice.EngineThreads = 3;
        const fs::path dir = scratch.Path / (reference ? "reference" : "engine");
        fs::create_directories(dir / "out");
        // The link takes the place of detector b's count file before the run, so writes to that
        // name reach a device that reports a full disk, while a's file stays writable. The output
        // directory has to exist first to hold the link.
        fs::create_symlink("/dev/full", dir / "out" / DetectorFileName(1, "b"));
        const test::CCycleRun run = test::RunCyclesIn(lattice, dir, 1);
        EXPECT_FALSE(run.Finished);
        std::ostringstream quoted;
        // The path is relative because the message names the file as seen from the run's
        // directory; std::quoted adds the quotation marks.
        quoted << std::quoted(OutputFilePath("out", DetectorFileName(1, "b")));
        // rfind with position 0 can match only at the start, so this asks whether the error text
        // begins with the message.
        EXPECT_EQ(
            run.Errors.rfind("cannot write " + quoted.str() + ": No space left on device\n", 0), 0u)
            << run.Errors;
        // A single newline means a single message, however many further writes would have failed.
        EXPECT_EQ(std::count(run.Errors.begin(), run.Errors.end(), '\n'), 1);
        EXPECT_EQ(run.FileList, "");
        // The cycle's other files must be gone as well, and so must the link itself.
        EXPECT_TRUE(fs::is_empty(dir / "out"));
        // The reference loop must have reported 50 %, since it meets the error only at the cycle's
        // end; the engine must have stopped before that.
        EXPECT_EQ(run.Console.find("Fortschritt: 50 %") == std::string::npos, !reference);
    }
#endif
}

} // namespace
