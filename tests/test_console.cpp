#include "console/InputEnded.h"
#include "model/Lattice.h"
#include "support/ConsoleTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

using vdm::CInputEnded;
using vdm::CLattice;
using vdm::test::DefaultScreen;
using vdm::test::Summary;

namespace
{

// ---------------------------------------------------------------------------
// QueryParameter

using QueryValue = std::variant<std::uint32_t, std::uint64_t, double, std::string>;

struct QueryCase
{
    std::string Input; // what the user types, line end included
    bool Accepted;
    QueryValue Value; // the stored value; for a rejected line only its type counts
};

// Preset in the target, so a rejected line can be seen to leave it alone.
template <typename T> T Marker()
{
    if constexpr (std::is_same_v<T, std::string>)
    {
        return "marker";
    }
    else
    {
        return T(42);
    }
}

template <typename T> void CheckQuery(const QueryCase& c)
{
    SCOPED_TRACE("input \"" + c.Input + "\"");
    CLattice lattice(1);
    std::istringstream in(c.Input);
    std::ostringstream out;
    T target = Marker<T>();
    if (c.Accepted)
    {
        EXPECT_TRUE(lattice.QueryParameter("P: ", target, in, out));
        EXPECT_EQ(out.str(), "P: ");
        EXPECT_EQ(target, std::get<T>(c.Value));
        EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << "the whole line is consumed";
    }
    else
    {
        // No second line follows: the warning, the prompt once more, then the
        // end of input.
        EXPECT_THROW(lattice.QueryParameter("P: ", target, in, out), CInputEnded);
        EXPECT_EQ(out.str(), "P: warning: wrong input format, please repeat input !\nP: ");
        EXPECT_EQ(target, Marker<T>());
    }
}

// Each case through the query of its value's type.
void CheckQueries(std::span<const QueryCase> cases)
{
    for (const QueryCase& c : cases)
    {
        std::visit(
            [&c](const auto& value)
            {
                using T = std::decay_t<decltype(value)>;
                CheckQuery<T>(c);
            },
            c.Value);
    }
}

TEST(QueryParameter, AcceptsExactlyOneWholeValuePerLine)
{
    constexpr std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    using U32 = std::uint32_t;
    using U64 = std::uint64_t;
    const std::vector<QueryCase> cases = {
        {"12\n", true, U32(12)},
        {" 12\n", true, U32(12)},
        {"\t 12\n", true, U32(12)},
        {"12", true, U32(12)}, // last line without a line end
        {"12 \n", false, U32()},
        {"12\t\n", false, U32()},
        {"12abc\n", false, U32()},
        {"1e3\n", false, U32()},
        {"2.5\n", false, U32()},
        {"+7\n", true, U32(7)},
        {"010\n", true, U32(10)},
        {"0x10\n", false, U32()},
        {"-1\n", true, U32(max32)},
        {"4294967295\n", true, U32(max32)},
        {"4294967296\n", false, U32()},
        {"\n", false, U32()},
        {"   \n", false, U32()},
        {"n\n", false, U32()},

        {"12abc\n", false, U64()},
        {"1e3\n", false, U64()},
        {"010\n", true, U64(10)},
        {"-1\n", true, U64(max64)},
        {"4294967296\n", true, U64(4294967296ull)},
        {"18446744073709551616\n", false, U64()},
        {"\n", false, U64()},

        {"3.5\n", true, 3.5},
        {"3,5\n", false, 0.0},
        {"1e3\n", true, 1000.0},
        {"1.5E-3\n", true, 0.0015},
        {".5\n", true, 0.5},
        {"+7\n", true, 7.0},
        {"-0.25\n", true, -0.25},
        {" 6\n", true, 6.0},
        {"6 \n", false, 0.0},
        {"12abc\n", false, 0.0},
        {"0x10\n", false, 0.0},
        {"1e400\n", false, 0.0},
        {"nan\n", false, 0.0},
        {"inf\n", false, 0.0},
        {"\n", false, 0.0},
        {" \n", false, 0.0},

        {"on\n", true, std::string("on")},
        {" on\n", true, std::string("on")},
        {"\toff\n", true, std::string("off")},
        {"ON\n", true, std::string("ON")},
        {"on off\n", false, std::string()},
        {"on \n", false, std::string()},
        {"\n", false, std::string()},
        {"  \n", false, std::string()},
    };
    CheckQueries(cases);
}

// A dialogue file written on Windows: CR LF is a line end like LF alone, on
// every platform; any other CR is part of the line.
TEST(QueryParameter, CrLfEndsALineLikeLf)
{
    using U32 = std::uint32_t;
    const QueryCase cases[] = {
        {"12\r\n", true, U32(12)},
        {" 12\r\n", true, U32(12)},
        {"12 \r\n", false, U32()},
        {"12\r\r\n", false, U32()},
        {"12\r", false, U32()}, // cut off by the end of input: no line end
        {"1\r2\n", false, U32()},
        {"\r\n", false, U32()},
        {"3.5\r\n", true, 3.5},
        {"on\r\n", true, std::string("on")},
        {"on \r\n", false, std::string()},
    };
    CheckQueries(cases);
}

TEST(ParameterMenu, CrLfChoicesGiveTheLfTranscripts)
{
    for (const std::string input : {"n\n", "1\n500\nn\n", "x\nn\n", "11\non\nn\n"})
    {
        SCOPED_TRACE(input);
        std::string crlf;
        for (const char c : input)
        {
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        CLattice lf(1);
        CLattice windows(1);
        std::istringstream lfIn(input);
        std::istringstream crlfIn(crlf);
        std::ostringstream lfOut;
        std::ostringstream crlfOut;
        lf.SetParameters(lfIn, lfOut);
        windows.SetParameters(crlfIn, crlfOut);
        EXPECT_EQ(crlfOut.str(), lfOut.str());
        EXPECT_EQ(windows.TotalSteps, lf.TotalSteps);
        EXPECT_EQ(windows.SaveTrace, lf.SaveTrace);
    }
}

TEST(QueryParameter, RepeatsUntilTheFirstAcceptedLineAndReadsNoFurther)
{
    CLattice lattice(1);
    std::istringstream in("x\n7 \n7\n8\n");
    std::ostringstream out;
    std::uint32_t target = 0;
    EXPECT_TRUE(lattice.QueryParameter("Molekuelanzahl: ", target, in, out));
    EXPECT_EQ(target, 7u);
    const std::string warning = "warning: wrong input format, please repeat input !\n";
    EXPECT_EQ(out.str(),
              "Molekuelanzahl: " + warning + "Molekuelanzahl: " + warning + "Molekuelanzahl: ");
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "8");
}

TEST(QueryParameter, EmptyPromptReadsNothing)
{
    CLattice lattice(1);
    std::istringstream in("5\n");
    std::ostringstream out;
    double target = 1.5;
    EXPECT_FALSE(lattice.QueryParameter("", target, in, out));
    EXPECT_EQ(out.str(), "CLattice::QueryParameter() error: empty string object !");
    EXPECT_EQ(target, 1.5);
    EXPECT_EQ(in.tellg(), 0);
}

TEST(QueryParameter, FailedInputEndsTheDialogueWithTheTrimmedPrompt)
{
    CLattice lattice(1);
    std::istringstream in("5\n");
    in.setstate(std::ios::failbit);
    std::ostringstream out;
    std::uint32_t target = 3;
    try
    {
        lattice.QueryParameter("\n\nAnzahl der Simulationszyklen eingeben: ", target, in, out);
        FAIL() << "no exception";
    }
    catch (const CInputEnded& e)
    {
        EXPECT_STREQ(e.what(),
                     "input ended at the prompt \"Anzahl der Simulationszyklen eingeben:\"");
    }
    EXPECT_EQ(out.str(), "\n\nAnzahl der Simulationszyklen eingeben: ");
    EXPECT_EQ(target, 3u);
}

// ---------------------------------------------------------------------------
// SetParameters

// The default screen with some of its lines changed, given as (old, new).
std::string Screen(const std::vector<std::pair<std::string, std::string>>& changes = {})
{
    std::string screen = DefaultScreen;
    for (const auto& [from, to] : changes)
    {
        const auto at = screen.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
        {
            screen.replace(at, from.size(), to);
        }
    }
    return screen;
}

const std::string InputError = "input error: please press (n) to continue: ";
const std::string InvalidParameter = "error: invalid parameter !";
const std::string Warning = "warning: wrong input format, please repeat input !\n";

struct MenuCase
{
    const char* Name;
    std::string Input;
    std::string Transcript;
};

TEST(ParameterMenu, ChoicesGiveTheirTranscripts)
{
    const std::string steps = "enter total step nubmer: ";
    const std::vector<MenuCase> cases = {
        {"n ends at once", "n\n", Screen()},
        {"N is an input error", "N\nn\n", Screen() + InputError},
        {"trailing blank", "n \nn\n", Screen() + InputError},
        {"leading blank", " n\nn\n", Screen() + InputError},
        {"empty line", "\nn\n", Screen() + InputError},
        {"digit line inside the error loop is no choice", "x\n3\n\nn\n",
         Screen() + InputError + InputError + InputError},
        {"numbers that select no item", "12\n0\n99999999999\nn\n",
         Screen() + InvalidParameter + Screen() + InvalidParameter + Screen() + InvalidParameter +
             Screen()},
        {"1x opens item 1", "1x\n500\nn\n",
         Screen() + steps + Screen({{"number:\t\t10000000", "number:\t\t500"}})},
        {"1 2 opens item 1", "1 2\n0\nn\n",
         Screen() + steps + Screen({{"number:\t\t10000000", "number:\t\t0"}})},
        {"n at an item prompt is a malformed value", "1\nn\n1e3\n7\nn\n",
         Screen() + steps + Warning + steps + Warning + steps +
             Screen({{"number:\t\t10000000", "number:\t\t7"}})},
        {"3.5 opens item 3", "3.5\n2\nn\n",
         Screen() + "enter volume scaling factor: " +
             Screen({{"scaling:\t6", "scaling:\t2"},
                     {"X-Size:\t6", "X-Size:\t2"},
                     {"Y-Size:\t6", "Y-Size:\t2"},
                     {"Z-Size:\t6", "Z-Size:\t2"}})},
        {"item 4 recomputes the grid", "4\n1\nn\n",
         Screen() + "enter MDE lateral (wXY) in um: " +
             Screen({{"(wXY):\t\t0.5", "(wXY):\t\t1"},
                     {"X-Size:\t6", "X-Size:\t12"},
                     {"Y-Size:\t6", "Y-Size:\t12"},
                     {"Z-Size:\t6", "Z-Size:\t11"}})},
        {"item 5 recomputes the grid", "5\n2.5\nn\n",
         Screen() + "enter MDE longitudinal (wZ) in um: " +
             Screen({{"(wZ):\t0.5", "(wZ):\t2.5"}, {"Z-Size:\t6", "Z-Size:\t10"}})},
        {"item 11 on", "11\non\nn\n",
         Screen() + "save molecule trace (on/off): " + Screen({{"trace:\toff", "trace:\ton"}})},
        {"011 selects item 11; ON is refused", "011\nON\nn\n",
         Screen() + "save molecule trace (on/off): " + InvalidParameter + Screen()},
        {"item 11 off after on", "11\non\n11\noff\nn\n",
         Screen() + "save molecule trace (on/off): " + Screen({{"trace:\toff", "trace:\ton"}}) +
             "save molecule trace (on/off): " + Screen()},
    };
    for (const MenuCase& c : cases)
    {
        SCOPED_TRACE(c.Name);
        CLattice lattice(1);
        std::istringstream in(c.Input);
        std::ostringstream out;
        lattice.SetParameters(in, out);
        EXPECT_EQ(out.str(), c.Transcript);
        EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << "the menu ends at the last n";
    }
}

TEST(ParameterMenu, EveryItemStoresIntoItsField)
{
    CLattice lattice(1);
    std::istringstream in("1\n1000\n2\n0.01\n3\n4\n4\n0.25\n5\n1.5\n6\n50\n7\n2\n8\n1e-08\n"
                          "9\n5\n10\n2e-06\n11\non\nn\n");
    std::ostringstream out;
    lattice.SetParameters(in, out);
    const auto& unit = lattice.DetectionUnit;
    EXPECT_EQ(lattice.TotalSteps, 1000u);
    EXPECT_EQ(lattice.MinStepSize, 0.01);
    EXPECT_EQ(lattice.GridScaling, 4.0);
    EXPECT_EQ(unit.WXY, 0.25);
    EXPECT_EQ(unit.WZ, 1.5);
    EXPECT_EQ(unit.Transmission, 50.0);
    EXPECT_EQ(unit.Detector.ShotNoise, 2.0);
    EXPECT_EQ(unit.Detector.DeadTime, 1e-08);
    EXPECT_EQ(unit.Detector.ApFraction, 5.0);
    EXPECT_EQ(unit.Detector.ApDecay, 2e-06);
    EXPECT_TRUE(lattice.SaveTrace);
    // Grid of the final values: x = y = 2 x 0.25 x 4, z = 2 x (3 x 0.25 + 1.5).
    EXPECT_EQ(lattice.GridX, 2.0);
    EXPECT_EQ(lattice.GridY, 2.0);
    EXPECT_EQ(lattice.GridZ, 4.5);
    EXPECT_EQ(unit.CenterZ, 2.25);
    EXPECT_EQ(unit.WZ2, 2.25);
    const std::string text = out.str();
    const std::string last =
        text.substr(text.rfind("\n\n************************************************\n"));
    EXPECT_EQ(last, Screen({{"number:\t\t10000000", "number:\t\t1000"},
                            {"size:\t\t0.02", "size:\t\t0.01"},
                            {"scaling:\t6", "scaling:\t4"},
                            {"(wXY):\t\t0.5", "(wXY):\t\t0.25"},
                            {"(wZ):\t0.5", "(wZ):\t1.5"},
                            {"T:\t100", "T:\t50"},
                            {"Noise:\t\t\t0", "Noise:\t\t\t2"},
                            {"Time:\t\t\t0", "Time:\t\t\t1e-08"},
                            {"Fraction:\t\t0", "Fraction:\t\t5"},
                            {"Decay:\t\t\t0", "Decay:\t\t\t2e-06"},
                            {"trace:\toff", "trace:\ton"},
                            {"X-Size:\t6", "X-Size:\t2"},
                            {"Y-Size:\t6", "Y-Size:\t2"},
                            {"Z-Size:\t6", "Z-Size:\t4.5"}}));
}

TEST(ParameterMenu, EndOfInputAtEveryKindOfLineEndsTheMenu)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Enter number (1, ..., 11) to change parameter or press (n) to continue:"},
        {"1\n", "enter total step nubmer:"},
        {"1\nx\n", "enter total step nubmer:"},
        {"11\n", "save molecule trace (on/off):"},
        {"x\n", "input error: please press (n) to continue:"},
        {"x\ny\n", "input error: please press (n) to continue:"},
        {"2\n0.5\n", "Enter number (1, ..., 11) to change parameter or press (n) to continue:"},
    };
    for (const auto& [input, prompt] : cases)
    {
        SCOPED_TRACE("input \"" + input + "\"");
        CLattice lattice(1);
        std::istringstream in(input);
        std::ostringstream out;
        try
        {
            lattice.SetParameters(in, out);
            ADD_FAILURE() << "the menu returned";
        }
        catch (const CInputEnded& e)
        {
            EXPECT_EQ(e.what(), "input ended at the prompt \"" + prompt + "\"");
        }
    }
}

