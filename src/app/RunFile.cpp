#include "app/RunFile.h"

#include "Version.h"
#include "app/CommandLine.h"
#include "app/RunFileTable.h"
#include "model/Lattice.h"
#include "output/RoundTripText.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string_view>

namespace vdm
{

namespace fs = std::filesystem;

namespace
{

constexpr auto UInt32Max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// The run file's own keys beside the dialogue's.
constexpr const char* SeedKey = "seed";
constexpr const char* TimeTagsKey = "time_tags";
constexpr const char* ClockKey = "clock_s";
constexpr const char* SpeciesKey = "species";
constexpr const char* GridScalingZKey = "grid_scaling_z";
constexpr const char* GridScalingZHelp =
    "half the axial box edge in units of wZ; left out: the dialogue's box, whose axial margin "
    "beyond wZ is the lateral one, (grid_scaling - 1) x wXY";
constexpr CDialogueValue GridScalingZValue = {GridScalingZKey, EValueKind::Real, "", Positive,
                                              GridScalingZHelp};
constexpr const char* SeedHelp =
    "seed of every random source of the run; drawn and recorded when left out (a string of "
    "digits for seeds above 2^63 - 1, which TOML integers cannot hold)";
constexpr const char* TimeTagsHelp =
    "detect in continuous time and write every cycle's photons as time tags";
constexpr const char* ClockHelp = "the tick of the time tags in s; only with time_tags = true";
constexpr CDialogueValue ClockValue = {ClockKey, EValueKind::Real, "", Positive, ClockHelp};

// A species' optional fluorescence lifetime, beside the dialogue's values.
constexpr CDialogueValue LifetimeValue = {
    "lifetime_s", EValueKind::Real, "", Positive,
    "fluorescence lifetime in s: each photon is emitted this exponential delay after its "
    "excitation, and a molecule is not excited again before it has emitted (antibunching); "
    "left out: no delay; only with time_tags = true does it change the files"};

// The laser: [excitation], pulsed or continuous.
constexpr const char* ExcitationKey = "excitation";
constexpr const char* ExcitationHelp =
    "the laser: continuous (the default) or pulsed, with the nanotime of every time tag "
    "written beside it; pulsed excitation needs time_tags = true";
constexpr std::array<CDialogueValue, 4> ExcitationValues = {{
    {"pulsed", EValueKind::Switch, "", {}, "pulsed excitation (else continuous)"},
    {"repetition_rate_hz", EValueKind::Real, "", Positive,
     "pulses per second; the period must be a whole number of clock_s ticks, at most one time "
     "step, and hold fewer than 65536 TCSPC bins; required when pulsed"},
    {"irf_fwhm_s", EValueKind::Real, "", NotNegative,
     "full width at half maximum of the Gaussian instrument response in s, centred on the "
     "pulse; default 0"},
    {"tcspc_bin_s", EValueKind::Real, "", Positive,
     "the TCSPC bin of the nanotimes in s, a whole number of clock_s ticks; required when "
     "pulsed"},
}};
// Several detectors: the [[detectors]] tables, and each species' emission
// into their channels (or a FRET pair's).
constexpr const char* DetectorsKey = "detectors";
constexpr const char* EmissionKey = "emission";
constexpr const char* FretKey = "fret";
constexpr const char* NameKey = "name";
constexpr const char* ChannelKey = "channel";
constexpr const char* NamePattern = "^[A-Za-z0-9_-]{1,32}$";
constexpr const char* DetectorsHelp =
    "several detectors, one table each ([[detectors]] in TOML, at most 255); left out: one "
    "detector with the menu's detector settings";
constexpr const char* NameHelp = "the detector's name, unique: letters, digits, _ and -";
constexpr const char* ChannelHelp =
    "the spectral channel the detector sits behind: letters, digits, _ and -";
constexpr const char* EmissionHelp =
    "the fractions of the species' photons in each spectral channel of the detectors, summing to "
    "at most 1; left out: all in the first detector's channel";
constexpr const char* FretHelp =
    "a donor/acceptor pair in place of emission: its photons shared between the donor's and the "
    "acceptor's channel by the transfer efficiency";
// The keys of a [[detectors]] table beside its name and channel, with their
// defaults and where they go.
struct CDetectorKey
{
    CDialogueValue Value;
    double Default;
    double CDetectorSettings::*Field;
};
constexpr std::array<CDetectorKey, 5> DetectorKeys = {{
    {{"split",
      EValueKind::Real,
      "",
      {0.0, false, 1.0},
      "the fraction of its channel's light the beam splitter sends to the detector; the splits "
      "of one channel sum to at most 1"},
     1.0,
     &CDetectorSettings::Split},
    {{"dead_time_s", EValueKind::Real, "", NotNegative, "dead time of the detector in s"},
     0.0,
     &CDetectorSettings::DeadTime},
    {{"background_kcps", EValueKind::Real, "", NotNegative,
      "background count rate of the detector in kilocounts per second"},
     0.0,
     &CDetectorSettings::Background},
    {{"afterpulse_fraction_percent", EValueKind::Real, "", Percent,
      "afterpulse probability of a count of the detector in percent"},
     0.0,
     &CDetectorSettings::ApFraction},
    {{"afterpulse_decay_s", EValueKind::Real, "", NotNegative, "mean delay of an afterpulse in s"},
     0.0,
     &CDetectorSettings::ApDecay},
}};
// The keys of a fret table beside donor and acceptor.
struct CFretKey
{
    CDialogueValue Value;
    std::optional<double> Default; // none: required
    double CFret::*Field;
};
constexpr std::array<CFretKey, 4> FretKeys = {{
    {{"efficiency", EValueKind::Real, "", {0.0, false, 1.0}, "the FRET efficiency E"},
     std::nullopt,
     &CFret::Efficiency},
    {{"gamma", EValueKind::Real, "", Positive,
      "acceptor photons detected per donor photon lost to transfer"},
     1.0,
     &CFret::Gamma},
    {{"leakage",
      EValueKind::Real,
      "",
      {0.0, false, 1.0},
      "the fraction of the donor's light seen in the acceptor's channel"},
     0.0,
     &CFret::Leakage},
    {{"direct_excitation", EValueKind::Real, "", NotNegative,
      "acceptor photons from direct excitation, per donor photon of a pair without transfer"},
     0.0,
     &CFret::DirectExcitation},
}};
constexpr const char* DonorKey = "donor";
constexpr const char* AcceptorKey = "acceptor";
constexpr const char* DonorHelp = "the donor's spectral channel";
constexpr const char* AcceptorHelp = "the acceptor's spectral channel";
// The menu's detector settings, which [[detectors]] replaces.
constexpr std::array<const char*, 4> MenuDetectorKeys = {"shot_noise_kcps", "dead_time_s",
                                                         "ap_fraction_percent", "ap_decay_s"};
// Sums of fractions meant to be 1 may miss it by rounding.
constexpr double SumSlack = 1e-12;

// A species' [[species.dark_states]] tables.
constexpr const char* DarkStatesKey = "dark_states";
constexpr const char* DarkStatesHelp =
    "dark states of the species (triplet, blinking), [[species.dark_states]] in TOML: each an "
    "independent two-state process; the molecule emits only while bright in all";
enum EDarkStateValue : std::size_t
{
    DarkFraction,
    DarkTime,
    DarkExcitationDriven
};
constexpr std::array<CDialogueValue, 3> DarkStateValues = {{
    {"fraction",
     EValueKind::Real,
     "",
     {0.0, false, 1.0, true},
     "T, the equilibrium dark fraction (at the focus centre when excitation-driven)"},
    {"time_s", EValueKind::Real, "", Positive,
     "tau, the dark state's relaxation time in s, 1 / (k_on + k_off) (at the focus centre when "
     "excitation-driven)"},
    {"excitation_driven",
     EValueKind::Switch,
     "",
     {},
     "the rate into the dark state scales with the MDE at the molecule's position (as "
     "intersystem crossing does), so that T grows towards the focus centre"},
}};

// Where a message points: "FILE:LINE: KEY", the line where the node has one.
std::string Where(const std::string& source, const toml::node* node, const std::string& key)
{
    std::string where = source;
    if (node != nullptr && node->source().begin.line != 0)
    {
        where += ":" + std::to_string(node->source().begin.line);
    }
    return where + ": " + key;
}

[[noreturn]] void Fail(const std::string& where, const std::string& why)
{
    throw CRunFileError(where + ": " + why);
}

[[noreturn]] void FailType(const std::string& where, const std::string& why)
{
    throw CRunFileError(where + ": " + why, true);
}

// What a node holds, for the message that it is not what a key wants.
std::string Described(const toml::node& node)
{
    std::ostringstream text;
    if (const auto* v = node.as_integer())
    {
        text << "the whole number " << v->get();
    }
    else if (const auto* f = node.as_floating_point())
    {
        text << "the real number " << RealText(f->get());
    }
    else if (const auto* b = node.as_boolean())
    {
        text << (b->get() ? "true" : "false");
    }
    else if (const auto* s = node.as_string())
    {
        text << "the text \"" << s->get() << "\"";
    }
    else if (node.is_array())
    {
        text << "an array";
    }
    else if (node.is_table())
    {
        text << "a table";
    }
    else
    {
        text << "a date or time";
    }
    return text.str();
}

std::string RangeText(const CRange& range, bool whole)
{
    std::ostringstream text;
    const auto number = [whole](double v)
    { return whole ? std::to_string(static_cast<std::uint64_t>(v)) : RealText(v); };
    if (std::isinf(range.Max))
    {
        text << (range.MinOpen ? "more than " : "") << number(range.Min)
             << (range.MinOpen ? "" : " or more");
    }
    else
    {
        text << "from " << number(range.Min) << (range.MaxOpen ? " to below " : " to ")
             << number(range.Max);
    }
    return text.str();
}

// A value of the given kind, checked against its range; a whole-number kind
// also against its type (count: 32 bits).
CSettingValue ReadValue(const toml::node& node, EValueKind kind, const CRange& range,
                        const std::string& where)
{
    switch (kind)
    {
    case EValueKind::Switch:
        if (const auto* b = node.as_boolean())
        {
            return b->get();
        }
        FailType(where, "true or false is expected, not " + Described(node));
    case EValueKind::Steps:
    case EValueKind::Count:
    {
        const auto* v = node.as_integer();
        if (v == nullptr)
        {
            FailType(where, "a whole number is expected, not " + Described(node));
        }
        const std::int64_t value = v->get();
        const double max = kind == EValueKind::Count ? std::min(range.Max, UInt32Max) : range.Max;
        if (value < 0 || static_cast<double>(value) < range.Min || static_cast<double>(value) > max)
        {
            Fail(where, std::to_string(value) + " is out of range: " +
                            RangeText(CRange{range.Min, false, max}, true) + " is expected");
        }
        return static_cast<std::uint64_t>(value);
    }
    case EValueKind::Real:
    {
        double value = 0.0;
        if (const auto* f = node.as_floating_point())
        {
            value = f->get();
        }
        else if (const auto* i = node.as_integer())
        {
            value = static_cast<double>(i->get());
        }
        else
        {
            FailType(where, "a number is expected, not " + Described(node));
        }
        if (!std::isfinite(value))
        {
            Fail(where, "a finite number is expected, not " + RealText(value));
        }
        if (value < range.Min || (range.MinOpen && value == range.Min) || value > range.Max ||
            (range.MaxOpen && value == range.Max))
        {
            Fail(where,
                 RealText(value) + " is out of range: " + RangeText(range, false) + " is expected");
        }
        return value;
    }
    }
    Fail(where, "unknown kind");
}

std::size_t EditDistance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
    {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "unknown key", with the nearest known one where a typo is likely, else the
// list of the keys that are known there.
[[noreturn]] void FailUnknown(const std::string& where, std::string_view key,
                              const std::vector<std::string_view>& known)
{
    std::string_view nearest;
    std::size_t best = std::numeric_limits<std::size_t>::max();
    for (const std::string_view k : known)
    {
        // A key without its unit (wxy for wxy_um) is as near as a typo.
        const std::size_t d = k.starts_with(key) && key.size() >= 3 ? 1 : EditDistance(key, k);
        if (d < best)
        {
            best = d;
            nearest = k;
        }
    }
    if (best <= 2 + key.size() / 4)
    {
        Fail(where, "unknown key; did you mean " + std::string(nearest) + "?");
    }
    std::string list;
    for (const std::string_view k : known)
    {
        list += (list.empty() ? "" : ", ") + std::string(k);
    }
    Fail(where, "unknown key (known here: " + list + ")");
}

std::vector<std::string_view> TopKeys()
{
    std::vector<std::string_view> keys;
    for (const CMenuItem& item : MenuItems)
    {
        keys.emplace_back(item.Key);
    }
    keys.insert(keys.end(), {GridScalingZKey, CyclesValue.Key, SeedKey, TimeTagsKey, ClockKey,
                             ExcitationKey, DetectorsKey, SpeciesKey});
    return keys;
}

std::vector<std::string_view> SpeciesKeys()
{
    std::vector<std::string_view> keys;
    for (const CDialogueValue& value : SpeciesValues)
    {
        keys.emplace_back(value.Key);
    }
    keys.emplace_back(LifetimeValue.Key);
    keys.insert(keys.end(), {EmissionKey, FretKey});
    keys.emplace_back(DarkStatesKey);
    return keys;
}

// A species' dark states: an array of tables with the keys of DarkStateValues.
std::vector<CDarkState> ReadDarkStates(const toml::node& node, const std::string& source,
                                       const std::string& name)
{
    const toml::array* array = node.as_array();
    if (array == nullptr)
    {
        FailType(Where(source, &node, name),
                 "[[species.dark_states]] tables are expected, not " + Described(node));
    }
    std::vector<std::string_view> known;
    for (const CDialogueValue& value : DarkStateValues)
    {
        known.emplace_back(value.Key);
    }
    std::vector<CDarkState> states;
    for (std::size_t k = 0; k < array->size(); ++k)
    {
        const toml::node& entry = *array->get(k);
        const std::string prefix = name + "[" + std::to_string(k + 1) + "]";
        const toml::table* table = entry.as_table();
        if (table == nullptr)
        {
            FailType(Where(source, &entry, prefix),
                     "a table of the dark state's values is expected, not " + Described(entry));
        }
        for (const auto& [key, value] : *table)
        {
            if (std::find(known.begin(), known.end(), key.str()) == known.end())
            {
                FailUnknown(Where(source, &value, prefix + "." + std::string(key.str())), key.str(),
                            known);
            }
        }
        std::array<CSettingValue, DarkStateValues.size()> values{0.0, 0.0, false};
        for (std::size_t v = 0; v < DarkStateValues.size(); ++v)
        {
            const CDialogueValue& item = DarkStateValues[v];
            const std::string key = prefix + "." + item.Key;
            const toml::node* value = table->get(item.Key);
            if (value == nullptr)
            {
                if (v == DarkExcitationDriven)
                {
                    continue; // false unless given
                }
                Fail(Where(source, &entry, key), std::string("missing (") + item.Help + ")");
            }
            values[v] = ReadValue(*value, item.Kind, item.Range, Where(source, value, key));
        }
        states.push_back({std::get<double>(values[DarkFraction]),
                          std::get<double>(values[DarkTime]),
                          std::get<bool>(values[DarkExcitationDriven])});
    }
    return states;
}

// The kind of a menu item, from the type of its value.
EValueKind KindOf(const CSettingValue& value)
{
    return std::holds_alternative<std::uint64_t>(value) ? EValueKind::Steps
           : std::holds_alternative<double>(value)      ? EValueKind::Real
                                                        : EValueKind::Switch;
}

std::uint64_t ReadSeed(const toml::node& node, const std::string& where)
{
    if (const auto* v = node.as_integer(); v != nullptr && v->get() >= 0)
    {
        return static_cast<std::uint64_t>(v->get());
    }
    if (const auto* s = node.as_string())
    {
        if (const std::optional<std::uint64_t> seed = ParseSeed(s->get()))
        {
            return *seed;
        }
    }
    // A negative number or a text of other characters is a value out of range.
    const bool wrongType = !node.is_integer() && !node.is_string();
    throw CRunFileError(where +
                            ": a whole number from 0 to 9223372036854775807, or a text of "
                            "digits up to \"18446744073709551615\", is expected, not " +
                            Described(node),
                        wrongType);
}

std::array<CSettingValue, SpeciesValueCount> ReadSpecies(const toml::node& node,
                                                         const std::string& source,
                                                         const std::string& name,
                                                         std::optional<double>& lifetime)
{
    const toml::table* table = node.as_table();
    if (table == nullptr)
    {
        FailType(Where(source, &node, name),
                 "a table of the species' values is expected, not " + Described(node));
    }
    for (const auto& [key, value] : *table)
    {
        const auto known = SpeciesKeys();
        if (std::find(known.begin(), known.end(), key.str()) == known.end())
        {
            FailUnknown(Where(source, &value, name + "." + std::string(key.str())), key.str(),
                        known);
        }
    }
    std::array<CSettingValue, SpeciesValueCount> values;
    for (std::size_t v = 0; v < SpeciesValueCount; ++v)
    {
        const CDialogueValue& item = SpeciesValues[v];
        const std::string key = name + "." + item.Key;
        const toml::node* value = table->get(item.Key);
        if (value == nullptr)
        {
            Fail(Where(source, &node, key), std::string("missing (") + item.Help + ")");
        }
        values[v] = ReadValue(*value, item.Kind, item.Range, Where(source, value, key));
    }
    if (const toml::node* value = table->get(LifetimeValue.Key))
    {
        lifetime =
            std::get<double>(ReadValue(*value, LifetimeValue.Kind, LifetimeValue.Range,
                                       Where(source, value, name + "." + LifetimeValue.Key)));
    }
    return values;
}

// [excitation], once the clock and time_tags are known: its values, and
// the pulse timing checked against the clock's ticks.
CExcitation ReadExcitation(const toml::node& node, const std::string& source,
                           const CRunSettings& settings)
{
    const toml::table* table = node.as_table();
    const std::string name = ExcitationKey;
    if (table == nullptr)
    {
        FailType(Where(source, &node, name),
                 "an [excitation] table is expected, not " + Described(node));
    }
    std::vector<std::string_view> known;
    for (const CDialogueValue& value : ExcitationValues)
    {
        known.emplace_back(value.Key);
    }
    for (const auto& [key, value] : *table)
    {
        if (std::find(known.begin(), known.end(), key.str()) == known.end())
        {
            FailUnknown(Where(source, &value, name + "." + std::string(key.str())), key.str(),
                        known);
        }
    }
    const auto where = [&](std::size_t v)
    {
        const toml::node* value = table->get(ExcitationValues[v].Key);
        return Where(source, value != nullptr ? value : &node,
                     name + "." + ExcitationValues[v].Key);
    };
    const auto read = [&](std::size_t v) -> std::optional<CSettingValue>
    {
        const CDialogueValue& item = ExcitationValues[v];
        const toml::node* value = table->get(item.Key);
        if (value == nullptr)
        {
            return std::nullopt;
        }
        return ReadValue(*value, item.Kind, item.Range, where(v));
    };
    CExcitation excitation;
    excitation.Given = true;
    excitation.Pulsed = std::get<bool>(read(0).value_or(false));
    const std::optional<CSettingValue> rate = read(1);
    const std::optional<CSettingValue> irf = read(2);
    const std::optional<CSettingValue> bin = read(3);
    if (!excitation.Pulsed)
    {
        for (std::size_t v = 1; v < ExcitationValues.size(); ++v)
        {
            if (table->get(ExcitationValues[v].Key) != nullptr)
            {
                Fail(where(v), "a setting of pulsed excitation, given without pulsed = true");
            }
        }
        return excitation;
    }
    if (!settings.TimeTags)
    {
        Fail(where(0), "pulsed excitation needs time_tags = true (its nanotimes go with the "
                       "time tags)");
    }
    for (const std::size_t v : {std::size_t{1}, std::size_t{3}})
    {
        if (table->get(ExcitationValues[v].Key) == nullptr)
        {
            Fail(where(v), std::string("missing (") + ExcitationValues[v].Help + ")");
        }
    }
    excitation.RepetitionRate = std::get<double>(*rate);
    excitation.IrfFwhm = irf ? std::get<double>(*irf) : 0.0;
    excitation.TcspcBin = std::get<double>(*bin);
    const double clock = settings.Clock;
    const std::int64_t period = WholeTicks(1.0 / excitation.RepetitionRate, clock);
    if (period == 0)
    {
        Fail(where(1), "the period 1 / " + RealText(excitation.RepetitionRate) +
                           " Hz = " + RealText(1.0 / excitation.RepetitionRate) +
                           " s is not a whole number of ticks of " + RealText(clock) + " s");
    }
    const std::int64_t binTicks = WholeTicks(excitation.TcspcBin, clock);
    if (binTicks == 0)
    {
        Fail(where(3), RealText(excitation.TcspcBin) + " s is not a whole number of ticks of " +
                           RealText(clock) + " s");
    }
    if (period >= MaxPeriodBins * binTicks)
    {
        Fail(where(1), "the period of " + std::to_string(period) + " ticks holds " +
                           std::to_string(period / binTicks) + " TCSPC bins of " +
                           std::to_string(binTicks) +
                           " ticks; the 16-bit nanotimes hold fewer "
                           "than 65536");
    }
    return excitation;
}

// --- Several detectors -------------------------------------------------------

bool IsName(std::string_view text)
{
    return !text.empty() && text.size() <= 32 &&
           std::all_of(text.begin(), text.end(),
                       [](char c)
                       {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '_' || c == '-';
                       });
}

// A name or a channel: a text of letters, digits, _ and -.
std::string ReadName(const toml::table& table, const char* key, const char* help,
                     const std::string& source, const std::string& prefix)
{
    const std::string where = Where(source, &table, prefix + "." + key);
    const toml::node* node = table.get(key);
    if (node == nullptr)
    {
        Fail(where, std::string("missing (") + help + ")");
    }
    const auto* text = node->as_string();
    const std::string at = Where(source, node, prefix + "." + key);
    if (text == nullptr)
    {
        FailType(at, "a text is expected, not " + Described(*node));
    }
    if (!IsName(text->get()))
    {
        Fail(at,
             "\"" + text->get() + "\" is not a name: 1 to 32 letters, digits, _ or - are expected");
    }
    return text->get();
}

// The keys of a table against the known ones.
void CheckKeys(const toml::table& table, const std::vector<std::string_view>& known,
               const std::string& source, const std::string& prefix)
{
    for (const auto& [key, value] : table)
    {
        if (std::find(known.begin(), known.end(), key.str()) == known.end())
        {
            FailUnknown(Where(source, &value, prefix + "." + std::string(key.str())), key.str(),
                        known);
        }
    }
}

const toml::table& TableAt(const toml::node& node, const std::string& where, const char* what)
{
    const toml::table* table = node.as_table();
    if (table == nullptr)
    {
        FailType(where, std::string(what) + " is expected, not " + Described(node));
    }
    return *table;
}

std::vector<CDetectorSettings> ReadDetectors(const toml::node& node, const std::string& source)
{
    const std::string where = Where(source, &node, DetectorsKey);
    const toml::array* array = node.as_array();
    if (array == nullptr)
    {
        FailType(where, "[[detectors]] tables are expected, not " + Described(node));
    }
    if (array->empty())
    {
        Fail(where, "no detector: at least one [[detectors]] table is expected");
    }
    if (array->size() > MaxDetectors)
    {
        Fail(where, std::to_string(array->size()) + " detectors: at most " +
                        std::to_string(MaxDetectors) + " are allowed");
    }
    std::vector<std::string_view> known = {NameKey, ChannelKey};
    for (const CDetectorKey& key : DetectorKeys)
    {
        known.emplace_back(key.Value.Key);
    }
    std::vector<CDetectorSettings> detectors;
    std::vector<std::pair<std::string, double>> splits; // per channel, so far
    for (std::size_t d = 0; d < array->size(); ++d)
    {
        const std::string prefix = std::string(DetectorsKey) + "[" + std::to_string(d + 1) + "]";
        const toml::node& element = *array->get(d);
        const toml::table& table =
            TableAt(element, Where(source, &element, prefix), "a table of the detector's values");
        CheckKeys(table, known, source, prefix);
        CDetectorSettings detector;
        detector.Name = ReadName(table, NameKey, NameHelp, source, prefix);
        for (const CDetectorSettings& before : detectors)
        {
            if (before.Name == detector.Name)
            {
                Fail(Where(source, table.get(NameKey), prefix + "." + NameKey),
                     "a second detector named \"" + detector.Name + "\"; names are unique");
            }
        }
        detector.Channel = ReadName(table, ChannelKey, ChannelHelp, source, prefix);
        for (const CDetectorKey& key : DetectorKeys)
        {
            const toml::node* value = table.get(key.Value.Key);
            detector.*key.Field = value == nullptr
                                      ? key.Default
                                      : std::get<double>(ReadValue(
                                            *value, key.Value.Kind, key.Value.Range,
                                            Where(source, value, prefix + "." + key.Value.Key)));
        }
        auto channel =
            std::find_if(splits.begin(), splits.end(),
                         [&detector](const auto& c) { return c.first == detector.Channel; });
        if (channel == splits.end())
        {
            splits.emplace_back(detector.Channel, 0.0);
            channel = splits.end() - 1;
        }
        channel->second += detector.Split;
        if (channel->second > 1.0 + SumSlack)
        {
            const toml::node* split = table.get(DetectorKeys[0].Value.Key);
            Fail(Where(source, split != nullptr ? split : &element, prefix + ".split"),
                 "the splits of channel " + detector.Channel + " sum to " +
                     RealText(channel->second) + ", more than 1");
        }
        detectors.push_back(std::move(detector));
    }
    return detectors;
}

// A channel name of the detectors, or a message naming them.
void CheckChannel(const std::string& channel, const std::vector<std::string>& channels,
                  const std::string& where)
{
    if (std::find(channels.begin(), channels.end(), channel) != channels.end())
    {
        return;
    }
    std::string list;
    for (const std::string& c : channels)
    {
        list += (list.empty() ? "" : ", ") + c;
    }
    Fail(where, "no detector sits behind channel " + channel + " (channels: " + list + ")");
}

CFret ReadFret(const toml::node& node, const std::string& source, const std::string& prefix,
               const std::vector<std::string>& channels)
{
    const toml::table& table =
        TableAt(node, Where(source, &node, prefix), "a table of the FRET pair's values");
    std::vector<std::string_view> known = {DonorKey, AcceptorKey};
    for (const CFretKey& key : FretKeys)
    {
        known.emplace_back(key.Value.Key);
    }
    CheckKeys(table, known, source, prefix);
    CFret fret;
    for (const CFretKey& key : FretKeys)
    {
        const toml::node* value = table.get(key.Value.Key);
        const std::string name = prefix + "." + key.Value.Key;
        if (value == nullptr && !key.Default)
        {
            Fail(Where(source, &node, name), std::string("missing (") + key.Value.Help + ")");
        }
        fret.*key.Field = value == nullptr
                              ? *key.Default
                              : std::get<double>(ReadValue(*value, key.Value.Kind, key.Value.Range,
                                                           Where(source, value, name)));
    }
    std::string* ends[] = {&fret.Donor, &fret.Acceptor};
    const char* keys[] = {DonorKey, AcceptorKey};
    const char* helps[] = {DonorHelp, AcceptorHelp};
    for (std::size_t i = 0; i < 2; ++i)
    {
        *ends[i] = ReadName(table, keys[i], helps[i], source, prefix);
        CheckChannel(*ends[i], channels, Where(source, table.get(keys[i]), prefix + "." + keys[i]));
    }
    if (fret.Donor == fret.Acceptor)
    {
        Fail(Where(source, table.get(AcceptorKey), prefix + "." + AcceptorKey),
             "the acceptor's channel is the donor's; a FRET pair needs two channels");
    }
    return fret;
}

// A species' emission or fret, once the detectors' channels are known.
CEmissionSettings ReadEmission(const toml::table& species, const std::string& source,
                               const std::string& name, const std::vector<std::string>& channels)
{
    CEmissionSettings settings;
    const toml::node* emission = species.get(EmissionKey);
    const toml::node* fret = species.get(FretKey);
    for (const toml::node* given : {emission, fret})
    {
        if (given != nullptr && channels.empty())
        {
            Fail(Where(source, given, name + "." + (given == emission ? EmissionKey : FretKey)),
                 "there are no [[detectors]] whose channels it could name");
        }
    }
    if (emission != nullptr && fret != nullptr)
    {
        Fail(Where(source, fret, name + "." + FretKey),
             "a species has emission or fret, not both (fret gives its emission)");
    }
    if (fret != nullptr)
    {
        settings.Fret = ReadFret(*fret, source, name + "." + FretKey, channels);
    }
    if (emission != nullptr)
    {
        const std::string prefix = name + "." + EmissionKey;
        const toml::table& table =
            TableAt(*emission, Where(source, emission, prefix), "a table of fractions per channel");
        double sum = 0.0;
        for (const auto& [key, value] : table)
        {
            const std::string channel(key.str());
            const std::string where = Where(source, &value, prefix + "." + channel);
            CheckChannel(channel, channels, where);
            const double fraction =
                std::get<double>(ReadValue(value, EValueKind::Real, {0.0, false, 1.0}, where));
            settings.Emission.emplace_back(channel, fraction);
            sum += fraction;
        }
        if (sum > 1.0 + SumSlack)
        {
            Fail(Where(source, emission, prefix),
                 "the fractions sum to " + RealText(sum) + ", more than 1");
        }
    }
    return settings;
}

std::string ReadAll(const fs::path& path, const std::string& source)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found)
    {
        Fail(source, "cannot read the run file: no such file");
    }
    if (ec)
    {
        Fail(source, "cannot read the run file: " + ec.message());
    }
    if (fs::is_directory(status))
    {
        Fail(source, "is a folder, not a run file");
    }
    if (!fs::is_regular_file(status))
    {
        // A FIFO or a device could block the reader or never end.
        Fail(source, "is not a regular file (a FIFO, a device or a socket); a run file is a "
                     "text file");
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > MaxRunFileBytes)
    {
        Fail(source, "is " + std::to_string(size) + " bytes long; a run file has at most " +
                         std::to_string(MaxRunFileBytes) + " bytes");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        Fail(source, "cannot be opened");
    }
    std::string text;
    text.resize(static_cast<std::size_t>(MaxRunFileBytes) + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad())
    {
        Fail(source, "cannot be read");
    }
    if (text.size() > MaxRunFileBytes)
    {
        Fail(source, "is longer than " + std::to_string(MaxRunFileBytes) +
                         " bytes; a run file has at most that");
    }
    if (text.find('\0') != std::string::npos)
    {
        Fail(source, "holds a NUL byte: it is not a text file");
    }
    return text;
}

void WriteJsonString(std::ostream& out, std::string_view text)
{
    out << '"';
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out << '\\';
        }
        out << c;
    }
    out << '"';
}

