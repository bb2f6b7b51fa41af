#include "Version.h"
#include "model/Lattice.h"

namespace vdm
{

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
    WriteSpeciesBlocks(out, " um s^(-2)\n", " cycles \n\n");
}

// From "Cycle-Anzahl" to the molar concentration, ending in " M\n".
void CLattice::WriteSettingsRows(std::ostream& out) const
{
    const CDetectionUnit& unit = DetectionUnit;
    const CDetector& detector = unit.Detector;
    out << "Cycle-Anzahl:\t\t" << Cycles << "\n\n";
    out << "Messdauer:\t\t" << MeasurementTime << " s\n";
    out << "Schrittintervall:\t" << TimeStep << " s\n";
    out << "Steps insgesamt:\t" << TotalSteps << "\n\n";
    out << "Gitter - X:\t\t" << GridX << " um\n";
    out << "Gitter - Y:\t\t" << GridY << " um\n";
    out << "Gitter - Z:\t\t" << GridZ << " um\n\n";
    out << "MDE lateral (wXY):\t" << unit.WXY << " um\n";
    out << "MDE longitudinal (wZ):\t" << unit.WZ << " um\n\n";
    out << "Transmissionsfaktor T:\t" << unit.Transmission << " %\n";
    out << "Shot-Noise:\t\t" << detector.ShotNoise << " kcps\n";
    out << "Tot-Zeit:\t\t" << detector.DeadTime << " s\n";
    out << "AP-Fraction:\t\t" << detector.ApFraction << " %\n";
    out << "AP-Decay:\t\t" << detector.ApDecay << " s\n\n";
    out << "Molekuelspeziesanzahl:\t" << SpeciesCount << "\n";
    out << "Molekuelanzahl gesamt:\t" << MoleculeCount << "\n";
    out << "Molare Konzentration:\t" << MolarConcentration() << " M\n";
}

void CLattice::WriteSpeciesBlocks(std::ostream& out, const char* diffusionUnit,
                                  const char* bleachLimitEnd) const
{
    // Species are numbered by position; one without molecules keeps its
    // number but has no first molecule to show.
    for (std::size_t s = 0; s < Species.size(); ++s)
    {
        if (Species[s].empty())
        {
            continue;
        }
        const CMolecule& first = Species[s].front();
        out << "Mol.-Spezies #" << static_cast<std::uint64_t>(s + 1) << "\n";
        out << "***************\n";
        out << "Molekuelanzahl:\t\t" << static_cast<std::uint64_t>(Species[s].size()) << "\n";
        out << "Partial-Konz.:\t\t" << PartialConcentration(s) << " M\n";
        out << "Diffusionskonstante:\t" << first.DiffusionConstant << diffusionUnit;
        out << "Lichtfaktor MuMax:\t" << first.Brightness / 1000.0 << " kcps\n";
        out << "Saettigungsrate:\t" << first.SaturationRate / 1000.0 << " kcps\n";
        out << "Bleach-Limit:\t\t" << first.BleachLimit << bleachLimitEnd;
    }
}

} // namespace vdm
