// Placed photons of one detector without traces: the block's photons
// transmitted in step order, placed molecule by molecule on the threads,
// and recorded by the caller while the next block advances.

#include "engine/StepEngine.h"

#include <algorithm>
#include <atomic>
#include <span>

namespace vdm::engine
{

// Placed photons of one detector: the transmission test in step order,
// then every molecule's placement on the threads (each molecule draws
// from its own source, so the order of the molecules does not matter).
// False when a stop abandons the block.
bool CStepEngine::PlaceBlock(std::uint64_t first, std::uint64_t steps)
{
    CRandom& transmissionRandom = Lattice.DetectionUnit.Random;
    if (Transmit)
    {
        for (std::uint64_t j = 0; j < steps; ++j)
        {
            if (Lattice.StopRequested()) [[unlikely]]
            {
                return false;
            }
            for (std::size_t e = StepStart[j]; e < StepStart[j + 1]; ++e)
            {
                std::int32_t& n = EventValues[Ordered[e]];
                n = TransmittedPhotons(transmissionRandom, n, Transmission);
            }
        }
    }
    // Each photon step's arrivals go to its place in step order, its
    // photons' room reserved, so that the detector reads them in a row.
    const std::size_t events = StepStart[steps];
    ArrivalStart.resize(events + 1);
    ArrivalCount.resize(events);
    ArrivalStart[0] = 0;
    for (std::size_t e = 0; e < events; ++e)
    {
        ArrivalStart[e + 1] =
            ArrivalStart[e] + static_cast<std::size_t>(std::max(EventValues[Ordered[e]], 0));
    }
    if (BlockArrivals.size() < ArrivalStart[events])
    {
        BlockArrivals.resize(ArrivalStart[events]);
    }
    std::atomic<std::size_t> nextMolecule{0};
    auto place = [&](unsigned t)
    {
        const CStepStarts& starts = Lattice.TimeTags.StepStarts;
        std::vector<std::int64_t>& arrivals = ThreadArrivals[t];
        for (;;)
        {
            const std::size_t m = nextMolecule.fetch_add(1, std::memory_order_relaxed);
            if (m >= Slots.size())
            {
                break;
            }
            const CPlacementRule& rule = Lattice.PlacementRules[Slots[m].Species];
            CEmitterState& emitter = Lattice.Emitters[m];
            CDarkProcess* const dark = Slots[m].Molecule->Dark.get();
            for (std::size_t e = 0; e < EventCounts[m]; ++e)
            {
                const std::int32_t n = EventValues[m * Block + e];
                const CBrightIntervals bright = TakeStepIntervals(dark);
                const std::uint32_t at = OrderOf[m * Block + e];
                arrivals.clear();
                if (n > 0)
                {
                    const std::uint64_t k = first + EventSteps[m * Block + e];
                    PlaceMoleculePhotons(
                        rule, emitter, CStepSpan::For(starts(k), starts(k + 1), Lattice.PulseGrid),
                        static_cast<std::uint32_t>(n), arrivals, ThreadScratch[t], nullptr, bright);
                    std::copy(arrivals.begin(), arrivals.end(),
                              BlockArrivals.begin() +
                                  static_cast<std::ptrdiff_t>(ArrivalStart[at]));
                }
                ArrivalCount[at] = static_cast<std::uint32_t>(arrivals.size());
            }
        }
    };
    Pool.Run(place);
    return true;
}

// The placed block's arrivals to the detector, step by step.
bool CStepEngine::RecordPlacedBlock(std::uint64_t first, std::uint64_t steps)
{
    for (std::uint64_t j = 0; j < steps; ++j)
    {
        if (Lattice.StopRequested()) [[unlikely]]
        {
            return false;
        }
        // The step's molecules' arrivals lie in a row, but where one
        // emitted fewer than its photons (still excited, or a lifetime
        // beyond the cycle), closed up; one molecule's are mostly in
        // order already.
        const std::size_t from = StepStart[j];
        const std::size_t to = StepStart[j + 1];
        std::int64_t* const row = BlockArrivals.data() + ArrivalStart[from];
        std::size_t count = 0;
        for (std::size_t e = from; e < to; ++e)
        {
            if (ArrivalStart[e] != ArrivalStart[from] + count)
            {
                std::copy_n(BlockArrivals.data() + ArrivalStart[e], ArrivalCount[e], row + count);
            }
            count += ArrivalCount[e];
        }
        const std::span<const std::int64_t> ticks(row, count);
        if (to - from > 1 || !std::is_sorted(ticks.begin(), ticks.end()))
        {
            SortArrivals(row, row + count);
        }
        Detector.RecordArrivalStep(ticks.data(), ticks.size());
        ShowProgress(first + j);
    }
    return true;
}

} // namespace vdm::engine
