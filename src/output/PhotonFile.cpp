#include "detector/Detector.h"
#include "model/Lattice.h"
#include "output/OutputFiles.h"
#include "output/RunFiles.h"

#include <algorithm>
#include <array>
#include <bit>

namespace vdm
{

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "photon files are written little-endian from a little- or big-endian host");

void CRunFiles::OpenPhotonFile(std::uint32_t cycle, const std::string& outputFolderName,
                               std::string& outputFileList)
{
    const std::string name = PhotonFileName(cycle);
    outputFileList += name;
    outputFileList += '\n';
    Cycle = cycle;
    // Without its count file the cycle is lost.
    OpenCycleFile(*this, Photon, OutputFilePath(outputFolderName, name, BaseDir));
}

namespace
{
std::uint32_t ByteSwap(std::uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
} // namespace

void AppendCycleCounts(CRunFiles& files, CCycleFile& file, const std::int32_t* counts,
                       std::size_t end)
{
    if (files.WritesFiles() && file.Written < end)
    {
        // Little-endian wherever it is written.
        if constexpr (std::endian::native == std::endian::big)
        {
            std::array<std::uint32_t, 1024> swapped;
            for (std::size_t begin = file.Written; begin < end && !file.Failed;
                 begin += swapped.size())
            {
                const std::size_t part = std::min(swapped.size(), end - begin);
                for (std::size_t i = 0; i < part; ++i)
                {
                    swapped[i] = ByteSwap(static_cast<std::uint32_t>(counts[begin + i]));
                }
                WriteCycleBytes(files, file, swapped.data(), part * sizeof(std::uint32_t));
            }
        }
        else
        {
            WriteCycleBytes(files, file, counts + file.Written,
                            (end - file.Written) * sizeof(std::int32_t));
        }
    }
    file.Written = std::max(file.Written, end);
}

void WriteCycleCounts(CRunFiles& files, CCycleFile& file, std::vector<std::int32_t>& counts)
{
    AppendCycleCounts(files, file, counts.data(), counts.size());
    FinishCycleFile(files, file);
}

void CRunFiles::WritePhotonCounts()
{
    CDetector& detector = Lattice.DetectionUnit.Detector;
    std::vector<std::int32_t>& counts = detector.Counts;
    WriteCycleCounts(*this, Photon, counts);
    if (WriteFailed)
    {
        counts.clear();
        return;
    }
    if (Sink != nullptr && Sink->Counts)
    {
        // Handed over whole; the next cycle gets a buffer of its own.
        Sink->Counts(std::move(counts));
        counts = {};
        counts.reserve(static_cast<std::size_t>(Lattice.TotalSteps));
    }
    else
    {
        counts.clear();
    }
    // The values are the detector's ceiling, as asked for; the run goes on.
    if (const std::uint64_t saturated = detector.SaturatedSteps; saturated != 0)
    {
        *ErrorStream << "warning: cycle " << Cycle << ": " << saturated
                     << (saturated == 1 ? " step exceeded " : " steps exceeded ") << MaxStepCount
                     << " counts and " << (saturated == 1 ? "was" : "were") << " written as "
                     << MaxStepCount << std::endl;
    }
}

} // namespace vdm