// ---------------------------------------------------------------------------
// DefineMolecules

TEST(SpeciesDialogue, TwoSpeciesWithARejectedValue)
{
    CLattice lattice(1);
    // Species 1: a rejected count, then 3 molecules, D 10 um^2/s, 50000 photons/s,
    // saturation 2000 photons/s, bleach limit 7. Species 2: no molecules.
    std::istringstream in("2\n2.5\n3\n10\n50000\n2000\n7\n0\n1\n1\n1\n1\n");
    std::ostringstream out;
    lattice.DefineMolecules(in, out);
    const std::string prompts = "Molekuelanzahl: Diffusionskonstante: Lichtfaktor: "
                                "Saettigungsrate: Bleach-Limit (0 deaktviert Bleaching): ";
    EXPECT_EQ(out.str(), "Molekuelspeziesanzahl eingeben: "
                         "\nMol.-Spezies #1\n"
                         "Molekuelanzahl: " +
                             Warning + prompts + "\nMol.-Spezies #2\n" + prompts);
    EXPECT_EQ(lattice.SpeciesCount, 2u);
    EXPECT_EQ(lattice.MoleculeCount, 3u);
    ASSERT_EQ(lattice.Species.size(), 2u);
    ASSERT_EQ(lattice.Species[0].size(), 3u);
    EXPECT_TRUE(lattice.Species[1].empty());
    for (const vdm::CMolecule& molecule : lattice.Species[0])
    {
        EXPECT_EQ(molecule.DiffusionConstant, 10.0);
        EXPECT_EQ(molecule.Brightness, 50000.0);
        EXPECT_EQ(molecule.SaturationRate, 2000.0);
        EXPECT_EQ(molecule.BleachLimit, 7u);
    }
    // The faster species sets the step: 0.02^2 / (6 x 10) s; the empty one
    // (D = 1) would give a longer step.
    EXPECT_EQ(lattice.TimeStep, 0.02 * 0.02 / (10.0 * 6.0));
}

