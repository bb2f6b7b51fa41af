// Run files: read, checked, written back as run.toml, and run by the real
// program with the files and console text of the same dialogue run.

#include "app/RunFile.h"
#include "console/DialogueItems.h"
#include "model/Lattice.h"
#include "support/OutputTestSupport.h"
#include "support/ProgramTestSupport.h"
#include "support/RunFileTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vdm::CRunFileError;
using vdm::CRunSettings;
using namespace vdm::test;

namespace
{

// One run's settings, typed the same in a run file and in the dialogue: a
// value's text is both a TOML value and an answer the dialogue takes.
struct CRunCase
{
    // Shown by SCOPED_TRACE, so a failed check inside the loop over RunCases tells which case it
    // belongs to.
    const char* Name;
    // The keys are those of vdm::MenuItems, where MenuNumber looks them up, and DialogueText types
    // the answers in the order given here. A switch is typed as on or off, which RunFileText turns
    // into a TOML boolean.
    std::vector<std::pair<std::string, std::string>> Menu; // key, value as typed
    // The order has to match vdm::SpeciesValues, because RunFileText pairs value v with the key at
    // index v, while DialogueText types the values without any key. A swapped pair would give both
    // runs the same wrong prompt order only if the two lists agreed on it.
    std::vector<std::vector<std::string>> Species;         // the five values in prompt order
    std::string Cycles;
    // Not an item of the menu: the dialogue run gets it as the option --time-tags, the run file as
    // time_tags = true.
    bool TimeTags = false;
    // Read only when TimeTags is set. The same text then serves as the argument of --clock and as
    // the value of clock_s.
    std::string Clock; // empty: the default
};

// Gives the number that picks a menu item in the dialogue, found by its run file key. Numbers
// start at 1 where the table's indices start at 0, so the key at index 0 gives 1. Looking it up
// keeps the cases free of numbers that would shift when an item is added.
std::size_t MenuNumber(const std::string& key)
{
    for (std::size_t i = 0; i < vdm::MenuItems.size(); ++i)
    {
        if (key == vdm::MenuItems[i].Key)
        {
            return i + 1;
        }
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a value must still
    // be returned. A found key gives 1 or more, so 0 stands apart from every real item.
    ADD_FAILURE() << "no menu item " << key;
    return 0;
}

// Writes the case as TOML. The order matters: a key belongs to the last table header above it, so
// the menu keys, cycles, seed and the time tag keys have to come before the first [[species]]. Set
// after it, they would be read as keys of that species.
std::string RunFileText(const CRunCase& c, const std::string& seed)
{
    std::string text;
    for (const auto& [key, value] : c.Menu)
    {
        // The dialogue's on and off are no TOML values, so they become true and false. Other
        // values go in as typed: "1e-6" stays 1e-6 and is read as a real number.
        text += key + " = " + (value == "on" ? "true" : value == "off" ? "false" : value) + "\n";
    }
    text += "cycles = " + c.Cycles + "\nseed = " + seed + "\n";
    if (c.TimeTags)
    {
        text += "time_tags = true\n";
        // With no clock in the case the key is left out altogether, so that the program's default
        // applies, as it does in the dialogue run without --clock.
        if (!c.Clock.empty())
        {
            text += "clock_s = " + c.Clock + "\n";
        }
    }
    for (const auto& species : c.Species)
    {
        // Each header opens a new element of the species array, so the order of the tables is the
        // order in which the dialogue asks for the species.
        text += "\n[[species]]\n";
        // Only the number of values in the case bounds the index, so a case must not hold more
        // values than SpeciesValues has entries.
        for (std::size_t v = 0; v < species.size(); ++v)
        {
            text += std::string(vdm::SpeciesValues[v].Key) + " = " + species[v] + "\n";
        }
    }
    return text;
}

// Builds the standard input of the dialogue run: an item's number and its new value for each
// setting, n to leave the menu, the number of species, their values, and the cycles last. The
// first of RunCases gives the number of total_steps, then 3000, n, 1, 10, 10, 200000, 0, 0 and 2,
// one to a line. Seed and time tags are missing here because that run takes them as options.
std::string DialogueText(const CRunCase& c)
{
    std::string text;
    for (const auto& [key, value] : c.Menu)
    {
        text += std::to_string(MenuNumber(key)) + "\n" + value + "\n";
    }
    // The species count follows directly after the n and has to match the number of value groups
    // written below, or the answers after it would land at the wrong prompts.
    text += "n\n" + std::to_string(c.Species.size()) + "\n";
    for (const auto& species : c.Species)
    {
        for (const std::string& value : species)
        {
            text += value + "\n";
        }
    }
    return text + c.Cycles + "\n";
}

// Between them the cases leave most settings at their defaults, change all kinds of them at once,
// and use time tags with and without a clock. The second case also has a species of 0 molecules
// between two others, so an empty species must keep its place in the file as in the dialogue.
const std::vector<CRunCase> RunCases = {
    {"one species, defaults but the steps",
     {{"total_steps", "3000"}},
     {{"10", "10", "200000", "0", "0"}},
     "2",
     false,
     ""},
    {"two species, box, focus, transmission, detector, traces",
     {{"total_steps", "1500"},
      {"min_step_size_um", "0.05"},
      {"grid_scaling", "3"},
      {"wxy_um", "0.4"},
      {"wz_um", "1.2"},
      {"transmission_percent", "70"},
      {"shot_noise_kcps", "20"},
      {"dead_time_s", "1e-6"},
      {"ap_fraction_percent", "5"},
      {"ap_decay_s", "2e-5"},
      {"save_trace", "on"}},
     {{"3", "30", "5e6", "2e6", "400"}, {"0", "1", "1", "0", "0"}, {"2", "300", "1e6", "0", "0"}},
     "2",
     false,
     ""},
    {"time tags with a clock, detector effects",
     {{"total_steps", "4000"},
      {"shot_noise_kcps", "50"},
      {"dead_time_s", "5e-8"},
      {"ap_fraction_percent", "2"},
      {"ap_decay_s", "1e-6"}},
     {{"6", "20", "2e6", "0", "0"}},
     "2",
     true,
     "1e-11"},
    {"time tags at the default clock",
     {{"total_steps", "2000"}},
     {{"4", "10", "1e6", "0", "0"}},
     "1",
     true,
     ""},
};

// The console text from the summary on: what a run prints once its settings
// are complete, the same from a file as from the dialogue.
std::string FromTheSummary(const std::string& out)
{
    // The search runs from the front, so the first such banner counts. The prompts and echoes
    // before it exist only in the dialogue run and would make a comparison of the whole output
    // fail.
    const std::size_t at = out.find(PlatformText("\n\n*****************************\n"));
    EXPECT_NE(at, std::string::npos) << out.substr(0, 300);
    // A missing banner has already been recorded by the EXPECT above, which does not stop the
    // function. Calling substr with npos would throw std::out_of_range, so an empty text is
    // returned instead.
    return at == std::string::npos ? std::string() : out.substr(at);
}

// The report without its computation time, which is the only line that may
// differ between two runs of the same settings and seed.
std::string WithoutComputationTime(std::string report)
{
    const std::size_t at = report.find("Computation time: ");
    if (at != std::string::npos)
    {
        // Removes the text from the label up to the line break, which itself stays: "Computation
        // time: 3 s\nX" becomes "\nX". If no line break follows, find gives npos and erase cuts to
        // the end of the text.
        report.erase(at, report.find('\n', at) - at);
    }
    return report;
}

// Runs the real program in folders of its own below Work and reduces what it wrote to a map that
// can be compared between runs. Two runs of the same settings and seed should give equal maps,
// although their output folders have different names.
class RunFileBinary : public vdm::test::CProgramTest
{
protected:
    // The input goes to the program's standard input; a run from a file gets an empty one. The
    // program works in dir, so its output folder and traces land there, and a relative path among
    // the arguments, such as run.in.toml, is looked up there too.
    CProcessResult Run(const std::string& input, std::vector<std::string> args, const fs::path& dir)
    {
        // Does nothing if the folder exists already, so a test may put a run file into dir before
        // it calls Run.
        fs::create_directories(dir);
        vdm::test::CProcessOptions options = ProgramOptions(input, std::move(args));
        options.WorkDir = dir;
        return vdm::test::RunProcess(VDM_BINARY, options);
    }
    // The one output folder a run made in dir.
    static fs::path OutputFolder(const fs::path& dir) { return vdm::test::OnlyFolder(dir); }
    // Every file a run wrote (its folder's and the traces in dir), the
    // report without its computation time and run.toml left out.
    static std::map<std::string, std::string> RunFiles(const fs::path& dir)
    {
        // Keys are made comparable: a file in the random folder is entered as FOLDER/ plus its own
        // name, while a file directly in dir, such as a trace, keeps its name. Only the last part
        // of the path is kept, so two files of one name in different folders would share a single
        // entry.
        std::map<std::string, std::string> files;
        // The pair is taken by value, not by reference, because the bytes of the report are
        // changed below before they are stored.
        for (auto [name, bytes] : ReadFiles(dir))
        {
            const fs::path path(name);
            // Run files are left out because the dialogue run writes none and run.in.toml is the
            // test's own input. Counted in, they would make the maps differ even when the results
            // agree. The tests compare run.toml separately.
            if (path.filename() == "run.toml" || path.filename() == "run.in.toml")
            {
                continue;
            }
            if (path.filename() == "vdm_photon_parameter.txt")
            {
                bytes = WithoutComputationTime(bytes);
            }
            // The folder's random name differs between the runs.
            files[path.has_parent_path() ? "FOLDER/" + path.filename().string() : name] = bytes;
        }
        return files;
    }
};

} // namespace

// Each case is run three times with one seed: through the dialogue, from a run file, and from the
// run.toml which the second run left behind. The three must agree in their files, and the first
// two also in standard error and in the console text from the summary on.
TEST_F(RunFileBinary, FileRunGivesTheDialogueRunsFilesAndConsole)
{
    for (const CRunCase& c : RunCases)
    {
        SCOPED_TRACE(c.Name);
        const std::string seed = "987654321";
        std::vector<std::string> dialogueArgs = {"--seed", seed};
        if (c.TimeTags)
        {
            // These options stand for the time_tags and clock_s lines of the run file. The clock
            // is passed only together with time tags, the same condition as in RunFileText.
            dialogueArgs.push_back("--time-tags");
            if (!c.Clock.empty())
            {
                dialogueArgs.insert(dialogueArgs.end(), {"--clock", c.Clock});
            }
        }
        const CProcessResult dialogue = Run(DialogueText(c), dialogueArgs, Work / "dialogue");
        // Without a successful run there is nothing to compare, and OutputFolder expects a folder,
        // so a failure here ends the test, the remaining cases included.
        ASSERT_EQ(dialogue.Status, 0) << dialogue.Err;

        const fs::path fileDir = Work / "file";
        // The folder must exist before the run file is written into it, which is earlier than Run
        // would create it.
        fs::create_directories(fileDir);
        vdm::test::WriteFile(fileDir / "run.in.toml", RunFileText(c, seed));
        // The bare file name works because the program's working folder is fileDir. Standard input
        // is empty, so the settings can come from the file only.
        const CProcessResult file = Run("", {"--run", "run.in.toml"}, fileDir);
        ASSERT_EQ(file.Status, 0) << file.Err;
        EXPECT_EQ(file.Err, dialogue.Err);
        EXPECT_EQ(FromTheSummary(file.Out), FromTheSummary(dialogue.Out));
        const auto files = RunFiles(fileDir);
        EXPECT_GE(files.size(), 3u); // counts, report, more
        // The sizes are compared on their own first, because the next check is an EXPECT_TRUE over
        // ==: on a mismatch it prints false rather than the binary contents of both maps.
        EXPECT_EQ(files.size(), RunFiles(Work / "dialogue").size());
        EXPECT_TRUE(files == RunFiles(Work / "dialogue"));
        EXPECT_TRUE(fs::exists(OutputFolder(fileDir) / "run.toml"));
        // The dialogue run's folder is as it always was: no run.toml.
        EXPECT_FALSE(fs::exists(OutputFolder(Work / "dialogue") / "run.toml"));

        // run.toml runs the same files again.
        const fs::path again = Work / "again";
        // This run works in another folder, so run.toml is named by its path in the earlier run's
        // output folder. No seed is passed: it has to come from the file.
        const CProcessResult rerun =
            Run("", {"--run", (OutputFolder(fileDir) / "run.toml").string()}, again);
        ASSERT_EQ(rerun.Status, 0) << rerun.Err;
        EXPECT_TRUE(RunFiles(again) == files);
        // The rerun's own run.toml must match byte for byte, so a chain of reruns does not drift,
        // for example by rounding a value a little more each time.
        EXPECT_EQ(ReadFile(OutputFolder(again) / "run.toml"),
                  ReadFile(OutputFolder(fileDir) / "run.toml"));
        // The next case uses the same three folder names, and OutputFolder counts on one folder in
        // each. Results left over from this case would break that and also enter the maps.
        ClearWork();
    }
}

// A seed drawn by the program has to be recorded where it can be used again. The test takes it out
// of run.toml, finds the same number in the report, and repeats the run from run.toml alone.
TEST_F(RunFileBinary, AFileWithoutSeedDrawsOneAndRecordsIt)
{
    const std::string text = "total_steps = 500\ncycles = 1\n[[species]]\nmolecules = 5\n"
                             "diffusion_um2_per_s = 10\nbrightness_photons_per_s = 1e5\n"
                             "saturation_photons_per_s = 0\nbleach_limit_photons = 0\n";
    vdm::test::WriteFile(Work / "a.toml", text);
    const CProcessResult first = Run("", {"--run", (Work / "a.toml").string()}, Work / "one");
    ASSERT_EQ(first.Status, 0) << first.Err;
    const CProcessResult second = Run("", {"--run", (Work / "a.toml").string()}, Work / "two");
    ASSERT_EQ(second.Status, 0) << second.Err;
    // Text files, CR LF on Windows.
    const auto textOf = [](const fs::path& path)
    {
        std::string lines = ReadFile(path);
        // Dropping the carriage returns lets the searches below use a plain \n on both sides of a
        // value on every platform.
        std::erase(lines, '\r');
        return lines;
    };
    const std::string toml = textOf(OutputFolder(Work / "one") / "run.toml");
    const std::string report = textOf(OutputFolder(Work / "one") / "vdm_photon_parameter.txt");
    // The leading line break ties the match to the start of a line, so neither a comment nor a
    // longer key ending in seed can match.
    const std::size_t at = toml.find("\nseed = ");
    ASSERT_NE(at, std::string::npos) << toml;
    // The search text is 8 characters long, so the value starts at at + 8 and ends before the next
    // line break. For "\nseed = 42\n" with at = 0, that break is at 10, and 10 - 0 - 8 = 2
    // characters are taken: 42. The search for the end starts at at + 1 so as not to find the
    // break at at itself.
    std::string seed = toml.substr(at + 8, toml.find('\n', at + 1) - at - 8);
    // A seed above 9223372036854775807 does not fit TOML's signed 64-bit integers and is written
    // as a text in quotes. As the seed is drawn, either form can turn up here; the report has the
    // digits without quotes.
    if (seed.front() == '"')
    {
        seed = seed.substr(1, seed.size() - 2);
    }
    // The line breaks on both sides make this a match of the whole line: seed 12 would not be
    // found in a report that says 123.
    EXPECT_NE(report.find("\nSeed: " + seed + "\n"), std::string::npos) << report;
    EXPECT_NE(toml, ReadFile(OutputFolder(Work / "two") / "run.toml")) << "two draws, one seed";

    // The recorded seed is the only link between the two runs, so equal files show that it is the
    // one the first run really used.
    const CProcessResult again =
        Run("", {"--run", (OutputFolder(Work / "one") / "run.toml").string()}, Work / "three");
    ASSERT_EQ(again.Status, 0) << again.Err;
    EXPECT_TRUE(RunFiles(Work / "three") == RunFiles(Work / "one"));

    // --seed replaces the file's seed.
    const CProcessResult seeded =
        Run("", {"--run", (Work / "a.toml").string(), "--seed", "7"}, Work / "four");
    ASSERT_EQ(seeded.Status, 0) << seeded.Err;
    EXPECT_NE(textOf(OutputFolder(Work / "four") / "run.toml").find("\nseed = 7\n"),
              std::string::npos);
}

// A run file that is refused must leave no trace: status 2, nothing on standard output, a single
// error line, and a working folder that still holds the run file alone.
TEST_F(RunFileBinary, ABadFileExitsTwoBeforeAnyFolder)
{
    struct Case
    {
        std::string Text;
        // The part between the program's prefix and the final line break; both are added where the
        // message is compared.
        std::string Message;
    };
    // A complete species, added where the fault under test lies elsewhere, so that a missing
    // species cannot be what is refused.
    const std::string species = "[[species]]\nmolecules = 5\ndiffusion_um2_per_s = 10\n"
                                "brightness_photons_per_s = 1e5\nsaturation_photons_per_s = 0\n"
                                "bleach_limit_photons = 0\n";
    // The limits in figures: the step of 6.66667e-06 s equals 0.02^2 / (6 x 10). Pulses at 1e5 Hz
    // come every 1e-05 s, which is longer. 1000 molecules x 3e9 photons/s x 6.66667e-06 s are 2e7
    // photons a step, above 2^24 = 16777216. A background of 2e9 kcps is 2e12 counts/s, or 2 per
    // tick of 1e-12 s.
    const std::vector<Case> cases = {
        {"cycles = 1\n[[species]]\nmolecuels = 3\n",
         "bad.toml:3: species[1].molecuels: unknown key; did you mean molecules?"},
        {"time_tags = true\nclock_s = 1e-3\ncycles = 1\n" + species,
         "bad.toml: --clock 0.001 s is coarser than the time step of 6.66667e-06 s "
         "(Schrittintervall); the tick must be at most one step"},
        {"", "bad.toml: is empty; a run file needs at least cycles and one [[species]] table"},
        {"time_tags = true\ncycles = 1\n[excitation]\npulsed = true\nrepetition_rate_hz = 1e5\n"
         "tcspc_bin_s = 1e-9\n" +
             species,
         "bad.toml: excitation.repetition_rate_hz 100000 Hz: the period of 1e-05 s is longer than "
         "the time step of 6.66667e-06 s (Schrittintervall); every step must hold a pulse"},
        {"cycles = 1\n[[detectors]]\nname = \"a\"\nchannel = \"g\"\n[[detectors]]\nname = \"a\"\n"
         "channel = \"r\"\n" +
             species,
         "bad.toml:6: detectors[2].name: a second detector named \"a\"; names are unique"},
        {"time_tags = true\ncycles = 1\n[[species]]\nmolecules = 1000\ndiffusion_um2_per_s = 10\n"
         "brightness_photons_per_s = 3e9\nsaturation_photons_per_s = 0\n"
         "bleach_limit_photons = 0\nlifetime_s = 1e-9\n",
         "bad.toml: up to 2e+07 photons in one step of 6.66667e-06 s (Mol.-Spezies #1: 1000 "
         "molecules of Lichtfaktor 3e+09 photons/s at the focus): with a lifetime or pulsed "
         "excitation each photon of a step is placed on its own, and more than 2^24 a step would "
         "not fit in memory; choose a shorter step or less brightness"},
        {"time_tags = true\ncycles = 1\n[[species]]\nmolecules = 1000\ndiffusion_um2_per_s = 10\n"
         "brightness_photons_per_s = 3e9\nsaturation_photons_per_s = 0\n"
         "bleach_limit_photons = 0\n[[species.dark_states]]\nfraction = 0.3\ntime_s = 8e-6\n",
         "bad.toml: up to 2e+07 photons in one step of 6.66667e-06 s (Mol.-Spezies #1: 1000 "
         "molecules of Lichtfaktor 3e+09 photons/s at the focus): with dark states each photon of "
         "a step is placed on its own, and more than 2^24 a step would not fit in memory; choose "
         "a shorter step or less brightness"},
        {"time_tags = true\ncycles = 1\n[[detectors]]\nname = \"a\"\nchannel = \"g\"\n"
         "background_kcps = 2e9\n" +
             species,
         "bad.toml: detector a: background_kcps 2e+09 at a clock of 1e-12 s: more than one "
         "background count per tick, which the clock cannot tell apart"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Text);
        // Each case overwrites the same file, so the listing below may name bad.toml and nothing
        // else, whichever case is running.
        vdm::test::WriteFile(Work / "bad.toml", c.Text);
        const CProcessResult run = Run("", {"--run", "bad.toml"}, Work);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(run.Err, PlatformText("velkadrimonta: error: " + c.Message + "\n"));
        // The set is compared as a whole, so an output folder or report created before the check
        // would show up as an extra name.
        EXPECT_EQ(vdm::test::FileNames(Work), std::set<std::string>{"bad.toml"});
    }
    // More steps than a cycle's counts can be held for: named, status 1 as for the dialogue.
    vdm::test::WriteFile(Work / "bad.toml",
                         "total_steps = 4611686018427387904\ncycles = 1\n" + species);
    // The step count is 2^62, still a valid TOML integer, but at 4 bytes a step it needs 2^64
    // bytes, one more than the largest 64-bit number. The file is well formed and the failure is
    // one of memory, hence status 1 and not 2.
    const CProcessResult huge = Run("", {"--run", "bad.toml"}, Work);
    EXPECT_EQ(huge.Status, 1);
    EXPECT_EQ(huge.Err,
              PlatformText("velkadrimonta: error: bad.toml: total_steps 4611686018427387904: "
                           "the counts of one cycle (4 bytes a step) do not fit in memory\n"));
    EXPECT_EQ(vdm::test::FileNames(Work), std::set<std::string>{"bad.toml"});
    // The dialogue's detector options belong in the file.
    const CProcessResult both = Run("", {"--run", "bad.toml", "--time-tags"}, Work);
    // bad.toml still holds the 2^62 steps of the run before. Status 2 therefore also shows that
    // the clash of options is reported ahead of the memory the file would need.
    EXPECT_EQ(both.Status, 2);
    EXPECT_NE(both.Err.find("--time-tags is a setting of the run file with --run"),
              std::string::npos);
}

// Dark states with time tags run: the tags are written, and run.toml runs
// again to the same files.
TEST_F(RunFileBinary, DarkStatesRunWithTimeTags)
{
    // The dark state follows the keys of its species because [[species.dark_states]] attaches to
    // the last [[species]] above it, and no key of the species itself could come after that
    // header.
    vdm::test::WriteFile(
        Work / "a.toml",
        "time_tags = true\ntotal_steps = 2000\ncycles = 1\nseed = 3\ngrid_scaling = 1.5\n"
        "[[species]]\nmolecules = 5\ndiffusion_um2_per_s = 10\n"
        "brightness_photons_per_s = 1e6\nsaturation_photons_per_s = 0\n"
        "bleach_limit_photons = 0\n[[species.dark_states]]\nfraction = 0.3\n"
        "time_s = 8e-6\n");
    const CProcessResult run = Run("", {"--run", (Work / "a.toml").string()}, Work / "one");
    ASSERT_EQ(run.Status, 0) << run.Err;
    const fs::path out = OutputFolder(Work / "one");
    // A lower bound only: the file has to hold tags, while their exact number is left to the
    // comparison with the rerun.
    EXPECT_GT(fs::file_size(out / "vdm_photon_timetags_cycle_1.dat"), 800u);
    // The rerun reads the dark state back from run.toml. Had it been lost or rounded in writing,
    // the files of the two runs would differ.
    const CProcessResult again = Run("", {"--run", (out / "run.toml").string()}, Work / "two");
    ASSERT_EQ(again.Status, 0) << again.Err;
    EXPECT_TRUE(RunFiles(Work / "two") == RunFiles(Work / "one"));
}

// Ties the schema in the source tree to the one the program prints. A change that alters the
// printed schema fails here until the checked-in file is written anew with the command in the
// failure message.
TEST_F(RunFileBinary, TheSchemaIsTheCheckedInOne)
{
    const CProcessResult dump = Run("", {"--dump-schema"}, Work);
    EXPECT_EQ(dump.Status, 0);
    EXPECT_EQ(dump.Out,
              PlatformText(ReadFile(fs::path(VDM_SOURCE) / "schemas" / "run.schema.json")))
        << "write it anew: velkadrimonta --dump-schema > schemas/run.schema.json";
    // Printing the schema is not a run, so the working folder must stay empty.
    EXPECT_TRUE(fs::is_empty(Work));
}

namespace
{
// A run file with time tags and pulsed excitation of these keys.
std::string Pulsed(const std::string& keys)
{
    return "cycles = 1\ntime_tags = true\n[excitation]\npulsed = true\n" + keys + OneSpecies;
}
} // namespace

// Reads a text, writes the settings, reads that back and compares the two sets of settings field
// by field. The written text need not equal the original, because defaults are filled in; only the
// second writing has to equal the first.
TEST(RunFile, RunTomlReadsBackAsTheSameSettings)
{
    // The texts go to the edges of the number types: 2^63 - 1 steps, 2^32 - 1 cycles, and the seed
    // 2^64 - 1, which has to be a quoted text. 0.30000000000000004 needs 17 digits to survive.
    // Some texts give a lifetime or dark states to the second species only, so the first must come
    // back without them.
    for (const std::string& text :
         {"cycles = 3\n" + OneSpecies,
          "total_steps = 9223372036854775807\nwxy_um = 0.30000000000000004\nwz_um = 1e-300\n"
          "grid_scaling = 123456789012345678\nsave_trace = true\ncycles = 4294967295\n"
          "seed = \"18446744073709551615\"\ntime_tags = true\nclock_s = 2.5e-12\n" +
              OneSpecies + OneSpecies,
          "seed = 9223372036854775807\ncycles = 1\n" + OneSpecies,
          "wz_um = 2.5\ngrid_scaling_z = 4.5\ncycles = 1\n" + OneSpecies,
          Pulsed("repetition_rate_hz = 8e7\ntcspc_bin_s = 4e-12\nirf_fwhm_s = 1.5e-10\n") +
              OneSpecies + "lifetime_s = 2.5e-9\n",
          "cycles = 1\n[excitation]\npulsed = false\n" + OneSpecies,
          "cycles = 1\n" + OneSpecies + OneSpecies +
              "[[species.dark_states]]\nfraction = 0.30000000000000004\ntime_s = 8e-6\n"
              "[[species.dark_states]]\nfraction = 0\ntime_s = 1\nexcitation_driven = true\n"})
    {
        SCOPED_TRACE(text);
        const CRunSettings settings = ReadText(text);
        const std::string written = Written(settings);
        const CRunSettings back = ReadText(written);
        EXPECT_EQ(back.Menu, settings.Menu);
        EXPECT_EQ(back.Species, settings.Species);
        EXPECT_EQ(back.Cycles, settings.Cycles);
        EXPECT_EQ(back.Seed, settings.Seed);
        EXPECT_EQ(back.TimeTags, settings.TimeTags);
        EXPECT_EQ(back.Clock, settings.Clock);
        EXPECT_EQ(back.GridScalingZ, settings.GridScalingZ);
        EXPECT_EQ(back.Lifetimes, settings.Lifetimes);
        EXPECT_EQ(back.Excitation.Pulsed, settings.Excitation.Pulsed);
        EXPECT_EQ(back.Excitation.RepetitionRate, settings.Excitation.RepetitionRate);
        EXPECT_EQ(back.DarkStates, settings.DarkStates);
        // Also reaches settings that have no comparison of their own above, such as the TCSPC bin
        // and the width of the IRF: a written value that was read back differently would be
        // written differently the second time.
        EXPECT_EQ(Written(back), written);
    }
    // Left-out settings are the menu's defaults, written out in full.
    EXPECT_EQ(Written(ReadText("cycles = 2\nseed = 5\n" + OneSpecies)),
              "# velkadrimonta 1.02 run file: every setting of this run, defaults included.\n"
              "# The same files again: velkadrimonta --run run.toml\n\n"
              "total_steps = 10000000\nmin_step_size_um = 0.02\ngrid_scaling = 6.0\n"
              "wxy_um = 0.5\nwz_um = 0.5\ntransmission_percent = 100.0\nshot_noise_kcps = 0.0\n"
              "dead_time_s = 0.0\nap_fraction_percent = 0.0\nap_decay_s = 0.0\n"
              "save_trace = false\ncycles = 2\nseed = 5\ntime_tags = false\n\n"
              "[[species]]\nmolecules = 5\ndiffusion_um2_per_s = 10.0\n"
              "brightness_photons_per_s = 100000.0\nsaturation_photons_per_s = 0.0\n"
              "bleach_limit_photons = 0\n");
}

// The axial box: the dialogue's (the lateral margin beyond wZ) unless
// grid_scaling_z sets its half edge in units of wZ; the lateral box stays.
TEST(RunFile, TheAxialBoxIsTheDialoguesUnlessTheFileSetsIt)
{
    // With wZ five times wxy, the rules for the axial box give clearly different edges; with equal
    // radii they could not be told apart.
    const std::string elongated = "wxy_um = 0.5\nwz_um = 2.5\ncycles = 1\n";
    vdm::CLattice dialogue(vdm::CRunSeed{1});
    vdm::ApplyRunSettings(ReadText(elongated + OneSpecies), dialogue);
    // The default grid_scaling of 6 gives 2 x 6 x 0.5. That is a margin of 2.5 beyond wxy on each
    // side, the same margin that is added to wZ in the next check.
    EXPECT_EQ(dialogue.GridX, 6.0);
    EXPECT_EQ(dialogue.GridZ, 10.0); // 2 x (5 x 0.5 + 2.5): two wZ each way
    vdm::CLattice file(vdm::CRunSeed{1});
    const CRunSettings settings = ReadText(elongated + "grid_scaling_z = 6\n" + OneSpecies);
    vdm::ApplyRunSettings(settings, file);
    EXPECT_EQ(file.GridX, 6.0);
    // 2 x 6 x 2.5: here the whole half edge scales with wZ instead of adding the lateral margin to
    // it. The focus has to move along to the middle of the longer box, at 15.
    EXPECT_EQ(file.GridZ, 30.0);
    EXPECT_EQ(file.DetectionUnit.CenterZ, 15.0);
    // The key is written between save_trace and cycles, so it stays ahead of the first table
    // header, and the 6 given as a whole number comes out as the real 6.0.
    EXPECT_NE(Written(settings).find("\nsave_trace = false\ngrid_scaling_z = 6.0\ncycles = 1\n"),
              std::string::npos);
}

// Each value is checked both ways: the text must be the expected one, and reading that text must
// give exactly the same double, so the comparison needs no tolerance.
TEST(RunFile, RealTextIsTheShortestExactDecimal)
{
    // Whole values keep a .0, which makes TOML read them as real numbers and not as integers. 0.1
    // + 0.2 is not the double nearest to 0.3 and needs all 17 digits. Both plain and exponent
    // forms occur: 200000.0 and 0.0001, but 1e+16 and 1e-12.
    const std::vector<std::pair<double, std::string>> cases = {
        {6.0, "6.0"},
        {0.02, "0.02"},
        {200000.0, "200000.0"},
        {1e-12, "1e-12"},
        {6.666666666666667e-07, "6.666666666666667e-07"},
        {1e16, "1e+16"},
        {0.0001, "0.0001"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
    };
    for (const auto& [value, text] : cases)
    {
        EXPECT_EQ(vdm::RealText(value), text);
        EXPECT_EQ(std::stod(text), value);
    }
}

TEST(RunFile, ErrorsNameTheFileTheLineAndTheKey)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cycles = 1\n", "t.toml: species: missing: at least one [[species]] table with the keys "
                         "molecules, diffusion_um2_per_s, brightness_photons_per_s, "
                         "saturation_photons_per_s, bleach_limit_photons"},
        {OneSpecies, "t.toml: cycles: missing (cycles: independent measurements of total_steps "
                     "steps each)"},
        {"total_steps = 1.5\ncycles = 1\n" + OneSpecies,
         "t.toml:1: total_steps: a whole number is expected, not the real number 1.5"},
        {"cycles = \"3\"\n" + OneSpecies,
         "t.toml:1: cycles: a whole number is expected, not the text \"3\""},
        {"cycles = 0\n" + OneSpecies,
         "t.toml:1: cycles: 0 is out of range: from 1 to 4294967295 is expected"},
        {"cycles = 1\ncycles = 2\n",
         "t.toml:2: not a valid TOML file: Error while parsing key-value pair: cannot redefine "
         "existing integer 'cycles'"},
        {"wxy_um = [1]\ncycles = 1\n" + OneSpecies,
         "t.toml:1: wxy_um: a number is expected, not an array"},
        {"cycles = 1\n[[species]]\nmolecules = -3\n",
         "t.toml:3: species[1].molecules: -3 is out of range: from 0 to 4294967295 is expected"},
        {"cycles = 1\n[[species]]\nmolecules = 1000000000000\n",
         "t.toml:3: species[1].molecules: 1000000000000 is out of range: from 0 to 4294967295 is "
         "expected"},
        {"cycles = 1\n[[species]]\nmolecules = 3\n",
         "t.toml:2: species[1].diffusion_um2_per_s: missing (diffusion constant in um^2/s)"},
        {"cycles = 1\nwxy = 0.3\n" + OneSpecies,
         "t.toml:2: wxy: unknown key; did you mean wxy_um?"},
        {"cycles = 1\nfoo = 1\n" + OneSpecies,
         "t.toml:2: foo: unknown key (known here: total_steps, min_step_size_um, grid_scaling, "
         "wxy_um, wz_um, transmission_percent, shot_noise_kcps, dead_time_s, ap_fraction_percent, "
         "ap_decay_s, save_trace, grid_scaling_z, cycles, seed, time_tags, clock_s, excitation, "
         "detectors, "
         "species)"},
        {"cycles = 1\ngrid_scaling_z = 0\n" + OneSpecies,
         "t.toml:2: grid_scaling_z: 0.0 is out of range: more than 0.0 is expected"},
        {"cycles = 1\nwz_um = nan\n" + OneSpecies,
         "t.toml:2: wz_um: a finite number is expected, not nan"},
        {"cycles = 1\nwz_um = 0\n" + OneSpecies,
         "t.toml:2: wz_um: 0.0 is out of range: more than 0.0 is expected"},
        {"cycles = 1\ntransmission_percent = 100.5\n" + OneSpecies,
         "t.toml:2: transmission_percent: 100.5 is out of range: from 0.0 to 100.0 is expected"},
        {"cycles = 1\nsave_trace = \"on\"\n" + OneSpecies,
         "t.toml:2: save_trace: true or false is expected, not the text \"on\""},
        {"cycles = 1\nclock_s = 1e-9\n" + OneSpecies,
         "t.toml:2: clock_s: the tick of the time tags needs time_tags = true"},
        {"cycles = 1\nseed = -1\n" + OneSpecies,
         "t.toml:2: seed: a whole number from 0 to 9223372036854775807, or a text of digits up to "
         "\"18446744073709551615\", is expected, not the whole number -1"},
        {"cycles = 1\nspecies = 3\n",
         "t.toml:2: species: [[species]] tables are expected, not the whole number 3"},
        {"cycles = 1\n" + OneSpecies + "[[species.dark_states]]\nfraction = 1\ntime_s = 1e-6\n",
         "t.toml:9: species[1].dark_states[1].fraction: 1.0 is out of range: from 0.0 to below "
         "1.0 is expected"},
        {"cycles = 1\n" + OneSpecies + "[[species.dark_states]]\nfraction = -0.5\ntime_s = 1\n",
         "t.toml:9: species[1].dark_states[1].fraction: -0.5 is out of range: from 0.0 to below "
         "1.0 is expected"},
        {"cycles = 1\n" + OneSpecies + "[[species.dark_states]]\nfraction = nan\ntime_s = 1\n",
         "t.toml:9: species[1].dark_states[1].fraction: a finite number is expected, not nan"},
        {"cycles = 1\n" + OneSpecies +
             "[[species.dark_states]]\nfraction = 0.1\ntime_s = 1\n"
             "[[species.dark_states]]\nfraction = 0.1\ntime_s = 0\n",
         "t.toml:13: species[1].dark_states[2].time_s: 0.0 is out of range: more than 0.0 is "
         "expected"},
        {"cycles = 1\n" + OneSpecies + "[[species.dark_states]]\nfraction = 0.1\ntime_s = nan\n",
         "t.toml:10: species[1].dark_states[1].time_s: a finite number is expected, not nan"},
        {"cycles = 1\n" + OneSpecies + "[[species.dark_states]]\nfraction = 0.1\n",
         "t.toml:8: species[1].dark_states[1].time_s: missing (tau, the dark state's relaxation "
         "time in s, 1 / (k_on + k_off) (at the focus centre when excitation-driven))"},
        {"cycles = 1\n" + OneSpecies +
             "[[species.dark_states]]\nfraction = 0.1\ntime_s = 1\ntriplet = true\n",
         "t.toml:11: species[1].dark_states[1].triplet: unknown key (known here: fraction, "
         "time_s, excitation_driven)"},
        {"cycles = 1\n" + OneSpecies + "dark_states = { fraction = 0.1 }\n",
         "t.toml:8: species[1].dark_states: [[species.dark_states]] tables are expected, not a "
         "table"},
        {"garbage ]]\n",
         "t.toml:1: not a valid TOML file: Error while parsing key-value pair: expected '=', saw "
         "']'"},
        {"cycles = 1\n" + OneSpecies + "lifetime_s = 0\n",
         "t.toml:8: species[1].lifetime_s: 0.0 is out of range: more than 0.0 is expected"},
        {"cycles = 1\n" + OneSpecies + "lifetime_s = -4e-9\n",
         "t.toml:8: species[1].lifetime_s: -4e-09 is out of range: more than 0.0 is expected"},
        {"cycles = 1\n[excitation]\npulsed = true\nrepetition_rate_hz = 4e7\n"
         "tcspc_bin_s = 16e-12\n" +
             OneSpecies,
         "t.toml:3: excitation.pulsed: pulsed excitation needs time_tags = true (its nanotimes go "
         "with the time tags)"},
        {Pulsed("repetition_rate_hz = 3e7\ntcspc_bin_s = 16e-12\n"),
         "t.toml:5: excitation.repetition_rate_hz: the period 1 / 30000000.0 Hz = "
         "3.3333333333333334e-08 s is not a whole number of ticks of 1e-12 s"},
        {Pulsed("repetition_rate_hz = 4e7\ntcspc_bin_s = 16.5e-12\n"),
         "t.toml:6: excitation.tcspc_bin_s: 1.65e-11 s is not a whole number of ticks of 1e-12 s"},
        {Pulsed("repetition_rate_hz = 1e6\ntcspc_bin_s = 1e-12\n"),
         "t.toml:5: excitation.repetition_rate_hz: the period of 1000000 ticks holds 1000000 "
         "TCSPC bins of 1 ticks; the 16-bit nanotimes hold fewer than 65536"},
        {Pulsed("repetition_rate_hz = 4e7\n"),
         "t.toml:3: excitation.tcspc_bin_s: missing (the TCSPC bin of the nanotimes in s, a whole "
         "number of clock_s ticks; required when pulsed)"},
        {Pulsed("repetition_rate_hz = 4e7\ntcspc_bin_s = 16e-12\nirf_fwhm_s = -1e-10\n"),
         "t.toml:7: excitation.irf_fwhm_s: -1e-10 is out of range: 0.0 or more is expected"},
        {"cycles = 1\n[excitation]\npulsed = false\nirf_fwhm_s = 1e-10\n" + OneSpecies,
         "t.toml:4: excitation.irf_fwhm_s: a setting of pulsed excitation, given without pulsed "
         "= true"},
        {"cycles = 1\n[excitation]\npulse = true\n" + OneSpecies,
         "t.toml:3: excitation.pulse: unknown key; did you mean pulsed?"},
        {"cycles = 1\nexcitation = 3\n" + OneSpecies,
         "t.toml:2: excitation: an [excitation] table is expected, not the whole number 3"},
    };
    for (const auto& [text, message] : cases)
    {
        SCOPED_TRACE(text);
        // The whole message is compared, so a new key in the list of known ones or a reworded
        // description has to be carried over into the table above.
        EXPECT_EQ(RefusalText(text), message);
    }
}

