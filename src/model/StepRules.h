#pragma once

// The step rules for the reference loop (StepRules-inl.h has them, and each
// kernel includes them into its own namespace).

#include "random/Saturating.h"

#include <cstdint>

namespace vdm
{

#include "model/StepRules-inl.h"

} // namespace vdm