TEST(SpeciesDialogue, NoSpeciesAsksNothingMore)
{
    CLattice lattice(1);
    std::istringstream in("0\n5\n");
    std::ostringstream out;
    lattice.DefineMolecules(in, out);
    EXPECT_EQ(out.str(), "Molekuelspeziesanzahl eingeben: ");
    EXPECT_EQ(lattice.SpeciesCount, 0u);
    EXPECT_EQ(lattice.TimeStep, 100000.0);
}

TEST(SpeciesDialogue, EndOfInputInsideASpecies)
{
    CLattice lattice(1);
    std::istringstream in("1\n10\n5\n");
    std::ostringstream out;
    EXPECT_THROW(lattice.DefineMolecules(in, out), CInputEnded);
    EXPECT_EQ(out.str(), "Molekuelspeziesanzahl eingeben: \nMol.-Spezies #1\n"
                         "Molekuelanzahl: Diffusionskonstante: Lichtfaktor: ");
    EXPECT_EQ(lattice.SpeciesCount, 0u);
}

// ---------------------------------------------------------------------------
// PrintSummary

TEST(Summary, NoSpecies)
{
    CLattice lattice(1);
    std::ostringstream out;
    lattice.PrintSummary(out);
    EXPECT_EQ(out.str(), Summary({}));
}

