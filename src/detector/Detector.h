#pragma once

#include "detector/PendingAfterpulses.h"
#include "random/Random.h"
#include "random/Saturating.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vdm
{

// Photons or counts of one step above which they are no longer decided one
// by one (a transmission draw per photon, an afterpulse draw per count) but
// together, by binomial draws: the work of a step stays bounded whatever the
// settings. No physical setting comes near it (2^20 counts in one step of a
// microsecond are 10^12 counts per second); below it every draw is the
// per-photon one.
inline constexpr std::uint32_t PerCountDrawLimit = std::uint32_t{1} << 20;

// The largest count the photon count files hold (their values are signed
// 32-bit); a step's count saturates there instead of wrapping.
inline constexpr std::uint64_t MaxStepCount = std::numeric_limits<std::int32_t>::max();

// Afterpulse delays of this many steps or more lie outside the model (their
// due step would be beyond any cycle one could write); they are discarded.
inline constexpr double AfterpulseDelayLimit = 0x1p31; // steps

// Photons of n that pass a transmission test of `transmission` percent: a
// photon passes when 100 x U <= transmission. One uniform per photon from
// `random`; above PerCountDrawLimit photons one binomial draw instead.
inline std::int32_t TransmittedPhotons(CRandom& random, std::int32_t n, double transmission)
{
    if (n > static_cast<std::int32_t>(PerCountDrawLimit))
    {
        // NaN passes nothing, as its comparison fails for every photon.
        const double p =
            transmission >= 100.0 ? 1.0 : (transmission > 0.0 ? transmission / 100.0 : 0.0);
        return static_cast<std::int32_t>(random.Binomial(static_cast<std::uint64_t>(n), p));
    }
    std::int32_t passed = 0;
    for (std::int32_t i = 0; i < n; ++i)
    {
        if (100.0 * random.Uniform() <= transmission)
        {
            ++passed;
        }
    }
    return passed;
}

// The photon detector: dead-time limit, background counts and afterpulses
// turn the photons of one step into the step's count.
class CTimeTagDetector;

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
    // Afterpulses still to come, as counts per due step; only the number due
    // in each step is ever observed, so their order of creation is not kept.
    CPendingAfterpulses PendingAfterpulses;
    CRandom Random;
    // Steps since the last reset whose count reached MaxStepCount and was
    // written as MaxStepCount: above it, or at it because a Poisson mean of
    // 2^31 or more was clamped there (the true count is larger).
    std::uint64_t SaturatedSteps = 0;
    // The background's mean per step and its exp(-mean) (-1: not below 12),
    // kept from the last step.
    double BackgroundMean = -1.0;
    double BackgroundLimit = -1.0;
    // With time tags the counts come from the detector in continuous time;
    // the settings above are still those it works with.
    CTimeTagDetector* Continuous = nullptr;

    CDetector() = default;
    explicit CDetector(CRandom random) : Random(random) {}

    void Configure(double timeStep, std::uint64_t steps);

    // No background, no afterpulses, not in continuous time: nothing is
    // drawn, and a step's count is its photons under the dead-time cap.
    bool Plain() const { return ShotNoise == 0.0 && ApFraction == 0.0 && Continuous == nullptr; }

    // Once per step, in step order. A loop that records many steps with the
    // same settings may ask Plain() once and call one of the two itself.
    void RecordStep(std::uint32_t stepSum)
    {
        if (Plain())
        {
            RecordPlainStep(stepSum);
        }
        else
        {
            RecordDrawnStep(stepSum);
        }
    }
    void RecordPlainStep(std::uint32_t stepSum)
    {
        AppendCount(std::min(stepSum, static_cast<std::uint32_t>(MaxCountsPerStep)));
    }
    // Background, afterpulses or continuous time: the draws of the step.
    void RecordDrawnStep(std::uint32_t stepSum);
    // Continuous time, the step's photons already placed: their arrival
    // ticks, in order.
    void RecordArrivalStep(const std::int64_t* ticks, std::size_t count);
    std::uint32_t Afterpulses(std::uint32_t counts);

    // Appends a step's count, saturated at MaxStepCount. A count of exactly
    // MaxStepCount is what every clamped draw gives (the background's, or a
    // molecule's behind a dead-time cap of 2^31 - 1), so it counts as saturated.
    void AppendCount(std::uint64_t count)
    {
        if (count >= MaxStepCount) [[unlikely]]
        {
            ++SaturatedSteps;
            count = MaxStepCount;
        }
        Counts.push_back(static_cast<std::int32_t>(count));
    }

private:
    std::uint64_t AggregateAfterpulses(std::uint32_t counts, std::uint64_t& joined);
    std::uint64_t PoolAfterpulses();
};

} // namespace vdm
