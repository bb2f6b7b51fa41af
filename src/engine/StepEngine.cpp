#include "engine/StepEngine.h"

#include <algorithm>
#include <atomic>

#if defined(VDM_HAVE_OPENMP)
#include <omp.h>
#endif

namespace vdm
{

unsigned EngineThreadCount(unsigned requested, std::size_t items)
{
    unsigned threads = requested;
#if defined(VDM_HAVE_OPENMP)
    if (threads == 0)
    {
        threads = static_cast<unsigned>(omp_get_max_threads());
    }
#else
    threads = 1;
#endif
    // A thread needs a few items of its own to pay for the hand-over at the
    // end of every block.
    const std::size_t useful = std::max<std::size_t>(1, items / MinMoleculesPerThread);
    return static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, useful));
}

bool CLattice::RunStepsEngine(std::uint64_t progressInterval, std::ostream& out)
{
    engine::CStepEngine engine(*this, progressInterval, out);
    return engine.Run();
}

namespace engine
{

CStepEngine::CStepEngine(CLattice& lattice, std::uint64_t progressInterval, std::ostream& out)
    : Lattice(lattice), Detector(lattice.DetectionUnit.Detector),
      Kernel(StepKernelFor(lattice.Kernel)), Transmission(lattice.DetectionUnit.Transmission),
      Transmit(Transmission != 100.0), Routed(!lattice.Detectors.empty()),
      Placed(lattice.PlacesPhotons()), Thin(Transmit || Routed || Placed),
      Storage(StorageOf(lattice.SaveTrace, Thin)), PlainDetector(Detector.Plain()),
      ProgressInterval(progressInterval), Out(out), Slots(MakeSlots(lattice)),
      Items(MakeWorkItems(Slots, Kernel.Lanes)),
      // A thread with no item of its own would only wait at the barriers;
      // RunRouted's detectors are items of its jobs too.
      Threads(EngineThreadCount(
          lattice.EngineThreads,
          Items.size() + (WayOf(Storage, lattice) == EWay::Routed ? lattice.Detectors.size() : 0))),
      Pool(Threads), Way(WayOf(Storage, lattice)),
      AdvanceGroup(Kernel.Group[static_cast<std::size_t>(Storage)]),
      AdvanceSingle(Kernel.Single[static_cast<std::size_t>(Storage)])
{
    if (Way == EWay::InOrder && Storage == EStorage::StepSums && Threads > 1)
    {
        Way = EWay::Overlapped;
    }
    Block = BlockLength();
    Allocate();
}

EStorage CStepEngine::StorageOf(bool trace, bool thin)
{
    if (trace)
    {
        return EStorage::MoleculeRows;
    }
    return thin ? EStorage::PhotonSteps : EStorage::StepSums;
}

// Overlapped needs the thread count, which depends on the way: the
// constructor makes InOrder Overlapped once the threads are known.
EWay CStepEngine::WayOf(EStorage storage, const CLattice& lattice)
{
    if (storage != EStorage::PhotonSteps)
    {
        return EWay::InOrder;
    }
    const bool routed = !lattice.Detectors.empty();
    const bool placed = lattice.PlacesPhotons();
    if (routed != placed)
    {
        return routed ? EWay::Routed : EWay::Placed;
    }
    return EWay::InOrder;
}

void CStepEngine::Allocate()
{
    const std::size_t count = Slots.size();
    const bool perMolecule = Storage != EStorage::StepSums;
    const bool rows = Storage == EStorage::MoleculeRows;
    Photons = CZeroedBuffer<std::int32_t>(rows ? count * Block : 0);
    // One row per thread (two sets when overlapping); row 0 also takes
    // the sums of each step.
    StepSums.resize(perMolecule ? Block : (Way == EWay::Overlapped ? 2 : 1) * Threads * Block);
    Positions.resize(rows ? count * Block * 3 : 0);
    BleachEvents.assign(count, 0);
    Joined.assign(2 * Threads, 0);
    JoinedRows[0].reserve(Threads);
    JoinedRows[1].reserve(Threads);
    if (Thin)
    {
        EventSteps = std::make_unique_for_overwrite<std::uint32_t[]>(count * Block);
        EventCounts.resize(count);
        StepStart.resize(Block + 1);
    }
    if (Storage == EStorage::PhotonSteps)
    {
        EventValues = std::make_unique_for_overwrite<std::int32_t[]>(count * Block);
        SingleRows.resize(Threads * Block);
    }
    if (Way == EWay::Routed)
    {
        SpareSteps = std::make_unique_for_overwrite<std::uint32_t[]>(count * Block);
        SpareValues = std::make_unique_for_overwrite<std::int32_t[]>(count * Block);
        SpareCounts.resize(count);
    }
    if (Way == EWay::Placed)
    {
        OrderOf = std::make_unique_for_overwrite<std::uint32_t[]>(count * Block);
        ThreadArrivals.resize(Threads);
        ThreadScratch.resize(Threads);
    }
    if (Routed)
    {
        const std::size_t detectors = Lattice.Detectors.size();
        const bool lists = Storage == EStorage::PhotonSteps;
        DetectorSums.resize(detectors);
        Split.resize(detectors);
        // Two sets: one routed while the detectors record the other.
        DetectorRows.resize(lists ? 2 * detectors * Block : 0);
        Cursor.resize(lists ? count : 0);
        Heap.reserve(lists ? count : 0);
        for (const CSlot& slot : Slots)
        {
            SlotRoutes.push_back(&Lattice.Routes[slot.Species]);
        }
    }
}

std::vector<CSlot> CStepEngine::MakeSlots(CLattice& lattice)
{
    std::vector<CSlot> slots;
    for (std::size_t s = 0; s < lattice.Species.size(); ++s)
    {
        for (std::size_t m = 0; m < lattice.Species[s].size(); ++m)
        {
            CMolecule& molecule = lattice.Species[s][m];
            slots.push_back({&molecule, s, m, CEmissionConstants::For(lattice, molecule)});
        }
    }
    return slots;
}

// Groups of the lane count for the lane kernel, and single molecules for
// the scalar step loop: the rest that fills no group, and every molecule
// the lanes cannot take.
std::vector<CWorkItem> CStepEngine::MakeWorkItems(const std::vector<CSlot>& slots,
                                                  std::size_t lanes)
{
    std::vector<CWorkItem> items;
    CWorkItem group{};
    for (std::size_t m = 0; m < slots.size(); ++m)
    {
        if (lanes > 1 && LaneEligible(slots[m].Constants))
        {
            group.Slots[group.Count++] = m;
            if (group.Count == lanes)
            {
                items.push_back(group);
                group.Count = 0;
            }
        }
        else
        {
            items.push_back({{m}, 1});
        }
    }
    for (std::size_t i = 0; i < group.Count; ++i)
    {
        items.push_back({{group.Slots[i]}, 1});
    }
    return items;
}

// Long blocks make the hand-over rare; with per-molecule buffers the
// block shrinks so that memory stays bounded.
std::uint64_t CStepEngine::BlockLength() const
{
    std::uint64_t block = EngineBlockSteps;
    const std::size_t count = Slots.size();
    if (Storage != EStorage::StepSums && count > 0)
    {
        // RunRouted keeps two sets of photon steps in the same memory.
        const std::uint64_t budget = Storage == EStorage::MoleculeRows
                                         ? TraceBufferEntries
                                         : PhotonBufferEntries / (Way == EWay::Routed ? 2 : 1);
        block = std::clamp<std::uint64_t>(budget / count, 16, EngineBlockSteps);
    }
    if (Lattice.EngineBlockLimit != 0)
    {
        block = std::min(block, Lattice.EngineBlockLimit);
    }
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>(block, Lattice.TotalSteps));
}

