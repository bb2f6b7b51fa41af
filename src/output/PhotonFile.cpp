#include "model/Lattice.h"
#include "output/CycleFile.h"
#include "output/OutputFiles.h"

#include <algorithm>
#include <array>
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
    PhotonCountsWritten = 0;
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

// counts[0, n) to the stream, little-endian wherever it is written.
void WriteLittleEndian(std::ofstream& stream, const std::int32_t* counts, std::size_t n)
{
    if constexpr (std::endian::native == std::endian::big)
    {
        std::array<std::uint32_t, 1024> swapped;
        for (std::size_t begin = 0; begin < n && stream; begin += swapped.size())
        {
            const std::size_t part = std::min(swapped.size(), n - begin);
            for (std::size_t i = 0; i < part; ++i)
            {
                swapped[i] = ByteSwap(static_cast<std::uint32_t>(counts[begin + i]));
            }
            stream.write(reinterpret_cast<const char*>(swapped.data()),
                         static_cast<std::streamsize>(part * sizeof(std::uint32_t)));
        }
    }
    else
    {
        stream.write(reinterpret_cast<const char*>(counts),
                     static_cast<std::streamsize>(n * sizeof(std::int32_t)));
    }
}
} // namespace

void AppendCycleCounts(CLattice& lattice, std::ofstream& stream, const std::int32_t* counts,
                       std::size_t end, std::size_t& written, const std::string& path, bool& failed)
{
    const bool toFile = lattice.Sink == nullptr || lattice.Sink->WriteFiles;
    if (toFile && !failed && written < end)
    {
        errno = 0;
        WriteLittleEndian(stream, counts + written, end - written);
        if (!stream)
        {
            failed = true;
            lattice.ReportFailedWrite(path, "write", errno);
        }
    }
    written = std::max(written, end);
}

void WriteCycleCounts(CLattice& lattice, std::ofstream& stream, std::vector<std::int32_t>& counts,
                      std::size_t& written, const std::string& path, bool& failed)
{
    AppendCycleCounts(lattice, stream, counts.data(), counts.size(), written, path, failed);
    FinishCycleFile(lattice, stream, path, failed);
}

void CLattice::WritePhotonCounts()
{
    std::vector<std::int32_t>& counts = DetectionUnit.Detector.Counts;
    WriteCycleCounts(*this, PhotonStream, counts, PhotonCountsWritten, PhotonPath, PhotonFailed);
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
