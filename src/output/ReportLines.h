#pragma once

// The report's texts beside the summary's rows (console/ReportRows.h): its
// bleach rate, the list of the count files, the computation time and the
// lines that follow it. The
// report's writer and the machine-readable description (--dump-facts) read
// them here, so the analysis reads the labels the program writes.

#include <array>
#include <span>

namespace vdm
{

// The report's row after the summary's rows: the run's bleach rate, every
// not-a-number written "nan" (a rate over 0 s), then an empty line.
struct CReportOnlyRow
{
    const char* Key;
    const char* Label;
    const char* Unit;
};
inline constexpr CReportOnlyRow BleachRateRow{"bleach_rate", "Bleich-Rate:\t\t", " s^(-1)"};

// The list of the count files: heading, rule, one name a line.
inline constexpr const char* FilesHeading = "Ausgabe-Dateien";
inline constexpr const char* FilesRule = "===============";
inline constexpr const char* ComputationTimeLabel = "Computation time";

// A line after the computation time, written only where the run has what it
// states: the label (with a number where Numbered names what it counts,
// "Detector 2"), ": ", the fields tab-separated, then Unit. A Repeated line
// has its one field once per channel or detector.
struct CReportLine
{
    const char* Label;
    const char* Numbered; // "", "detector", "species" or "species.state"
    std::span<const char* const> Fields;
    bool Repeated;
    const char* Unit;
};

namespace report_fields
{
inline constexpr std::array<const char*, 1> Seed = {"seed"};
inline constexpr std::array<const char*, 1> Model = {"model"};
inline constexpr std::array<const char*, 1> Clock = {"clock_s"};
inline constexpr std::array<const char*, 1> Step = {"time_step_s"};
inline constexpr std::array<const char*, 1> Count = {"detectors"};
inline constexpr std::array<const char*, 7> Detector = {"name",
                                                        "channel",
                                                        "split",
                                                        "dead_time_s",
                                                        "background_kcps",
                                                        "afterpulse_fraction_percent",
                                                        "afterpulse_decay_s"};
inline constexpr std::array<const char*, 1> Emission = {"channel=fraction"};
inline constexpr std::array<const char*, 1> Routing = {"probability"};
inline constexpr std::array<const char*, 6> Fret = {"efficiency", "donor",   "acceptor",
                                                    "gamma",      "leakage", "direct_excitation"};
inline constexpr std::array<const char*, 3> DarkState = {"fraction", "time_s", "excitation_driven"};
inline constexpr std::array<const char*, 1> Lifetime = {"lifetime_s"};
inline constexpr std::array<const char*, 4> Excitation = {"excitation", "repetition_rate_hz",
                                                          "irf_fwhm_s", "tcspc_bin_s"};
} // namespace report_fields

inline constexpr CReportLine SeedLine{"Seed", "", report_fields::Seed, false, ""};
// A run with time tags: the model, then clock and step with every digit.
inline constexpr CReportLine ModelLine{"Detector model", "", report_fields::Model, false, ""};
inline constexpr const char* ContinuousModel = "continuous (time tags)";
inline constexpr CReportLine ClockLine{"Clock", "", report_fields::Clock, false, " s"};
inline constexpr CReportLine StepLine{"Time step", "", report_fields::Step, false, " s"};
// Several detectors, each species' emission, routing and FRET pair.
inline constexpr CReportLine DetectorsLine{"Detectors", "", report_fields::Count, false, ""};
inline constexpr CReportLine DetectorLine{"Detector", "detector", report_fields::Detector, false,
                                          ""};
inline constexpr CReportLine EmissionLine{"Emission", "species", report_fields::Emission, true, ""};
inline constexpr CReportLine RoutingLine{"Routing", "species", report_fields::Routing, true, ""};
inline constexpr CReportLine FretLine{"FRET", "species", report_fields::Fret, false, ""};
// Photophysics.
inline constexpr CReportLine DarkStateLine{"Dark state", "species.state", report_fields::DarkState,
                                           false, ""};
inline constexpr CReportLine LifetimeLine{"Lifetime", "species", report_fields::Lifetime, false,
                                          ""};
inline constexpr CReportLine ExcitationLine{"Excitation", "", report_fields::Excitation, false, ""};
inline constexpr const char* PulsedExcitation = "pulsed";

// In the order the report writes them.
inline constexpr std::array<const CReportLine*, 12> ReportLines = {
    &SeedLine,     &ModelLine,   &ClockLine, &StepLine,      &DetectorsLine, &DetectorLine,
    &EmissionLine, &RoutingLine, &FretLine,  &DarkStateLine, &LifetimeLine,  &ExcitationLine};

} // namespace vdm
