#include "model/Lattice.h"
#include "output/OutputFiles.h"
#include "output/RunFiles.h"

#include <array>
#include <bit>

namespace vdm
{

void CRunFiles::OpenFolderFiles(std::uint32_t cycle, const std::string& outputFolderName)
{
    if (Lattice.TimeTagMode)
    {
        // Without its time tags the cycle is lost.
        OpenCycleFile(*this, TimeTag,
                      OutputFilePath(outputFolderName, TimeTagFileName(cycle), BaseDir));
        if (Lattice.Excitation.Pulsed)
        {
            OpenCycleFile(*this, Nanotime,
                          OutputFilePath(outputFolderName, NanotimeFileName(cycle), BaseDir));
        }
    }
    OpenDetectorFiles(cycle, outputFolderName);
}

void CRunFiles::WriteTags(const std::int64_t* tags, const std::uint8_t* channels, std::size_t count)
{
    WriteTimeTags(tags, count);
    if (channels != nullptr)
    {
        WriteChannels(channels, count);
    }
    if (Lattice.Excitation.Pulsed)
    {
        WriteNanotimes(tags, count);
    }
}

void CRunFiles::WriteTimeTags(const std::int64_t* tags, std::size_t count)
{
    if (Sink != nullptr && Sink->Tags)
    {
        Sink->Tags(tags, count);
    }
    if constexpr (std::endian::native == std::endian::little)
    {
        WriteCycleBytes(*this, TimeTag, tags, count * sizeof(std::int64_t));
    }
    else
    {
        // Little-endian wherever it is written.
        for (std::size_t i = 0; i < count && !TimeTag.Failed; ++i)
        {
            auto v = static_cast<std::uint64_t>(tags[i]);
            std::array<char, 8> bytes;
            for (char& b : bytes)
            {
                b = static_cast<char>(v & 0xFFu);
                v >>= 8;
            }
            WriteCycleBytes(*this, TimeTag, bytes.data(), bytes.size());
        }
    }
}

void CRunFiles::FinishFolderFiles()
{
    if (Lattice.TimeTagMode)
    {
        FinishCycleFile(*this, TimeTag);
        FinishCycleFile(*this, Channel);
        if (Lattice.Excitation.Pulsed)
        {
            FinishCycleFile(*this, Nanotime);
        }
    }
    WriteDetectorCounts();
}

void CRunFiles::DiscardCycleFiles(std::string& outputFileList)
{
    if (Lattice.SaveTrace)
    {
        DiscardTraceFiles();
    }
    // Also a count file already written: its write or close failed, so its
    // bytes are not the cycle's counts (and its space is wanted for the report).
    DiscardCycleFile(Photon);
    // OpenPhotonFile appended the name and a line end.
    const std::size_t last = outputFileList.rfind('\n', outputFileList.size() - 2);
    outputFileList.erase(last == std::string::npos ? 0 : last + 1);
    if (Lattice.TimeTagMode)
    {
        // Also a file already closed: the cycle is discarded as a whole.
        DiscardCycleFile(TimeTag);
        if (Lattice.Excitation.Pulsed)
        {
            DiscardCycleFile(Nanotime);
        }
    }
    for (CCycleFile& file : DetectorCounts)
    {
        DiscardCycleFile(file);
    }
    if (Lattice.TimeTagMode && !Lattice.Detectors.empty())
    {
        DiscardCycleFile(Channel);
    }
}

} // namespace vdm
