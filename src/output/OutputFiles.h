#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace vdm
{

// Characters of the output folder's name, indexed by rand() % 62.
inline constexpr std::string_view FolderAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::size_t FolderNameLength = 15;
// Names drawn before giving up when every one names an existing entry.
inline constexpr int MaxFolderNameAttempts = 100;

// One folder name: FolderNameLength draws of rand() % 62 from the runtime's
// generator, as it stands (not seeded here).
std::string DrawFolderName();

// Seeds the runtime's generator with seed, then creates the first drawn name
// that names no existing entry of the current directory, announces its
// absolute path on out and returns the name. Throws COutputDirError.
std::string CreateOutputDirSeeded(unsigned seed, std::ostream& out);

// "vdm_photon_data_cycle_<cycle>.dat", inside the output folder.
std::string PhotonFileName(std::uint32_t cycle);
// "vdm_photon_timetags_cycle_<cycle>.dat", inside the output folder.
std::string TimeTagFileName(std::uint32_t cycle);
// "species_<s>_mol_<m>_pos_cycle_<cycle>.txt" with 1-based s and m, in the
// current directory.
std::string TraceFileName(std::uint64_t species, std::uint64_t molecule, std::uint32_t cycle);
// "vdm_photon_parameter.txt", inside the output folder.
std::string ReportFileName();
// "." + separator + folder + separator + file: the relative path of a file in
// the output folder.
std::string OutputFilePath(const std::string& outputFolderName, const std::string& fileName);

} // namespace vdm
