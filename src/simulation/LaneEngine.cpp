#include "simulation/LaneEngine.h"

#include "simulation/KernelTarget.h"

#include <algorithm>
#include <cmath>

namespace vdm
{

bool LaneEligible(const CEmissionConstants& c)
{
    // A saturation so low that its bright part could round to 0 is left to
    // the scalar step.
    const bool darkMeanHolds =
        !c.Dark || c.SaturationPerStep == 0.0 || c.SaturationPerStep >= 0x1p-100;
    return c.Bounded && IsRegular(c) && !c.DarkDriven && !c.DarkIntervals && darkMeanHolds;
}

CZeroLevel CZeroLevel::For(const CEmissionConstants& c)
{
    const double exponent = std::min(std::log(0x1p-12 / c.MeanAtCenter), 1.0);
    const double bound = c.MeanAtCenter * std::exp(exponent) * (1.0 + 1e-9);
    return {exponent, static_cast<std::uint64_t>((1.0 - bound) * (1.0 - 0x1p-40) * 0x1p64)};
}

const CStepKernel& StepKernelFor(EStepKernel kernel)
{
#if defined(VDM_X86_KERNELS)
    switch (kernel)
    {
    case EStepKernel::Avx2:
        return avx2::Kernel;
    case EStepKernel::Avx512:
        return avx512::Kernel;
    case EStepKernel::Scalar:
        break;
    }
#else
    (void)kernel;
#endif
    return scalar::Kernel;
}

} // namespace vdm
