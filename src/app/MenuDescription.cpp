#include "app/MenuDescription.h"

#include "Version.h"
#include "app/CommandLine.h"
#include "app/RunFile.h"
#include "console/DialogueItems.h"
#include "model/Lattice.h"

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

} // namespace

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
