// --dump-menu: the dialogue as JSON, for the tools that write a run's answers.
// The description must say what the dialogue really does: every prompt is
// checked against the transcript of the dialogue, every default against
// the menu's screen.

#include "Version.h"
#include "app/Program.h"
#include "model/Lattice.h"
#include "support/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Just enough JSON for the description: objects, arrays, strings with their
// escapes, numbers (kept as their text), true, false, null. Throws on
// anything malformed, trailing text included.
struct CJson
{
    // The tag tells which field below carries the value. Null comes first as the default, so the
    // parser's branch for null has nothing to set.
    enum class EType
    {
        Null,
        Bool,
        Number,
        String,
        Array,
        Object
    };
    EType Type = EType::Null;
    // Meaningful only for EType::Bool. The parser sets it for true alone; false and null both
    // leave it false, so the two are told apart by Type.
    bool Bool = false;
    std::string Text; // a string's value or a number's digits
    std::vector<CJson> Items;
    // Sorted by name for lookup, which loses the written order; Order keeps that, so that a test
    // can compare names, count and sequence at once.
    std::map<std::string, CJson> Members;
    std::vector<std::string> Order; // member names as written

    // Unlike std::map's operator, this never inserts: a missing name throws, and the exception
    // fails the test that asked. The reference points into this object, which must outlive it.
    const CJson& operator[](const std::string& name) const
    {
        const auto found = Members.find(name);
        if (Type != EType::Object || found == Members.end())
        {
            throw std::runtime_error("no member " + name);
        }
        return found->second;
    }
};

// A recursive descent parser without backtracking: Value chooses a branch by the next character,
// and Pos only moves forward. One parser reads one text, since Pos is not reset.
class CJsonParser
{
public:
    // Only a view is kept, so the text must live until Document returns. The resulting CJson owns
    // copies of its strings and may outlive the text.
    explicit CJsonParser(std::string_view text) : Text(text) {}

