#pragma once

// The run file's readers of TOML nodes: each value checked against its key's
// kind and range, and each section of the file; every refusal a
// CRunFileError naming the file, the line and the key.

#include "app/RunFileKeys.h"

#include <toml++/toml.h>

#include <string>
#include <string_view>
#include <vector>

namespace vdm::runfile
{

// Where a message points: "FILE:LINE: KEY", the line where the node has one.
std::string Where(const std::string& source, const toml::node* node, const std::string& key);
[[noreturn]] void Fail(const std::string& where, const std::string& why);
// A value of the wrong kind (WrongType).
[[noreturn]] void FailType(const std::string& where, const std::string& why);
// What a node holds, for the message that it is not what a key wants.
std::string Described(const toml::node& node);
// A value of the given kind, checked against its range; a whole-number kind
// also against its type (count: 32 bits).
CSettingValue ReadValue(const toml::node& node, EValueKind kind, const CRange& range,
                        const std::string& where);
// "unknown key", with the nearest known one where a typo is likely, else the
// list of the keys that are known there.
[[noreturn]] void FailUnknown(const std::string& where, std::string_view key,
                              const std::vector<std::string_view>& known);
// The keys of a table against the known ones.
void CheckKeys(const toml::table& table, const std::vector<std::string_view>& known,
               const std::string& source, const std::string& prefix);
const toml::table& TableAt(const toml::node& node, const std::string& where, const char* what);
// A name or a channel: a text of letters, digits, _ and -.
std::string ReadName(const toml::table& table, const char* key, const char* help,
                     const std::string& source, const std::string& prefix);

// The keys of the file's top level.
std::vector<std::string_view> TopKeys();
std::uint64_t ReadSeed(const toml::node& node, const std::string& where);
// A [[species]] table's values (and its lifetime, where given).
std::array<CSettingValue, SpeciesValueCount> ReadSpecies(const toml::node& node,
                                                         const std::string& source,
                                                         const std::string& name,
                                                         std::optional<double>& lifetime);
// The [[species]] tables into settings (values, lifetimes, dark states);
// returns the tables, whose emission is read once the detectors are known.
std::vector<const toml::table*> ReadSpeciesTables(const toml::node& node, const std::string& source,
                                                  const std::string& where, CRunSettings& settings);
// A species' dark states: an array of tables with the keys of DarkStateValues.
std::vector<CDarkState> ReadDarkStates(const toml::node& node, const std::string& source,
                                       const std::string& name);
// [excitation], once the clock and time_tags are known: its values, and
// the pulse timing checked against the clock's ticks.
CExcitation ReadExcitation(const toml::node& node, const std::string& source,
                           const CRunSettings& settings);
std::vector<CDetectorSettings> ReadDetectors(const toml::node& node, const std::string& source);
// A species' emission or fret, once the detectors' channels are known.
CEmissionSettings ReadEmission(const toml::table& species, const std::string& source,
                               const std::string& name, const std::vector<std::string>& channels);

} // namespace vdm::runfile
