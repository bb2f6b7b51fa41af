// The parallel advance: every molecule through the block, work items
// handed out one at a time (molecules near the focus cost more:
// exponentials, photons), so that no thread waits long for another;
// with transmission each molecule's photon steps are found there too.
// Per-molecule rows without transmission are summed by step, in parallel
// as well.

#include "engine/StepEngine.h"
#include "random/Saturating.h"

#include <algorithm>
#include <atomic>

namespace vdm::engine
{

// One work item through a block: photons per molecule into its row of
// photons or its list of photon steps, or added to the thread's row of
// step sums.
void CStepEngine::Advance(const CWorkItem& item, std::uint64_t steps, unsigned thread)
{
    const bool lanes = item.Count > 1;
    std::uint32_t* const sums =
        Storage == EStorage::StepSums ? &StepSums[(Filling * Threads + thread) * Block] : nullptr;
    CMolecule* molecules[MaxLanes] = {};
    const CEmissionConstants* constants[MaxLanes] = {};
    std::int32_t* rows[MaxLanes] = {};
    double* traces[MaxLanes] = {};
    std::uint32_t events[MaxLanes] = {};
    std::uint32_t* photonSteps[MaxLanes] = {};
    std::int32_t* photonCounts[MaxLanes] = {};
    std::size_t photonStepCounts[MaxLanes] = {};
    for (std::size_t l = 0; l < item.Count; ++l)
    {
        const std::size_t m = item.Slots[l];
        molecules[l] = Slots[m].Molecule;
        constants[l] = &Slots[m].Constants;
        photonSteps[l] = Thin ? &FillSteps[m * Block] : nullptr;
        switch (Storage)
        {
        case EStorage::StepSums:
            break;
        case EStorage::PhotonSteps:
            // A single molecule's row of every step is the thread's own.
            rows[l] = lanes ? nullptr : &SingleRows[thread * Block];
            photonCounts[l] = &FillValues[m * Block];
            break;
        case EStorage::MoleculeRows:
            rows[l] = &Photons[m * Block];
            traces[l] = &Positions[m * Block * 3];
            break;
        }
    }
    const CGroup group{molecules,
                       constants,
                       rows,
                       traces,
                       sums,
                       events,
                       Thin && lanes ? photonSteps : nullptr,
                       Storage == EStorage::PhotonSteps && lanes ? photonCounts : nullptr,
                       photonStepCounts};
    (lanes ? AdvanceGroup : AdvanceSingle)(group, steps);
    for (std::size_t l = 0; l < item.Count; ++l)
    {
        BleachEvents[item.Slots[l]] += events[l];
        if (Thin)
        {
            // The scalar step loop writes every step of its row: its photon
            // steps are found there, while the row is still in the cache.
            if (lanes)
            {
                FillCounts[item.Slots[l]] = photonStepCounts[l];
            }
            else
            {
                FindEvents(item.Slots[l], rows[0], steps);
            }
        }
    }
}

// The steps of molecule m's row that delivered photons, in step order,
// and (PhotonSteps) their photons.
void CStepEngine::FindEvents(std::size_t m, const std::int32_t* row, std::uint64_t steps)
{
    std::uint32_t* found = &FillSteps[m * Block];
    std::int32_t* values = Storage == EStorage::PhotonSteps ? &FillValues[m * Block] : nullptr;
    std::size_t n = 0;
    const auto take = [&](std::uint64_t k)
    {
        found[n] = static_cast<std::uint32_t>(k);
        if (values != nullptr)
        {
            values[n] = row[k];
        }
        n += row[k] > 0 ? 1 : 0;
    };
    // Most steps deliver nothing: eight at a time are tested at once.
    constexpr std::uint64_t stride = 8;
    std::uint64_t j = 0;
    for (; j + stride <= steps; j += stride)
    {
        std::int32_t any = 0;
        for (std::uint64_t k = 0; k < stride; ++k)
        {
            any |= row[j + k];
        }
        if (any != 0)
        {
            for (std::uint64_t k = j; k < j + stride; ++k)
            {
                take(k);
            }
        }
    }
    for (; j < steps; ++j)
    {
        take(j);
    }
    FillCounts[m] = n;
}

void CStepEngine::AdvanceBlock(std::uint64_t steps)
{
    StartAdvance(steps);
    FinishAdvance();
}

// The advance in two halves: opened to the workers, and joined by the
// caller, who returns when it is done.
void CStepEngine::StartAdvance(std::uint64_t steps)
{
    FillSteps = FillSpare ? SpareSteps.get() : EventSteps.get();
    FillValues = FillSpare ? SpareValues.get() : EventValues.get();
    FillCounts = FillSpare ? SpareCounts.data() : EventCounts.data();
    NextItem.store(0, std::memory_order_relaxed);
    AdvanceSteps = steps;
    std::fill_n(&Joined[Filling * Threads], Threads, char{0});
    Pool.Start(AdvanceJob);
}

// The detectors that recorded beside the advance are closed, and (RunRouted)
// the photon steps just advanced become the ones to route.
void CStepEngine::FinishAdvance()
{
    Pool.Wait();
    DetectorTasks = 0;
    if (FillSpare)
    {
        SwapEventSets();
    }
    std::vector<unsigned>& rows = JoinedRows[Filling];
    rows.clear();
    for (unsigned t = 0; t < Threads; ++t)
    {
        if (Joined[Filling * Threads + t] != 0)
        {
            rows.push_back(t);
        }
    }
    if (Storage == EStorage::MoleculeRows && !Thin)
    {
        SumMoleculeRows(AdvanceSteps);
    }
}

// Traces without transmission: each step's sum of the molecules' rows, in
// chunks of steps over the threads.
void CStepEngine::SumMoleculeRows(std::uint64_t steps)
{
    const std::size_t count = Slots.size();
    constexpr std::uint64_t chunk = 1024;
    std::atomic<std::uint64_t> nextChunk{0};
    auto sum = [&](unsigned)
    {
        for (;;)
        {
            const std::uint64_t begin = nextChunk.fetch_add(chunk, std::memory_order_relaxed);
            if (begin >= steps)
            {
                break;
            }
            for (std::uint64_t j = begin; j < std::min(begin + chunk, steps); ++j)
            {
                std::uint32_t total = 0;
                for (std::size_t m = 0; m < count; ++m)
                {
                    total =
                        SaturatingAdd(total, static_cast<std::uint32_t>(Photons[m * Block + j]));
                }
                StepSums[j] = total;
            }
        }
    };
    Pool.Run(sum);
}

// Thread t's part of the advance: work items until none are left.
void CStepEngine::AdvanceItems(unsigned t)
{
    RecordDetectorTasks();
    const std::uint64_t steps = AdvanceSteps;
    if (Storage == EStorage::StepSums)
    {
        // Only the rows of threads that joined are summed.
        std::fill_n(&StepSums[(Filling * Threads + t) * Block], steps, 0u);
        Joined[Filling * Threads + t] = 1;
    }
    for (;;)
    {
        const std::size_t i = NextItem.fetch_add(1, std::memory_order_relaxed);
        if (i >= Items.size())
        {
            break;
        }
        Advance(Items[i], steps, t);
    }
}

} // namespace vdm::engine
