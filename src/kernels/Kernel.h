#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vdm
{

// The step kernels one binary holds: the scalar one for every processor,
// and where the build has them, lanes of molecules in AVX2 (4) and AVX-512
// (8) registers. All give the same results to the bit; the best one that
// the processor and the operating system support runs unless another is
// chosen.
enum class EStepKernel
{
    Scalar,
    Avx2,
    Avx512
};

inline constexpr EStepKernel AllStepKernels[] = {EStepKernel::Scalar, EStepKernel::Avx2,
                                                 EStepKernel::Avx512};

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

// The kernel new lattices take: the best, until the program sets another.
EStepKernel ActiveKernel();
void SetActiveKernel(EStepKernel kernel);

} // namespace vdm
