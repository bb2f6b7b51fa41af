#include "simulation/Lattice.h"

namespace vdm
{

// Placeholder until the fast engine lands: runs the reference loop.
void CLattice::RunStepsEngine(std::uint64_t progressInterval, std::ostream& out)
{
    RunStepsReference(progressInterval, out);
}

} // namespace vdm
