#pragma once

#include "simulation/Random.h"

#include <cstdint>
#include <vector>

namespace vdm
{

// The photon detector: dead-time limit, background counts and afterpulses
// turn the photons of one step into the step's count.
class CDetector
{
public:
    double ShotNoise = 0.0;            // kcps, background rate
    double TimeStep = 0.0;             // s, copy of the lattice's time step
    double DeadTime = 0.0;             // s; 0 = no dead time
    double ApFraction = 0.0;           // percent of counts that cause an afterpulse
    double ApDecay = 0.0;              // s, mean afterpulse delay
    double ApRate = 0.0;               // 1/s, 1 / ApDecay or 0
    std::int32_t MaxCountsPerStep = 0; // signal counts one step can register
    std::vector<std::int32_t> Counts;  // count of every step of the current cycle
    // Steps until each pending afterpulse is counted, in order of creation.
    // A vector compacted in place keeps the order of a list without a node
    // allocation per afterpulse.
    std::vector<std::int32_t> PendingAfterpulses;
    CRandom Random;

    CDetector() = default;
    explicit CDetector(CRandom random) : Random(random) {}

    void Configure(double timeStep, std::uint64_t steps);
    void RecordStep(std::uint32_t stepSum);
    std::uint32_t Afterpulses(std::uint32_t counts);
};

} // namespace vdm
