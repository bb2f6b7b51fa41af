#include "output/CycleFile.h"

#include "model/Lattice.h"

#include <cerrno>
#include <filesystem>

namespace vdm
{

bool OpenCycleFile(CLattice& lattice, std::ofstream& stream, const std::string& path, bool& failed)
{
    errno = 0;
    stream = std::ofstream(path, std::ios::out | std::ios::binary | std::ios::trunc);
    failed = !stream.is_open();
    if (failed)
    {
        lattice.ReportFailedWrite(path, "open", errno);
    }
    return !failed;
}

void FinishCycleFile(CLattice& lattice, std::ofstream& stream, const std::string& path,
                     bool& failed)
{
    if (!stream.is_open())
    {
        return;
    }
    if (!failed)
    {
        errno = 0;
        stream.flush();
        if (!stream)
        {
            failed = true;
            lattice.ReportFailedWrite(path, "write", errno);
        }
    }
    errno = 0;
    stream.close();
    if (!stream && !failed)
    {
        failed = true;
        lattice.ReportFailedWrite(path, "close", errno);
    }
}

void DiscardCycleFile(std::ofstream& stream, const std::string& path, bool& opened)
{
    // What was in the way of a file never opened is not the run's to remove.
    if (opened)
    {
        stream.close();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        opened = false;
    }
}

} // namespace vdm
