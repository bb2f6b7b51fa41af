#include "model/Lattice.h"
#include "output/CycleFile.h"
#include "output/OutputFiles.h"

#include <cerrno>

namespace vdm
{

void CLattice::OpenDetectorFiles(std::uint32_t cycle, const std::string& outputFolderName)
{
    const bool toFile = Sink == nullptr || Sink->WriteFiles;
    for (CNamedDetector& detector : Detectors)
    {
        detector.CountPath =
            OutputFilePath(outputFolderName, DetectorFileName(cycle, detector.Name), BaseDir);
        detector.CountOpened = detector.CountFailed = false;
        detector.CountsWritten = 0;
        if (toFile)
        {
            detector.CountOpened = OpenCycleFile(*this, detector.CountStream, detector.CountPath,
                                                 detector.CountFailed);
        }
    }
    if (TimeTagMode && !Detectors.empty())
    {
        ChannelPath = OutputFilePath(outputFolderName, ChannelFileName(cycle), BaseDir);
        ChannelOpened = ChannelFailed = false;
        if (toFile)
        {
            ChannelOpened = OpenCycleFile(*this, ChannelStream, ChannelPath, ChannelFailed);
        }
    }
}

void CLattice::WriteCountsSoFar(std::uint64_t steps)
{
    const auto end = static_cast<std::size_t>(steps);
    for (CNamedDetector& detector : Detectors)
    {
        if (WriteFailed.load(std::memory_order_relaxed))
        {
            return; // the cycle is lost; its first failure is the one reported
        }
        AppendCycleCounts(*this, detector.CountStream, detector.Detector.Counts.data(), end,
                          detector.CountsWritten, detector.CountPath, detector.CountFailed);
    }
    if (!WriteFailed.load(std::memory_order_relaxed))
    {
        AppendCycleCounts(*this, PhotonStream, DetectionUnit.Detector.Counts.data(), end,
                          PhotonCountsWritten, PhotonPath, PhotonFailed);
    }
}

void CLattice::WriteDetectorCounts()
{
    for (std::size_t d = 0; d < Detectors.size(); ++d)
    {
        CNamedDetector& detector = Detectors[d];
        std::vector<std::int32_t>& counts = detector.Detector.Counts;
        WriteCycleCounts(*this, detector.CountStream, counts, detector.CountsWritten,
                         detector.CountPath, detector.CountFailed);
        if (Sink != nullptr && Sink->DetectorCounts && !WriteFailed)
        {
            Sink->DetectorCounts(d, std::move(counts));
            counts = {};
            counts.reserve(static_cast<std::size_t>(TotalSteps));
            continue;
        }
        counts.clear();
    }
}

void CLattice::DiscardDetectorFiles()
{
    for (CNamedDetector& detector : Detectors)
    {
        DiscardCycleFile(detector.CountStream, detector.CountPath, detector.CountOpened);
        detector.Detector.Counts.clear();
    }
    if (TimeTagMode && !Detectors.empty())
    {
        DiscardCycleFile(ChannelStream, ChannelPath, ChannelOpened);
    }
}

void CLattice::WriteChannels(const std::uint8_t* channels, std::size_t count)
{
    if (Sink != nullptr && Sink->Channels)
    {
        Sink->Channels(channels, count);
    }
    if (ChannelFailed || !ChannelStream.is_open())
    {
        return;
    }
    errno = 0;
    ChannelStream.write(reinterpret_cast<const char*>(channels),
                        static_cast<std::streamsize>(count));
    if (!ChannelStream)
    {
        ChannelFailed = true;
        ReportFailedWrite(ChannelPath, "write", errno);
    }
}

void CLattice::CloseChannelFile()
{
    FinishCycleFile(*this, ChannelStream, ChannelPath, ChannelFailed);
}

} // namespace vdm
