#pragma once

// The step engine of one cycle (CLattice::RunStepsEngine), shared by the
// files that define its phases: StepEngine.cpp (the set-up and the ways a
// cycle runs through its blocks), EngineAdvance.cpp (the parallel advance),
// EngineInOrder.cpp (the phase in step order), EnginePlaced.cpp (placed
// photons of one detector), EngineRouted.cpp (several detectors).
//
// The engine computes exactly what the reference loop computes, in a
// different order: every molecule draws only from its own random source, so
// within a block of steps each molecule can run through all steps on its own
// (in parallel over molecules). Only the step's photon sum, the transmission
// draws from the one shared source, the detector and the progress lines
// need the step order; they follow block by block, sequentially.

#include "engine/Engine.h"
#include "engine/WorkerPool.h"
#include "kernels/StepKernel.h"
#include "model/Lattice.h"
#include "random/Saturating.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

namespace vdm::engine
{

// A buffer of zeros that costs no time until it is written: the operating
// system hands out zeroed pages on first use, and with transmission most
// rows of photons are only ever written where a step delivered photons.
template <typename T> class CZeroedBuffer
{
public:
    CZeroedBuffer() = default;
    explicit CZeroedBuffer(std::size_t n)
        : Data(n > 0 ? static_cast<T*>(std::calloc(n, sizeof(T))) : nullptr)
    {
        if (n > 0 && Data == nullptr)
        {
            throw std::bad_alloc();
        }
    }
    T& operator[](std::size_t i) { return Data.get()[i]; }
    const T& operator[](std::size_t i) const { return Data.get()[i]; }

private:
    struct CFree
    {
        void operator()(T* p) const { std::free(p); }
    };
    std::unique_ptr<T, CFree> Data;
};

// One molecule of the lattice, with the constants of its steps.
struct CSlot
{
    CMolecule* Molecule;
    std::size_t Species;
    std::size_t Index;
    CEmissionConstants Constants;
};

// A group of the kernel's lane count of molecules for its lane kernel, or
// one molecule for its scalar step loop.
struct CWorkItem
{
    std::size_t Slots[MaxLanes];
    std::size_t Count;
};

// Where a block's photons are kept, chosen once per cycle; each is the
// kernels' recording of the same index (ERecording).
enum class EStorage
{
    // Only each step's sum, in a row per thread (no transmission, no traces).
    StepSums,
    // Each molecule's list of photon steps and their photons (transmission,
    // several detectors or placement, without traces).
    PhotonSteps,
    // A row of every step per molecule, and its positions (traces); with
    // transmission its photon steps are listed beside the row.
    MoleculeRows,
};

// How a cycle runs through its blocks, chosen once per cycle.
enum class EWay
{
    // Advance a block, then deliver it in step order.
    InOrder,
    // Step sums on several threads: block k delivered in step order while
    // the workers advance block k + 1 into the other set of rows.
    Overlapped,
    // Placed photons of one detector without traces: block k placed on the
    // threads, then recorded while the workers advance block k + 1.
    Placed,
    // Several detectors without traces or placement: a pipeline of three
    // blocks (RunRouted).
    Routed,
};

class CStepEngine
{
public:
    CStepEngine(CLattice& lattice, std::uint64_t progressInterval, std::ostream& out);

    bool Run();

private:
    static EStorage StorageOf(bool trace, bool thin);
    static EWay WayOf(EStorage storage, const CLattice& lattice);
    static std::vector<CSlot> MakeSlots(CLattice& lattice);
    static std::vector<CWorkItem> MakeWorkItems(const std::vector<CSlot>& slots, std::size_t lanes);
    std::uint64_t BlockLength() const;
    void Allocate();

    // The ways a cycle runs through its blocks (StepEngine.cpp; several
    // detectors in EngineRouted.cpp), each run by RunBlocks.
    struct CInOrderWay;
    struct COverlappedWay;
    struct CPlacedWay;
    struct CRoutedWay;
    template <typename CWay> bool RunBlocks(CWay way);
    bool RunRouted();

    // The parallel advance (EngineAdvance.cpp).
    void Advance(const CWorkItem& item, std::uint64_t steps, unsigned thread);
    void FindEvents(std::size_t m, const std::int32_t* row, std::uint64_t steps);
    void AdvanceBlock(std::uint64_t steps);
    void StartAdvance(std::uint64_t steps);
    void FinishAdvance();
    void SumMoleculeRows(std::uint64_t steps);
    void AdvanceItems(unsigned t);
    struct CAdvanceJob
    {
        CStepEngine* Engine;
        void operator()(unsigned t) const { Engine->AdvanceItems(t); }
    };

