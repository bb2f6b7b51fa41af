// The run file's sections of one species and of the laser: [[species]]
// with its dark states, [excitation], and the seed.

#include "app/CommandLine.h"
#include "app/RunFileReaders.h"

namespace vdm::runfile
{

namespace
{

// The keys of a table of values.
template <std::size_t N>
std::vector<std::string_view> KeysOf(const std::array<CDialogueValue, N>& values)
{
    // The views point at the key texts of the table itself and copy nothing, so the list is good
    // only as long as that table lives.
    std::vector<std::string_view> keys;
    for (const CDialogueValue& value : values)
    {
        keys.emplace_back(value.Key);
    }
    return keys;
}

// CheckKeys refuses whatever is not in this list, so a new species key has to be added here as
// well as to its reader. The emission and FRET keys are let through although ReadSpecies does not
// read them.
std::vector<std::string_view> SpeciesKeys()
{
    std::vector<std::string_view> keys = KeysOf(SpeciesValues);
    keys.emplace_back(LifetimeValue.Key);
    keys.insert(keys.end(), {EmissionKey, FretKey});
    keys.emplace_back(DarkStatesKey);
    return keys;
}

} // namespace

// The order shows in messages: FailUnknown lists the keys in this order, and of two equally near
// keys it suggests the earlier one.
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

// Reads each array entry into one CDarkState, in the file's order, and throws at the first fault,
// so a partly read list is never returned. An empty array gives an empty list. A single table, as
// from [species.dark_states] in single brackets, is not an array and is refused as a wrong type.
std::vector<CDarkState> ReadDarkStates(const toml::node& node, const std::string& source,
                                       const std::string& name)
{
    const toml::array* array = node.as_array();
    if (array == nullptr)
    {
        FailType(Where(source, &node, name),
                 "[[species.dark_states]] tables are expected, not " + Described(node));
    }
    const std::vector<std::string_view> known = KeysOf(DarkStateValues);
    std::vector<CDarkState> states;
    for (std::size_t k = 0; k < array->size(); ++k)
    {
        const toml::node& entry = *array->get(k);
        // Messages count from 1: the second dark state of the first species is
        // species[1].dark_states[2].
        const std::string prefix = name + "[" + std::to_string(k + 1) + "]";
        const toml::table* table = entry.as_table();
        if (table == nullptr)
        {
            FailType(Where(source, &entry, prefix),
                     "a table of the dark state's values is expected, not " + Described(entry));
        }
        CheckKeys(*table, known, source, prefix);
        // The start values also set which type each variant holds. The false is what
        // std::get<bool> below finds when the switch is left out; the two zeros are overwritten or
        // the read fails.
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
                // A missing key has no node of its own, so the message takes the line of the dark
                // state's table.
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

// Takes a seed in two forms, because a TOML integer is a signed 64-bit number and the upper half
// of the seeds does not fit one. 9223372036854775807 can stand as a number, while
// 9223372036854775808 has to be given as text, which is how WriteRunToml writes it.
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
    // Thrown here and not through Fail or FailType, as the flag depends on the node: 1.5 or true
    // is a wrong type, while -1 or a text that ParseSeed refuses is a wrong value.
    throw CRunFileError(where +
                            ": a whole number from 0 to 9223372036854775807, or a text of "
                            "digits up to \"18446744073709551615\", is expected, not " +
                            Described(node),
                        wrongType);
}

// Each key of SpeciesValues is required, and the result has their order. The lifetime is optional
// and comes back through the reference, which stays untouched when the key is absent, so the
// caller has to pass an empty one.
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
    // Checked before the values are read, so that a misspelt key is reported as unknown with a
    // suggestion, not as the right key missing.
    CheckKeys(*table, SpeciesKeys(), source, name);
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

// Works by position in ExcitationValues: 0 is the switch, 1 the repetition rate, 2 the IRF width,
// 3 the TCSPC bin. Reordering that table breaks this function and WriteRunToml. TimeTags and Clock
// are taken from settings, so they have to be read before this is called.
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
    const std::vector<std::string_view> known = KeysOf(ExcitationValues);
    CheckKeys(*table, known, source, name);
    // Points at the line of the value where it is given, else at the line of the [excitation]
    // table.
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
    // Read before the switch is looked at, so a value of the wrong type or out of range is
    // reported as such even when pulsed is false.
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
    // The IRF width (2) may be left out and is then 0.0; the rate and the bin may not. Past this
    // loop both optionals hold a value, which the dereferences below rely on.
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
    // A result of 0 is taken as "not whole". At 40 MHz and a clock of 1 ps the period is 25 ns, or
    // 25000 ticks.
    const std::int64_t period = WholeTicks(1.0 / excitation.RepetitionRate, clock);
    if (period == 0)
    {
        Fail(where(1), "the period 1 / " + RealText(excitation.RepetitionRate) +
                           " Hz = " + RealText(1.0 / excitation.RepetitionRate) +
                           " s is not a whole number of ticks of " + RealText(clock) + " s");
    }
    const std::int64_t binTicks = WholeTicks(excitation.TcspcBin, clock);
    // Has to come before the bin count below, whose message divides by binTicks.
    if (binTicks == 0)
    {
        Fail(where(3), RealText(excitation.TcspcBin) + " s is not a whole number of ticks of " +
                           RealText(clock) + " s");
    }
    // Compared as a product, so no part of a bin is lost to integer division. A period of 25000
    // ticks with bins of 16 ticks spans 1562.5 bins, and the message would state 1562.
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

// Adds one entry per species to Species, Lifetimes and DarkStates, so that one index means the
// same species in each. The returned tables follow the file's order and point into the node's
// tree, which has to outlive them.
std::vector<const toml::table*> ReadSpeciesTables(const toml::node& node, const std::string& source,
                                                  const std::string& where, CRunSettings& settings)
{
    std::vector<const toml::table*> speciesTables;
    const toml::array* species = node.as_array();
    if (species == nullptr)
    {
        FailType(where, "[[species]] tables are expected, not " + Described(node));
    }
    for (std::size_t k = 0; k < species->size(); ++k)
    {
        const std::string name = "species[" + std::to_string(k + 1) + "]";
        // Declared inside the loop, so a species without a lifetime does not take over the one
        // before it.
        std::optional<double> lifetime;
        settings.Species.push_back(ReadSpecies(*species->get(k), source, name, lifetime));
        settings.Lifetimes.push_back(lifetime);
        // Not null here, because ReadSpecies has already thrown for an entry that is not a table.
        speciesTables.push_back(species->get(k)->as_table());
        // Added even without dark states, to keep the lists in step.
        settings.DarkStates.emplace_back();
        const toml::table* table = species->get(k)->as_table();
        if (const toml::node* dark = table->get(DarkStatesKey))
        {
            const std::string key = name + "." + DarkStatesKey;
            settings.DarkStates.back() = ReadDarkStates(*dark, source, key);
        }
    }
    return speciesTables;
}

} // namespace vdm::runfile
