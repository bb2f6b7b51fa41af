#include "model/Lattice.h"
#include "output/CycleFile.h"
#include "output/OutputFiles.h"

#include <array>
#include <bit>
#include <cerrno>

namespace vdm
{

void CLattice::OpenTimeTagFile(std::uint32_t cycle, const std::string& outputFolderName)
{
    TimeTagPath = OutputFilePath(outputFolderName, TimeTagFileName(cycle), BaseDir);
    if (Sink != nullptr && !Sink->WriteFiles)
    {
        TimeTagOpened = TimeTagFailed = false;
        return;
    }
    // Without its time tags the cycle is lost.
    TimeTagOpened = OpenCycleFile(*this, TimeTagStream, TimeTagPath, TimeTagFailed);
}

void CLattice::WriteTimeTags(const std::int64_t* tags, std::size_t count)
{
    if (Sink != nullptr && Sink->Tags)
    {
        Sink->Tags(tags, count);
    }
    if (TimeTagFailed || !TimeTagStream.is_open())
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
    FinishCycleFile(*this, TimeTagStream, TimeTagPath, TimeTagFailed);
}

void CLattice::DiscardTimeTagFile()
{
    // Also a file already closed: the cycle is discarded as a whole.
    DiscardCycleFile(TimeTagStream, TimeTagPath, TimeTagOpened);
}

} // namespace vdm