// A value as TOML and JSON both write it.
void WriteValueText(std::ostream& out, const CSettingValue& value)
{
    std::visit(
        [&out](const auto& v)
        {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
            {
                out << (v ? "true" : "false");
            }
            else if constexpr (std::is_same_v<T, double>)
            {
                out << RealText(v);
            }
            else
            {
                out << v;
            }
        },
        value);
}

// "name": {"type": ..., limits, "default": ..., "description": ...}
void WriteProperty(std::ostream& out, const char* key, EValueKind kind, const CRange& range,
                   const CSettingValue* byDefault, const char* help, const char* indent)
{
    out << indent;
    WriteJsonString(out, key);
    out << ": {";
    switch (kind)
    {
    case EValueKind::Switch:
        out << "\"type\": \"boolean\"";
        break;
    case EValueKind::Steps:
    case EValueKind::Count:
        out << "\"type\": \"integer\", \"minimum\": " << static_cast<std::uint64_t>(range.Min)
            << ", \"maximum\": "
            << (kind == EValueKind::Count
                    ? std::numeric_limits<std::uint32_t>::max()
                    : std::uint64_t{std::numeric_limits<std::int64_t>::max()});
        break;
    case EValueKind::Real:
        out << "\"type\": \"number\", "
            << (range.MinOpen ? "\"exclusiveMinimum\": " : "\"minimum\": ") << RealText(range.Min);
        if (!std::isinf(range.Max))
        {
            out << (range.MaxOpen ? ", \"exclusiveMaximum\": " : ", \"maximum\": ")
                << RealText(range.Max);
        }
        break;
    }
    if (byDefault != nullptr)
    {
        out << ", \"default\": ";
        WriteValueText(out, *byDefault);
    }
    out << ", \"description\": ";
    WriteJsonString(out, help);
    out << "}";
}

