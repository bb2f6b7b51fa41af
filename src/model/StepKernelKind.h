#pragma once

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

// The kernel new lattices take: the best, until the program sets another
// (defined beside the kernels' choice, kernels/Dispatch.cpp).
EStepKernel ActiveKernel();
void SetActiveKernel(EStepKernel kernel);

} // namespace vdm
