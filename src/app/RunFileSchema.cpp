// The JSON Schema of a run file (--dump-schema), from the tables the reader
// checks against.

#include "app/RunFileKeys.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string_view>

namespace vdm
{

namespace
{

using namespace runfile;

// Writes the text as a quoted JSON string. Quotes and backslashes are escaped and all other bytes
// are copied as they are, so the text must hold no line breaks or other control characters.
void WriteJsonString(std::ostream& out, std::string_view text)
{
    out << '"';
    for (const char c : text)
    {
        // The backslash goes out before the character itself: a"b becomes "a\"b".
        if (c == '"' || c == '\\')
        {
            out << '\\';
        }
        out << c;
    }
    out << '"';
}

// "name": {"type": ..., limits, "default": ..., "description": ...}
void WriteProperty(std::ostream& out, const char* key, EValueKind kind, const CRange& range,
                   const CSettingValue* byDefault, const char* help, const char* indent)
{
    // Starts at the indent and ends at the closing brace; the comma and line break between
    // properties are left to the caller, who knows whether another one follows.
    out << indent;
    WriteJsonString(out, key);
    out << ": {";
    switch (kind)
    {
    // A boolean has no limits, so the range is not looked at and callers may pass an empty one.
    case EValueKind::Switch:
        out << "\"type\": \"boolean\"";
        break;
    case EValueKind::Steps:
    case EValueKind::Count:
        // The maximum comes from the integer type and not from range.Max: 4294967295 for Count and
        // 9223372036854775807 for Steps, the largest integer TOML can hold.
        out << "\"type\": \"integer\", \"minimum\": " << static_cast<std::uint64_t>(range.Min)
            << ", \"maximum\": "
            << (kind == EValueKind::Count
                    ? std::numeric_limits<std::uint32_t>::max()
                    : std::uint64_t{std::numeric_limits<std::int64_t>::max()});
        break;
    case EValueKind::Real:
        // An open end becomes exclusiveMinimum, so that 0 itself is refused where a value must be
        // greater than 0.
        out << "\"type\": \"number\", "
            << (range.MinOpen ? "\"exclusiveMinimum\": " : "\"minimum\": ") << RealText(range.Min);
        // JSON has no way to write infinity, so a range without an upper end gets no maximum at
        // all.
        if (!std::isinf(range.Max))
        {
            out << (range.MaxOpen ? ", \"exclusiveMaximum\": " : ", \"maximum\": ")
                << RealText(range.Max);
        }
        break;
    }
    // A null pointer means no default keyword, which is used for required keys and for those whose
    // absence has a meaning of its own.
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
    // The pattern is the shared NamePattern, so detector names and the channels of detectors and
    // FRET pairs follow one rule.
    out << indent;
    WriteJsonString(out, key);
    out << ": {\"type\": \"string\", \"pattern\": ";
    WriteJsonString(out, NamePattern);
    out << ", \"description\": ";
    WriteJsonString(out, help);
    out << "}";
}

// Writes the detectors property without a trailing comma. Unique names and the sum of a channel's
// splits are not expressed here; ReadDetectors checks those.
void WriteDetectorsSchema(std::ostream& out)
{
    // The item limits match ReadDetectors, which refuses an empty array and one longer than
    // MaxDetectors.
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
    // name and channel are already written, so each further property puts its comma in front and
    // none is left over at the end.
    for (const CDetectorKey& key : DetectorKeys)
    {
        out << ",\n";
        // WriteProperty takes a pointer to a CSettingValue, so the double is wrapped in a local
        // that lives through the call.
        const CSettingValue byDefault = key.Default;
        WriteProperty(out, key.Value.Key, key.Value.Kind, key.Value.Range, &byDefault,
                      key.Value.Help, "        ");
    }
    // Closes, in turn, the properties, the item object and the detectors property.
    out << "\n      }\n    }}";
}

// Writes the two alternatives, emission and fret, as neighbouring properties of a species. That
// they exclude each other is stated by WriteRunSchema at the end of the species object.
void WriteEmissionSchema(std::ostream& out)
{
    // The keys are channel names chosen by the user, so they are described by a pattern instead of
    // a list.
    out << "        \"" << EmissionKey
        << "\": {\"type\": \"object\", \"propertyNames\": {\"pattern\": ";
    WriteJsonString(out, NamePattern);
    // Applies to each channel's fraction and repeats the range from 0 to 1 in ReadEmission, so
    // both must change together. The limit on their sum is left to the reader.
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
        // The 0.0 merely fills the variable for a key without a default; in that case null is
        // passed below and it is not written.
        const CSettingValue byDefault = key.Default.value_or(0.0);
        WriteProperty(out, key.Value.Key, key.Value.Kind, key.Value.Range,
                      key.Default ? &byDefault : nullptr, key.Value.Help, "          ");
        // A comma can follow each entry because donor and acceptor come after the loop.
        out << ",\n";
    }
    WriteNameProperty(out, DonorKey, DonorHelp, "          ");
    out << ",\n";
    WriteNameProperty(out, AcceptorKey, AcceptorHelp, "          ");
    out << "\n        }}";
}

} // namespace

// Writes the document from top to bottom as text, with no JSON library to balance it. Each piece
// must therefore leave the commas and brackets that the next one expects, and a new property needs
// its separator on the right side.
void WriteRunSchema(std::ostream& out)
{
    // A default-constructed CRunSettings supplies the menu's defaults, so the schema shows the
    // values the program itself starts from.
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
    // Menu and MenuItems are matched by index. The kind is derived from the type of the default
    // value through KindOf.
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
    // The seed has two forms, an integer up to 2^63 - 1 or a string of 1 to 20 digits, enough for
    // any unsigned 64-bit number. No default is given, because a left-out seed is drawn for the
    // run.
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
        // The indices follow the order of ExcitationValues: 0 is pulsed and 2 is irf_fwhm_s. The
        // other two get no default, as they are required once pulsed is set.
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
    // All values of SpeciesValues are required, so they are written below without defaults.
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
    // The lifetime is missing from the required list, and without a default its absence simply
    // means no delay.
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
    // fraction and time_s are required above; excitation_driven alone has a default, false.
    for (std::size_t v = 0; v < DarkStateValues.size(); ++v)
    {
        const CDialogueValue& value = DarkStateValues[v];
        WriteProperty(out, value.Key, value.Kind, value.Range,
                      v == DarkExcitationDriven ? &notDriven : nullptr, value.Help, "            ");
        out << (v + 1 < DarkStateValues.size() ? ",\n" : "\n");
    }
    out << "          }\n        }}\n";
    // "required" holds when both keys are present, so its negation refuses a species with emission
    // and fret together but accepts one of them or neither, as ReadEmission does.
    out << "      },\n      \"not\": {\"required\": [\"" << EmissionKey << "\", \"" << FretKey
        << "\"]}\n    }}\n  }\n}\n";
}

} // namespace vdm
