#include "output/OutputFiles.h"

#include "model/Lattice.h"

#include <filesystem>

namespace vdm
{

std::string PhotonFileName(std::uint32_t cycle)
{
    return std::string(FilePrefix) + "_data_cycle_" + std::to_string(cycle) + ".dat";
}

std::string DetectorFileName(std::uint32_t cycle, const std::string& detector)
{
    return std::string(FilePrefix) + "_data_cycle_" + std::to_string(cycle) + "_" + detector +
           ".dat";
}

std::string ChannelFileName(std::uint32_t cycle)
{
    return std::string(FilePrefix) + "_channels_cycle_" + std::to_string(cycle) + ".dat";
}

std::string TimeTagFileName(std::uint32_t cycle)
{
    return std::string(FilePrefix) + "_timetags_cycle_" + std::to_string(cycle) + ".dat";
}

std::string NanotimeFileName(std::uint32_t cycle)
{
    return std::string(FilePrefix) + "_nanotimes_cycle_" + std::to_string(cycle) + ".dat";
}

std::string TraceFileName(std::uint64_t species, std::uint64_t molecule, std::uint32_t cycle)
{
    return "species_" + std::to_string(species) + "_mol_" + std::to_string(molecule) +
           "_pos_cycle_" + std::to_string(cycle) + ".txt";
}

std::string ReportFileName()
{
    return std::string(FilePrefix) + "_parameter.txt";
}

std::string RunTomlFileName()
{
    return "run.toml";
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