// Advance a block, then deliver it in step order; the molecules' rows
// (traces) written and cleared before the next block advances.
struct CStepEngine::CInOrderWay
{
    static constexpr bool Overlapping = false;
    static constexpr std::uint64_t Lag = 0;
    CStepEngine& E;

    bool Prepare(std::uint64_t) const { return true; }
    bool Deliver(std::uint64_t k) const
    {
        const std::uint64_t steps = E.StepsOf(k);
        if (!E.RunInOrder(k * E.Block, steps))
        {
            return false;
        }
        if (E.Storage != EStorage::StepSums)
        {
            E.CarryLastStepPhotons(steps);
        }
        if (E.Storage == EStorage::MoleculeRows)
        {
            E.WriteTraces(steps);
        }
        E.ClearRows(steps);
        return true;
    }
    bool End() const { return true; }
};

// Only the threads' rows of step sums: the caller delivers block k to the
// detector while the workers advance block k + 1 into the other set of rows.
struct CStepEngine::COverlappedWay
{
    static constexpr bool Overlapping = true;
    static constexpr std::uint64_t Lag = 0;
    CStepEngine& E;

    bool Prepare(std::uint64_t) const
    {
        E.Delivering = E.Filling;
        E.Filling ^= 1U;
        return true;
    }
    bool Deliver(std::uint64_t k) const { return E.RunInOrder(k * E.Block, E.StepsOf(k)); }
    bool End() const { return true; }
};