// A value of the wrong kind is told from one out of range, a missing or an
// unknown key (Python raises TypeError for the one, ValueError for the rest).
TEST(RunFile, AWrongTypeIsToldFromABadValue)
{
    // The flag is true where the kind of value is wrong. The seed shows the line between the two:
    // 1.0 is a real number and so the wrong kind, but "x" is a text, a kind the seed accepts, and
    // -1 is a whole number, so these two are bad values. In the same way nan counts as a number,
    // and broken TOML syntax is not a wrong type either.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"total_steps = 1.5\ncycles = 1\n" + OneSpecies, true},
        {"cycles = \"3\"\n" + OneSpecies, true},
        {"cycles = true\n" + OneSpecies, true},
        {"cycles = 1\nsave_trace = 1\n" + OneSpecies, true},
        {"cycles = 1\nwxy_um = [1]\n" + OneSpecies, true},
        {"cycles = 1\nseed = 1.0\n" + OneSpecies, true},
        {"cycles = 1\nspecies = 3\n", true},
        {"cycles = 1\nspecies = [3]\n", true},
        {"cycles = 0\n" + OneSpecies, false},
        {"cycles = 1\nseed = -1\n" + OneSpecies, false},
        {"cycles = 1\nseed = \"x\"\n" + OneSpecies, false},
        {"cycles = 1\nwz_um = nan\n" + OneSpecies, false},
        {"cycles = 1\nwxy = 0.3\n" + OneSpecies, false},
        {OneSpecies, false},
        {"cycles = 1\n" + OneSpecies + "dark_states = 3\n", true},
        {"cycles = 1\n" + OneSpecies + "[[species.dark_states]]\nfraction = 1\ntime_s = 1\n",
         false},
        {"garbage ]]\n", false},
    };
    for (const auto& [text, wrongType] : cases)
    {
        SCOPED_TRACE(text);
        const std::optional<CRunFileError> refusal = RefusalOf(text);
        // An accepted text gives an empty optional. Testing it first keeps the access valid and
        // makes acceptance a failure for both values of the flag, also where false is expected.
        EXPECT_TRUE(refusal && refusal->WrongType == wrongType)
            << (refusal ? refusal->what() : "accepted");
    }
}