    CJson Document()
    {
        CJson value = Value();
        // Value skips blanks before a value but not after the last one; without this call a
        // trailing newline would count as text after the value. For "[1] 2" the check then fails
        // at position 4.
        Blanks();
        if (Pos != Text.size())
        {
            Fail("text after the value");
        }
        return value;
    }

private:
    // The position is where reading stopped, which may lie just past the offending character, as
    // String steps over a character before judging it.
    [[noreturn]] void Fail(const std::string& what) const
    {
        throw std::runtime_error(what + " at " + std::to_string(Pos));
    }
    void Blanks()
    {
        while (Pos < Text.size() &&
               std::string_view(" \t\r\n").find(Text[Pos]) != std::string::npos)
        {
            ++Pos;
        }
    }
    // Blanks are skipped even when the answer is false, so a failed Take leaves Pos on the next
    // significant character, ready for another try.
    bool Take(char c)
    {
        Blanks();
        if (Pos < Text.size() && Text[Pos] == c)
        {
            ++Pos;
            return true;
        }
        return false;
    }
    void Expect(char c)
    {
        if (!Take(c))
        {
            Fail(std::string("expected ") + c);
        }
    }
    // Skips no blanks; Value has done so. Near the end of the text substr yields a shorter piece,
    // which simply compares unequal. What follows the word is left to the caller: in "truex" the x
    // is refused there.
    bool Word(std::string_view word)
    {
        if (Text.substr(Pos, word.size()) == word)
        {
            Pos += word.size();
            return true;
        }
        return false;
    }
    // Blanks are skipped only before the opening quote, through Expect; from then on every
    // character belongs to the string.
    std::string String()
    {
        Expect('"');
        std::string s;
        for (;;)
        {
            if (Pos >= Text.size())
            {
                Fail("unterminated string");
            }
            const char c = Text[Pos++];
            if (c == '"')
            {
                return s;
            }
            // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be
            // negative there and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
            {
                Fail("control character in a string");
            }
            if (c != '\\')
            {
                s += c;
                continue;
            }
            // A backslash at the very end of the text gives '\0', which matches no escape and ends
            // in the failure below.
            const char e = Pos < Text.size() ? Text[Pos++] : '\0';
            // The two strings run in parallel: the letter at index i of the first stands for the
            // character at index i of the second. The n of \n is at index 5, where the second
            // holds the newline.
            const std::string_view from = "\"\\/bfnrt";
            const std::string_view to = "\"\\/\b\f\n\r\t";
            if (const auto i = from.find(e); i != std::string_view::npos && e != '\0')
            {
                s += to[i];
            }
            else if (e == 'u' && Pos + 4 <= Text.size())
            {
                const unsigned long code =
                    std::stoul(std::string(Text.substr(Pos, 4)), nullptr, 16);
                if (code >= 0x80)
                {
                    Fail("non-ASCII escape"); // none is expected here
                }
                s += static_cast<char>(code);
                Pos += 4;
            }
            else
            {
                Fail("bad escape");
            }
        }
    }
    CJson Value()
    {
        Blanks();
        CJson v;
        if (Take('{'))
        {
            v.Type = CJson::EType::Object;
            // The empty object must be taken here, because the loop below demands a member after
            // the brace and after each comma. That is also why {"a": 1,} fails: String finds a
            // brace instead of a quote.
            if (Take('}'))
            {
                return v;
            }
            do
            {
                Blanks();
                std::string name = String();
                Expect(':');
                // emplace keeps the first value and reports false when the name exists already.
                // The name is copied, not moved, as it is still needed for the message and for
                // Order.
                if (!v.Members.emplace(name, Value()).second)
                {
                    Fail("member " + name + " twice");
                }
                v.Order.push_back(name);
            } while (Take(','));
            Expect('}');
        }
        else if (Take('['))
        {
            v.Type = CJson::EType::Array;
            // As with objects, only this check admits an empty array; after a comma Value must
            // find another value.
            if (Take(']'))
            {
                return v;
            }
            do
            {
                v.Items.push_back(Value());
            } while (Take(','));
            Expect(']');
        }
        else if (Pos < Text.size() && Text[Pos] == '"')
        {
            // The quote was only looked at, not taken, since String expects to read it itself.
            v.Type = CJson::EType::String;
            v.Text = String();
        }
        else if (Word("true"))
        {
            v.Type = CJson::EType::Bool;
            v.Bool = true;
        }
        else if (Word("false"))
        {
            v.Type = CJson::EType::Bool;
        }
        else if (Word("null"))
        {
        }
        else
        {
            // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
            const std::size_t start = Pos;
            // Returns how many digits were read, possibly none; the callers decide whether none is
            // an error.
            const auto digits = [this]
            {
                const std::size_t from = Pos;
                while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9')
                {
                    ++Pos;
                }
                return Pos - from;
            };
            // Value has skipped the blanks already, so this moves Pos by the sign alone and start
            // stays valid. A blank after the sign is refused, since digits skips none.
            Take('-');
            const std::size_t first = Pos;
            const std::size_t whole = digits();
            // "0" has one digit and passes; "01" has two with a leading zero and fails. Anything
            // that starts no JSON value also ends here, with no digits, the empty text included.
            if (whole == 0 || (whole > 1 && Text[first] == '0'))
            {
                Fail("bad number");
            }
            // The comma expression steps over the point before counting, so "1." counts no digits
            // and fails, while a number without a point moves nothing.
            if (Pos < Text.size() && Text[Pos] == '.' && (++Pos, digits() == 0))
            {
                Fail("bad fraction");
            }
            if (Pos < Text.size() && (Text[Pos] == 'e' || Text[Pos] == 'E'))
            {
                ++Pos;
                if (Pos < Text.size() && (Text[Pos] == '+' || Text[Pos] == '-'))
                {
                    ++Pos;
                }
                if (digits() == 0)
                {
                    Fail("bad exponent");
                }
            }
            v.Type = CJson::EType::Number;
            v.Text = std::string(Text.substr(start, Pos - start));
        }
        return v;
    }

