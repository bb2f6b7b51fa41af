// Several detectors: the three-block pipeline of RunRouted, the routing
// of a block in the transmission test's order, the detectors recording
// side by side, and the delivery of their counts and tags.

#include "engine/StepEngine.h"
#include "random/Saturating.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace vdm::engine
{

// Several detectors without traces, a pipeline of three blocks: while
// the workers advance block k + 1 (into the spare set of photon steps),
// the caller routes block k (in order, from the routing source) into a
// row of each detector's photons per step, the detectors make their
// counts of block k - 1 side by side on the same threads (each draws
// from its own sources only), and the caller then adds up block k - 2's
// counts, writes its progress and files and merges its tags.
struct CStepEngine::CRoutedWay
{
    static constexpr bool Overlapping = true;
    // One round more records the last block's detectors.
    static constexpr std::uint64_t Lag = 1;
    CStepEngine& E;
    std::uint64_t Blocks;
    bool Parallel = false;

    // Block k - 1's detectors opened; when no advance follows to record
    // them beside, their job runs alone.
    bool Prepare(std::uint64_t k)
    {
        if (E.Lattice.StopRequested())
        {
            return false;
        }
        E.FillSpare = true;
        E.HandOverTags();
        Parallel = k > 0 && E.OpenDetectors(k - 1);
        if (Parallel && k + 1 >= Blocks)
        {
            E.Pool.Start(E.DetectorJob);
        }
        return true;
    }
    bool Deliver(std::uint64_t k)
    {
        if (k < Blocks)
        {
            E.RouteRows = (k % 2) * E.Lattice.Detectors.size() * E.Block;
            E.RouteBlock(E.StepsOf(k));
            if (k + 1 == Blocks)
            {
                E.CarryLastStepPhotons(E.StepsOf(k)); // no advance runs now
            }
        }
        const bool recorded = E.DeliverRound(k, Parallel);
        if (k + 1 >= Blocks)
        {
            if (Parallel)
            {
                E.Pool.Wait();
            }
            E.DetectorTasks = 0;
        }
        return recorded;
    }
    bool End()
    {
        if (E.Lattice.StopRequested())
        {
            return false;
        }
        E.HandOverTags();
        if (E.Pending)
        {
            E.DeliverBlock(E.PendingBlock * E.Block, E.StepsOf(E.PendingBlock),
                           &CNamedDetector::Ready);
        }
        return true;
    }
};

bool CStepEngine::RunRouted()
{
    return RunBlocks(CRoutedWay{*this, (Lattice.TotalSteps + Block - 1) / Block});
}

// Block b's detectors: true when they record side by side in this round's
// job, false when their tags could grow too many to hold, so that the
// caller records them in order.
bool CStepEngine::OpenDetectors(std::uint64_t b)
{
    ChainRows = (b % 2) * Lattice.Detectors.size() * Block;
    if (!DetectorsFit(StepsOf(b)))
    {
        return false;
    }
    DetectorSteps = StepsOf(b);
    NextDetector.store(0, std::memory_order_relaxed);
    DetectorTasks = Lattice.Detectors.size();
    return true;
}

// The caller's part of round k after routing: the block whose counts were
// made side by side delivered, and block k - 1 recorded in order (its tags
// merged as they come) and delivered, or left pending while its detectors
// record beside the advance. False when a stop ends it.
bool CStepEngine::DeliverRound(std::uint64_t k, bool parallel)
{
    if (Pending)
    {
        DeliverBlock(PendingBlock * Block, StepsOf(PendingBlock), &CNamedDetector::Ready);
        Pending = false;
    }
    if (k == 0)
    {
        return true;
    }
    if (parallel)
    {
        Pending = true;
        PendingBlock = k - 1;
        return true;
    }
    if (!RecordDetectorsInOrder(StepsOf(k - 1)))
    {
        return false;
    }
    DeliverBlock((k - 1) * Block, StepsOf(k - 1), nullptr);
    if (Lattice.TimeTagMode)
    {
        Lattice.MergeDetectorTags();
    }
    return true;
}

// The photon steps the workers just advanced become the ones to route.
void CStepEngine::SwapEventSets()
{
    std::swap(EventSteps, SpareSteps);
    std::swap(EventValues, SpareValues);
    std::swap(EventCounts, SpareCounts);
}

// The tags of the block the detectors just recorded set aside to be
// merged while they record the next.
void CStepEngine::HandOverTags()
{
    if (!Lattice.TimeTagMode)
    {
        return;
    }
    for (CNamedDetector& detector : Lattice.Detectors)
    {
        detector.TimeTags.FlushTags();
        std::swap(detector.Tags, detector.Ready);
    }
}

// The block's photons, transmitted and routed in the transmission test's
// order (step by step, molecule by molecule), into DetectorRows (a row
// of the block's steps per detector, so that detectors recording side by
// side share no cache line; they leave their rows 0 again). Photon steps
// fewer than one step in 16 are taken from a heap of each molecule's next
// one, more by the counting sort of OrderEvents: the heap costs some 50 ns
// a photon step, the sort a few ns a step.
void CStepEngine::RouteBlock(std::uint64_t steps)
{
    std::size_t events = 0;
    for (const std::size_t count : EventCounts)
    {
        events += count;
    }
    if (events * 16 >= steps)
    {
        OrderEvents(steps);
        for (std::uint64_t j = 0; j < steps; ++j)
        {
            for (std::size_t e = StepStart[j]; e < StepStart[j + 1]; ++e)
            {
                RouteEvent(EventValues[Ordered[e]], OrderedSlot[e], j);
            }
        }
        return;
    }
    // (step, molecule) of each molecule's next photon step, the least on top.
    Heap.clear();
    for (std::size_t m = 0; m < Slots.size(); ++m)
    {
        Cursor[m] = 0;
        if (EventCounts[m] != 0)
        {
            Heap.push_back({EventSteps[m * Block], m});
        }
    }
    std::make_heap(Heap.begin(), Heap.end(), std::greater<>());
    while (!Heap.empty())
    {
        std::pop_heap(Heap.begin(), Heap.end(), std::greater<>());
        const auto [step, m] = Heap.back();
        Heap.pop_back();
        const std::size_t e = Cursor[m]++;
        RouteEvent(EventValues[m * Block + e], m, step);
        if (Cursor[m] < EventCounts[m])
        {
            Heap.push_back({EventSteps[m * Block + Cursor[m]], m});
            std::push_heap(Heap.begin(), Heap.end(), std::greater<>());
        }
    }
}

// Side by side, the tags a detector holds until the block is merged must
// stay bounded: the block's photons and the afterpulses still to come,
// each with an afterpulse, and the background with room to spare.
bool CStepEngine::DetectorsFit(std::uint64_t steps) const
{
    if (!Lattice.TimeTagMode)
    {
        return true;
    }
    const std::size_t detectors = Lattice.Detectors.size();
    for (std::size_t d = 0; d < detectors; ++d)
    {
        const CTimeTagDetector& tags = Lattice.Detectors[d].TimeTags;
        double events = static_cast<double>(tags.Due.size()) + static_cast<double>(tags.Pool);
        const std::uint32_t* const row = &DetectorRows[ChainRows + d * Block];
        for (std::uint64_t j = 0; j < steps; ++j)
        {
            events += row[j];
        }
        const double background =
            tags.BackgroundPerTick * tags.TicksPerStep * static_cast<double>(steps);
        events += 4.0 * background + 1000.0;
        if (!(2.0 * events < static_cast<double>(Lattice.MergeTagLimit)))
        {
            return false;
        }
    }
    return true;
}

// Detector d's counts of the block, from its row of photons.
void CStepEngine::RecordDetectorBlock(std::size_t d)
{
    CDetector& detector = Lattice.Detectors[d].Detector;
    std::uint32_t* const row = &DetectorRows[ChainRows + d * Block];
    const bool plain = detector.Plain();
    for (std::uint64_t j = 0; j < DetectorSteps; ++j)
    {
        const std::uint32_t photons = row[j];
        row[j] = 0;
        if (plain)
        {
            detector.RecordPlainStep(photons);
        }
        else
        {
            detector.RecordDrawnStep(photons);
        }
    }
}

// The open detectors of the block, one at a time, until none is left.
void CStepEngine::RecordDetectorTasks()
{
    for (;;)
    {
        const std::size_t d = NextDetector.fetch_add(1, std::memory_order_relaxed);
        if (d >= DetectorTasks)
        {
            break;
        }
        RecordDetectorBlock(d);
    }
}

// A block whose tags could grow too many to hold: its steps one by one,
// merging whenever the tags pass the limit. False when a stop ends it.
bool CStepEngine::RecordDetectorsInOrder(std::uint64_t steps)
{
    const std::size_t detectors = Lattice.Detectors.size();
    for (std::uint64_t j = 0; j < steps; ++j)
    {
        if (Lattice.StopRequested()) [[unlikely]]
        {
            return false;
        }
        for (std::size_t d = 0; d < detectors; ++d)
        {
            DetectorSums[d] = std::exchange(DetectorRows[ChainRows + d * Block + j], 0u);
        }
        Lattice.RecordDetectorSteps(DetectorSums.data());
    }
    return true;
}

// A recorded block's counts: their sum per step into the count file's,
// the progress lines, its tags (held in `tags`, if given) merged, the
// count files written. The detectors may meanwhile append the next block:
// only this block's entries are read.
void CStepEngine::DeliverBlock(std::uint64_t first, std::uint64_t steps,
                               std::vector<std::int64_t> CNamedDetector::*tags)
{
    if (steps == 0 || Lattice.StopRequested())
    {
        return;
    }
    AddUpDetectorCounts(first + steps);
    for (std::uint64_t j = 0; j < steps; ++j)
    {
        ShowProgress(first + j);
    }
    if (Lattice.TimeTagMode && tags != nullptr)
    {
        Lattice.MergeTags(tags);
    }
    // Beside the advance, not all at the cycle's end.
    Lattice.Output->WriteCountsSoFar(first + steps);
}

// The count file's counts up to step `end`: each step the detectors' sum,
// saturated as AppendCount does (two detectors added at a time, in 64 bits).
void CStepEngine::AddUpDetectorCounts(std::uint64_t end)
{
    CDetector& sums = Lattice.DetectionUnit.Detector;
    std::vector<std::int32_t>& counts = sums.Counts;
    const std::size_t begin = counts.size();
    if (end <= begin)
    {
        return;
    }
    counts.resize(end);
    std::int32_t* const out = counts.data();
    const std::size_t detectors = Lattice.Detectors.size();
    for (std::size_t d = 0; d < detectors; d += 2)
    {
        const std::int32_t* const a = Lattice.Detectors[d].Detector.Counts.data();
        const std::int32_t* const b =
            d + 1 < detectors ? Lattice.Detectors[d + 1].Detector.Counts.data() : nullptr;
        const bool last = d + 2 >= detectors;
        std::uint64_t saturated = 0;
        for (std::size_t k = begin; k < end; ++k)
        {
            // Counts are at most MaxStepCount each, so a sum so far that
            // reached MaxStepCount stays there.
            std::uint64_t sum = static_cast<std::uint64_t>(a[k]);
            sum += b != nullptr ? static_cast<std::uint64_t>(b[k]) : 0;
            sum += d != 0 ? static_cast<std::uint64_t>(out[k]) : 0;
            const bool over = sum >= MaxStepCount;
            saturated += last && over ? 1 : 0;
            out[k] = static_cast<std::int32_t>(over ? MaxStepCount : sum);
        }
        sums.SaturatedSteps += saturated;
    }
}

} // namespace vdm::engine
