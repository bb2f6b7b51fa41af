/*
 * Declares the keys of a run file as constant tables that pair each key with its kind, range and
 * help text. The readers walk these tables to check and store values, and the schema writer walks
 * the same ones, so a changed range or help text reaches both. Entries for detectors and FRET
 * pairs also carry a default and a member pointer, which lets one loop fill a whole struct. Some
 * entries are picked by position, so the order within a table matters as well as its content.
 */
#pragma once

// The run file's own keys and tables beside the dialogue's, which its
// reader, its writer and its schema share.

#include "app/RunFile.h"

#include <array>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <variant>

namespace vdm::runfile
{

// The run file's own keys beside the dialogue's.
constexpr const char* SeedKey = "seed";
constexpr const char* TimeTagsKey = "time_tags";
constexpr const char* ClockKey = "clock_s";
constexpr const char* SpeciesKey = "species";
// The axial scaling is optional and has no fixed default: left out, the axial box follows from
// grid_scaling, so the schema gives no default for it.
constexpr const char* GridScalingZKey = "grid_scaling_z";
constexpr const char* GridScalingZHelp =
    "half the axial box edge in units of wZ; left out: the dialogue's box, whose axial margin "
    "beyond wZ is the lateral one, (grid_scaling - 1) x wXY";
constexpr CDialogueValue GridScalingZValue = {GridScalingZKey, EValueKind::Real, "", Positive,
                                              GridScalingZHelp};
// The limit comes from TOML's signed 64-bit integers. The largest unsigned 64-bit seed,
// 18446744073709551615, has 20 digits and must be written as a string.
constexpr const char* SeedHelp =
    "seed of every random source of the run; drawn and recorded when left out (a string of "
    "digits for seeds above 2^63 - 1, which TOML integers cannot hold)";
constexpr const char* TimeTagsHelp =
    "detect in continuous time and write every cycle's photons as time tags";
constexpr const char* ClockHelp = "the tick of the time tags in s; only with time_tags = true";
// A tick of 0 is outside the range, as times are counted in whole ticks.
constexpr CDialogueValue ClockValue = {ClockKey, EValueKind::Real, "", Positive, ClockHelp};

// A species' optional fluorescence lifetime, beside the dialogue's values.
constexpr CDialogueValue LifetimeValue = {
    "lifetime_s", EValueKind::Real, "", Positive,
    "fluorescence lifetime in s: each photon is emitted this exponential delay after its "
    "excitation, and a molecule is not excited again before it has emitted (antibunching); "
    "left out: no delay; only with time_tags = true does it change the files"};

// The laser: [excitation], pulsed or continuous.
constexpr const char* ExcitationKey = "excitation";
constexpr const char* ExcitationHelp =
    "the laser: continuous (the default) or pulsed, with the nanotime of every time tag "
    "written beside it; pulsed excitation needs time_tags = true";
// The schema writer finds the defaults by position, pulsed at 0 and irf_fwhm_s at 2, so reordering
// needs a change there too. As an example of the timing rule, 40 MHz gives a period of 25 ns,
// which is 25 ticks of a 1 ns clock and holds 5 bins of 5 ns.
constexpr std::array<CDialogueValue, 4> ExcitationValues = {{
    {"pulsed", EValueKind::Switch, "", {}, "pulsed excitation (else continuous)"},
    {"repetition_rate_hz", EValueKind::Real, "", Positive,
     "pulses per second; the period must be a whole number of clock_s ticks, at most one time "
     "step, and hold fewer than 65536 TCSPC bins; required when pulsed"},
    {"irf_fwhm_s", EValueKind::Real, "", NotNegative,
     "full width at half maximum of the Gaussian instrument response in s, centred on the "
     "pulse; default 0"},
    {"tcspc_bin_s", EValueKind::Real, "", Positive,
     "the TCSPC bin of the nanotimes in s, a whole number of clock_s ticks; required when "
     "pulsed"},
}};
// Several detectors: the [[detectors]] tables, and each species' emission
// into their channels (or a FRET pair's).
constexpr const char* DetectorsKey = "detectors";
// emission and fret are alternatives: ReadEmission refuses a species that has both, and the schema
// says the same.
constexpr const char* EmissionKey = "emission";
constexpr const char* FretKey = "fret";
constexpr const char* NameKey = "name";
constexpr const char* ChannelKey = "channel";
// The anchors are needed because a JSON Schema pattern otherwise matches anywhere in a text. Names
// have 1 to 32 characters, so an empty one does not match.
constexpr const char* NamePattern = "^[A-Za-z0-9_-]{1,32}$";
constexpr const char* DetectorsHelp =
    "several detectors, one table each ([[detectors]] in TOML, at most 255); left out: one "
    "detector with the menu's detector settings";
constexpr const char* NameHelp = "the detector's name, unique: letters, digits, _ and -";
constexpr const char* ChannelHelp =
    "the spectral channel the detector sits behind: letters, digits, _ and -";
constexpr const char* EmissionHelp =
    "the fractions of the species' photons in each spectral channel of the detectors, summing to "
    "at most 1; left out: all in the first detector's channel";
constexpr const char* FretHelp =
    "a donor/acceptor pair in place of emission: its photons shared between the donor's and the "
    "acceptor's channel by the transfer efficiency";
// The keys of a [[detectors]] table beside its name and channel, with their
// defaults and where they go.
struct CDetectorKey
{
    // The kind must be Real, since ReadDetectors takes the value out as a double.
    CDialogueValue Value;
    // Used when the key is left out, and shown as the default in the schema.
    double Default;
    // The member of CDetectorSettings that receives the value.
    double CDetectorSettings::*Field;
};
// split must stay first: ReadDetectors uses entry 0 to find the line for its message about the
// sum. A new numeric setting needs just an entry here to be read and to appear in the schema.
constexpr std::array<CDetectorKey, 5> DetectorKeys = {{
    {{"split",
      EValueKind::Real,
      "",
      {0.0, false, 1.0},
      "the fraction of its channel's light the beam splitter sends to the detector; the splits "
      "of one channel sum to at most 1"},
     1.0,
     &CDetectorSettings::Split},
    {{"dead_time_s", EValueKind::Real, "", NotNegative, "dead time of the detector in s"},
     0.0,
     &CDetectorSettings::DeadTime},
    {{"background_kcps", EValueKind::Real, "", NotNegative,
      "background count rate of the detector in kilocounts per second"},
     0.0,
     &CDetectorSettings::Background},
    {{"afterpulse_fraction_percent", EValueKind::Real, "", Percent,
      "afterpulse probability of a count of the detector in percent"},
     0.0,
     &CDetectorSettings::ApFraction},
    {{"afterpulse_decay_s", EValueKind::Real, "", NotNegative, "mean delay of an afterpulse in s"},
     0.0,
     &CDetectorSettings::ApDecay},
}};
// The keys of a fret table beside donor and acceptor.
struct CFretKey
{
    // The kind must be Real here too, as ReadFret stores a double.
    CDialogueValue Value;
    std::optional<double> Default; // none: required
    // The member of CFret that receives the value.
    double CFret::*Field;
};
// efficiency is the one entry without a default, and it must stay first, because the schema names
// entry 0 as the required number of a pair.
constexpr std::array<CFretKey, 4> FretKeys = {{
    {{"efficiency", EValueKind::Real, "", {0.0, false, 1.0}, "the FRET efficiency E"},
     std::nullopt,
     &CFret::Efficiency},
    {{"gamma", EValueKind::Real, "", Positive,
      "acceptor photons detected per donor photon lost to transfer"},
     1.0,
     &CFret::Gamma},
    {{"leakage",
      EValueKind::Real,
      "",
      {0.0, false, 1.0},
      "the fraction of the donor's light seen in the acceptor's channel"},
     0.0,
     &CFret::Leakage},
    {{"direct_excitation", EValueKind::Real, "", NotNegative,
      "acceptor photons from direct excitation, per donor photon of a pair without transfer"},
     0.0,
     &CFret::DirectExcitation},
}};
// The two channel names are kept out of FretKeys, whose entries describe numbers with a range;
// reader and schema handle them separately.
constexpr const char* DonorKey = "donor";
constexpr const char* AcceptorKey = "acceptor";
constexpr const char* DonorHelp = "the donor's spectral channel";
constexpr const char* AcceptorHelp = "the acceptor's spectral channel";
// The menu's detector settings, which [[detectors]] replaces.
constexpr std::array<const char*, 4> MenuDetectorKeys = {"shot_noise_kcps", "dead_time_s",
                                                         "ap_fraction_percent", "ap_decay_s"};
// Sums of fractions meant to be 1 may miss it by rounding.
constexpr double SumSlack = 1e-12;

// A species' [[species.dark_states]] tables.
constexpr const char* DarkStatesKey = "dark_states";
constexpr const char* DarkStatesHelp =
    "dark states of the species (triplet, blinking), [[species.dark_states]] in TOML: each an "
    "independent two-state process; the molecule emits only while bright in all";
// Positions in DarkStateValues, so the enumerators and the entries must keep the same order. The
// enum is unscoped, which lets them serve directly as array indices.
enum EDarkStateValue : std::size_t
{
    DarkFraction,
    DarkTime,
    DarkExcitationDriven
};
// The dark fraction may be 0 but not 1: with k_on = T / tau and k_off = (1 - T) / tau, T = 1 would
// mean a molecule that never leaves the dark state. T = 0.2 and tau = 2e-6 s give k_on = 1e5 and
// k_off = 4e5 per second.
constexpr std::array<CDialogueValue, 3> DarkStateValues = {{
    {"fraction",
     EValueKind::Real,
     "",
     {0.0, false, 1.0, true},
     "T, the equilibrium dark fraction (at the focus centre when excitation-driven)"},
    {"time_s", EValueKind::Real, "", Positive,
     "tau, the dark state's relaxation time in s, 1 / (k_on + k_off) (at the focus centre when "
     "excitation-driven)"},
    {"excitation_driven",
     EValueKind::Switch,
     "",
     {},
     "the rate into the dark state scales with the MDE at the molecule's position (as "
     "intersystem crossing does), so that T grows towards the focus centre"},
}};

// The kind of a menu item, from the type of its value.
inline EValueKind KindOf(const CSettingValue& value)
{
    // Count is never returned, and whatever is neither a uint64_t nor a double comes out as
    // Switch. A menu value of a further type would need its own case here.
    return std::holds_alternative<std::uint64_t>(value) ? EValueKind::Steps
           : std::holds_alternative<double>(value)      ? EValueKind::Real
                                                        : EValueKind::Switch;
}

// A value as TOML and JSON both write it.
void WriteValueText(std::ostream& out, const CSettingValue& value);

} // namespace vdm::runfile