// Block k's photons are transmitted and placed (the molecules on the
// threads), then the caller records them in step order while the workers
// advance block k + 1, whose draws touch neither the detector nor the
// block's arrivals.
struct CStepEngine::CPlacedWay
{
    static constexpr bool Overlapping = true;
    static constexpr std::uint64_t Lag = 0;
    CStepEngine& E;

    bool Prepare(std::uint64_t k) const
    {
        const std::uint64_t steps = E.StepsOf(k);
        E.OrderEvents(steps);
        if (!E.PlaceBlock(k * E.Block, steps))
        {
            return false;
        }
        E.CarryLastStepPhotons(steps);
        return true;
    }
    bool Deliver(std::uint64_t k) const { return E.RecordPlacedBlock(k * E.Block, E.StepsOf(k)); }
    bool End() const { return true; }
};

bool CStepEngine::Run()
{
    switch (Way)
    {
    case EWay::Overlapped:
        return RunBlocks(COverlappedWay{*this});
    case EWay::Placed:
        return RunBlocks(CPlacedWay{*this});
    case EWay::Routed:
        return RunRouted();
    case EWay::InOrder:
        break;
    }
    return RunBlocks(CInOrderWay{*this});
}

// The photons (after transmission) of molecule m's last step of the block.
std::int32_t CStepEngine::LastStepPhotons(std::size_t m, std::uint64_t steps) const
{
    if (Storage == EStorage::MoleculeRows)
    {
        return Photons[m * Block + steps - 1];
    }
    const std::size_t n = EventCounts[m];
    return n > 0 && EventSteps[m * Block + n - 1] == steps - 1 ? EventValues[m * Block + n - 1] : 0;
}

// The next block starts from each molecule's last step of this one.
void CStepEngine::CarryLastStepPhotons(std::uint64_t steps)
{
    for (std::size_t m = 0; m < Slots.size(); ++m)
    {
        Slots[m].Molecule->StepPhotons = LastStepPhotons(m, steps);
    }
}

// A finished run's bleaching events, counted by the threads, into the total.
void CStepEngine::AddBleachEvents() const
{
    for (const std::uint32_t events : BleachEvents)
    {
        BleachedCount += events;
    }
}

// The rows of photons all 0 again for the next block: only the steps
// that delivered photons, where they are known.
void CStepEngine::ClearRows(std::uint64_t steps)
{
    if (Storage != EStorage::MoleculeRows)
    {
        return; // no rows
    }
    for (std::size_t m = 0; m < Slots.size(); ++m)
    {
        if (Thin)
        {
            const std::uint32_t* found = &EventSteps[m * Block];
            for (std::size_t e = 0; e < EventCounts[m]; ++e)
            {
                Photons[m * Block + found[e]] = 0;
            }
        }
        else
        {
            std::fill_n(&Photons[m * Block], steps, 0);
        }
    }
}

void CStepEngine::WriteTraces(std::uint64_t steps)
{
    const std::size_t count = Slots.size();
    std::atomic<std::size_t> nextMolecule{0};
    auto write = [&](unsigned)
    {
        for (;;)
        {
            const std::size_t m = nextMolecule.fetch_add(1, std::memory_order_relaxed);
            if (m >= count)
            {
                break;
            }
            Lattice.Output->WriteTraceBlock(
                Slots[m].Species, Slots[m].Index,
                {&Positions[m * Block * 3], &Photons[m * Block], steps});
        }
    };
    Pool.Run(write);
}

} // namespace engine

} // namespace vdm
