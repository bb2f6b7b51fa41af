#include "Version.h"
#include "console/ReportRows.h"
#include "model/Lattice.h"

#include <ostream>

namespace vdm
{

namespace
{

void WriteRow(std::ostream& out, const char* label, const CRowValue& value, const char* unit)
{
    out << label;
    std::visit([&out](const auto& v) { out << v; }, value);
    out << unit << "\n";
}

} // namespace

void CLattice::PrintSummary(std::ostream& out) const
{
    out << "\n\n";
    out << "*****************************\n";
    out << "*      Velkadrimonta        *\n";
    out << "*\t\t\t\t\t\t\t *\n";
    out << "* Version: " << ProgramVersion << "\t\t     *\n";
    out << "*****************************\n\n";
    WriteSettingsRows(out);
    out << "\n";
    WriteSpeciesBlocks(out, false);
}

void CLattice::WriteSettingsRows(std::ostream& out) const
{
    for (const CReportRow& row : SettingsRows)
    {
        WriteRow(out, row.Label, row.Value(*this), row.Unit);
        if (row.GroupEnds)
        {
            out << "\n";
        }
    }
}

void CLattice::WriteSpeciesBlocks(std::ostream& out, bool report) const
{
    // Species are numbered by position; one without molecules keeps its
    // number but has no first molecule to show.
    for (std::size_t s = 0; s < Species.size(); ++s)
    {
        if (Species[s].empty())
        {
            continue;
        }
        out << SpeciesHeading << static_cast<std::uint64_t>(s + 1) << "\n";
        out << SpeciesRule << "\n";
        for (const CSpeciesRow& row : SpeciesRows)
        {
            const char* unit = report || row.SummaryUnit == nullptr ? row.Unit : row.SummaryUnit;
            WriteRow(out, row.Label, row.Value(*this, s), unit);
        }
        out << "\n";
    }
}

} // namespace vdm
