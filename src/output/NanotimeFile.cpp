#include "model/Lattice.h"
#include "output/CycleFile.h"
#include "output/OutputFiles.h"

#include <bit>
#include <cerrno>

namespace vdm
{

void CLattice::OpenNanotimeFile(std::uint32_t cycle, const std::string& outputFolderName)
{
    NanotimePath = OutputFilePath(outputFolderName, NanotimeFileName(cycle), BaseDir);
    if (Sink != nullptr && !Sink->WriteFiles)
    {
        NanotimeOpened = NanotimeFailed = false;
        return;
    }
    NanotimeOpened = OpenCycleFile(*this, NanotimeStream, NanotimePath, NanotimeFailed);
}

void CLattice::WriteNanotimes(const std::int64_t* tags, std::size_t count)
{
    // Each tag's bin since the latest pulse: a function of its tick alone.
    Nanotimes.resize(count);
    NanotimesOfTicks(tags, count, PulseGrid, Nanotimes.data());
    if (Sink != nullptr && Sink->Nanotimes)
    {
        Sink->Nanotimes(Nanotimes.data(), count);
    }
    if (NanotimeFailed || !NanotimeStream.is_open())
    {
        return;
    }
    if constexpr (std::endian::native != std::endian::little)
    {
        for (std::uint16_t& v : Nanotimes)
        {
            v = static_cast<std::uint16_t>((v >> 8) | (v << 8));
        }
    }
    errno = 0;
    NanotimeStream.write(reinterpret_cast<const char*>(Nanotimes.data()),
                         static_cast<std::streamsize>(count * sizeof(std::uint16_t)));
    if (!NanotimeStream)
    {
        NanotimeFailed = true;
        ReportFailedWrite(NanotimePath, "write", errno);
    }
}

void CLattice::CloseNanotimeFile()
{
    FinishCycleFile(*this, NanotimeStream, NanotimePath, NanotimeFailed);
}

void CLattice::DiscardNanotimeFile()
{
    DiscardCycleFile(NanotimeStream, NanotimePath, NanotimeOpened);
}

} // namespace vdm