// "name": {"type": "string", "pattern": ..., "description": ...}
void WriteNameProperty(std::ostream& out, const char* key, const char* help, const char* indent)
{
    out << indent;
    WriteJsonString(out, key);
    out << ": {\"type\": \"string\", \"pattern\": ";
    WriteJsonString(out, NamePattern);
    out << ", \"description\": ";
    WriteJsonString(out, help);
    out << "}";
}

void WriteDetectorsSchema(std::ostream& out)
{
    out << "    \"" << DetectorsKey
        << "\": {\"type\": \"array\", \"minItems\": 1, \"maxItems\": " << MaxDetectors
        << ", \"description\": ";
    WriteJsonString(out, DetectorsHelp);
    out << ", \"items\": {\n"
           "      \"type\": \"object\",\n"
           "      \"additionalProperties\": false,\n"
           "      \"required\": [\""
        << NameKey << "\", \"" << ChannelKey << "\"],\n      \"properties\": {\n";
    WriteNameProperty(out, NameKey, NameHelp, "        ");
    out << ",\n";
    WriteNameProperty(out, ChannelKey, ChannelHelp, "        ");
    for (const CDetectorKey& key : DetectorKeys)
    {
        out << ",\n";
        const CSettingValue byDefault = key.Default;
        WriteProperty(out, key.Value.Key, key.Value.Kind, key.Value.Range, &byDefault,
                      key.Value.Help, "        ");
    }
    out << "\n      }\n    }}";
}

