// run.toml: a run's settings written back complete, so that the file reads
// back as the same settings.

#include "Version.h"
#include "app/CommandLine.h"
#include "app/RunFileKeys.h"
#include "output/RoundTripText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <string_view>

namespace vdm
{

namespace runfile
{

// Writes a value in the form that ReadValue takes back for the same kind.
void WriteValueText(std::ostream& out, const CSettingValue& value)
{
    std::visit(
        [&out](const auto& v)
        {
            using T = std::decay_t<decltype(v)>;
            // A stream prints a bool as 1 or 0 by default, and ReadValue would refuse that for a
            // switch.
            if constexpr (std::is_same_v<T, bool>)
            {
                out << (v ? "true" : "false");
            }
            else if constexpr (std::is_same_v<T, double>)
            {
                // RealText keeps the digits exact and the type real, where the stream's default
                // would round to six digits.
                out << RealText(v);
            }
            else
            {
                out << v;
            }
        },
        value);
}

namespace
{

// A species' emission or FRET pair as inline tables, the pair in full.
void WriteEmission(std::ostream& out, const CEmissionSettings& emission)
{
    // Without emission values the key is left out entirely. Two of them give a line such as
    // emission's { a = 0.6, b = 0.4 }, with the names as bare keys.
    if (!emission.Emission.empty())
    {
        out << EmissionKey << " = {";
        for (std::size_t c = 0; c < emission.Emission.size(); ++c)
        {
            out << (c == 0 ? " " : ", ") << emission.Emission[c].first << " = "
                << RealText(emission.Emission[c].second);
        }
        out << " }\n";
    }
    if (const std::optional<CFret>& fret = emission.Fret)
    {
        out << FretKey << " = { " << FretKeys[0].Value.Key << " = " << RealText(fret->Efficiency)
            << ", " << DonorKey << " = \"" << fret->Donor << "\", " << AcceptorKey << " = \""
            << fret->Acceptor << "\"";
        // Starts at 1 because the efficiency, entry 0, is already written ahead of the donor and
        // the acceptor. The remaining values are fetched through the member pointers in FretKeys.
        for (std::size_t k = 1; k < FretKeys.size(); ++k)
        {
            out << ", " << FretKeys[k].Value.Key << " = " << RealText((*fret).*FretKeys[k].Field);
        }
        out << " }\n";
    }
}

// [[detectors]], and the routing they give as comments.
void WriteDetectorTables(std::ostream& out, const CRunSettings& settings)
{
    // The tables keep the order of settings.Detectors, which is also the column order of the
    // routing below.
    for (const CDetectorSettings& detector : settings.Detectors)
    {
        out << "\n[[" << DetectorsKey << "]]\n"
            << NameKey << " = \"" << detector.Name << "\"\n"
            << ChannelKey << " = \"" << detector.Channel << "\"\n";
        for (const CDetectorKey& key : DetectorKeys)
        {
            out << key.Value.Key << " = " << RealText(detector.*key.Field) << "\n";
        }
    }
    if (!settings.Detectors.empty())
    {
        // The routing follows from the tables; stated, not read.
        out << "\n";
        // One row a species and one column a detector; species are counted from 1 as in the
        // reader's messages.
        const auto table = RoutingTable(settings);
        for (std::size_t s = 0; s < table.size(); ++s)
        {
            for (std::size_t d = 0; d < table[s].size(); ++d)
            {
                out << "# routing: species " << s + 1 << " -> detector "
                    << settings.Detectors[d].Name << ": " << RoundTripText(table[s][d]) << "\n";
            }
        }
    }
}

// [[species]], each with its lifetime, emission and dark states.
void WriteSpeciesTables(std::ostream& out, const CRunSettings& settings)
{
    // The order within a species matters. Once a [[species.dark_states]] header is written, plain
    // keys belong to that dark state, so the values, the lifetime and the emission have to come
    // first.
    for (std::size_t s = 0; s < settings.Species.size(); ++s)
    {
        out << "\n[[" << SpeciesKey << "]]\n";
        for (std::size_t v = 0; v < SpeciesValueCount; ++v)
        {
            out << SpeciesValues[v].Key << " = ";
            WriteValueText(out, settings.Species[s][v]);
            out << "\n";
        }
        // Lifetimes, Emission and DarkStates may be shorter than Species; a species past their end
        // is written without that part.
        if (s < settings.Lifetimes.size() && settings.Lifetimes[s])
        {
            out << LifetimeValue.Key << " = " << RealText(*settings.Lifetimes[s]) << "\n";
        }
        if (s < settings.Emission.size())
        {
            WriteEmission(out, settings.Emission[s]);
        }
        if (s < settings.DarkStates.size())
        {
            for (const CDarkState& state : settings.DarkStates[s])
            {
                // TOML attaches this header to the latest [[species]] table, so the states have to
                // be written before the next species begins. The switch is written even when
                // false, the value ReadDarkStates would assume.
                out << "\n[[" << SpeciesKey << "." << DarkStatesKey << "]]\n"
                    << DarkStateValues[DarkFraction].Key << " = " << RealText(state.Fraction)
                    << "\n"
                    << DarkStateValues[DarkTime].Key << " = " << RealText(state.Time) << "\n"
                    << DarkStateValues[DarkExcitationDriven].Key << " = "
                    << (state.ExcitationDriven ? "true" : "false") << "\n";
            }
        }
    }
}

} // namespace

} // namespace runfile

using namespace runfile;

// The text of a real number as TOML reads it, used in run.toml and in the messages alike: 5 gives
// "5.0", 0.02 gives "0.02". nan and infinities get TOML's own words and return before the digits
// are made.
std::string RealText(double value)
{
    if (std::isnan(value))
    {
        return "nan";
    }
    if (std::isinf(value))
    {
        return value > 0 ? "inf" : "-inf";
    }
    // Plain digits where they are short enough to read (200000.0, 0.02), an
    // exponent beyond (1e-12); either is the shortest that reads back exactly.
    const double magnitude = std::fabs(value);
    // Zero is named because it lies below 1e-4 and would otherwise come out as "0e+00".
    const std::chars_format format = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)
                                         ? std::chars_format::fixed
                                         : std::chars_format::scientific;
    // Far more than is needed: within these limits the fixed form takes some two dozen characters,
    // so the conversion cannot run out of room and its error code is not looked at.
    char text[400];
    const char* const end = std::to_chars(text, text + sizeof text, value, format).ptr;
    std::string number(text, static_cast<std::size_t>(end - text));
    // 200000 comes out of to_chars without a point, and TOML would read it as an integer. A text
    // with an exponent, such as 1e-12, is already a real number.
    if (number.find_first_of(".e") == std::string::npos)
    {
        number += ".0";
    }
    return number;
}

