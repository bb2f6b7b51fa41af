#pragma once

#include "simulation/Engine.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace vdm
{

// Molecules that the step engine runs side by side: four in AVX2 registers
// where the build targets AVX2, otherwise one (the scalar AdvanceMolecule).
// This is the one place that chooses between the two kernels.
#if defined(__AVX2__)
inline constexpr std::size_t LaneCount = 4;
#else
inline constexpr std::size_t LaneCount = 1;
#endif

// A molecule that can share a group: a regular box and a bounded emission.
// Any other takes the scalar kernel on its own.
bool LaneEligible(const CEmissionConstants& c);

// LaneCount molecules of one lattice through `steps` steps, each exactly as
// AdvanceMolecule runs it alone (same arguments per lane; stepSums is
// shared, the photons are added to it). Returns each lane's bleaching
// events. Steps that need more than the common two draws (a photon, a
// rejected direction, a re-entry, an exact mean, a generator running out of
// words mid-step) are run for that lane by AdvanceMolecule itself.
template <bool RecordPerStep, bool RecordPositions>
std::array<std::uint32_t, LaneCount>
AdvanceLanes(CMolecule* const (&molecules)[LaneCount],
             const CEmissionConstants* const (&constants)[LaneCount], std::uint64_t steps,
             std::int32_t* const (&photons)[LaneCount], std::uint32_t* stepSums,
             double* const (&positions)[LaneCount]);

} // namespace vdm
