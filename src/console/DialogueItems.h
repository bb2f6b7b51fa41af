#pragma once

// Everything the dialogue asks for, one table each: the parameter menu's
// items, the values of a species and the number of cycles. The menu's
// screen and choice, the species dialogue, the cycles prompt and the
// machine-readable description (--dump-menu) all read these tables: a new
// menu item is its field (with its default) in the lattice and one row here.

#include "model/Lattice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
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

// The values a run file accepts for a setting (the dialogue checks only the
// form of a value): from Min (excluded when MinOpen) to Max; whole-number
// kinds are bounded by their type as well.
struct CRange
{
    double Min = 0.0;
    bool MinOpen = false;
    double Max = std::numeric_limits<double>::infinity();
    bool MaxOpen = false;
};
inline constexpr CRange AnyCount{};
inline constexpr CRange Positive{0.0, true};
inline constexpr CRange NotNegative{};
inline constexpr CRange Percent{0.0, false, 100.0};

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
    CRange Range;
    const char* Help; // what the setting is, for the run file's schema
};

// In the order of the screen; an item's number is its position.
inline constexpr auto MenuItems = std::to_array<CMenuItem>({
    {"total_steps", "Total step number:\t\t", "", false, "enter total step nubmer: ", false,
     [](CLattice& l) -> CMenuField { return &l.TotalSteps; }, AnyCount, "time steps per cycle"},
    {"min_step_size_um", "Minimal step size:\t\t", " um", false, "enter minimal step size in um: ",
     false, [](CLattice& l) -> CMenuField { return &l.MinStepSize; }, Positive,
     "step length of the fastest species in um; it sets the time step"},
    {"grid_scaling", "Grid-Volume scaling:\t", "", true, "enter volume scaling factor: ", true,
     [](CLattice& l) -> CMenuField { return &l.GridScaling; }, Positive,
     "half the lateral box edge in units of wXY"},
    {"wxy_um", "MDE lateral (wXY):\t\t", " um", false, "enter MDE lateral (wXY) in um: ", true,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.WXY; }, Positive,
     "lateral 1/e^2 radius of the detection volume in um"},
    {"wz_um", "MDE longitudinal (wZ):\t", " um", true, "enter MDE longitudinal (wZ) in um: ", true,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.WZ; }, Positive,
     "longitudinal 1/e^2 radius of the detection volume in um"},
    {"transmission_percent", "Tranmissionfaktor T:\t", " %", false,
     "enter transmission factor T in %: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Transmission; }, Percent,
     "percentage of the emitted photons that reach the detector"},
    {"shot_noise_kcps", "Shot-Noise:\t\t\t", " kcps", false, "enter shot noise in kcps: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Detector.ShotNoise; }, NotNegative,
     "background count rate in kilocounts per second"},
    {"dead_time_s", "Dead-Time:\t\t\t", " s", false, "enter dead time in s: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Detector.DeadTime; }, NotNegative,
     "dead time of the detector in s"},
    {"ap_fraction_percent", "AP-Fraction:\t\t", " %", false, "enter AP-Fraction in %: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Detector.ApFraction; }, Percent,
     "afterpulse probability of a count in percent"},
    {"ap_decay_s", "AP-Decay:\t\t\t", " s", true, "enter AP-Decay in s: ", false,
     [](CLattice& l) -> CMenuField { return &l.DetectionUnit.Detector.ApDecay; }, NotNegative,
     "mean delay of an afterpulse in s"},
    {"save_trace", "Save molecule trace:\t", "", true, "save molecule trace (on/off): ", false,
     [](CLattice& l) -> CMenuField { return &l.SaveTrace; }, AnyCount,
     "write one position trace file per molecule and cycle"},
});

// A value asked once per species or once per run.
struct CDialogueValue
{
    const char* Key;
    EValueKind Kind;
    const char* Prompt;
    CRange Range;
    const char* Help;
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
    {"molecules", EValueKind::Count, "Molekuelanzahl: ", AnyCount, "molecules of the species"},
    {"diffusion_um2_per_s", EValueKind::Real, "Diffusionskonstante: ", NotNegative,
     "diffusion constant in um^2/s"},
    {"brightness_photons_per_s", EValueKind::Real, "Lichtfaktor: ", NotNegative,
     "photons per second emitted by a molecule at the focus centre"},
    {"saturation_photons_per_s", EValueKind::Real, "Saettigungsrate: ", NotNegative,
     "photon rate in photons/s at which the emission saturates (0: no saturation)"},
    {"bleach_limit_photons", EValueKind::Count, "Bleach-Limit (0 deaktviert Bleaching): ", AnyCount,
     "photons after which a molecule bleaches (0: it never bleaches)"},
}};

// Asked after the species; its line ends put two empty lines above it.
// A run file asks for one cycle at least; the dialogue takes 0 as well.
inline constexpr CDialogueValue CyclesValue = {
    "cycles", EValueKind::Count, "\n\nAnzahl der Simulationszyklen eingeben: ", CRange{1.0},
    "cycles: independent measurements of total_steps steps each"};

} // namespace vdm
