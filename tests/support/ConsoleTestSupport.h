#pragma once

#include <string>
#include <vector>

namespace vdm::test
{

// The golden texts of the console and the report, each written once here.

// The parameter menu as it appears with every default, up to its prompt.
inline const std::string DefaultScreen =
    "\n\n"
    "************************************************\n"
    "*      Velkadrimonta Parameter Settings        *\n"
    "*\t\t\t\t\t\t\t*\n"
    "* Version: 1.02\t\t     \t\t\t\t*\n"
    "************************************************\n\n"
    "1.  Total step number:\t\t10000000\n"
    "2.  Minimal step size:\t\t0.02 um\n"
    "3.  Grid-Volume scaling:\t6\n\n"
    "4.  MDE lateral (wXY):\t\t0.5 um\n"
    "5.  MDE longitudinal (wZ):\t0.5 um\n\n"
    "6.  Tranmissionfaktor T:\t100 %\n"
    "7.  Shot-Noise:\t\t\t0 kcps\n"
    "8.  Dead-Time:\t\t\t0 s\n"
    "9.  AP-Fraction:\t\t0 %\n"
    "10. AP-Decay:\t\t\t0 s\n\n"
    "11. Save molecule trace:\toff\n\n"
    "*********** Grid-Volume **********\n"
    "Grid-X-Size:\t6 um\n"
    "Grid-Y-Size:\t6 um\n"
    "Grid-Z-Size:\t6 um\n"
    "\nEnter number (1, ..., 11) to change parameter or press (n) to continue: ";

// The head of the run summary.
inline const std::string SummaryHead = "\n\n"
                                       "*****************************\n"
                                       "*      Velkadrimonta        *\n"
                                       "*\t\t\t\t\t\t\t *\n"
                                       "* Version: 1.02\t\t     *\n"
                                       "*****************************\n\n";

// The values of the settings rows, as printed; the defaults are those of a
// new lattice without species.
struct CSettingsText
{
    std::string Cycles = "1";
    std::string Time = "0";      // Messdauer, s
    std::string Step = "100000"; // Schrittintervall, s
    std::string Steps = "10000000";
    std::string GridX = "6"; // um
    std::string GridY = "6";
    std::string GridZ = "6";
    std::string WXY = "0.5"; // um
    std::string WZ = "0.5";
    std::string Transmission = "100"; // percent
    std::string ShotNoise = "0";      // kcps
    std::string DeadTime = "0";       // s
    std::string ApFraction = "0";     // percent
    std::string ApDecay = "0";        // s
    std::string SpeciesCount = "0";
    std::string Molecules = "0";
    std::string Concentration = "0"; // M
};

// The settings rows that the run summary shows after its head and the
// parameter report begins with.
inline std::string SettingsRows(const CSettingsText& s)
{
    return "Cycle-Anzahl:\t\t" + s.Cycles + "\n\n" + "Messdauer:\t\t" + s.Time + " s\n" +
           "Schrittintervall:\t" + s.Step + " s\n" + "Steps insgesamt:\t" + s.Steps + "\n\n" +
           "Gitter - X:\t\t" + s.GridX + " um\n" + "Gitter - Y:\t\t" + s.GridY + " um\n" +
           "Gitter - Z:\t\t" + s.GridZ + " um\n\n" + "MDE lateral (wXY):\t" + s.WXY + " um\n" +
           "MDE longitudinal (wZ):\t" + s.WZ + " um\n\n" + "Transmissionsfaktor T:\t" +
           s.Transmission + " %\n" + "Shot-Noise:\t\t" + s.ShotNoise + " kcps\n" + "Tot-Zeit:\t\t" +
           s.DeadTime + " s\n" + "AP-Fraction:\t\t" + s.ApFraction + " %\n" + "AP-Decay:\t\t" +
           s.ApDecay + " s\n\n" + "Molekuelspeziesanzahl:\t" + s.SpeciesCount + "\n" +
           "Molekuelanzahl gesamt:\t" + s.Molecules + "\n" + "Molare Konzentration:\t" +
           s.Concentration + " M\n";
}

// The values of one species' block, as printed.
struct CSpeciesText
{
    std::string Number = "1";
    std::string Molecules;
    std::string Concentration; // M
    std::string Diffusion;     // um^2/s
    std::string Brightness;    // kcps
    std::string Saturation = "0";
    std::string BleachLimit = "0";
};

// One species' block: the summary gives the diffusion constant the unit
// "um s^(-2)" and the bleach limit a trailing blank, the report
// "um^(-2) s^(-1)" and none.
inline std::string SpeciesBlock(const CSpeciesText& s, const std::string& diffusionUnit,
                                const std::string& afterCycles)
{
    return "Mol.-Spezies #" + s.Number + "\n" + "***************\n" + "Molekuelanzahl:\t\t" +
           s.Molecules + "\n" + "Partial-Konz.:\t\t" + s.Concentration + " M\n" +
           "Diffusionskonstante:\t" + s.Diffusion + " " + diffusionUnit + "\n" +
           "Lichtfaktor MuMax:\t" + s.Brightness + " kcps\n" + "Saettigungsrate:\t" + s.Saturation +
           " kcps\n" + "Bleach-Limit:\t\t" + s.BleachLimit + " cycles" + afterCycles + "\n\n";
}

inline std::string SummarySpecies(const CSpeciesText& s)
{
    return SpeciesBlock(s, "um s^(-2)", " ");
}

inline std::string ReportSpecies(const CSpeciesText& s)
{
    return SpeciesBlock(s, "um^(-2) s^(-1)", "");
}

// The run summary: head, settings rows and one block for each species that
// has molecules.
inline std::string Summary(const CSettingsText& settings,
                           const std::vector<CSpeciesText>& species = {})
{
    std::string text = SummaryHead + SettingsRows(settings) + "\n";
    for (const CSpeciesText& s : species)
    {
        text += SummarySpecies(s);
    }
    return text;
}

// The parameter report: the summary's rows, the bleach rate, the species, the
// output files (one a line) and the computation time in whole seconds.
inline std::string Report(const CSettingsText& settings, const std::string& bleachRate,
                          const std::vector<CSpeciesText>& species, const std::string& fileList,
                          const std::string& seconds)
{
    std::string text = SettingsRows(settings) + "Bleich-Rate:\t\t" + bleachRate + " s^(-1)\n\n";
    for (const CSpeciesText& s : species)
    {
        text += ReportSpecies(s);
    }
    return text + "\nAusgabe-Dateien\n===============\n" + fileList + "\n\n" +
           "\nComputation time: " + seconds + " s\n";
}

} // namespace vdm::test