    std::string_view Text;
    // Never exceeds Text.size(): each step is preceded by a bounds check or a successful match.
    std::size_t Pos = 0;
};

std::string DumpInProcess(int& status, std::string& err)
{
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream errors;
    const std::vector<std::string_view> args = {"--dump-menu"};
    status = vdm::RunProgram(args, in, out, errors);
    err = errors.str();
    return out.str();
}

// Uses EXPECT rather than ASSERT, which needs a function returning void. Parsing therefore goes on
// after a failed dump, and throws if the text is not JSON.
CJson Description()
{
    int status = -1;
    std::string err;
    const std::string text = DumpInProcess(status, err);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(err, "");
    return CJsonParser(text).Document();
}

// The transcript of the menu of a fresh lattice fed these lines.
std::string MenuTranscript(const std::string& input)
{
    // A new lattice for each call, so that an answer given in one transcript cannot show up in the
    // next.
    vdm::CLattice lattice(vdm::CRunSeed{1});
    std::istringstream in(input);
    std::ostringstream out;
    lattice.SetParameters(in, out);
    return out.str();
}

// An answer as a dialogue file holds it: the default's own text, on or off.
std::string Answer(const CJson& item)
{
    const CJson& value = item["default"];
    // A switch has no Text of its own, so its word is made from Bool.
    return value.Type == CJson::EType::Bool ? (value.Bool ? "on" : "off") : value.Text;
}

// The default as the screen shows it (the stream's general format).
std::string Shown(const CJson& item)
{
    const CJson& value = item["default"];
    if (value.Type == CJson::EType::Bool)
    {
        return value.Bool ? "on" : "off";
    }
    std::ostringstream text;
    if (item["kind"].Text == "steps")
    {
        // Steps go through an integer: as a double, 10000000 would be shown as 1e+07 with the
        // stream's six digits.
        text << std::stoull(value.Text);
    }
    else
    {
        // Through a double the spelling changes to the screen's: 6.0 is shown as 6.
        text << std::strtod(value.Text.c_str(), nullptr);
    }
    return text.str();
}

} // namespace

