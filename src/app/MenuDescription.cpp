#include "app/MenuDescription.h"

#include "Version.h"
#include "app/CommandLine.h"
#include "app/RunFile.h"
#include "console/DialogueItems.h"
#include "console/ReportRows.h"
#include "detector/TimeTagDetector.h"
#include "model/Lattice.h"
#include "output/OutputFiles.h"
#include "output/ReportLines.h"

#include <charconv>
#include <cmath>
#include <ostream>
#include <string_view>

namespace vdm
{

namespace
{

// A JSON string: quotes, backslashes and control characters escaped.
void WriteString(std::ostream& out, std::string_view text)
{
    constexpr std::string_view hex = "0123456789abcdef";
    out << '"';
    for (const char c : text)
    {
        switch (c)
        {
        case '"':
            out << "\\\"";
            break;
        case '\\':
            out << "\\\\";
            break;
        case '\n':
            out << "\\n";
            break;
        case '\r':
            out << "\\r";
            break;
        case '\t':
            out << "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
            {
                out << "\\u00" << hex[(c >> 4) & 0xF] << hex[c & 0xF];
            }
            else
            {
                out << c;
            }
        }
    }
    out << '"';
}

// The shortest decimal that reads back as the same double, marked as a real
// (6.0, not 6) so that a reader keeps the kind.
struct CWriteDefault
{
    std::ostream& Out;
    void operator()(const std::uint64_t* v) const { Out << *v; }
    void operator()(const bool* v) const { Out << (*v ? "true" : "false"); }
    void operator()(const double* v) const
    {
        if (!std::isfinite(*v))
        {
            Out << "null"; // JSON has no infinity or NaN
            return;
        }
        Out << RealText(*v);
    }
};

void WriteValue(std::ostream& out, const CDialogueValue& value)
{
    out << "{\"key\": ";
    WriteString(out, value.Key);
    out << ", \"kind\": ";
    WriteString(out, KindName(value.Kind));
    out << ", \"prompt\": ";
    WriteString(out, value.Prompt);
    out << "}";
}

// A row of the report: its key, its label with the tabs, its unit, its kind.
void WriteRow(std::ostream& out, const char* key, const char* label, const char* unit,
              EValueKind kind)
{
    out << "   {\"key\": ";
    WriteString(out, key);
    out << ", \"label\": ";
    WriteString(out, label);
    out << ", \"unit\": ";
    WriteString(out, unit);
    out << ", \"kind\": ";
    WriteString(out, KindName(kind));
    out << "}";
}

void WriteMember(std::ostream& out, std::string_view name, std::string_view text)
{
    out << "  ";
    WriteString(out, name);
    out << ": ";
    WriteString(out, text);
    out << ",\n";
}

} // namespace

void WriteFactsDescription(std::ostream& out)
{
    out << "{\"report\": {\n  \"settings\": [\n";
    for (const CReportRow& row : SettingsRows)
    {
        WriteRow(out, row.Key, row.Label, row.Unit, row.Kind);
        out << ",\n";
    }
    WriteRow(out, BleachRateRow.Key, BleachRateRow.Label, BleachRateRow.Unit, EValueKind::Real);
    out << "\n  ],\n";
    WriteMember(out, "species_heading", SpeciesHeading);
    WriteMember(out, "species_rule", SpeciesRule);
    out << "  \"species\": [\n";
    for (std::size_t i = 0; i < SpeciesRows.size(); ++i)
    {
        const CSpeciesRow& row = SpeciesRows[i];
        WriteRow(out, row.Key, row.Label, row.Unit, row.Kind);
        out << (i + 1 < SpeciesRows.size() ? ",\n" : "\n");
    }
    out << "  ],\n";
    WriteMember(out, "files_heading", FilesHeading);
    WriteMember(out, "files_rule", FilesRule);
    WriteMember(out, "computation_time", ComputationTimeLabel);
    WriteMember(out, "continuous_model", ContinuousModel);
    WriteMember(out, "pulsed_excitation", PulsedExcitation);
    out << "  \"lines\": [\n";
    for (std::size_t i = 0; i < ReportLines.size(); ++i)
    {
        const CReportLine& line = *ReportLines[i];
        out << "   {\"label\": ";
        WriteString(out, line.Label);
        out << ", \"numbered\": ";
        WriteString(out, line.Numbered);
        out << ", \"fields\": [";
        for (std::size_t f = 0; f < line.Fields.size(); ++f)
        {
            out << (f == 0 ? "" : ", ");
            WriteString(out, line.Fields[f]);
        }
        out << "], \"repeated\": " << (line.Repeated ? "true" : "false") << ", \"unit\": ";
        WriteString(out, line.Unit);
        out << (i + 1 < ReportLines.size() ? "},\n" : "}\n");
    }
    out << "  ]},\n \"files\": {\n";
    const std::vector<CFileNamePattern> patterns = FileNamePatterns();
    for (std::size_t i = 0; i < patterns.size(); ++i)
    {
        out << "  ";
        WriteString(out, patterns[i].Key);
        out << ": ";
        WriteString(out, patterns[i].Pattern);
        out << (i + 1 < patterns.size() ? ",\n" : "\n");
    }
    // The defaults of a lattice as the program creates it, as --dump-menu
    // gives them, and the tick of the time tags without --clock.
    CLattice lattice(CRunSeed{0});
    out << " },\n \"defaults\": {\n";
    for (const CMenuItem& item : MenuItems)
    {
        out << "  ";
        WriteString(out, item.Key);
        out << ": ";
        std::visit(CWriteDefault{out}, item.Field(lattice));
        out << ",\n";
    }
    out << "  \"clock_s\": ";
    CWriteDefault{out}(&DefaultClock);
    out << "\n }}\n";
}

void WriteMenuDescription(std::ostream& out)
{
    // The defaults are those of a lattice as the program creates it; the
    // seed only spares the clock.
    CLattice lattice(CRunSeed{0});
    out << "{\"program\": ";
    WriteString(out, ProgramName);
    out << ", \"version\": ";
    WriteString(out, ProgramVersion);
    out << ",\n \"menu\": [\n";
    for (std::size_t i = 0; i < MenuItems.size(); ++i)
    {
        const CMenuItem& item = MenuItems[i];
        const CMenuField field = item.Field(lattice);
        out << "  {\"item\": " << i + 1 << ", \"key\": ";
        WriteString(out, item.Key);
        out << ", \"kind\": ";
        WriteString(out, KindName(KindOf(field)));
        out << ", \"default\": ";
        std::visit(CWriteDefault{out}, field);
        out << ", \"prompt\": ";
        WriteString(out, item.Prompt);
        out << (i + 1 < MenuItems.size() ? "},\n" : "}\n");
    }
    out << " ],\n \"species\": [\n";
    for (std::size_t i = 0; i < SpeciesValues.size(); ++i)
    {
        out << "  ";
        WriteValue(out, SpeciesValues[i]);
        out << (i + 1 < SpeciesValues.size() ? ",\n" : "\n");
    }
    out << " ],\n \"cycles\": ";
    WriteValue(out, CyclesValue);
    out << "}\n";
}

} // namespace vdm
