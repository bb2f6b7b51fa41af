#pragma once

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

// Everything one molecule's steps read besides its own state, hoisted out
// of the step loop.
struct CEmissionConstants
{
    double GridX, GridY, GridZ;       // um
    double CenterX, CenterY, CenterZ; // um
    double WXY2, WZ2;                 // um^2
    double InvWXY2, InvWZ2;           // 1/um^2
    bool ExactReciprocal;             // multiplying by InvW2 equals dividing by W2
    double MeanAtCenter;              // photons per step: TimeStep x Brightness
    double SaturationPerStep;         // photons per step; 0 = none
    double StepLength;                // um
    std::uint32_t BleachLimit;
    // MDE exponents between NearExponent and FarExponent give a mean whose
    // Poisson draw is one uniform and 0 photons, so exp() is skipped there;
    // below ZeroExponent the mean is 0 (no draw, 0 photons). Only the thin
    // band between ZeroExponent and NearExponent needs exp() to tell the
    // two apart. Above FarExponent (when Bounded) the first uniform is
    // compared with a bound of exp(-mean) before any exp() is computed.
    double FarExponent, NearExponent, ZeroExponent;
    bool Bounded;
    // The molecule has dark states; excitation-driven ones need the MDE of
    // every step, which only the scalar step loop computes.
    bool Dark;
    // Its bright intervals are kept for the time tags' placement, which only
    // the scalar step loop records.
    bool DarkIntervals;
    // Excitation-driven states need the MDE of every step, which only the
    // scalar step loop computes.
    bool DarkDriven;
    // Far from the focus whole runs of steps skip the exponent: the radii
    // are the scaled distances of the three exponents, ScaledStep the
    // largest step in that scale.
    bool FarSkipping;
    double FarRadius, NearRadius, ZeroRadius, ScaledStep;
    // Some point of the box lies below ZeroExponent: only then can a step
    // draw nothing although the molecule is not bleached.
    bool ReachesZero;

    static CEmissionConstants For(const CLattice& lattice, const CMolecule& molecule);
};

// MDE exponents around the line where the emission mean meanAtCenter x
// exp(exponent) underflows to 0: below Zero it certainly does, above Near it
// certainly does not.
struct CUnderflowBand
{
    double Zero, Near;
};
CUnderflowBand UnderflowBand(double meanAtCenter);

// A box with positive, finite edges and a finite step length: positions are
// then never -0.0 or NaN, so adding +0.0 leaves a coordinate unchanged and
// a step can add a delta to all three coordinates without a branch.
bool IsRegular(const CEmissionConstants& c);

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