void WriteEmissionSchema(std::ostream& out)
{
    out << "        \"" << EmissionKey
        << "\": {\"type\": \"object\", \"propertyNames\": {\"pattern\": ";
    WriteJsonString(out, NamePattern);
    out << "}, \"additionalProperties\": {\"type\": \"number\", \"minimum\": 0.0, "
           "\"maximum\": 1.0}, \"description\": ";
    WriteJsonString(out, EmissionHelp);
    out << "},\n        \"" << FretKey
        << "\": {\"type\": \"object\", \"additionalProperties\": false, \"required\": [\""
        << FretKeys[0].Value.Key << "\", \"" << DonorKey << "\", \"" << AcceptorKey
        << "\"], \"description\": ";
    WriteJsonString(out, FretHelp);
    out << ", \"properties\": {\n";
    for (const CFretKey& key : FretKeys)
    {
        const CSettingValue byDefault = key.Default.value_or(0.0);
        WriteProperty(out, key.Value.Key, key.Value.Kind, key.Value.Range,
                      key.Default ? &byDefault : nullptr, key.Value.Help, "          ");
        out << ",\n";
    }
    WriteNameProperty(out, DonorKey, DonorHelp, "          ");
    out << ",\n";
    WriteNameProperty(out, AcceptorKey, AcceptorHelp, "          ");
    out << "\n        }}";
}

