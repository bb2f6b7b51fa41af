#include "model/Lattice.h"
#include "output/CycleFile.h"
#include "output/OutputFiles.h"

#include <bit>
#include <cerrno>

namespace vdm
{

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "photon files are written little-endian from a little- or big-endian host");

void CLattice::OpenPhotonFile(std::uint32_t cycle, const std::string& outputFolderName,
                              std::string& outputFileList)
{
    const std::string name = PhotonFileName(cycle);
    outputFileList += name;
    outputFileList += '\n';
    PhotonPath = OutputFilePath(outputFolderName, name, BaseDir);
    if (Sink != nullptr && !Sink->WriteFiles)
    {
        PhotonOpened = PhotonFailed = false;
        return;
    }
    // Without its count file the cycle is lost.
    PhotonOpened = OpenCycleFile(*this, PhotonStream, PhotonPath, PhotonFailed);
}

namespace
{
std::uint32_t ByteSwap(std::uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}
} // namespace

void WriteCycleCounts(CLattice& lattice, std::ofstream& stream, std::vector<std::int32_t>& counts,
                      const std::string& path, bool& failed)
{
    const bool toFile = lattice.Sink == nullptr || lattice.Sink->WriteFiles;
    if (toFile && !failed)
    {
        // The file is little-endian wherever it is written; the counts are
        // emptied after, so a big-endian host swaps them in place instead of copying.
        if constexpr (std::endian::native == std::endian::big)
        {
            for (std::int32_t& c : counts)
            {
                c = static_cast<std::int32_t>(ByteSwap(static_cast<std::uint32_t>(c)));
            }
        }
        errno = 0;
        if (!counts.empty())
        {
            stream.write(reinterpret_cast<const char*>(counts.data()),
                         static_cast<std::streamsize>(counts.size() * sizeof(std::int32_t)));
        }
        if (!stream)
        {
            failed = true;
            lattice.ReportFailedWrite(path, "write", errno);
        }
    }
    FinishCycleFile(lattice, stream, path, failed);
}

void CLattice::WritePhotonCounts()
{
    std::vector<std::int32_t>& counts = DetectionUnit.Detector.Counts;
    WriteCycleCounts(*this, PhotonStream, counts, PhotonPath, PhotonFailed);
    if (Sink != nullptr && Sink->Counts && !WriteFailed)
    {
        // Handed over whole; the next cycle gets a buffer of its own.
        Sink->Counts(std::move(counts));
        counts = {};
        counts.reserve(static_cast<std::size_t>(TotalSteps));
        return;
    }
    counts.clear();
}

void CLattice::DiscardPhotonFile(std::string& outputFileList)
{
    // Also a file already written: its write or close failed, so its bytes
    // are not the cycle's counts (and its space is wanted for the report).
    DiscardCycleFile(PhotonStream, PhotonPath, PhotonOpened);
    // OpenPhotonFile appended the name and a line end.
    const std::size_t last = outputFileList.rfind('\n', outputFileList.size() - 2);
    outputFileList.erase(last == std::string::npos ? 0 : last + 1);
}

} // namespace vdm
