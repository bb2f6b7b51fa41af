#pragma once

#include "model/EmissionConstants.h"
#include "model/Molecule.h"

#include <cstddef>
#include <cstdint>

namespace vdm
{

class CLattice;

// Steps per block of the step engine, and the per-molecule buffer sizes
// (entries = molecules x steps) that bound its memory when photons or trace
// positions are kept per molecule and step.
inline constexpr std::uint64_t EngineBlockSteps = 65536;
inline constexpr std::uint64_t PhotonBufferEntries = std::uint64_t{1} << 24;
inline constexpr std::uint64_t TraceBufferEntries = std::uint64_t{1} << 17;
inline constexpr std::size_t MinMoleculesPerThread = 1;

// Generator outputs and exp() calls that a run needed (for the benchmark).
struct CEngineTally
{
    std::uint64_t Outputs = 0;
    std::uint64_t Exps = 0;
};

// Runs one molecule through `steps` steps (move and emission, before
// transmission). Per step it stores the delivered photons in photons[j]
// (RecordPerStep) or adds them to stepSums[j], and the position after the
// move in positions[3j..3j+2] (RecordPositions). Returns the bleaching
// events. A tally, if given, counts the draws and exponentials.
template <bool RecordPerStep, bool RecordPositions>
std::uint32_t AdvanceMolecule(CMolecule& molecule, const CEmissionConstants& constants,
                              std::uint64_t steps, std::int32_t* photons, std::uint32_t* stepSums,
                              double* positions, CEngineTally* tally = nullptr);

extern template std::uint32_t AdvanceMolecule<false, false>(CMolecule&, const CEmissionConstants&,
                                                            std::uint64_t, std::int32_t*,
                                                            std::uint32_t*, double*, CEngineTally*);
extern template std::uint32_t AdvanceMolecule<true, false>(CMolecule&, const CEmissionConstants&,
                                                           std::uint64_t, std::int32_t*,
                                                           std::uint32_t*, double*, CEngineTally*);
extern template std::uint32_t AdvanceMolecule<true, true>(CMolecule&, const CEmissionConstants&,
                                                          std::uint64_t, std::int32_t*,
                                                          std::uint32_t*, double*, CEngineTally*);

// Threads for a cycle: `requested`, or all the OpenMP runtime offers
// (OMP_NUM_THREADS) when 0, but never more than the work items (groups of
// lanes and single molecules) can keep busy.
unsigned EngineThreadCount(unsigned requested, std::size_t items);

} // namespace vdm
