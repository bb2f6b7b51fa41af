#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vdm
{

// The names of the run's files, all in one place (output/OutputFiles.cpp).

// "vdm_photon_data_cycle_<cycle>.dat", inside the output folder.
std::string PhotonFileName(std::uint32_t cycle);
// "vdm_photon_data_cycle_<cycle>_<detector>.dat": one detector's counts of
// several, inside the output folder.
std::string DetectorFileName(std::uint32_t cycle, const std::string& detector);
// "vdm_photon_channels_cycle_<cycle>.dat": each time tag's detector.
std::string ChannelFileName(std::uint32_t cycle);
// "vdm_photon_timetags_cycle_<cycle>.dat", inside the output folder.
std::string TimeTagFileName(std::uint32_t cycle);
// "vdm_photon_nanotimes_cycle_<cycle>.dat", inside the output folder.
std::string NanotimeFileName(std::uint32_t cycle);
// "species_<s>_mol_<m>_pos_cycle_<cycle>.txt" with 1-based s and m, in the
// current directory.
std::string TraceFileName(std::uint64_t species, std::uint64_t molecule, std::uint32_t cycle);
// "vdm_photon_parameter.txt", inside the output folder.
std::string ReportFileName();
// "run.toml", inside the output folder of a run from a run file.
std::string RunTomlFileName();
// Every name above as a pattern, its fields written {cycle}, {detector},
// {species}, {molecule}: for the tools that find a run's files by name.
struct CFileNamePattern
{
    const char* Key; // "count", "detector_count", "time_tags", "channels", ...
    std::string Pattern;
};
std::vector<CFileNamePattern> FileNamePatterns();
// "." + separator + folder + separator + file: the relative path of a file in
// the output folder; under base instead of "." where base is given.
std::string OutputFilePath(const std::string& outputFolderName, const std::string& fileName,
                           const std::filesystem::path& base = {});
// A file of the current directory (the trace files), or of base where given.
std::string BaseFilePath(const std::string& fileName, const std::filesystem::path& base = {});

} // namespace vdm
