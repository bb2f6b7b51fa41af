#include "output/CycleFile.h"

#include "output/RunFiles.h"

#include <cerrno>
#include <filesystem>

namespace vdm
{

bool OpenCycleFile(CRunFiles& files, CCycleFile& file, std::string path)
{
    file.Path = std::move(path);
    file.Opened = file.Failed = false;
    file.Written = 0;
    if (!files.WritesFiles())
    {
        return false;
    }
    // Opened anew in place: a closed stream with its state cleared is what a
    // new one would be.
    if (file.Stream.is_open())
    {
        file.Stream.close();
    }
    file.Stream.clear();
    errno = 0;
    file.Stream.open(file.Path, std::ios::out | std::ios::binary | std::ios::trunc);
    file.Failed = !file.Stream.is_open();
    if (file.Failed)
    {
        files.ReportFailedWrite(file.Path, "open", errno);
    }
    file.Opened = !file.Failed;
    return file.Opened;
}

void WriteCycleBytes(CRunFiles& files, CCycleFile& file, const void* bytes, std::size_t size)
{
    if (file.Failed || !file.Stream.is_open())
    {
        return;
    }
    errno = 0;
    file.Stream.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    if (!file.Stream)
    {
        file.Failed = true;
        files.ReportFailedWrite(file.Path, "write", errno);
    }
}

void FinishCycleFile(CRunFiles& files, CCycleFile& file)
{
    std::ofstream& stream = file.Stream;
    if (!stream.is_open())
    {
        return;
    }
    if (!file.Failed)
    {
        errno = 0;
        stream.flush();
        if (!stream)
        {
            file.Failed = true;
            files.ReportFailedWrite(file.Path, "write", errno);
        }
    }
    errno = 0;
    stream.close();
    if (!stream && !file.Failed)
    {
        file.Failed = true;
        files.ReportFailedWrite(file.Path, "close", errno);
    }
}

void DiscardCycleFile(CCycleFile& file)
{
    // What was in the way of a file never opened is not the run's to remove.
    if (file.Opened)
    {
        file.Stream.close();
        std::error_code ignored;
        std::filesystem::remove(file.Path, ignored);
        file.Opened = false;
    }
}

} // namespace vdm