    // In step order (EngineInOrder.cpp).
    void OrderEvents(std::uint64_t steps);
    template <typename Take> void TransmitStep(std::uint64_t j, Take take);
    bool RunInOrder(std::uint64_t first, std::uint64_t steps);
    bool RouteInOrder(std::uint64_t first, std::uint64_t steps);
    // The step's photon sum without transmission: the threads' rows added,
    // or the per-molecule rows' sum.
    std::uint32_t StepSum(std::uint64_t j) const
    {
        if (Storage != EStorage::StepSums)
        {
            return StepSums[j];
        }
        std::uint32_t sum = 0;
        for (const unsigned row : JoinedRows[Delivering])
        {
            sum = SaturatingAdd(sum, StepSums[(Delivering * Threads + row) * Block + j]);
        }
        return sum;
    }
    // The photons of an entry of Ordered.
    std::int32_t& PhotonsAt(std::size_t at)
    {
        return Storage == EStorage::PhotonSteps ? EventValues[at] : Photons[at];
    }
    void ShowProgress(std::uint64_t step)
    {
        // k mod interval == 0, without a division per step.
        if (--UntilProgress == 0)
        {
            Lattice.WriteProgress(step, Out);
            UntilProgress = ProgressInterval;
        }
    }

    // Placed photons of one detector (EnginePlaced.cpp).
    bool PlaceBlock(std::uint64_t first, std::uint64_t steps);
    bool RecordPlacedBlock(std::uint64_t first, std::uint64_t steps);

    // Several detectors (EngineRouted.cpp).
    std::uint64_t StepsOf(std::uint64_t b) const
    {
        return std::min(Block, Lattice.TotalSteps - b * Block);
    }
    bool OpenDetectors(std::uint64_t b);
    bool DeliverRound(std::uint64_t k, bool parallel);
    void SwapEventSets();
    void HandOverTags();
    void RouteBlock(std::uint64_t steps);
    // One molecule's photons of step j: transmitted, then routed into the
    // step's column of DetectorRows.
    void RouteEvent(std::int32_t& n, std::size_t m, std::size_t j)
    {
        if (Transmit)
        {
            n = TransmittedPhotons(Lattice.DetectionUnit.Random, n, Transmission);
        }
        RoutePhotons(Lattice.RoutingRandom, n, *SlotRoutes[m], &DetectorRows[RouteRows + j], Block);
    }
    bool DetectorsFit(std::uint64_t steps) const;
    void RecordDetectorBlock(std::size_t d);
    void RecordDetectorTasks();
    struct CDetectorJob
    {
        CStepEngine* Engine;
        void operator()(unsigned) const { Engine->RecordDetectorTasks(); }
    };
    bool RecordDetectorsInOrder(std::uint64_t steps);
    void DeliverBlock(std::uint64_t first, std::uint64_t steps,
                      std::vector<std::int64_t> CNamedDetector::*tags);
    void AddUpDetectorCounts(std::uint64_t end);

    // Between blocks (StepEngine.cpp).
    std::int32_t LastStepPhotons(std::size_t m, std::uint64_t steps) const;
    void CarryLastStepPhotons(std::uint64_t steps);
    void AddBleachEvents() const;
    void ClearRows(std::uint64_t steps);
    void WriteTraces(std::uint64_t steps);

    CLattice& Lattice;
    CDetector& Detector;
    const CStepKernel& Kernel;
    const double Transmission;
    const bool Transmit;
    // Several detectors: each molecule's photons go to them one by one.
    const bool Routed;
    // Each molecule's photons of a step are placed in time by its own rule
    // (lifetimes, pulses).
    const bool Placed;
    // The photons are kept per molecule, in the order the transmission test
    // and the routing draw them.
    const bool Thin;
    const EStorage Storage;
    // The detector's settings hold for the whole cycle.
    const bool PlainDetector;
    const std::uint64_t ProgressInterval;
    std::ostream& Out;
    std::uint64_t UntilProgress = 1; // step 0 shows progress

