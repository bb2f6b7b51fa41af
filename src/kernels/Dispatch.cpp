/*
 * Settles which step kernel can run here and holds the one in use. Processor detection runs once
 * and feeds KernelSupported, which BestKernel and ChooseKernel both consult, so the default and a
 * named request pass the same test. The active kernel is one process-wide atomic that starts as
 * BestKernel's answer and changes only through SetActiveKernel. StepKernelFor maps a kind to its
 * kernel, while LaneEligible and CZeroLevel::For derive from a molecule's emission constants
 * whether it may take a vector lane and the zero level that ConstantsFor loads there.
 */
#include "kernels/Kernel.h"

#include "kernels/KernelTarget.h"
#include "kernels/StepKernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#if defined(VDM_X86_KERNELS)
#include <cpuid.h>
#endif

namespace vdm
{

namespace
{

#if defined(VDM_X86_KERNELS)

// What the processor offers (CPUID) and what the operating system saves on a
// context switch (XCR0 through XGETBV): a vector register set is usable
// only with both.
struct CProcessorFeatures
{
    // Both stay false on every early return of Detect, which leaves the scalar kernel.
    bool Avx2 = false;
    bool Avx512 = false;

    static CProcessorFeatures Detect()
    {
        CProcessorFeatures f;
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        {
            return f;
        }
        const bool osxsave = (c >> 27 & 1u) != 0;
        const bool avx = (c >> 28 & 1u) != 0;
        const bool popcnt = (c >> 23 & 1u) != 0;
        // XGETBV is an invalid instruction unless the OSXSAVE bit is set, so this test must come
        // before it.
        if (!osxsave || !avx)
        {
            return f;
        }
        std::uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        const bool ymmSaved = (low & 0x6u) == 0x6u;               // SSE and AVX state
        const bool zmmSaved = ymmSaved && (low & 0xE0u) == 0xE0u; // opmask, ZMM 0-15 and 16-31
        unsigned lzcntA = 0, lzcntB = 0, lzcntC = 0, lzcntD = 0;
        const bool lzcnt = __get_cpuid(0x80000001u, &lzcntA, &lzcntB, &lzcntC, &lzcntD) != 0 &&
                           (lzcntC >> 5 & 1u) != 0;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        {
            return f;
        }
        const auto bit = [b](unsigned n) { return (b >> n & 1u) != 0; };
        // POPCNT and LZCNT count too, because the AVX2 region compiles with them; a processor
        // without LZCNT would run it as BSR and give other results.
        f.Avx2 = ymmSaved && popcnt && lzcnt && bit(3) && bit(5) && bit(8); // BMI1, AVX2, BMI2
        f.Avx512 = f.Avx2 && zmmSaved && bit(16) && bit(17) && bit(30) && bit(31); // F, DQ, BW, VL
        return f;
    }
};

const CProcessorFeatures& Features()
{
    // Initialised on the first call, once even when threads race for it.
    static const CProcessorFeatures features = CProcessorFeatures::Detect();
    return features;
}

#endif

std::atomic<int>& ActiveSetting()
{
    static std::atomic<int> active{static_cast<int>(BestKernel())};
    return active;
}

} // namespace

// These strings are also the spellings ChooseKernel accepts, compared exactly: "AVX2" is unknown.
const char* KernelName(EStepKernel kernel)
{
    switch (kernel)
    {
    case EStepKernel::Avx2:
        return "avx2";
    case EStepKernel::Avx512:
        return "avx512";
    case EStepKernel::Scalar:
        break;
    }
    return "scalar";
}

std::size_t KernelLanes(EStepKernel kernel)
{
    switch (kernel)
    {
    case EStepKernel::Avx2:
        return 4;
    case EStepKernel::Avx512:
        return 8;
    case EStepKernel::Scalar:
        break;
    }
    return 1;
}

bool KernelBuilt(EStepKernel kernel)
{
#if defined(VDM_X86_KERNELS)
    return kernel == EStepKernel::Scalar || kernel == EStepKernel::Avx2 ||
           kernel == EStepKernel::Avx512;
#else
    return kernel == EStepKernel::Scalar;
#endif
}

bool KernelSupported(EStepKernel kernel)
{
    if (!KernelBuilt(kernel))
    {
        return false;
    }
#if defined(VDM_X86_KERNELS)
    switch (kernel)
    {
    case EStepKernel::Avx2:
        return Features().Avx2;
    case EStepKernel::Avx512:
        return Features().Avx512;
    case EStepKernel::Scalar:
        break;
    }
#endif
    return true;
}

EStepKernel BestKernel()
{
    // Widest first, since the first supported kernel wins.
    for (const EStepKernel kernel : {EStepKernel::Avx512, EStepKernel::Avx2})
    {
        if (KernelSupported(kernel))
        {
            return kernel;
        }
    }
    return EStepKernel::Scalar;
}

CKernelChoice ChooseKernel(std::string_view request)
{
    if (request.empty())
    {
        return {BestKernel(), ""};
    }
    for (const EStepKernel kernel : AllStepKernels)
    {
        if (request == KernelName(kernel))
        {
            // Tested before KernelSupported, which is false for an unbuilt kernel as well and
            // would blame the processor.
            if (!KernelBuilt(kernel))
            {
                return {std::nullopt,
                        "VDM_KERNEL=" + std::string(request) + ": this build has no such kernel"};
            }
            if (!KernelSupported(kernel))
            {
                return {std::nullopt, "VDM_KERNEL=" + std::string(request) +
                                          ": this processor does not support it"};
            }
            return {kernel, ""};
        }
    }
    return {std::nullopt, "VDM_KERNEL=" + std::string(request) +
                              ": unknown kernel (scalar, avx2 or avx512 are known)"};
}

EStepKernel ActiveKernel()
{
    return static_cast<EStepKernel>(ActiveSetting().load(std::memory_order_relaxed));
}

// Stores the kind unchecked, so KernelSupported must already hold for it.
void SetActiveKernel(EStepKernel kernel)
{
    ActiveSetting().store(static_cast<int>(kernel), std::memory_order_relaxed);
}

bool LaneEligible(const CEmissionConstants& c)
{
    // A saturation so low that its bright part could round to 0 is left to
    // the scalar step.
    const bool darkMeanHolds =
        !c.Dark || c.SaturationPerStep == 0.0 || c.SaturationPerStep >= 0x1p-100;
    // The lane code keeps an excitation-driven molecule's dark state in States[0] alone, hence the
    // demand for DarkSingle.
    return c.Bounded && IsRegular(c) && (!c.DarkDriven || c.DarkSingle) && !c.DarkIntervals &&
           darkMeanHolds;
}

CZeroLevel CZeroLevel::For(const CEmissionConstants& c)
{
    // A mean of 1 gives -12 ln 2, about -8.32, and a bound near 2^-12; a mean below about 0.00009
    // is capped at exponent 1, which ConstantsFor treats as holding everywhere.
    const double exponent = std::min(std::log(0x1p-12 / c.MeanAtCenter), 1.0);
    const double bound = c.MeanAtCenter * std::exp(exponent) * (1.0 + 1e-9);
    // The factor just under 1 keeps the product below 2^64 even for a bound of 0, where the
    // conversion would otherwise overflow.
    return {exponent, static_cast<std::uint64_t>((1.0 - bound) * (1.0 - 0x1p-40) * 0x1p64)};
}

// Does not look at processor support; without the vector kernels built, every kind yields the
// scalar one.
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