// Covers what can be told only from a file on disk, such as its type, size and raw bytes. The
// tests name their files without a folder, so they work in the current directory.
class RunFileOnDisk : public vdm::test::CTempDirTest
{
protected:
    // Turns the outcome into a text that can be compared: the message of the refusal, or the word
    // accepted. Only CRunFileError is caught; another exception leaves the helper and fails the
    // test.
    std::string Refusal(const fs::path& path)
    {
        try
        {
            vdm::ReadRunFile(path);
        }
        catch (const CRunFileError& e)
        {
            return e.what();
        }
        return "accepted";
    }
};

TEST_F(RunFileOnDisk, WhatIsNoRunFileIsNotRead)
{
    // The message starts with the path just as it was passed in, which holds for the other
    // refusals in this test as well.
    EXPECT_EQ(Refusal("none.toml"), "none.toml: cannot read the run file: no such file");
    fs::create_directory("folder.toml");
    EXPECT_EQ(Refusal("folder.toml"), "folder.toml: is a folder, not a run file");
    // The length is given because the constructor would otherwise stop at the NUL: "cycles = 1"
    // has 10 characters, and the NUL and the byte after it make 12.
    vdm::test::WriteFile("binary.toml", std::string("cycles = 1\0\x01", 12));
    EXPECT_EQ(Refusal("binary.toml"), "binary.toml: holds a NUL byte: it is not a text file");
    // Spaces, tabs and line breaks alone count as empty, with the same message as a file of no
    // bytes.
    vdm::test::WriteFile("blank.toml", " \n\r\n\t");
    EXPECT_EQ(Refusal("blank.toml"),
              "blank.toml: is empty; a run file needs at least cycles and one [[species]] table");
    // Sparse: a gigabyte that takes no disk, refused by its size unread.
    vdm::test::WriteFile("huge.toml", "");
    // 2^30 bytes are 1073741824, far above the limit of 2^20 = 1048576 that the message names.
    fs::resize_file("huge.toml", std::uintmax_t{1} << 30);
    EXPECT_EQ(Refusal("huge.toml"),
              "huge.toml: is 1073741824 bytes long; a run file has at most 1048576 bytes");
#ifndef _WIN32
    // Opening a FIFO for reading normally waits for a writer, and here there is none. The type
    // therefore has to be checked before the file is opened, or the test would hang instead of
    // failing.
    ASSERT_EQ(std::system("mkfifo fifo.toml"), 0);
    EXPECT_EQ(Refusal("fifo.toml"), "fifo.toml: is not a regular file (a FIFO, a device or a "
                                    "socket); a run file is a text file");
#endif
    // The counterpart to the refusals: a regular small file is accepted, here with a first line
    // that ends in CR LF.
    vdm::test::WriteFile("good.toml", "cycles = 1\r\n" + OneSpecies);
    EXPECT_EQ(Refusal("good.toml"), "accepted");
}