TEST(Summary, HundredMoleculesInTheDefaultBox)
{
    CLattice lattice(1);
    lattice.AddSpecies(100, 1.0, 500.0, 0, 0.0);
    lattice.Cycles = 3;
    lattice.MeasurementTime = 1e7;
    lattice.DetectionUnit.Detector.ShotNoise = 1.5;
    lattice.DetectionUnit.Detector.DeadTime = 5e-08;
    lattice.DetectionUnit.Detector.ApFraction = 2;
    lattice.DetectionUnit.Detector.ApDecay = 1e-06;
    lattice.DetectionUnit.Transmission = 80;
    std::ostringstream out;
    lattice.PrintSummary(out);
    EXPECT_EQ(out.str(), Summary({.Cycles = "3",
                                  .Time = "1e+07",
                                  .Step = "6.66667e-05",
                                  .Transmission = "80",
                                  .ShotNoise = "1.5",
                                  .DeadTime = "5e-08",
                                  .ApFraction = "2",
                                  .ApDecay = "1e-06",
                                  .SpeciesCount = "1",
                                  .Molecules = "100",
                                  .Concentration = "7.68786e-10"},
                                 {{.Molecules = "100",
                                   .Concentration = "7.68786e-10",
                                   .Diffusion = "1",
                                   .Brightness = "0.5"}}));
}

TEST(Summary, EmptySpeciesKeepsItsNumber)
{
    CLattice lattice(1);
    lattice.AddSpecies(0, 1.0, 1000.0, 10, 1000.0);
    lattice.AddSpecies(5, 2.0, 250000.0, 300, 3000000.0);
    std::ostringstream out;
    lattice.PrintSummary(out);
    const std::string text = out.str();
    const std::string tail = "Molekuelspeziesanzahl:\t2\n"
                             "Molekuelanzahl gesamt:\t5\n"
                             "Molare Konzentration:\t3.84393e-11 M\n\n" +
                             vdm::test::SummarySpecies({.Number = "2",
                                                        .Molecules = "5",
                                                        .Concentration = "3.84393e-11",
                                                        .Diffusion = "2",
                                                        .Brightness = "250",
                                                        .Saturation = "3000",
                                                        .BleachLimit = "300"});
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find("Mol.-Spezies #1"), std::string::npos);
    // The empty species is still the slower one: the step follows species 2.
    EXPECT_NE(text.find("Schrittintervall:\t3.33333e-05 s\n"), std::string::npos);
}

} // namespace