// A species' emission or FRET pair as inline tables, the pair in full.
void WriteEmission(std::ostream& out, const CEmissionSettings& emission)
{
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
        for (std::size_t k = 1; k < FretKeys.size(); ++k)
        {
            out << ", " << FretKeys[k].Value.Key << " = " << RealText((*fret).*FretKeys[k].Field);
        }
        out << " }\n";
    }
}

} // namespace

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
    const std::chars_format format = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)
                                         ? std::chars_format::fixed
                                         : std::chars_format::scientific;
    char text[400];
    const char* const end = std::to_chars(text, text + sizeof text, value, format).ptr;
    std::string number(text, static_cast<std::size_t>(end - text));
    if (number.find_first_of(".e") == std::string::npos)
    {
        number += ".0";
    }
    return number;
}

CRunSettings::CRunSettings() : Clock(DefaultClock)
{
    // The defaults are those of a lattice as the program creates it.
    CLattice lattice(CRunSeed{0});
    for (std::size_t i = 0; i < MenuItems.size(); ++i)
    {
        std::visit([this, i](const auto* field) { Menu[i] = *field; }, MenuItems[i].Field(lattice));
    }
}

CRunSettings ReadRunTable(const toml::table& table, const std::string& source)
{
    CRunSettings settings;
    const auto known = TopKeys();
    bool haveCycles = false;
    const toml::node* clock = nullptr;
    const toml::node* excitation = nullptr;
    std::vector<const toml::table*> speciesTables;
    const toml::node* detectors = nullptr;
    std::vector<std::pair<std::string, const toml::node*>> menuDetectorKeys;
    for (const auto& [name, node] : table)
    {
        const std::string key(name.str());
        const std::string where = Where(source, &node, key);
        const auto item = std::find_if(MenuItems.begin(), MenuItems.end(),
                                       [&key](const CMenuItem& i) { return key == i.Key; });
        if (item != MenuItems.end())
        {
            const auto index = static_cast<std::size_t>(item - MenuItems.begin());
            settings.Menu[index] =
                ReadValue(node, KindOf(settings.Menu[index]), item->Range, where);
            if (std::find(MenuDetectorKeys.begin(), MenuDetectorKeys.end(), key) !=
                MenuDetectorKeys.end())
            {
                menuDetectorKeys.emplace_back(key, &node);
            }
        }
        else if (key == GridScalingZKey)
        {
            settings.GridScalingZ =
                std::get<double>(ReadValue(node, EValueKind::Real, GridScalingZValue.Range, where));
        }
        else if (key == CyclesValue.Key)
        {
            settings.Cycles = static_cast<std::uint32_t>(std::get<std::uint64_t>(
                ReadValue(node, CyclesValue.Kind, CyclesValue.Range, where)));
            haveCycles = true;
        }
        else if (key == SeedKey)
        {
            settings.Seed = ReadSeed(node, where);
        }
        else if (key == TimeTagsKey)
        {
            settings.TimeTags = std::get<bool>(ReadValue(node, EValueKind::Switch, {}, where));
        }
        else if (key == ClockKey)
        {
            settings.Clock =
                std::get<double>(ReadValue(node, EValueKind::Real, ClockValue.Range, where));
            clock = &node;
        }
        else if (key == ExcitationKey)
        {
            excitation = &node;
        }
        else if (key == DetectorsKey)
        {
            settings.Detectors = ReadDetectors(node, source);
            detectors = &node;
        }
        else if (key == SpeciesKey)
        {
            const toml::array* species = node.as_array();
            if (species == nullptr)
            {
                FailType(where, "[[species]] tables are expected, not " + Described(node));
            }
            for (std::size_t k = 0; k < species->size(); ++k)
            {
                const std::string name = "species[" + std::to_string(k + 1) + "]";
                std::optional<double> lifetime;
                settings.Species.push_back(ReadSpecies(*species->get(k), source, name, lifetime));
                settings.Lifetimes.push_back(lifetime);
                speciesTables.push_back(species->get(k)->as_table());
                settings.DarkStates.emplace_back();
                const toml::table* table = species->get(k)->as_table();
                if (const toml::node* dark = table->get(DarkStatesKey))
                {
                    const std::string key = name + "." + DarkStatesKey;
                    settings.DarkStates.back() = ReadDarkStates(*dark, source, key);
                }
            }
        }
        else
        {
            FailUnknown(where, key, known);
        }
    }
    if (!haveCycles)
    {
        Fail(source + ": cycles", std::string("missing (") + CyclesValue.Help + ")");
    }
    if (settings.Species.empty())
    {
        Fail(source + ": species",
             "missing: at least one [[species]] table with the keys molecules, "
             "diffusion_um2_per_s, brightness_photons_per_s, saturation_photons_per_s, "
             "bleach_limit_photons");
    }
    if (clock != nullptr && !settings.TimeTags)
    {
        Fail(Where(source, clock, ClockKey), "the tick of the time tags needs time_tags = true");
    }
    if (excitation != nullptr)
    {
        settings.Excitation = ReadExcitation(*excitation, source, settings);
    }
    if (detectors != nullptr && !menuDetectorKeys.empty())
    {
        const auto& [key, node] = menuDetectorKeys.front();
        Fail(Where(source, node, key),
             "with [[detectors]] each detector has its own settings (dead_time_s, "
             "background_kcps, afterpulse_fraction_percent, afterpulse_decay_s); the menu's "
             "detector settings are not given");
    }
    const std::vector<std::string> channels = DetectorChannels(settings);
    for (std::size_t k = 0; k < speciesTables.size(); ++k)
    {
        settings.Emission.push_back(ReadEmission(
            *speciesTables[k], source, "species[" + std::to_string(k + 1) + "]", channels));
    }
    if (settings.Detectors.empty())
    {
        settings.Emission.clear();
    }
    return settings;
}

