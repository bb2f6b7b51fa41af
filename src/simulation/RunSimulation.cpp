#include "simulation/Lattice.h"

namespace vdm
{

// Placeholder until the run flow lands.
int CLattice::RunSimulation(std::istream&, std::ostream&, std::ostream&)
{
    return 0;
}

} // namespace vdm
