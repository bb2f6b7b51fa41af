#pragma once

// A run described in a TOML file instead of typed in the dialogue: its keys
// are the dialogue's (the menu items, the species values, the cycles) and a
// few of the command line's (seed, time tags, clock). Read, checked, applied
// to a lattice, and written back complete as the run folder's run.toml.

#include "console/DialogueItems.h"
#include "model/DarkStates.h"
#include "model/PhotonTiming.h"
#include "model/Routing.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vdm
{

class CLattice;

// A setting's value in the kind of its key.
using CSettingValue = std::variant<std::uint64_t, double, bool>;

// One [[detectors]] table of a run file.
struct CDetectorSettings
{
    std::string Name;
    std::string Channel;
    double Split = 1.0;
    double DeadTime = 0.0;   // s
    double Background = 0.0; // kcps
    double ApFraction = 0.0; // percent
    double ApDecay = 0.0;    // s
};

// A species' emission into the detectors' channels as the file gives it:
// fractions per channel, or a FRET pair; neither: all into the first
// detector's channel.
struct CEmissionSettings
{
    std::vector<std::pair<std::string, double>> Emission;
    std::optional<CFret> Fret;
};

struct CRunSettings
{
    // In the order of MenuItems, each the menu's default unless the file sets it.
    std::array<CSettingValue, MenuItems.size()> Menu;
    // Per species, in the order of SpeciesValues.
    std::vector<std::array<CSettingValue, SpeciesValueCount>> Species;
    // Per species (beside Species), its [[species.dark_states]] in order.
    std::vector<std::vector<CDarkState>> DarkStates;
    std::uint32_t Cycles = 1;
    std::optional<std::uint64_t> Seed;
    bool TimeTags = false;
    double Clock; // s per tick, only with TimeTags
    // Half the axial box edge in units of wZ; none: the dialogue's box.
    std::optional<double> GridScalingZ;
    // Per species, beside Species: its fluorescence lifetime in s, where given.
    std::vector<std::optional<double>> Lifetimes;
    // The [excitation] table (Given: it was there).
    CExcitation Excitation;
    // Several detectors; none: the one detector of the menu's keys.
    std::vector<CDetectorSettings> Detectors;
    // Per species, beside Species (only with Detectors).
    std::vector<CEmissionSettings> Emission;

    // The menu's defaults, no species, no seed.
    CRunSettings();
};

// What is wrong with a run file, as one line: where (file, line, key) and why.
// WrongType: a value of the wrong kind (a text for a number), not a value out
// of range or a key that is missing or unknown; Python tells the two apart.
class CRunFileError : public std::runtime_error
{
public:
    explicit CRunFileError(const std::string& what, bool wrongType = false)
        : std::runtime_error(what), WrongType(wrongType)
    {
    }
    bool WrongType;
};

// A run file is small; a larger file is refused before it is read.
inline constexpr std::uintmax_t MaxRunFileBytes = 1 << 20;

// Reads and checks a run file; throws CRunFileError.
CRunSettings ReadRunFile(const std::filesystem::path& path);
// The same from TOML text; source names it in the messages.
CRunSettings ReadRunText(std::string_view text, const std::string& source);
// (RunFileTable.h: the same from a TOML table built elsewhere.)

// The settings as a lattice holds them: the menu's fields, the grid, the
// species, the cycles and the time tags. The lattice is a fresh one.
void ApplyRunSettings(const CRunSettings& settings, CLattice& lattice);

// The channels of the detectors in their first appearance, and each
// species' resolved emission into them.
std::vector<std::string> DetectorChannels(const CRunSettings& settings);
std::vector<double> ResolvedEmission(const CRunSettings& settings, std::size_t species);
// P[species][detector]: the chance that a transmitted photon reaches it.
std::vector<std::vector<double>> RoutingTable(const CRunSettings& settings);

// run.toml: every key, defaults included, in the order of the dialogue, so
// that it reads back as the same settings.
void WriteRunToml(std::ostream& out, const CRunSettings& settings);

// The JSON Schema of a run file, from the same tables as the reader.
void WriteRunSchema(std::ostream& out);

// A seed for a run file without one: from the system's entropy source and the
// clock, so that two runs started at once differ.
std::uint64_t DrawRunSeed();

// The shortest decimal that reads back as the same double, with a "." or an
// exponent so that a reader keeps it a real (6.0, 1e-05).
std::string RealText(double value);

} // namespace vdm