CRunSettings ReadRunText(std::string_view text, const std::string& source)
{
    toml::table table;
    try
    {
        table = toml::parse(text, source);
    }
    catch (const toml::parse_error& e)
    {
        std::string where = source;
        if (e.source().begin.line != 0)
        {
            where += ":" + std::to_string(e.source().begin.line);
        }
        Fail(where, "not a valid TOML file: " + std::string(e.description()));
    }
    return ReadRunTable(table, source);
}

CRunSettings ReadRunFile(const fs::path& path)
{
    const std::string source = path.string();
    const std::string text = ReadAll(path, source);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    {
        Fail(source, "is empty; a run file needs at least cycles and one [[species]] table");
    }
    return ReadRunText(text, source);
}

std::vector<std::string> DetectorChannels(const CRunSettings& settings)
{
    std::vector<std::string> channels;
    for (const CDetectorSettings& detector : settings.Detectors)
    {
        if (std::find(channels.begin(), channels.end(), detector.Channel) == channels.end())
        {
            channels.push_back(detector.Channel);
        }
    }
    return channels;
}

std::vector<double> ResolvedEmission(const CRunSettings& settings, std::size_t species)
{
    const std::vector<std::string> channels = DetectorChannels(settings);
    std::vector<double> perChannel(channels.size(), 0.0);
    const auto at = [&channels](const std::string& channel)
    {
        return static_cast<std::size_t>(std::find(channels.begin(), channels.end(), channel) -
                                        channels.begin());
    };
    const CEmissionSettings* given =
        species < settings.Emission.size() ? &settings.Emission[species] : nullptr;
    if (given != nullptr && given->Fret)
    {
        const CFretShares shares = FretShares(*given->Fret);
        perChannel[at(given->Fret->Donor)] = shares.Donor;
        perChannel[at(given->Fret->Acceptor)] = shares.Acceptor;
    }
    else if (given != nullptr && !given->Emission.empty())
    {
        for (const auto& [channel, fraction] : given->Emission)
        {
            perChannel[at(channel)] = fraction;
        }
    }
    else if (!perChannel.empty())
    {
        perChannel[0] = 1.0;
    }
    return perChannel;
}