// Top-level keys go first and the tables last, since in TOML each key after a table header belongs
// to that table. A new top-level setting has to be written before the [excitation] header.
void WriteRunToml(std::ostream& out, const CRunSettings& settings)
{
    out << "# " << ProgramName << " " << ProgramVersion
        << " run file: every setting of this run, defaults included.\n"
           "# The same files again: "
        << ProgramName << " --run run.toml\n\n";
    // Menu runs parallel to MenuItems: the value at i belongs to the key at i.
    for (std::size_t i = 0; i < MenuItems.size(); ++i)
    {
        // Each of several detectors has its own settings in place of the menu's.
        if (!settings.Detectors.empty() &&
            std::find_if(MenuDetectorKeys.begin(), MenuDetectorKeys.end(),
                         [i](const char* key) {
                             return std::string_view(key) == MenuItems[i].Key;
                         }) != MenuDetectorKeys.end())
        {
            continue;
        }
        out << MenuItems[i].Key << " = ";
        WriteValueText(out, settings.Menu[i]);
        out << "\n";
    }
    // Only where set: a run of the dialogue's box keeps its run.toml.
    if (settings.GridScalingZ)
    {
        out << GridScalingZKey << " = " << RealText(*settings.GridScalingZ) << "\n";
    }
    out << CyclesValue.Key << " = " << settings.Cycles << "\n";
    if (settings.Seed)
    {
        // TOML integers are signed 64-bit: larger seeds are written as text.
        out << SeedKey << " = ";
        // 9223372036854775807 is the last seed written as a number; ReadSeed takes both forms.
        if (*settings.Seed <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        {
            out << *settings.Seed << "\n";
        }
        else
        {
            out << '"' << *settings.Seed << "\"\n";
        }
    }
    out << TimeTagsKey << " = " << (settings.TimeTags ? "true" : "false") << "\n";
    // The clock is written only with time tags on, so with them off its value does not reach the
    // file.
    if (settings.TimeTags)
    {
        out << ClockKey << " = " << RealText(settings.Clock) << "\n";
    }
    if (const CExcitation& e = settings.Excitation; e.Given)
    {
        out << "\n[" << ExcitationKey << "]\n"
            << ExcitationValues[0].Key << " = " << (e.Pulsed ? "true" : "false") << "\n";
        // Unpulsed excitation is written with the switch alone, because ReadExcitation refuses the
        // other keys without pulsed = true. For pulsed light the IRF width is written even when it
        // is the default 0.0.
        if (e.Pulsed)
        {
            out << ExcitationValues[1].Key << " = " << RealText(e.RepetitionRate) << "\n"
                << ExcitationValues[2].Key << " = " << RealText(e.IrfFwhm) << "\n"
                << ExcitationValues[3].Key << " = " << RealText(e.TcspcBin) << "\n";
        }
    }
    WriteDetectorTables(out, settings);
    WriteSpeciesTables(out, settings);
}

} // namespace vdm
