#pragma once

#include "engine/Engine.h"
#include "kernels/Kernel.h"
#include "model/EmissionConstants.h"

#include <cstddef>
#include <cstdint>

namespace vdm
{

// The most molecules that a kernel runs side by side (AVX-512: eight).
inline constexpr std::size_t MaxLanes = 8;

// A molecule that can share a group of lanes: a regular box and a bounded
// emission. Any other takes its kernel's scalar step loop on its own.
bool LaneEligible(const CEmissionConstants& c);

// What a block keeps of each step: the photons added to one row of step
// sums, or each molecule's photons per step (and its positions).
enum class ERecording
{
    Sums,
    PerStep,
    PerStepAndPositions
};
inline constexpr std::size_t RecordingCount = 3;

// One work item: a kernel's lane count of molecules for its lane kernel, or
// one molecule. Each array has an entry per molecule; photons, positions
// and step sums are used as the recording needs them. A row of photons
// arrives all 0: a lane kernel writes only the steps that deliver photons,
// and where PhotonSteps is given, it lists those steps there too (for each
// molecule, in step order, their number in PhotonStepCounts, which it adds
// to); where PhotonCounts is given as well, it lists the photons there
// instead of writing a row. Bleaching events are added to BleachEvents.
struct CGroup
{
    CMolecule* const* Molecules;
    const CEmissionConstants* const* Constants;
    std::int32_t* const* Photons;
    double* const* Positions;
    std::uint32_t* StepSums;
    std::uint32_t* BleachEvents;
    std::uint32_t* const* PhotonSteps = nullptr;
    std::int32_t* const* PhotonCounts = nullptr;
    std::size_t* PhotonStepCounts = nullptr;
};
using CAdvance = void (*)(const CGroup& group, std::uint64_t steps);

// A kernel's entry points by recording: Group runs Lanes molecules side by
// side, each exactly as AdvanceMolecule runs it alone (the scalar kernel
// has none); Single runs one molecule through the scalar step loop compiled
// for the kernel's instruction set. Steps that need more than the common
// two draws (a photon, a rejected direction, a bleached molecule's
// re-entry, an exact mean, a generator running out of words mid-step) are
// run by a lane kernel for that lane through the same scalar step loop.
struct CStepKernel
{
    EStepKernel Kernel;
    std::size_t Lanes;
    CAdvance Group[RecordingCount];
    CAdvance Single[RecordingCount];
};

// The one place that maps a kernel to its code; a kernel this build lacks
// maps to the scalar one.
const CStepKernel& StepKernelFor(EStepKernel kernel);

// Below a level of the MDE exponent, an upper bound of the emission mean and
// the raw outputs below which the Poisson draw's first uniform certainly
// gives 0 photons: first <= (1 - bound)(1 - 2^-52) <= exp(-mean), the last
// as the library computes it. The margins cover the rounding of the
// approximate exponent, of exp() and of the conversion to double.
struct CZeroLevel
{
    double Exponent;
    std::uint64_t RawLimit;

    static CZeroLevel For(const CEmissionConstants& c);
};

namespace scalar
{
extern const CStepKernel Kernel;
}
namespace avx2
{
extern const CStepKernel Kernel;
}
namespace avx512
{
extern const CStepKernel Kernel;
}

} // namespace vdm