std::vector<std::vector<double>> RoutingTable(const CRunSettings& settings)
{
    const std::vector<std::string> channels = DetectorChannels(settings);
    std::vector<std::vector<double>> table;
    for (std::size_t s = 0; s < settings.Species.size(); ++s)
    {
        const std::vector<double> emission = ResolvedEmission(settings, s);
        std::vector<double> row;
        for (const CDetectorSettings& detector : settings.Detectors)
        {
            const auto c = static_cast<std::size_t>(
                std::find(channels.begin(), channels.end(), detector.Channel) - channels.begin());
            row.push_back(emission[c] * detector.Split);
        }
        table.push_back(std::move(row));
    }
    return table;
}

void ApplyRunSettings(const CRunSettings& settings, CLattice& lattice)
{
    for (std::size_t i = 0; i < MenuItems.size(); ++i)
    {
        std::visit([&settings, i](auto* field)
                   { *field = std::get<std::remove_pointer_t<decltype(field)>>(settings.Menu[i]); },
                   MenuItems[i].Field(lattice));
    }
    // The box and the focus follow the geometry's last values, as after the menu.
    lattice.GridScalingZ = settings.GridScalingZ.value_or(0.0);
    lattice.UpdateGrid();
    for (std::size_t k = 0; k < settings.Species.size(); ++k)
    {
        const auto& species = settings.Species[k];
        const auto count = [&species](ESpeciesValue v)
        { return static_cast<std::uint32_t>(std::get<std::uint64_t>(species[v])); };
        const auto real = [&species](ESpeciesValue v) { return std::get<double>(species[v]); };
        lattice.AddSpecies(count(SpeciesMolecules), real(SpeciesDiffusion), real(SpeciesBrightness),
                           count(SpeciesBleachLimit), real(SpeciesSaturation));
        if (k < settings.DarkStates.size() && !settings.DarkStates[k].empty())
        {
            lattice.SetDarkStates(k, settings.DarkStates[k]);
        }
    }
    for (std::size_t s = 0; s < settings.Lifetimes.size(); ++s)
    {
        lattice.SpeciesLifetime[s] = settings.Lifetimes[s].value_or(0.0);
    }
    lattice.Excitation = settings.Excitation;
    lattice.Cycles = settings.Cycles;
    if (!settings.Detectors.empty())
    {
        std::vector<CNamedDetector> detectors(settings.Detectors.size());
        for (std::size_t d = 0; d < detectors.size(); ++d)
        {
            const CDetectorSettings& given = settings.Detectors[d];
            CNamedDetector& detector = detectors[d];
            detector.Name = given.Name;
            detector.Channel = given.Channel;
            detector.Split = given.Split;
            detector.Detector.DeadTime = given.DeadTime;
            detector.Detector.ShotNoise = given.Background;
            detector.Detector.ApFraction = given.ApFraction;
            detector.Detector.ApDecay = given.ApDecay;
        }
        std::vector<CSpeciesEmission> emission;
        for (std::size_t s = 0; s < settings.Species.size(); ++s)
        {
            emission.push_back({ResolvedEmission(settings, s), s < settings.Emission.size()
                                                                   ? settings.Emission[s].Fret
                                                                   : std::nullopt});
        }
        lattice.SetDetectors(std::move(detectors), DetectorChannels(settings), std::move(emission));
    }
    if (settings.TimeTags)
    {
        lattice.TimeTagMode = true;
        lattice.TimeTags.Clock = settings.Clock;
    }
}

