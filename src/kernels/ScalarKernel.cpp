// The scalar kernel: the step loop of one molecule, compiled for the
// baseline instruction set; every processor runs it.

#include "engine/Engine.h"
#include "kernels/StepKernel.h"
#include "model/EmissionConstants.h"
#include "random/Random.h"
#include "random/Saturating.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace vdm
{

namespace scalar
{

#include "model/StepRules-inl.h"

#include "kernels/ScalarStepBody-inl.h"

// AdvanceSingle reads only element 0 of the group's arrays, so a work item here is one molecule.
// Its three instances share one signature, so a swapped order would still compile: step sums
// first, then photons per step, then photons per step with positions.
const CStepKernel Kernel = {
    EStepKernel::Scalar,
    1,
    {nullptr, nullptr, nullptr},
    {&AdvanceSingle<false, false>, &AdvanceSingle<true, false>, &AdvanceSingle<true, true>}};

} // namespace scalar

// Returns the bleach events of these steps. With RecordPerStep, photons[j] is overwritten and
// stepSums stays untouched; otherwise each step adds to stepSums[j], saturating, so the caller
// must have set it. Positions take 3 * steps doubles.
template <bool RecordPerStep, bool RecordPositions>
std::uint32_t AdvanceMolecule(CMolecule& molecule, const CEmissionConstants& constants,
                              std::uint64_t steps, std::int32_t* photons, std::uint32_t* stepSums,
                              double* positions, CEngineTally* tally)
{
    // The omitted fractions default to null, so the molecule's own dark states, if it has them,
    // run inside the loop. A null tally selects the loop compiled without counting.
    return scalar::AdvanceOne<RecordPerStep, RecordPositions>(molecule, constants, steps, photons,
                                                              stepSums, positions, tally);
}

// The template's body is in this source file, so other units can link only to the combinations
// instantiated here; positions without photons per step is not among them.
template std::uint32_t AdvanceMolecule<false, false>(CMolecule&, const CEmissionConstants&,
                                                     std::uint64_t, std::int32_t*, std::uint32_t*,
                                                     double*, CEngineTally*);
template std::uint32_t AdvanceMolecule<true, false>(CMolecule&, const CEmissionConstants&,
                                                    std::uint64_t, std::int32_t*, std::uint32_t*,
                                                    double*, CEngineTally*);
template std::uint32_t AdvanceMolecule<true, true>(CMolecule&, const CEmissionConstants&,
                                                   std::uint64_t, std::int32_t*, std::uint32_t*,
                                                   double*, CEngineTally*);

} // namespace vdm
