#include "simulation/Lattice.h"

namespace vdm
{
} // namespace vdm
