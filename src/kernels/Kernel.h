#pragma once

#include "model/StepKernelKind.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vdm
{

// "scalar", "avx2", "avx512".
const char* KernelName(EStepKernel kernel);
// Molecules side by side: 1, 4, 8.
std::size_t KernelLanes(EStepKernel kernel);
// Built into this binary, and the processor and its operating system run it.
bool KernelBuilt(EStepKernel kernel);
bool KernelSupported(EStepKernel kernel);
EStepKernel BestKernel();

// The kernel a request names (the value of VDM_KERNEL; empty: the best),
// or why it cannot run: a name that is not a kernel, or one that this
// processor or this build lacks.
struct CKernelChoice
{
    std::optional<EStepKernel> Kernel;
    std::string Error;
};
CKernelChoice ChooseKernel(std::string_view request);

} // namespace vdm