TEST(MenuDescription, ItemsDefaultsAndPromptsAreTheDialogues)
{
    const CJson d = Description();
    EXPECT_EQ(d.Order,
              (std::vector<std::string>{"program", "version", "menu", "species", "cycles"}));
    EXPECT_EQ(d["program"].Text, "velkadrimonta");
    EXPECT_EQ(d["version"].Text, vdm::ProgramVersion);

    // The keys and kinds the sweep settings are written in.
    const std::vector<std::pair<std::string, std::string>> menuKeys = {
        {"total_steps", "steps"},
        {"min_step_size_um", "real"},
        {"grid_scaling", "real"},
        {"wxy_um", "real"},
        {"wz_um", "real"},
        {"transmission_percent", "real"},
        {"shot_noise_kcps", "real"},
        {"dead_time_s", "real"},
        {"ap_fraction_percent", "real"},
        {"ap_decay_s", "real"},
        {"save_trace", "switch"},
    };
    const std::vector<CJson>& menu = d["menu"].Items;
    // Must stop the test on a mismatch, because the loop indexes menuKeys by the menu's size.
    ASSERT_EQ(menu.size(), menuKeys.size());

    // The answer n leaves the menu at once, so this is exactly one screen; the loop below reuses
    // it as the text before and after a prompt.
    const std::string screen = MenuTranscript("n\n");
    EXPECT_NE(screen.find("* Version: " + d["version"].Text + "\t"), std::string::npos);
    for (std::size_t i = 0; i < menu.size(); ++i)
    {
        const CJson& item = menu[i];
        const std::string number = std::to_string(i + 1);
        SCOPED_TRACE("item " + number);
        EXPECT_EQ(item.Order,
                  (std::vector<std::string>{"item", "key", "kind", "default", "prompt"}));
        EXPECT_EQ(item["item"].Text, number);
        EXPECT_EQ(item["key"].Text, menuKeys[i].first);
        EXPECT_EQ(item["kind"].Text, menuKeys[i].second);
        const bool real = item["kind"].Text == "real";
        // Reals are written as reals, integers as integers.
        EXPECT_EQ(item["default"].Text.find_first_of(".e") != std::string::npos, real)
            << item["default"].Text;

        // The screen's line of the item shows the default after its label.
        const std::string head = "\n" + number + (i + 1 < 10 ? ".  " : ". ");
        // The leading newline ties the number to the start of a line, so that item 1 is not found
        // inside "11. ".
        const std::size_t line = screen.find(head);
        ASSERT_NE(line, std::string::npos);
        const std::string text = screen.substr(line + 1, screen.find('\n', line + 1) - line - 1);
        const std::string shown = "\t" + Shown(item);
        EXPECT_NE(text.find(shown), std::string::npos) << text;
        // The value must end the line or be followed by a space; otherwise a default of 0.1 would
        // also match a shown 0.15. The end is tested first, so the index is not needed when the
        // value closes the line.
        EXPECT_TRUE(text.ends_with(shown) || text[text.find(shown) + shown.size()] == ' ') << text;

        // Choosing the item writes its prompt; the default given back as the
        // answer changes nothing on the next screen.
        EXPECT_EQ(MenuTranscript(number + "\n" + Answer(item) + "\nn\n"),
                  screen + item["prompt"].Text + screen);
    }
    // The loop only compares the description with the dialogue and would pass if both changed
    // together; this pins the wording itself.
    EXPECT_EQ(menu[0]["prompt"].Text, "enter total step nubmer: ");

    // The species values in the order they are asked, and how they are read.
    const std::vector<std::pair<std::string, std::string>> speciesKeys = {
        {"molecules", "count"},
        {"diffusion_um2_per_s", "real"},
        {"brightness_photons_per_s", "real"},
        {"saturation_photons_per_s", "real"},
        {"bleach_limit_photons", "count"},
    };
    const std::vector<CJson>& species = d["species"].Items;
    ASSERT_EQ(species.size(), speciesKeys.size());
    // The species count prompt and the heading are not in the description, so they are written out
    // here. The answers are not echoed, hence the prompts follow one another directly.
    std::string prompts = "Molekuelspeziesanzahl eingeben: \nMol.-Spezies #1\n";
    for (std::size_t i = 0; i < species.size(); ++i)
    {
        EXPECT_EQ(species[i].Order, (std::vector<std::string>{"key", "kind", "prompt"}));
        EXPECT_EQ(species[i]["key"].Text, speciesKeys[i].first);
        EXPECT_EQ(species[i]["kind"].Text, speciesKeys[i].second);
        prompts += species[i]["prompt"].Text;
    }
    vdm::CLattice lattice(vdm::CRunSeed{1});
    // One species, then its five values in the order of speciesKeys. All differ, so that two
    // values read in the wrong order show up in the checks below.
    std::istringstream in("1\n3\n10\n50000\n1e6\n7\n");
    std::ostringstream out;
    lattice.DefineMolecules(in, out);
    EXPECT_EQ(out.str(), prompts);
    ASSERT_EQ(lattice.Species.size(), 1u);
    ASSERT_EQ(lattice.Species[0].size(), 3u);
    EXPECT_EQ(lattice.Species[0][0].DiffusionConstant, 10.0);
    EXPECT_EQ(lattice.Species[0][0].Brightness, 50000.0);
    EXPECT_EQ(lattice.Species[0][0].SaturationRate, 1e6);
    EXPECT_EQ(lattice.Species[0][0].BleachLimit, 7u);

    const CJson& cycles = d["cycles"];
    EXPECT_EQ(cycles.Order, (std::vector<std::string>{"key", "kind", "prompt"}));
    EXPECT_EQ(cycles["key"].Text, "cycles");
    EXPECT_EQ(cycles["kind"].Text, "count");
    EXPECT_EQ(cycles["prompt"].Text, "\n\nAnzahl der Simulationszyklen eingeben: ");
}

