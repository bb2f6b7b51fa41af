#pragma once

// What the emission of one molecule's steps depends on, and the exponents
// where its mean is too small to draw a photon: the physics that lets the
// step loops skip exp() without changing a draw.

#include "model/Molecule.h"

namespace vdm
{

class CLattice;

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
    // scalar step loop computes exactly; the lane kernels take one such state
    // (DarkSingle) in the vector where the MDE cannot move it.
    bool DarkDriven;
    bool DarkSingle;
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

} // namespace vdm
