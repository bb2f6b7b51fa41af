#include "output/OutputFiles.h"
#include "simulation/Lattice.h"

#include <array>
#include <bit>
#include <cerrno>
#include <filesystem>

namespace vdm
{

std::string TimeTagFileName(std::uint32_t cycle)
{
    return std::string(FilePrefix) + "_timetags_cycle_" + std::to_string(cycle) + ".dat";
}

void CLattice::OpenTimeTagFile(std::uint32_t cycle, const std::string& outputFolderName)
{
    TimeTagPath = OutputFilePath(outputFolderName, TimeTagFileName(cycle));
    TimeTagFailed = false;
    errno = 0;
    TimeTagStream = std::ofstream(TimeTagPath, std::ios::out | std::ios::binary | std::ios::trunc);
    TimeTagOpened = TimeTagStream.is_open();
    if (!TimeTagOpened)
    {
        // Without its time tags the cycle is lost: stopped like a failed write.
        TimeTagFailed = true;
        ReportFailedWrite(TimeTagPath, "open", errno);
    }
}

void CLattice::WriteTimeTags(const std::int64_t* tags, std::size_t count)
{
    if (TimeTagFailed)
    {
        return;
    }
    errno = 0;
    if constexpr (std::endian::native == std::endian::little)
    {
        TimeTagStream.write(reinterpret_cast<const char*>(tags),
                            static_cast<std::streamsize>(count * sizeof(std::int64_t)));
    }
    else
    {
        // Little-endian wherever it is written.
        for (std::size_t i = 0; i < count && TimeTagStream; ++i)
        {
            auto v = static_cast<std::uint64_t>(tags[i]);
            std::array<char, 8> bytes;
            for (char& b : bytes)
            {
                b = static_cast<char>(v & 0xFFu);
                v >>= 8;
            }
            TimeTagStream.write(bytes.data(), bytes.size());
        }
    }
    if (!TimeTagStream)
    {
        TimeTagFailed = true;
        ReportFailedWrite(TimeTagPath, "write", errno);
    }
}

void CLattice::CloseTimeTagFile()
{
    if (!TimeTagStream.is_open())
    {
        return;
    }
    if (!TimeTagFailed)
    {
        errno = 0;
        TimeTagStream.flush();
        if (!TimeTagStream)
        {
            TimeTagFailed = true;
            ReportFailedWrite(TimeTagPath, "write", errno);
        }
    }
    errno = 0;
    TimeTagStream.close();
    if (!TimeTagStream && !TimeTagFailed)
    {
        TimeTagFailed = true;
        ReportFailedWrite(TimeTagPath, "close", errno);
    }
}

void CLattice::DiscardTimeTagFile()
{
    // Also a file already closed: the cycle is discarded as a whole. What was
    // in the way of one never opened is not the run's to remove.
    if (TimeTagOpened)
    {
        TimeTagStream.close();
        std::error_code ignored;
        std::filesystem::remove(TimeTagPath, ignored);
        TimeTagOpened = false;
    }
}

} // namespace vdm
