#pragma once

// Everything the dialogue asks for, one table each: the parameter menu's
// items, the values of a species and the number of cycles. The menu's
// screen and choice, the species dialogue, the cycles prompt and the
// machine-readable description (--dump-menu) all read these tables: a new
// menu item is its field (with its default) in the lattice and one row here.

#include "simulation/Lattice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

namespace vdm
{

// How an answer is written: an unsigned 64-bit step number, an unsigned
// 32-bit count, a double, or the words on and off.
enum class EValueKind
{
    Steps,
    Count,
    Real,
    Switch
};

// The name of a kind in the machine-readable description.
constexpr const char* KindName(EValueKind kind)
{
    constexpr std::array<const char*, 4> names = {"steps", "count", "real", "switch"};
    return names[static_cast<std::size_t>(kind)];
}

// The lattice field behind a menu item; its type is the item's kind.
using CMenuField = std::variant<std::uint64_t*, double*, bool*>;

constexpr EValueKind KindOf(const CMenuField& field)
{
    return std::holds_alternative<std::uint64_t*>(field) ? EValueKind::Steps
           : std::holds_alternative<double*>(field)      ? EValueKind::Real
                                                         : EValueKind::Switch;
}

// One numbered item of the menu; item n is MenuItems[n - 1]. Its screen
// line is the number, Label, the value, Unit, and a line end, or an empty
// line after it where a group of items ends.
struct CMenuItem
{
    const char* Key; // name in the description and in the sweep settings
    const char* Label;
    const char* Unit;
    bool GroupEnds;
    const char* Prompt;
    bool UpdatesGrid; // the box and the focus follow this value
    CMenuField (*Field)(CLattice&);
};

// In the order of the screen; an item's number is its position.
inline constexpr auto MenuItems = std::to_array<CMenuItem>({
    {"total_steps", "Total step number:\t\t", "", false, "enter total step nubmer: ", false,
     [](CLattice& l) -> CMenuField { return &l.TotalSteps; }},
    {"min_step_size_um", "Minimal step size:\t\t", " um", false, "enter minimal step size in um: ",
     false, [](CLattice& l) -> CMenuField { return &l.MinStepSize; }},
    {"grid_scaling", "Grid-Volume scaling:\t", "", true, "enter volume scaling factor: ", true,
     [](CLattice& l) -> CMenuField { return &l.GridScaling; }},
    {"wxy_um", "MDE lateral (wXY):\t\t", " um", false, "enter MDE lateral (wXY) in um: ", true,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.WXY; }},
    {"wz_um", "MDE longitudinal (wZ):\t", " um", true, "enter MDE longitudinal (wZ) in um: ", true,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.WZ; }},
    {"transmission_percent", "Tranmissionfaktor T:\t", " %", false,
     "enter transmission factor T in %: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Transmission; }},
    {"shot_noise_kcps", "Shot-Noise:\t\t\t", " kcps", false, "enter shot noise in kcps: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Detector.ShotNoise; }},
    {"dead_time_s", "Dead-Time:\t\t\t", " s", false, "enter dead time in s: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Detector.DeadTime; }},
    {"ap_fraction_percent", "AP-Fraction:\t\t", " %", false, "enter AP-Fraction in %: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Detector.ApFraction; }},
    {"ap_decay_s", "AP-Decay:\t\t\t", " s", true, "enter AP-Decay in s: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Detector.ApDecay; }},
    {"save_trace", "Save molecule trace:\t", "", true, "save molecule trace (on/off): ", false,
     [](CLattice& l) -> CMenuField { return &l.SaveTrace; }},
});

// A value asked once per species or once per run.
struct CDialogueValue
{
    const char* Key;
    EValueKind Kind;
    const char* Prompt;
};

inline constexpr const char* SpeciesCountPrompt = "Molekuelspeziesanzahl eingeben: ";

// The values of one species in the order they are asked.
enum ESpeciesValue
{
    SpeciesMolecules,
    SpeciesDiffusion,
    SpeciesBrightness,
    SpeciesSaturation,
    SpeciesBleachLimit,
    SpeciesValueCount
};

inline constexpr std::array<CDialogueValue, SpeciesValueCount> SpeciesValues = {{
    {"molecules", EValueKind::Count, "Molekuelanzahl: "},
    {"diffusion_um2_per_s", EValueKind::Real, "Diffusionskonstante: "},
    {"brightness_photons_per_s", EValueKind::Real, "Lichtfaktor: "},
    {"saturation_photons_per_s", EValueKind::Real, "Saettigungsrate: "},
    {"bleach_limit_photons", EValueKind::Count, "Bleach-Limit (0 deaktviert Bleaching): "},
}};

// Asked after the species; its line ends put two empty lines above it.
inline constexpr CDialogueValue CyclesValue = {"cycles", EValueKind::Count,
                                               "\n\nAnzahl der Simulationszyklen eingeben: "};

} // namespace vdm
