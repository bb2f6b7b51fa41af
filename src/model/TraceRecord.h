#pragma once

#include <cstdint>

namespace vdm
{

// One molecule's trace over a block of steps as the step engine records it:
// the position after each step's move and the photons delivered in the step.
// The output code turns it into the molecule's trace lines.
struct CTraceRecord
{
    const double* Positions;     // um; x, y, z of step j at 3j, 3j + 1, 3j + 2
    const std::int32_t* Photons; // photons of step j after transmission
    std::uint64_t Steps;
};

} // namespace vdm