TEST(MenuDescription, ParserRefusesWhatIsNotJson)
{
    // Each text breaks one rule: a trailing comma, a leading zero, a missing colon, an unknown
    // escape, text after the value, a fraction without digits, a repeated name, a raw newline in a
    // string.
    for (const char* text : {"{\"a\": 1,}", "[01]", "{\"a\" 1}", "\"\\q\"", "[1] 2", "[1.]",
                             "{\"a\": 1, \"a\": 2}", "\"a\nb\""})
    {
        EXPECT_THROW(CJsonParser(text).Document(), std::runtime_error) << text;
    }
    // Blanks on both sides are part of the check. The doubled backslashes reach the parser as
    // escapes, unlike the real newline in the last refused text.
    const CJson v =
        CJsonParser(" {\"k\": [true, false, null, -0.5e+3, \"\\n\\u0041\"]} ").Document();
    ASSERT_EQ(v["k"].Items.size(), 5u);
    EXPECT_TRUE(v["k"].Items[0].Bool);
    EXPECT_FALSE(v["k"].Items[1].Bool);
    EXPECT_EQ(v["k"].Items[2].Type, CJson::EType::Null);
    EXPECT_EQ(v["k"].Items[3].Text, "-0.5e+3");
    EXPECT_EQ(v["k"].Items[4].Text, "\nA");
}

TEST(MenuDescription, ADescriptionThatCannotBeWrittenFails)
{
    for (const auto& [option, what] : {std::pair{"--dump-menu", "menu"}, {"--dump-facts", "facts"}})
    {
        SCOPED_TRACE(option);
        // Declared before the stream that writes to it, so that it is destroyed after it.
        vdm::test::CFullDevice device;
        std::ostream full(&device);
        std::istringstream in;
        std::ostringstream err;
        const std::vector<std::string_view> args = {option};
        // A failed write ends with status 1, apart from the 2 of a usage error.
        EXPECT_EQ(vdm::RunProgram(args, in, full, err), 1);
        EXPECT_EQ(err.str(), "velkadrimonta: error: cannot write the " + std::string(what) +
                                 " to standard output: No space left on device\n");
    }
}

// The real program in an empty folder: the description alone, nothing
// written to disk; with any other argument a usage error.
class MenuDescriptionBinary : public ::testing::Test
{
protected:
    void SetUp() override { Work = vdm::test::MakeTempDir("vdm-menu-"); }
    void TearDown() override
    {
        // With an error code remove_all does not throw for a folder it cannot delete, so cleaning
        // up cannot fail a test.
        std::error_code ignored;
        fs::remove_all(Work, ignored);
    }
    vdm::test::CProcessResult Run(std::vector<std::string> args, const std::string& input = "")
    {
        vdm::test::CProcessOptions options;
        options.WorkDir = Work;
        options.Args = std::move(args);
        options.Input = input;
        return vdm::test::RunProcess(VDM_BINARY, options);
    }
    fs::path Work;
};

TEST_F(MenuDescriptionBinary, PrintsTheDescriptionAndNothingElse)
{
    int status = -1;
    std::string err;
    // The text made in this process is the yardstick for the binary; it needs PlatformText because
    // the binary's output went through the real standard output.
    const std::string expected = DumpInProcess(status, err);
    const vdm::test::CProcessResult dump = Run({"--dump-menu"});
    EXPECT_EQ(dump.Status, 0);
    EXPECT_EQ(dump.Out, vdm::test::PlatformText(expected));
    EXPECT_EQ(dump.Err, "");
    EXPECT_TRUE(fs::is_empty(Work));

    const std::string refusal =
        vdm::test::PlatformText("velkadrimonta: error: --dump-menu takes no other argument\n"
                                "usage: velkadrimonta [--seed N] [--time-tags [--clock S]]\n"
                                "       velkadrimonta --run FILE [--seed N]\n"
                                "       velkadrimonta --help | --version\n");
    // The option is refused before and after others, and when given twice. Each list needs at
    // least two entries, as the trace below reads args[1].
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--dump-menu", "--seed", "1"},
          std::vector<std::string>{"--help", "--dump-menu"},
          std::vector<std::string>{"--dump-menu", "--version"},
          std::vector<std::string>{"--dump-menu", "--dump-menu"}})
    {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const vdm::test::CProcessResult refused = Run(args);
        EXPECT_EQ(refused.Status, 2);
        EXPECT_EQ(refused.Out, "");
        EXPECT_EQ(refused.Err, refusal);
    }
    EXPECT_TRUE(fs::is_empty(Work));

    const vdm::test::CProcessResult help = Run({"--help"});
    EXPECT_EQ(help.Status, 0);
    EXPECT_NE(help.Out.find("  --dump-menu print the dialogue's menu items"), std::string::npos)
        << help.Out;
}

