#include "output/OutputFiles.h"
#include "simulation/Lattice.h"
#include "simulation/NanText.h"

#include <cerrno>

namespace vdm
{

std::string ReportFileName()
{
    return std::string(FilePrefix) + "_parameter.txt";
}

void CLattice::WriteParameterFile(const std::string& reportPath, const std::string& outputFileList)
{
    errno = 0;
    ReportStream = std::ofstream(reportPath, std::ios::out | std::ios::trunc);
    if (!ReportStream.is_open())
    {
        ReportOutputFailure(reportPath, "open", errno);
        return;
    }
    errno = 0;
    std::ostream& r = ReportStream;
    const CDetector& detector = DetectionUnit.Detector;
    r << "Cycle-Anzahl:\t\t" << Cycles << "\n\n";
    r << "Messdauer:\t\t" << MeasurementTime << " s\n";
    r << "Schrittintervall:\t" << TimeStep << " s\n";
    r << "Steps insgesamt:\t" << TotalSteps << "\n\n";
    r << "Gitter - X:\t\t" << GridX << " um\n";
    r << "Gitter - Y:\t\t" << GridY << " um\n";
    r << "Gitter - Z:\t\t" << GridZ << " um\n\n";
    r << "MDE lateral (wXY):\t" << DetectionUnit.WXY << " um\n";
    r << "MDE longitudinal (wZ):\t" << DetectionUnit.WZ << " um\n\n";
    r << "Transmissionsfaktor T:\t" << DetectionUnit.Transmission << " %\n";
    r << "Shot-Noise:\t\t" << detector.ShotNoise << " kcps\n";
    r << "Tot-Zeit:\t\t" << detector.DeadTime << " s\n";
    r << "AP-Fraction:\t\t" << detector.ApFraction << " %\n";
    r << "AP-Decay:\t\t" << detector.ApDecay << " s\n\n";
    r << "Molekuelspeziesanzahl:\t" << SpeciesCount << "\n";
    r << "Molekuelanzahl gesamt:\t" << MoleculeCount << "\n";
    r << "Molare Konzentration:\t" << MolarConcentration() << " M\n";
    r << "Bleich-Rate:\t\t" << NanText(BleachRate) << " s^(-1)"
      << "\n\n";
    for (std::size_t s = 0; s < Species.size(); ++s)
    {
        const std::vector<CMolecule>& molecules = Species[s];
        if (molecules.empty())
        {
            continue; // its number is skipped
        }
        const CMolecule& first = molecules.front();
        r << "Mol.-Spezies #" << static_cast<std::uint64_t>(s + 1) << "\n";
        r << "***************\n";
        r << "Molekuelanzahl:\t\t" << static_cast<std::uint64_t>(molecules.size()) << "\n";
        r << "Partial-Konz.:\t\t" << PartialConcentration(s) << " M\n";
        r << "Diffusionskonstante:\t" << first.DiffusionConstant << " um^(-2) s^(-1)\n";
        r << "Lichtfaktor MuMax:\t" << first.Brightness / 1000.0 << " kcps\n";
        r << "Saettigungsrate:\t" << first.SaturationRate / 1000.0 << " kcps\n";
        r << "Bleach-Limit:\t\t" << first.BleachLimit << " cycles\n\n";
    }
    r << "\nAusgabe-Dateien\n";
    r << "===============\n";
    r << outputFileList;
    r << "\n\n";
    const std::int64_t seconds = (StopTime - StartTime) / 1000000000;
    r << "\nComputation time: " << static_cast<double>(seconds) << " s\n";
    // A write that failed before the flush (a report longer than the stream's
    // buffer) left its reason in errno; the writes after it did nothing.
    if (ReportStream)
    {
        errno = 0;
        ReportStream.flush();
    }
    if (!ReportStream)
    {
        ReportOutputFailure(reportPath, "write", errno);
        ReportStream.close();
        return;
    }
    errno = 0;
    ReportStream.close();
    if (!ReportStream)
    {
        ReportOutputFailure(reportPath, "close", errno);
    }
}

} // namespace vdm
