#include "output/TraceFormat.h"
#include "simulation/Lattice.h"

#include <cerrno>
#include <vector>

namespace vdm
{

// Several lines of one molecule in one write; the step engine calls this from
// several threads at once, one molecule each. A failure is only noted in the
// molecule's own slot (closing or discarding the trace files reports it, with
// its reason) and raises WriteFailed, so the cycle stops at the next block.
void CLattice::WriteTraceBlock(std::size_t species, std::size_t molecule,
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
        int& error = TraceErrors[species][molecule];
        error = errno != 0 ? errno : EIO;
        WriteFailed.store(true, std::memory_order_relaxed);
    }
}

} // namespace vdm
