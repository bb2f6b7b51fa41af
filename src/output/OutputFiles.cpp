#include "output/OutputFiles.h"

#include "model/Lattice.h"

#include <filesystem>
#include <vector>

namespace vdm
{

namespace
{

// Each name from its fields as text: a run's numbers, or the placeholders of
// the patterns that tools match names by.
std::string CountName(const std::string& cycle)
{
    return std::string(FilePrefix) + "_data_cycle_" + cycle + ".dat";
}

std::string DetectorCountName(const std::string& cycle, const std::string& detector)
{
    return std::string(FilePrefix) + "_data_cycle_" + cycle + "_" + detector + ".dat";
}

std::string CycleFileName(const char* what, const std::string& cycle)
{
    return std::string(FilePrefix) + "_" + what + "_cycle_" + cycle + ".dat";
}

std::string TraceName(const std::string& species, const std::string& molecule,
                      const std::string& cycle)
{
    return "species_" + species + "_mol_" + molecule + "_pos_cycle_" + cycle + ".txt";
}

} // namespace

std::string PhotonFileName(std::uint32_t cycle)
{
    return CountName(std::to_string(cycle));
}

std::string DetectorFileName(std::uint32_t cycle, const std::string& detector)
{
    return DetectorCountName(std::to_string(cycle), detector);
}

std::string ChannelFileName(std::uint32_t cycle)
{
    return CycleFileName("channels", std::to_string(cycle));
}

std::string TimeTagFileName(std::uint32_t cycle)
{
    return CycleFileName("timetags", std::to_string(cycle));
}

std::string NanotimeFileName(std::uint32_t cycle)
{
    return CycleFileName("nanotimes", std::to_string(cycle));
}

std::string TraceFileName(std::uint64_t species, std::uint64_t molecule, std::uint32_t cycle)
{
    return TraceName(std::to_string(species), std::to_string(molecule), std::to_string(cycle));
}

std::string ReportFileName()
{
    return std::string(FilePrefix) + "_parameter.txt";
}

std::string RunTomlFileName()
{
    return "run.toml";
}

std::vector<CFileNamePattern> FileNamePatterns()
{
    const std::string cycle = "{cycle}";
    return {{"count", CountName(cycle)},
            {"detector_count", DetectorCountName(cycle, "{detector}")},
            {"time_tags", CycleFileName("timetags", cycle)},
            {"channels", CycleFileName("channels", cycle)},
            {"nanotimes", CycleFileName("nanotimes", cycle)},
            {"trace", TraceName("{species}", "{molecule}", cycle)},
            {"report", ReportFileName()},
            {"run_file", RunTomlFileName()}};
}

std::string OutputFilePath(const std::string& outputFolderName, const std::string& fileName,
                           const std::filesystem::path& base)
{
    if (!base.empty())
    {
        return (base / outputFolderName / fileName).string();
    }
    const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
    return "." + separator + outputFolderName + separator + fileName;
}

std::string BaseFilePath(const std::string& fileName, const std::filesystem::path& base)
{
    return base.empty() ? fileName : (base / fileName).string();
}

} // namespace vdm
