/*
 * Keeps a count file for each detector, matched by index to Lattice.Detectors, and a channel file
 * beside them when time tags are on. OpenDetectorFiles sets the size of DetectorCounts, which the
 * later loops run over, so it has to come first. Counts may be appended while steps run;
 * WriteDetectorCounts then writes the remainder and hands over or empties each vector.
 */
#include "model/Lattice.h"
#include "output/OutputFiles.h"
#include "output/RunFiles.h"

namespace vdm
{

// With several detectors each one's count file and, with time tags, the
// channel file.
void CRunFiles::OpenDetectorFiles(std::uint32_t cycle, const std::string& outputFolderName)
{
    DetectorCounts.resize(Lattice.Detectors.size());
    for (std::size_t d = 0; d < DetectorCounts.size(); ++d)
    {
        OpenCycleFile(*this, DetectorCounts[d],
                      OutputFilePath(outputFolderName,
                                     DetectorFileName(cycle, Lattice.Detectors[d].Name), BaseDir));
    }
    if (Lattice.TimeTagMode && !Lattice.Detectors.empty())
    {
        OpenCycleFile(*this, Channel,
                      OutputFilePath(outputFolderName, ChannelFileName(cycle), BaseDir));
    }
}

void CRunFiles::WriteCountsSoFar(std::uint64_t steps)
{
    const auto end = static_cast<std::size_t>(steps);
    for (std::size_t d = 0; d < DetectorCounts.size(); ++d)
    {
        if (WriteFailed.load(std::memory_order_relaxed))
        {
            return; // the cycle is lost; its first failure is the one reported
        }
        AppendCycleCounts(*this, DetectorCounts[d], Lattice.Detectors[d].Detector.Counts.data(),
                          end);
    }
    // Tested again, since the last detector's append may itself have failed.
    if (!WriteFailed.load(std::memory_order_relaxed))
    {
        AppendCycleCounts(*this, Photon, Lattice.DetectionUnit.Detector.Counts.data(), end);
    }
}

void CRunFiles::WriteDetectorCounts()
{
    for (std::size_t d = 0; d < DetectorCounts.size(); ++d)
    {
        std::vector<std::int32_t>& counts = Lattice.Detectors[d].Detector.Counts;
        WriteCycleCounts(*this, DetectorCounts[d], counts);
        if (Sink != nullptr && Sink->DetectorCounts && !WriteFailed)
        {
            Sink->DetectorCounts(d, std::move(counts));
            // The sink may have taken the buffer, so room for a whole cycle is reserved again;
            // clear() below keeps the capacity.
            counts = {};
            counts.reserve(static_cast<std::size_t>(Lattice.TotalSteps));
            continue;
        }
        counts.clear();
    }
}

void CRunFiles::WriteChannels(const std::uint8_t* channels, std::size_t count)
{
    // The sink gets the block even if the file has failed or is not open, when WriteCycleBytes
    // does nothing.
    if (Sink != nullptr && Sink->Channels)
    {
        Sink->Channels(channels, count);
    }
    WriteCycleBytes(*this, Channel, channels, count);
}

} // namespace vdm