    const std::vector<CSlot> Slots;
    const std::vector<CWorkItem> Items;
    const unsigned Threads;
    CWorkerPool Pool;
    EWay Way;
    // The kernel's step loops for the storage: lanes side by side, and one
    // molecule alone.
    const CAdvance AdvanceGroup;
    const CAdvance AdvanceSingle;
    std::uint64_t Block = 1;
    CZeroedBuffer<std::int32_t> Photons; // per molecule, a row of the block's steps
    std::vector<std::uint32_t> StepSums; // per thread, a row of the block's steps
    std::vector<double> Positions;       // per molecule, three per step
    std::vector<std::uint32_t> BleachEvents;
    // The threads that joined the block's advance, whose rows of step sums
    // hold its photons.
    // Two sets of rows when overlapping: Filling's are being advanced,
    // Delivering's go to the detector.
    std::vector<char> Joined;
    std::vector<unsigned> JoinedRows[2];
    unsigned Filling = 0;
    unsigned Delivering = 0;
    std::atomic<std::size_t> NextItem{0};
    std::uint64_t AdvanceSteps = 0;
    CAdvanceJob AdvanceJob{this};
    // With transmission: each molecule's photon steps (a row each), and all
    // photons of the block in the transmission's order (StepStart[j] is
    // where step j's begin in Ordered, an index into Photons).
    std::unique_ptr<std::uint32_t[]> EventSteps;
    std::vector<std::size_t> EventCounts;
    // The set the advance writes: these, or (RunRouted, FillSpare) the spare
    // set, which trades places with them once the advance is joined.
    std::uint32_t* FillSteps = nullptr;
    std::int32_t* FillValues = nullptr;
    std::size_t* FillCounts = nullptr;
    bool FillSpare = false;
    std::unique_ptr<std::uint32_t[]> SpareSteps;
    std::unique_ptr<std::int32_t[]> SpareValues;
    std::vector<std::size_t> SpareCounts;
    std::vector<std::size_t> StepStart;
    std::vector<std::size_t> Ordered;
    // Routed: the molecule of each entry of Ordered, each molecule's route,
    // and the step's photons per detector.
    std::vector<std::size_t> OrderedSlot;
    std::vector<const CRoute*> SlotRoutes;
    std::vector<std::uint32_t> DetectorSums;
    std::vector<std::uint32_t> Split; // one molecule's photons of a step per detector
    // EWay::Placed: each photon step's place in step order (by molecule and
    // photon step), the block's arrivals in step order, where each photon
    // step's start and how many it has, the threads' scratch.
    std::unique_ptr<std::uint32_t[]> OrderOf;
    std::vector<std::int64_t> BlockArrivals;
    std::vector<std::size_t> ArrivalStart;
    std::vector<std::uint32_t> ArrivalCount;
    std::vector<std::vector<std::int64_t>> ThreadArrivals;
    std::vector<std::vector<std::uint64_t>> ThreadScratch;
    // RunRouted: each step's photons per detector, and the detectors of the
    // block still to record (while DetectorTasks is open).
    std::vector<std::uint32_t> DetectorRows;
    std::size_t RouteRows = 0;       // where the set being routed begins
    std::size_t ChainRows = 0;       // where the set the detectors record begins
    std::vector<std::size_t> Cursor; // per molecule, its next photon step
    std::vector<std::pair<std::uint32_t, std::size_t>> Heap; // (step, molecule)
    std::uint64_t DetectorSteps = 0;
    std::size_t DetectorTasks = 0;
    std::atomic<std::size_t> NextDetector{0};
    CDetectorJob DetectorJob{this};
    // Several detectors: the block whose counts are made but not yet delivered.
    bool Pending = false;
    std::uint64_t PendingBlock = 0;
    // PhotonSteps: each molecule's photons beside its photon steps, and a row
    // of every step per thread for the single molecules' scalar loop.
    std::unique_ptr<std::int32_t[]> EventValues;
    std::vector<std::int32_t> SingleRows;
};

// The cycle block by block. The ways differ in what readies block k once
// it is advanced (its Prepare), what takes it in step order (Deliver), each
// false when a stop abandons it, and what ends the cycle (End). Overlapping
// ways deliver block k while the workers advance block k + 1 (Prepare leaves
// nothing that advance touches); the others advance block k + 1 after block
// k is delivered. Lag rounds more follow the last block, with no block
// of their own. A stop ends the run after the running advance, in order.
template <typename CWay> bool CStepEngine::RunBlocks(CWay way)
{
    const std::uint64_t total = Lattice.TotalSteps;
    if (total == 0 || Lattice.StopRequested())
    {
        return total == 0;
    }
    const std::uint64_t blocks = (total + Block - 1) / Block;
    AdvanceBlock(StepsOf(0));
    for (std::uint64_t k = 0; k < blocks + CWay::Lag; ++k)
    {
        const bool more = k + 1 < blocks;
        if (!way.Prepare(k))
        {
            return false;
        }
        if (more && CWay::Overlapping)
        {
            if (Lattice.StopRequested())
            {
                return false;
            }
            StartAdvance(StepsOf(k + 1));
        }
        const bool delivered = way.Deliver(k);
        if (more && CWay::Overlapping)
        {
            FinishAdvance();
        }
        if (!delivered)
        {
            return false;
        }
        if (more && !CWay::Overlapping)
        {
            if (Lattice.StopRequested())
            {
                return false;
            }
            AdvanceBlock(StepsOf(k + 1));
        }
    }
    if (!way.End())
    {
        return false;
    }
    AddBleachEvents();
    return true;
}

} // namespace vdm::engine
