#include "simulation/Lattice.h"

#include <cerrno>

namespace vdm
{

// Several lines of one molecule in one write; the step engine calls this from
// several threads at once, one molecule each. A failure is only noted in the
// molecule's own slot: closing the trace files reports it, with its reason.
void CLattice::WriteTraceBlock(std::size_t species, std::size_t molecule, const char* text,
                               std::size_t length)
{
    std::ofstream& stream = TraceStreams[species][molecule];
    if (!stream)
    {
        return; // never opened, or failed before: its lines are dropped
    }
    errno = 0;
    stream.write(text, static_cast<std::streamsize>(length));
    if (!stream) [[unlikely]]
    {
        int& error = TraceErrors[species][molecule];
        error = errno != 0 ? errno : EIO;
    }
}

} // namespace vdm
