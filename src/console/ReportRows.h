#pragma once

// The rows of the settings that the summary and the report both write, one
// table each: the run's rows and the rows of a species' block. Both writers
// and the machine-readable description (--dump-facts) read these tables, so
// the analysis reads the labels the program writes.

#include "console/DialogueItems.h"
#include "model/Lattice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

namespace vdm
{

// A row's value as the stream writes it: whole numbers in decimal, doubles
// in the general format.
using CRowValue = std::variant<std::uint64_t, double>;

// One row: Label, the value, Unit, a line end, and an empty line after it
// where a group of rows ends.
struct CReportRow
{
    const char* Key; // the value's name where the analysis reads it
    const char* Label;
    EValueKind Kind; // Count for a whole number, Real for a double
    const char* Unit;
    bool GroupEnds;
    CRowValue (*Value)(const CLattice&);
};

// In the order written. The report adds a row of its own after them, the
// bleach rate (output/ReportLines.h).
inline constexpr auto SettingsRows = std::to_array<CReportRow>({
    {"cycles", "Cycle-Anzahl:\t\t", EValueKind::Count, "", true,
     [](const CLattice& l) -> CRowValue { return std::uint64_t{l.Cycles}; }},
    {"measurement_time", "Messdauer:\t\t", EValueKind::Real, " s", false,
     [](const CLattice& l) -> CRowValue { return l.MeasurementTime; }},
    {"time_step", "Schrittintervall:\t", EValueKind::Real, " s", false,
     [](const CLattice& l) -> CRowValue { return l.TimeStep; }},
    {"total_steps", "Steps insgesamt:\t", EValueKind::Count, "", true,
     [](const CLattice& l) -> CRowValue { return l.TotalSteps; }},
    {"grid_x", "Gitter - X:\t\t", EValueKind::Real, " um", false,
     [](const CLattice& l) -> CRowValue { return l.GridX; }},
    {"grid_y", "Gitter - Y:\t\t", EValueKind::Real, " um", false,
     [](const CLattice& l) -> CRowValue { return l.GridY; }},
    {"grid_z", "Gitter - Z:\t\t", EValueKind::Real, " um", true,
     [](const CLattice& l) -> CRowValue { return l.GridZ; }},
    {"wxy", "MDE lateral (wXY):\t", EValueKind::Real, " um", false,
     [](const CLattice& l) -> CRowValue { return l.DetectionUnit.WXY; }},
    {"wz", "MDE longitudinal (wZ):\t", EValueKind::Real, " um", true,
     [](const CLattice& l) -> CRowValue { return l.DetectionUnit.WZ; }},
    {"transmission", "Transmissionsfaktor T:\t", EValueKind::Real, " %", false,
     [](const CLattice& l) -> CRowValue { return l.DetectionUnit.Transmission; }},
    {"shot_noise", "Shot-Noise:\t\t", EValueKind::Real, " kcps", false,
     [](const CLattice& l) -> CRowValue { return l.DetectionUnit.Detector.ShotNoise; }},
    {"dead_time", "Tot-Zeit:\t\t", EValueKind::Real, " s", false,
     [](const CLattice& l) -> CRowValue { return l.DetectionUnit.Detector.DeadTime; }},
    {"ap_fraction", "AP-Fraction:\t\t", EValueKind::Real, " %", false,
     [](const CLattice& l) -> CRowValue { return l.DetectionUnit.Detector.ApFraction; }},
    {"ap_decay", "AP-Decay:\t\t", EValueKind::Real, " s", true,
     [](const CLattice& l) -> CRowValue { return l.DetectionUnit.Detector.ApDecay; }},
    {"species_count", "Molekuelspeziesanzahl:\t", EValueKind::Count, "", false,
     [](const CLattice& l) -> CRowValue { return l.SpeciesCount; }},
    {"molecule_count", "Molekuelanzahl gesamt:\t", EValueKind::Count, "", false,
     [](const CLattice& l) -> CRowValue { return std::uint64_t{l.MoleculeCount}; }},
    {"molar_concentration", "Molare Konzentration:\t", EValueKind::Real, " M", false,
     [](const CLattice& l) -> CRowValue { return l.MolarConcentration(); }},
});

// A species block: the heading with the species' number, its rule, then
// the rows, the last one followed by an empty line.
inline constexpr const char* SpeciesHeading = "Mol.-Spezies #";
inline constexpr const char* SpeciesRule = "***************";

// One row of a species block, its value taken from species s (from 0);
// the summary writes SummaryUnit where it has one of its own.
struct CSpeciesRow
{
    const char* Key;
    const char* Label;
    EValueKind Kind;
    const char* Unit;
    const char* SummaryUnit;
    CRowValue (*Value)(const CLattice&, std::size_t s);
};

// Every molecule of a species carries its values, so the first stands for it.
inline constexpr auto SpeciesRows = std::to_array<CSpeciesRow>({
    {"molecules", "Molekuelanzahl:\t\t", EValueKind::Count, "", nullptr,
     [](const CLattice& l, std::size_t s) -> CRowValue
     { return static_cast<std::uint64_t>(l.Species[s].size()); }},
    {"partial_concentration", "Partial-Konz.:\t\t", EValueKind::Real, " M", nullptr,
     [](const CLattice& l, std::size_t s) -> CRowValue { return l.PartialConcentration(s); }},
    {"diffusion_constant", "Diffusionskonstante:\t", EValueKind::Real, " um^(-2) s^(-1)",
     " um s^(-2)",
     [](const CLattice& l, std::size_t s) -> CRowValue
     { return l.Species[s].front().DiffusionConstant; }},
    {"brightness_kcps", "Lichtfaktor MuMax:\t", EValueKind::Real, " kcps", nullptr,
     [](const CLattice& l, std::size_t s) -> CRowValue
     { return l.Species[s].front().Brightness / 1000.0; }},
    {"saturation_kcps", "Saettigungsrate:\t", EValueKind::Real, " kcps", nullptr,
     [](const CLattice& l, std::size_t s) -> CRowValue
     { return l.Species[s].front().SaturationRate / 1000.0; }},
    {"bleach_limit", "Bleach-Limit:\t\t", EValueKind::Count, " cycles", " cycles ",
     [](const CLattice& l, std::size_t s) -> CRowValue
     { return std::uint64_t{l.Species[s].front().BleachLimit}; }},
});

} // namespace vdm
