// What needs the step order, block by block: the transmission test and the
// routing draw from one shared source each, the detector records the steps,
// the progress lines follow them.

#include "engine/StepEngine.h"
#include "random/Saturating.h"

#include <algorithm>

namespace vdm::engine
{

// The photons of the block in the order the transmission test draws them:
// step by step, and within a step molecule by molecule. A counting sort
// by step of each molecule's photon steps; costs what the photons and
// the steps number, not molecules times steps.
void CStepEngine::OrderEvents(std::uint64_t steps)
{
    const std::size_t count = Slots.size();
    const bool lists = Storage == EStorage::PhotonSteps;
    const bool placing = Way == EWay::Placed;
    std::fill_n(StepStart.begin(), steps + 1, std::size_t{0});
    for (std::size_t m = 0; m < count; ++m)
    {
        const std::uint32_t* found = &EventSteps[m * Block];
        for (std::size_t e = 0; e < EventCounts[m]; ++e)
        {
            ++StepStart[found[e] + 1];
        }
    }
    for (std::uint64_t j = 0; j < steps; ++j)
    {
        StepStart[j + 1] += StepStart[j];
    }
    // Grows to the most photon steps a block has had, then stays.
    if (Ordered.size() < StepStart[steps])
    {
        Ordered.resize(StepStart[steps]);
        OrderedSlot.resize(Routed ? StepStart[steps] : 0);
    }
    // StepStart[j] moves on to the end of step j's photons and back.
    for (std::size_t m = 0; m < count; ++m)
    {
        const std::uint32_t* found = &EventSteps[m * Block];
        for (std::size_t e = 0; e < EventCounts[m]; ++e)
        {
            const std::size_t at = StepStart[found[e]]++;
            Ordered[at] = m * Block + (lists ? e : found[e]);
            if (Routed)
            {
                OrderedSlot[at] = m;
            }
            if (placing)
            {
                OrderOf[m * Block + e] = static_cast<std::uint32_t>(at);
            }
        }
    }
    for (std::uint64_t j = steps; j > 0; --j)
    {
        StepStart[j] = StepStart[j - 1];
    }
    StepStart[0] = 0;
}

// Step j's photons in the transmission test's order (molecule by molecule,
// from the one shared source), each entry of Ordered handed to `take` with
// its photons transmitted; placed runs open the step first.
template <typename Take> void CStepEngine::TransmitStep(std::uint64_t j, Take take)
{
    CRandom& transmissionRandom = Lattice.DetectionUnit.Random;
    if (Placed)
    {
        Lattice.BeginPlacedStep();
    }
    for (std::size_t e = StepStart[j]; e < StepStart[j + 1]; ++e)
    {
        std::int32_t& n = PhotonsAt(Ordered[e]);
        if (Transmit)
        {
            n = TransmittedPhotons(transmissionRandom, n, Transmission);
        }
        take(e, n);
    }
}

// In step order: transmission thinning (molecule by molecule, photon by
// photon, from the one shared source), the routing to several detectors
// (the same order, its own source), detector, progress. False when a stop
// abandons the block.
bool CStepEngine::RunInOrder(std::uint64_t first, std::uint64_t steps)
{
    if (Thin)
    {
        OrderEvents(steps);
    }
    if (Routed)
    {
        const bool delivered = RouteInOrder(first, steps);
        if (delivered && Lattice.TimeTagMode)
        {
            Lattice.MergeDetectorTags();
        }
        return delivered;
    }
    for (std::uint64_t j = 0; j < steps; ++j)
    {
        // Steps of absurd settings can be slow here (many counts); a stop
        // abandons the block, whose cycle is discarded anyway.
        if (Lattice.StopRequested()) [[unlikely]]
        {
            return false;
        }
        std::uint32_t stepSum = 0;
        if (Thin)
        {
            TransmitStep(j,
                         [&](std::size_t e, std::int32_t n)
                         {
                             stepSum = SaturatingAdd(stepSum, static_cast<std::uint32_t>(n));
                             if (Placed)
                             {
                                 // Every photon step of the molecule takes its intervals,
                                 // in step order, transmitted or not.
                                 const std::size_t m = Ordered[e] / Block;
                                 const CBrightIntervals bright =
                                     TakeStepIntervals(Slots[m].Molecule->Dark.get());
                                 if (n > 0)
                                 {
                                     Lattice.PlaceStepPhotons(Slots[m].Species, m, n, nullptr,
                                                              bright);
                                 }
                             }
                         });
        }
        else
        {
            stepSum = StepSum(j);
        }
        // CDetector::RecordStep's choice, made once for the cycle.
        if (Placed)
        {
            Lattice.RecordPlacedStep();
        }
        else if (PlainDetector)
        {
            Detector.RecordPlainStep(stepSum);
        }
        else
        {
            Detector.RecordDrawnStep(stepSum);
        }
        ShowProgress(first + j);
    }
    return true;
}

// RunInOrder with several detectors: each molecule's photons of a step
// (transmitted) routed, then every detector's step.
bool CStepEngine::RouteInOrder(std::uint64_t first, std::uint64_t steps)
{
    CRandom& routingRandom = Lattice.RoutingRandom;
    for (std::uint64_t j = 0; j < steps; ++j)
    {
        if (Lattice.StopRequested()) [[unlikely]]
        {
            return false;
        }
        std::fill(DetectorSums.begin(), DetectorSums.end(), 0u);
        TransmitStep(j,
                     [&](std::size_t e, std::int32_t n)
                     {
                         const std::size_t m = OrderedSlot[e];
                         if (!Placed)
                         {
                             RoutePhotons(routingRandom, n, *SlotRoutes[m], DetectorSums.data());
                             return;
                         }
                         // Each molecule's own share of the detectors, for its placement.
                         std::fill(Split.begin(), Split.end(), 0u);
                         RoutePhotons(routingRandom, n, *SlotRoutes[m], Split.data());
                         for (std::size_t d = 0; d < Split.size(); ++d)
                         {
                             DetectorSums[d] = SaturatingAdd(DetectorSums[d], Split[d]);
                         }
                         const CBrightIntervals bright =
                             TakeStepIntervals(Slots[m].Molecule->Dark.get());
                         if (n > 0)
                         {
                             Lattice.PlaceStepPhotons(Slots[m].Species, m, n, Split.data(), bright);
                         }
                     });
        if (Placed)
        {
            Lattice.RecordPlacedStep();
        }
        else
        {
            Lattice.RecordDetectorSteps(DetectorSums.data());
        }
        ShowProgress(first + j);
    }
    return true;
}

} // namespace vdm::engine
