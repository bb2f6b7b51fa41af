#include "model/Lattice.h"
#include "output/OutputFiles.h"
#include "output/RunFiles.h"
#include "output/TraceFormat.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#define VDM_HAVE_RLIMIT 1
#endif

namespace vdm
{

namespace
{
// Descriptors kept free beside the trace files: the standard streams, the
// photon count file and whatever the host process holds.
constexpr std::uint64_t SpareDescriptors = 64;

// All trace files of a cycle are open at once, one per molecule; the soft
// limit of open files is raised toward the hard limit so that they fit.
void AllowOpenFiles(std::uint64_t traceFiles)
{
#if defined(_WIN32)
    // The file streams sit on the C runtime's stdio, which allows 512 open
    // streams unless raised: to 8192 with the UCRT, 2048 with msvcrt. Past the
    // raised limit the runtime fails an open with a reason of its own.
    if (traceFiles + SpareDescriptors > static_cast<std::uint64_t>(_getmaxstdio()) &&
        _setmaxstdio(8192) == -1)
    {
        _setmaxstdio(2048);
    }
#elif defined(VDM_HAVE_RLIMIT)
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        return;
    }
    const std::uint64_t wanted = traceFiles + SpareDescriptors;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
    {
        return;
    }
    rlim_t raised = static_cast<rlim_t>(wanted);
    if (limit.rlim_max != RLIM_INFINITY && raised > limit.rlim_max)
    {
        raised = limit.rlim_max;
    }
    if (raised <= limit.rlim_cur)
    {
        return;
    }
    limit.rlim_cur = raised;
    // Failing leaves the old limit; the files that do not fit are reported.
    setrlimit(RLIMIT_NOFILE, &limit);
#else
    (void)traceFiles;
#endif
}
} // namespace

void CRunFiles::OpenTraceFiles(std::uint32_t cycle)
{
    TraceCycle = cycle;
    std::uint64_t files = 0;
    for (const auto& molecules : Lattice.Species)
    {
        files += molecules.size();
    }
    AllowOpenFiles(files);
    TraceStreams.clear();
    TraceStreams.resize(Lattice.Species.size());
    TraceErrors.assign(Lattice.Species.size(), {});
    TraceCreated.clear();
    for (std::size_t s = 0; s < Lattice.Species.size(); ++s)
    {
        std::vector<std::ofstream>& streams = TraceStreams[s];
        streams.reserve(Lattice.Species[s].size());
        TraceErrors[s].assign(Lattice.Species[s].size(), 0);
        for (std::size_t m = 0; m < Lattice.Species[s].size(); ++m)
        {
            const std::string name = BaseFilePath(TraceFileName(s + 1, m + 1, cycle), BaseDir);
            errno = 0;
            streams.emplace_back(name, std::ios::out | std::ios::trunc);
            if (streams.back().is_open())
            {
                TraceCreated.push_back(name);
            }
            else
            {
                // Reported, and the run goes on: a trace file in the way of
                // something else (or past the open-file limit) costs only itself.
                ReportOutputFailure(name, "open", errno);
            }
        }
    }
}

// One error protocol for the trace files, for both step loops (the engine
// writes from several threads at once, one molecule each, and cannot report
// on the spot): a failed write is only noted, its errno in the molecule's own
// slot of TraceErrors, and raises WriteFailed, so the cycle stops at the next
// step or block; discarding the cycle's trace files (or closing them) reports
// it, with its reason. The stream stays failed: its later lines are dropped.
void CRunFiles::NoteFailedTraceWrite(std::size_t species, std::size_t molecule)
{
    int& error = TraceErrors[species][molecule];
    error = errno != 0 ? errno : EIO;
    WriteFailed.store(true, std::memory_order_relaxed);
}

// Lines are not flushed one by one: the stream's buffer reaches the file when
// it fills and at close, which leaves the same bytes at a fraction of the
// system calls. Several lines of one molecule in one write, from the step
// engine's threads (the reference loop's one line a step).
void CRunFiles::WriteTraceBlock(std::size_t species, std::size_t molecule,
                                const CTraceRecord& record)
{
    std::ofstream& stream = TraceStreams[species][molecule];
    if (!stream)
    {
        return; // never opened, or failed before: its lines are dropped
    }
    // One buffer per thread, grown to the longest block once and reused.
    thread_local std::vector<char> text;
    const std::size_t longest = static_cast<std::size_t>(record.Steps) * MaxTraceLineLength;
    if (text.size() < longest)
    {
        text.resize(longest);
    }
    char* const begin = text.data();
    char* end = begin;
    const double* const p = record.Positions;
    for (std::uint64_t j = 0; j < record.Steps; ++j)
    {
        end = FormatTraceLine(end, p[3 * j], p[3 * j + 1], p[3 * j + 2], record.Photons[j]);
    }
    errno = 0;
    stream.write(begin, static_cast<std::streamsize>(end - begin));
    if (!stream) [[unlikely]]
    {
        NoteFailedTraceWrite(species, molecule);
    }
}

void CRunFiles::CloseTraceFiles()
{
    for (std::size_t s = 0; s < TraceStreams.size(); ++s)
    {
        for (std::size_t m = 0; m < TraceStreams[s].size(); ++m)
        {
            std::ofstream& stream = TraceStreams[s][m];
            if (!stream.is_open())
            {
                continue; // never opened: reported then
            }
            // A failed write either left its errno in TraceErrors or left its
            // bytes in the buffer, which closing tries again.
            const bool writeFailed = !stream;
            errno = 0;
            stream.close();
            const int closeError = errno;
            const int stored =
                s < TraceErrors.size() && m < TraceErrors[s].size() ? TraceErrors[s][m] : 0;
            const int error = stored != 0 ? stored : closeError;
            if (writeFailed || !stream)
            {
                ReportFailedWrite(BaseFilePath(TraceFileName(s + 1, m + 1, TraceCycle), BaseDir),
                                  writeFailed ? "write" : "close", error);
            }
        }
    }
    TraceStreams.clear();
    TraceErrors.clear();
}

void CRunFiles::DiscardTraceFiles()
{
    for (std::size_t s = 0; s < TraceStreams.size(); ++s)
    {
        for (std::size_t m = 0; m < TraceStreams[s].size(); ++m)
        {
            std::ofstream& stream = TraceStreams[s][m];
            const int stored =
                s < TraceErrors.size() && m < TraceErrors[s].size() ? TraceErrors[s][m] : 0;
            // A failed write was only noted; it is the reason the cycle
            // stopped, so it is said before the file goes.
            if (stream.is_open() && !stream && stored != 0)
            {
                ReportFailedWrite(BaseFilePath(TraceFileName(s + 1, m + 1, TraceCycle), BaseDir),
                                  "write", stored);
            }
            stream.close();
        }
    }
    // Only files this cycle opened are removed: a name that could not be
    // opened may belong to something else (a folder in the way).
    for (const std::string& name : TraceCreated)
    {
        std::error_code ignored;
        std::filesystem::remove(name, ignored);
    }
    TraceCreated.clear();
    TraceStreams.clear();
    TraceErrors.clear();
}

} // namespace vdm
