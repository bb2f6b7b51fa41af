#pragma once

#include "model/DarkStates.h"
#include "random/Random.h"

#include <cstdint>

namespace vdm
{

class CLattice;

// One molecule: the parameters of its species, its per-cycle step values, its
// emission state, its own random source and its position. A plain record:
// copying it copies the state of its random source too.
struct CMolecule
{
    double DiffusionConstant = 0.0;   // um^2/s
    double Brightness = 0.0;          // photons/s at the focus centre
    double SaturationRate = 0.0;      // photons/s; 0 = no saturation
    double StepLength = 0.0;          // um, set at each cycle start
    double SaturationPerStep = 0.0;   // photons per step, set at each cycle start
    std::uint32_t EmittedPhotons = 0; // since placement or last re-entry
    std::uint32_t BleachLimit = 0;    // photon budget; 0 = never bleaches
    std::int32_t StepPhotons = 0;     // delivered to the detector in this step
    bool Bleached = false;
    CRandom Random;
    double X = 0.0; // um
    double Y = 0.0; // um
    double Z = 0.0; // um
    // Its species' dark states with their own source; empty without any.
    CDarkHolder Dark;

    CMolecule() = default;
    explicit CMolecule(CRandom random) : Random(random) {}

    // One random-walk step of StepLength along one of the six axis
    // directions; leaving the box re-enters at the opposite face as a fresh
    // molecule.
    void Move(const CLattice& lattice);
    void Move(double gridX, double gridY, double gridZ);
};

} // namespace vdm