void WriteRunToml(std::ostream& out, const CRunSettings& settings)
{
    out << "# " << ProgramName << " " << ProgramVersion
        << " run file: every setting of this run, defaults included.\n"
           "# The same files again: "
        << ProgramName << " --run run.toml\n\n";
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
    if (settings.TimeTags)
    {
        out << ClockKey << " = " << RealText(settings.Clock) << "\n";
    }
    if (const CExcitation& e = settings.Excitation; e.Given)
    {
        out << "\n[" << ExcitationKey << "]\n"
            << ExcitationValues[0].Key << " = " << (e.Pulsed ? "true" : "false") << "\n";
        if (e.Pulsed)
        {
            out << ExcitationValues[1].Key << " = " << RealText(e.RepetitionRate) << "\n"
                << ExcitationValues[2].Key << " = " << RealText(e.IrfFwhm) << "\n"
                << ExcitationValues[3].Key << " = " << RealText(e.TcspcBin) << "\n";
        }
    }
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
    for (std::size_t s = 0; s < settings.Species.size(); ++s)
    {
        out << "\n[[" << SpeciesKey << "]]\n";
        for (std::size_t v = 0; v < SpeciesValueCount; ++v)
        {
            out << SpeciesValues[v].Key << " = ";
            WriteValueText(out, settings.Species[s][v]);
            out << "\n";
        }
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

void WriteRunSchema(std::ostream& out)
{
    const CRunSettings defaults;
    out << "{\n"
           "  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n"
           "  \"title\": \"Velkadrimonta run file\",\n"
           "  \"description\": \"The settings of one run of velkadrimonta --run FILE (TOML). "
           "Left-out settings take the menu's defaults; cycles and one species at least are "
           "required.\",\n"
           "  \"type\": \"object\",\n"
           "  \"additionalProperties\": false,\n"
           "  \"required\": [\"cycles\", \"species\"],\n"
           "  \"properties\": {\n";
    for (std::size_t i = 0; i < MenuItems.size(); ++i)
    {
        WriteProperty(out, MenuItems[i].Key, KindOf(defaults.Menu[i]), MenuItems[i].Range,
                      &defaults.Menu[i], MenuItems[i].Help, "    ");
        out << ",\n";
    }
    WriteProperty(out, GridScalingZKey, EValueKind::Real, GridScalingZValue.Range, nullptr,
                  GridScalingZHelp, "    ");
    out << ",\n";
    WriteProperty(out, CyclesValue.Key, CyclesValue.Kind, CyclesValue.Range, nullptr,
                  CyclesValue.Help, "    ");
    out << ",\n    \"" << SeedKey
        << "\": {\"oneOf\": [{\"type\": \"integer\", \"minimum\": 0, \"maximum\": "
        << std::numeric_limits<std::int64_t>::max()
        << "}, {\"type\": \"string\", \"pattern\": \"^[0-9]{1,20}$\"}], \"description\": ";
    WriteJsonString(out, SeedHelp);
    out << "},\n";
    const CSettingValue noTags = false;
    WriteProperty(out, TimeTagsKey, EValueKind::Switch, {}, &noTags, TimeTagsHelp, "    ");
    out << ",\n";
    const CSettingValue clock = DefaultClock;
    WriteProperty(out, ClockKey, EValueKind::Real, ClockValue.Range, &clock, ClockHelp, "    ");
    out << ",\n    \"" << ExcitationKey
        << "\": {\"type\": \"object\", \"additionalProperties\": false, \"description\": ";
    WriteJsonString(out, ExcitationHelp);
    out << ", \"properties\": {\n";
    const CSettingValue notPulsed = false;
    const CSettingValue noIrf = 0.0;
    for (std::size_t v = 0; v < ExcitationValues.size(); ++v)
    {
        const CDialogueValue& value = ExcitationValues[v];
        const CSettingValue* byDefault = v == 0 ? &notPulsed : (v == 2 ? &noIrf : nullptr);
        WriteProperty(out, value.Key, value.Kind, value.Range, byDefault, value.Help, "      ");
        out << (v + 1 < ExcitationValues.size() ? ",\n" : "\n");
    }
    out << "    }}";
    out << ",\n";
    WriteDetectorsSchema(out);
    out << ",\n    \"" << SpeciesKey
        << "\": {\"type\": \"array\", \"minItems\": 1, \"description\": \"one table per species, "
           "[[species]] in TOML\", \"items\": {\n"
           "      \"type\": \"object\",\n"
           "      \"additionalProperties\": false,\n"
           "      \"required\": [";
    for (std::size_t v = 0; v < SpeciesValueCount; ++v)
    {
        out << (v == 0 ? "" : ", ");
        WriteJsonString(out, SpeciesValues[v].Key);
    }
    out << "],\n      \"properties\": {\n";
    for (std::size_t v = 0; v < SpeciesValueCount; ++v)
    {
        const CDialogueValue& value = SpeciesValues[v];
        WriteProperty(out, value.Key, value.Kind, value.Range, nullptr, value.Help, "        ");
        out << ",\n";
    }
    WriteProperty(out, LifetimeValue.Key, LifetimeValue.Kind, LifetimeValue.Range, nullptr,
                  LifetimeValue.Help, "        ");
    out << ",\n";
    WriteEmissionSchema(out);
    out << ",\n";
    out << "        \"" << DarkStatesKey << "\": {\"type\": \"array\", \"description\": ";
    WriteJsonString(out, DarkStatesHelp);
    out << ", \"items\": {\n"
           "          \"type\": \"object\",\n"
           "          \"additionalProperties\": false,\n"
           "          \"required\": [\"fraction\", \"time_s\"],\n"
           "          \"properties\": {\n";
    const CSettingValue notDriven = false;
    for (std::size_t v = 0; v < DarkStateValues.size(); ++v)
    {
        const CDialogueValue& value = DarkStateValues[v];
        WriteProperty(out, value.Key, value.Kind, value.Range,
                      v == DarkExcitationDriven ? &notDriven : nullptr, value.Help, "            ");
        out << (v + 1 < DarkStateValues.size() ? ",\n" : "\n");
    }
    out << "          }\n        }}\n";
    out << "      },\n      \"not\": {\"required\": [\"" << EmissionKey << "\", \"" << FretKey
        << "\"]}\n    }}\n  }\n}\n";
}

std::uint64_t DrawRunSeed()
{
    std::random_device device;
    const auto high = static_cast<std::uint64_t>(device());
    const auto low = static_cast<std::uint64_t>(device());
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // A system whose entropy source is a fixed sequence still gets the clock.
    return ((high << 32) | (low & 0xFFFFFFFFu)) ^ (now * 0x9E3779B97F4A7C15u);
}

} // namespace vdm