TEST_F(MenuDescriptionBinary, TheCyclesPromptIsTheProgramsOwn)
{
    const CJson d = Description();
    // No species: the cycles are still asked, then the run ends without molecules.
    const vdm::test::CProcessResult run = Run({"--seed", "1"}, "n\n0\n0\n");
    EXPECT_EQ(run.Status, 0) << run.Err;
    // With no echo of the 0 typed for the species, the cycles prompt follows directly, its own two
    // leading newlines included. This ties the described prompt to the one the program writes.
    EXPECT_NE(run.Out.find(vdm::test::PlatformText(
                  "Molekuelspeziesanzahl eingeben: " + d["cycles"]["prompt"].Text + "\n\n")),
              std::string::npos)
        << run.Out;
}

// --dump-facts: what the analysis reads of a run's files, checked in beside
// the package that reads it, so that a change of a label, a file name or a
// default shows in the analysis' own tree.
TEST_F(MenuDescriptionBinary, TheFactsAreTheCheckedInOnes)
{
    const vdm::test::CProcessResult dump = Run({"--dump-facts"});
    EXPECT_EQ(dump.Status, 0);
    EXPECT_EQ(dump.Out,
              vdm::test::PlatformText(vdm::test::ReadFile(fs::path(VDM_SOURCE) / "analysis" /
                                                          "velkadrimonta_analyze" / "facts.json")))
        << "write it anew: velkadrimonta --dump-facts > analysis/velkadrimonta_analyze/facts.json";
    EXPECT_EQ(dump.Err, "");
    // The output is parsed as it came: Blanks skips carriage returns as well, so the platform's
    // line ends do no harm between values.
    const CJson facts = CJsonParser(dump.Out).Document();
    EXPECT_EQ(facts.Order, (std::vector<std::string>{"report", "files", "defaults"}));

    // The menu's defaults as --dump-menu gives them, then the clock's.
    const CJson menu = Description();
    const CJson& defaults = facts["defaults"];
    // One more than the menu's items, for clock_s. Stops the test on a mismatch, since the loop
    // indexes Order by the menu's size.
    ASSERT_EQ(defaults.Order.size(), menu["menu"].Items.size() + 1);
    for (std::size_t i = 0; i < menu["menu"].Items.size(); ++i)
    {
        const CJson& item = menu["menu"].Items[i];
        EXPECT_EQ(defaults.Order[i], item["key"].Text);
        EXPECT_EQ(defaults[item["key"].Text].Text, item["default"].Text);
    }
    // Numbers are kept as text, so this checks the spelling and not just the value.
    EXPECT_EQ(defaults["clock_s"].Text, "1e-12");

    const vdm::test::CProcessResult refused = Run({"--dump-facts", "--seed", "1"});
    EXPECT_EQ(refused.Status, 2);
    EXPECT_EQ(refused.Out, "");
    // rfind from position 0 finds only a match at the very start, so this tests how the message
    // begins; the text after that line is not compared.
    EXPECT_EQ(refused.Err.rfind(vdm::test::PlatformText(
                                    "velkadrimonta: error: --dump-facts takes no other argument\n"),
                                0),
              0u)
        << refused.Err;
    EXPECT_TRUE(fs::is_empty(Work));
}
