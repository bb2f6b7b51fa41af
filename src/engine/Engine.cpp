#include "engine/Engine.h"

#include "engine/WorkerPool.h"
#include "kernels/StepKernel.h"
#include "model/Lattice.h"
#include "model/StepRules.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <span>
#include <type_traits>
#include <utility>

#if defined(VDM_HAVE_OPENMP)
#include <omp.h>
#endif

// The step engine computes exactly what the reference loop computes, in a
// different order: every molecule draws only from its own random source, so
// within a block of steps each molecule can run through all steps on its own
// (in parallel over molecules). Only the step's photon sum, the transmission
// draws from the one shared source, the detector and the progress lines
// need the step order; they follow block by block, sequentially.

namespace vdm
{

namespace
{

bool IsPowerOfTwo(double v)
{
    int exponent = 0;
    return std::isfinite(v) && v > 0.0 && std::frexp(v, &exponent) == 0.5;
}

} // namespace

CUnderflowBand UnderflowBand(double meanAtCenter)
{
    // With T = e^exponent, the library's exp() is taken to return 0 for
    // T <= 2^-1076 and otherwise a value within T / 1024 + 2^-1074 of T;
    // the product mean = meanAtCenter x exp() is 0 exactly when it rounds
    // below 2^-1074, that is when it is at most 2^-1075.
    const double m = meanAtCenter;
    constexpr double ln2 = std::numbers::ln2;
    double zero = -1076.0 * ln2;
    if (m < 0.5)
    {
        // m (T (1 + 2^-10) + 2^-1074) < 2^-1075
        zero = std::max(zero, -1075.0 * ln2 + std::log((1.0 - 2.0 * m) / (m * (1.0 + 0x1p-10))));
    }
    // m (T (1 - 2^-10) - 2^-1074) > 2^-1075
    const double near = -1075.0 * ln2 + std::log((1.0 / m + 2.0) / (1.0 - 0x1p-10));
    // The margins cover the rounding of log() and of the approximate exponent.
    return {zero - 1e-6, near + 1e-6};
}

bool IsRegular(const CEmissionConstants& c)
{
    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    return positive(c.GridX) && positive(c.GridY) && positive(c.GridZ) &&
           std::isfinite(c.StepLength) && c.StepLength >= 0.0;
}

CEmissionConstants CEmissionConstants::For(const CLattice& lattice, const CMolecule& molecule)
{
    const auto& unit = lattice.DetectionUnit;
    CEmissionConstants c;
    c.GridX = lattice.GridX;
    c.GridY = lattice.GridY;
    c.GridZ = lattice.GridZ;
    c.CenterX = unit.CenterX;
    c.CenterY = unit.CenterY;
    c.CenterZ = unit.CenterZ;
    c.WXY2 = unit.WXY2;
    c.WZ2 = unit.WZ2;
    // x / w equals x * (1 / w) to the bit only when w is a power of two.
    c.ExactReciprocal = IsPowerOfTwo(unit.WXY2) && IsPowerOfTwo(unit.WZ2);
    c.InvWXY2 = 1.0 / unit.WXY2;
    c.InvWZ2 = 1.0 / unit.WZ2;
    c.MeanAtCenter = lattice.TimeStep * molecule.Brightness;
    c.SaturationPerStep = molecule.SaturationPerStep;
    c.StepLength = molecule.StepLength;
    c.BleachLimit = molecule.BleachLimit;
    c.Dark = static_cast<bool>(molecule.Dark);
    c.DarkIntervals = c.Dark && molecule.Dark->RecordIntervals;
    c.DarkDriven = c.Dark && molecule.Dark->ExcitationDriven;

    // Far from the focus the mean is so small that exp(-mean) rounds to 1.0:
    // the Poisson draw then takes one uniform and yields 0, whatever the
    // uniform is. Below FarExponent the mean is under 2^-60, far inside the
    // 2^-54 where that holds, so the rounding of the approximate exponent
    // cannot cross the line. Farther out the mean underflows to 0, which
    // draws nothing: NearExponent and ZeroExponent enclose the line where
    // that happens (see UnderflowBand). A negative saturation or brightness
    // changes the mean's sign: no skip.
    c.FarExponent = -std::numeric_limits<double>::infinity();
    c.NearExponent = -std::numeric_limits<double>::infinity();
    c.ZeroExponent = -std::numeric_limits<double>::infinity();
    c.Bounded = false;
    const double m = c.MeanAtCenter;
    if (std::isfinite(m) && m > 0.0 && m < CRandom::PoissonMeanLimit &&
        !(c.SaturationPerStep < 0.0) && std::isfinite(c.InvWXY2) && std::isfinite(c.InvWZ2) &&
        c.InvWXY2 > 0.0 && c.InvWZ2 > 0.0)
    {
        const double far = std::log(0x1p-60 / m);
        const CUnderflowBand band = UnderflowBand(m);
        if (band.Near < far)
        {
            c.FarExponent = far;
            c.NearExponent = band.Near;
            c.ZeroExponent = band.Zero;
            c.Bounded = true;
        }
    }
    // Runs of steps far from the focus skip the exponent while the molecule
    // certainly stays in its region: between NearExponent and FarExponent,
    // or below ZeroExponent.
    c.FarSkipping = false;
    c.FarRadius = c.NearRadius = c.ZeroRadius = c.ScaledStep = 0.0;
    c.ReachesZero = true;
    if (c.Bounded && IsRegular(c))
    {
        const double fx = std::max(c.CenterX, c.GridX - c.CenterX);
        const double fy = std::max(c.CenterY, c.GridY - c.CenterY);
        const double fz = std::max(c.CenterZ, c.GridZ - c.CenterZ);
        const double deepest = MdeExponentByReciprocals(
            CFocusDistance<double>{fx * fx + fy * fy, fz * fz}, c.InvWXY2, c.InvWZ2);
        c.ReachesZero = !(deepest > c.ZeroExponent + 1.0);
        c.FarRadius = std::sqrt(-0.5 * c.FarExponent);
        c.NearRadius = std::sqrt(-0.5 * c.NearExponent);
        c.ZeroRadius = std::sqrt(-0.5 * c.ZeroExponent);
        c.ScaledStep = c.StepLength * std::sqrt(std::max(c.InvWXY2, c.InvWZ2));
        // Steps far below the coordinates' resolution could move a coordinate
        // by more than StepLength through rounding alone.
        const double edge = std::max({c.GridX, c.GridY, c.GridZ});
        const bool resolved = c.StepLength == 0.0 || c.StepLength >= edge * 0x1p-40;
        c.FarSkipping = resolved && std::isfinite(c.FarRadius) && std::isfinite(c.ZeroRadius);
    }
    return c;
}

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

namespace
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

// The step engine of one cycle, in its phases: work items, block length,
// then block by block the parallel advance, the in-order phase and the
// traces.
class CStepEngine
{
public:
    CStepEngine(CLattice& lattice, std::uint64_t progressInterval, std::ostream& out)
        : Lattice(lattice), Detector(lattice.DetectionUnit.Detector),
          Kernel(StepKernelFor(lattice.Kernel)), Transmission(lattice.DetectionUnit.Transmission),
          Transmit(Transmission != 100.0), Routed(!lattice.Detectors.empty()),
          Placed(lattice.PlacesPhotons()), Thin(Transmit || Routed || Placed),
          Trace(lattice.SaveTrace), PerMolecule(Thin || Trace), Sparse(Thin && !Trace),
          PlaceApart(Placed && Sparse && !Routed), RouteApart(Routed && Sparse && !Placed),
          PlainDetector(Detector.Plain()), ProgressInterval(progressInterval), Out(out),
          Slots(MakeSlots(lattice)), Items(MakeWorkItems(Slots, Kernel.Lanes)),
          // A thread with no item of its own would only wait at the barriers;
          // RunRouted's detectors are items of its jobs too.
          Threads(EngineThreadCount(lattice.EngineThreads,
                                    Items.size() + (RouteApart ? lattice.Detectors.size() : 0))),
          Pool(Threads)
    {
        Block = BlockLength();
        Overlap = !PerMolecule && Threads > 1;
        const std::size_t count = Slots.size();
        Photons = CZeroedBuffer<std::int32_t>(PerMolecule && !Sparse ? count * Block : 0);
        // One row per thread (two sets when overlapping); row 0 also takes
        // the sums of each step.
        StepSums.resize(PerMolecule ? Block : (Overlap ? 2 : 1) * Threads * Block);
        Positions.resize(Trace ? count * Block * 3 : 0);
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
        if (Sparse)
        {
            EventValues = std::make_unique_for_overwrite<std::int32_t[]>(count * Block);
            SingleRows.resize(Threads * Block);
        }
        if (RouteApart)
        {
            SpareSteps = std::make_unique_for_overwrite<std::uint32_t[]>(count * Block);
            SpareValues = std::make_unique_for_overwrite<std::int32_t[]>(count * Block);
            SpareCounts.resize(count);
        }
        if (PlaceApart)
        {
            OrderOf = std::make_unique_for_overwrite<std::uint32_t[]>(count * Block);
            ThreadArrivals.resize(Threads);
            ThreadScratch.resize(Threads);
        }
        if (Routed)
        {
            DetectorSums.resize(lattice.Detectors.size());
            Split.resize(lattice.Detectors.size());
            // Two sets: one routed while the detectors record the other.
            DetectorRows.resize(Sparse ? 2 * lattice.Detectors.size() * Block : 0);
            Cursor.resize(Sparse ? count : 0);
            Heap.reserve(Sparse ? count : 0);
            for (const CSlot& slot : Slots)
            {
                SlotRoutes.push_back(&lattice.Routes[slot.Species]);
            }
        }
    }

    bool Run()
    {
        if (Overlap)
        {
            return RunOverlapped();
        }
        if (RouteApart)
        {
            return RunRouted();
        }
        if (PlaceApart)
        {
            return RunPlaced();
        }
        const std::uint64_t total = Lattice.TotalSteps;
        for (std::uint64_t first = 0; first < total; first += Block)
        {
            if (Lattice.StopRequested())
            {
                return false;
            }
            const std::uint64_t steps = std::min(Block, total - first);
            AdvanceBlock(steps);
            if (!RunInOrder(first, steps))
            {
                return false;
            }
            if (PerMolecule)
            {
                CarryLastStepPhotons(steps);
            }
            if (Trace)
            {
                WriteTraces(steps);
            }
            ClearRows(steps);
        }
        AddBleachEvents();
        return true;
    }

private:
    // Placed photons of one detector: block k's photons are transmitted and
    // placed (the molecules on the threads), then the caller records them
    // in step order while the workers advance block k + 1, whose draws touch
    // neither the detector nor the block's arrivals.
    bool RunPlaced()
    {
        const std::uint64_t total = Lattice.TotalSteps;
        if (total == 0 || Lattice.StopRequested())
        {
            return total == 0;
        }
        AdvanceBlock(std::min(Block, total));
        for (std::uint64_t first = 0; first < total; first += Block)
        {
            const std::uint64_t steps = std::min(Block, total - first);
            const std::uint64_t next = first + steps;
            OrderEvents(steps);
            if (!PlaceBlock(first, steps))
            {
                return false;
            }
            CarryLastStepPhotons(steps);
            const bool more = next < total;
            if (more)
            {
                if (Lattice.StopRequested())
                {
                    return false;
                }
                StartAdvance(std::min(Block, total - next));
            }
            // A stop ends the run after the running advance, in order.
            const bool delivered = RecordPlacedBlock(first, steps);
            if (more)
            {
                FinishAdvance();
            }
            if (!delivered)
            {
                return false;
            }
        }
        AddBleachEvents();
        return true;
    }

    // Several detectors without traces, a pipeline of three blocks: while
    // the workers advance block k + 1 (into the spare set of photon steps),
    // the caller routes block k (in order, from the routing source) into a
    // row of each detector's photons per step, the detectors make their
    // counts of block k - 1 side by side on the same threads (each draws
    // from its own sources only), and the caller then adds up block k - 2's
    // counts, writes its progress and files and merges its tags.
    bool RunRouted()
    {
        const std::uint64_t total = Lattice.TotalSteps;
        if (total == 0)
        {
            return true;
        }
        const std::uint64_t blocks = (total + Block - 1) / Block;
        const auto stepsOf = [&](std::uint64_t b) { return std::min(Block, total - b * Block); };
        const std::size_t rowSet = Lattice.Detectors.size() * Block;
        AdvanceBlock(stepsOf(0));
        FillSpare = true;
        // The block whose counts are made but not yet delivered, if any.
        bool pending = false;
        std::uint64_t pendingBlock = 0;
        for (std::uint64_t k = 0; k <= blocks; ++k)
        {
            if (Lattice.StopRequested())
            {
                return false;
            }
            HandOverTags();
            // Block k - 1's detectors: side by side in this round's job, or
            // (tags that could grow too many to hold) in order by the caller.
            bool parallel = false;
            if (k > 0)
            {
                ChainRows = ((k - 1) % 2) * rowSet;
                parallel = DetectorsFit(stepsOf(k - 1));
                if (parallel)
                {
                    DetectorSteps = stepsOf(k - 1);
                    NextDetector.store(0, std::memory_order_relaxed);
                    DetectorTasks = Lattice.Detectors.size();
                }
            }
            const bool advance = k + 1 < blocks;
            if (advance)
            {
                StartAdvance(stepsOf(k + 1));
            }
            else if (parallel)
            {
                Pool.Start(DetectorJob);
            }
            if (k < blocks)
            {
                RouteRows = (k % 2) * rowSet;
                RouteBlock(stepsOf(k));
                if (k + 1 == blocks)
                {
                    CarryLastStepPhotons(stepsOf(k)); // no advance runs now
                }
            }
            if (pending)
            {
                DeliverBlock(pendingBlock * Block, stepsOf(pendingBlock), &CNamedDetector::Ready);
                pending = false;
            }
            bool recorded = true;
            if (k > 0 && !parallel)
            {
                // In order, the tags merged as they come: delivered here.
                recorded = RecordDetectorsInOrder(stepsOf(k - 1));
                if (recorded)
                {
                    DeliverBlock((k - 1) * Block, stepsOf(k - 1), nullptr);
                    if (Lattice.TimeTagMode)
                    {
                        Lattice.MergeDetectorTags();
                    }
                }
            }
            else if (k > 0)
            {
                pending = true;
                pendingBlock = k - 1;
            }
            if (advance)
            {
                FinishAdvance();
                SwapEventSets();
            }
            else if (parallel)
            {
                Pool.Wait();
            }
            DetectorTasks = 0;
            if (!recorded)
            {
                return false;
            }
        }
        if (Lattice.StopRequested())
        {
            return false;
        }
        HandOverTags();
        if (pending)
        {
            DeliverBlock(pendingBlock * Block, stepsOf(pendingBlock), &CNamedDetector::Ready);
        }
        AddBleachEvents();
        return true;
    }

    // The photon steps the workers just advanced become the ones to route.
    void SwapEventSets()
    {
        std::swap(EventSteps, SpareSteps);
        std::swap(EventValues, SpareValues);
        std::swap(EventCounts, SpareCounts);
    }

    // The tags of the block the detectors just recorded set aside to be
    // merged while they record the next.
    void HandOverTags()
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
    void RouteBlock(std::uint64_t steps)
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

    // Side by side, the tags a detector holds until the block is merged must
    // stay bounded: the block's photons and the afterpulses still to come,
    // each with an afterpulse, and the background with room to spare.
    bool DetectorsFit(std::uint64_t steps) const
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
    void RecordDetectorBlock(std::size_t d)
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
    void RecordDetectorTasks()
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

    struct CDetectorJob
    {
        CStepEngine* Engine;
        void operator()(unsigned) const { Engine->RecordDetectorTasks(); }
    };

    // A block whose tags could grow too many to hold: its steps one by one,
    // merging whenever the tags pass the limit. False when a stop ends it.
    bool RecordDetectorsInOrder(std::uint64_t steps)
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
    void DeliverBlock(std::uint64_t first, std::uint64_t steps,
                      std::vector<std::int64_t> CNamedDetector::*tags)
    {
        if (steps == 0 || Lattice.StopRequested())
        {
            return;
        }
        AddUpDetectorCounts(first + steps);
        for (std::uint64_t j = 0; j < steps; ++j)
        {
            if (--UntilProgress == 0)
            {
                Lattice.WriteProgress(first + j, Out);
                UntilProgress = ProgressInterval;
            }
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
    void AddUpDetectorCounts(std::uint64_t end)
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

    // Only the threads' rows of step sums, and workers: the caller delivers
    // block k to the detector while the workers advance block k + 1 into the
    // other set of rows, and joins that advance when it is done.
    bool RunOverlapped()
    {
        const std::uint64_t total = Lattice.TotalSteps;
        if (total == 0 || Lattice.StopRequested())
        {
            return total == 0;
        }
        AdvanceBlock(std::min(Block, total));
        for (std::uint64_t first = 0; first < total; first += Block)
        {
            const std::uint64_t steps = std::min(Block, total - first);
            const std::uint64_t next = first + steps;
            Delivering = Filling;
            const bool more = next < total;
            if (more)
            {
                if (Lattice.StopRequested())
                {
                    return false;
                }
                Filling ^= 1U;
                StartAdvance(std::min(Block, total - next));
            }
            // A stop ends the run after the running advance, in order.
            const bool delivered = RunInOrder(first, steps);
            if (more)
            {
                FinishAdvance();
            }
            if (!delivered)
            {
                return false;
            }
        }
        AddBleachEvents();
        return true;
    }

    static std::vector<CSlot> MakeSlots(CLattice& lattice)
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
    static std::vector<CWorkItem> MakeWorkItems(const std::vector<CSlot>& slots, std::size_t lanes)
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
    std::uint64_t BlockLength() const
    {
        std::uint64_t block = EngineBlockSteps;
        const std::size_t count = Slots.size();
        if (PerMolecule && count > 0)
        {
            // RunRouted keeps two sets of photon steps in the same memory.
            const std::uint64_t budget =
                Trace ? TraceBufferEntries : PhotonBufferEntries / (RouteApart ? 2 : 1);
            block = std::clamp<std::uint64_t>(budget / count, 16, EngineBlockSteps);
        }
        if (Lattice.EngineBlockLimit != 0)
        {
            block = std::min(block, Lattice.EngineBlockLimit);
        }
        return std::max<std::uint64_t>(1, std::min<std::uint64_t>(block, Lattice.TotalSteps));
    }

    // One work item through a block: photons per molecule into its row of
    // photons, or added to the thread's row of step sums.
    void Advance(const CWorkItem& item, std::uint64_t steps, unsigned thread)
    {
        std::uint32_t* const sums =
            PerMolecule ? nullptr : &StepSums[(Filling * Threads + thread) * Block];
        const bool lanes = item.Count > 1;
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
            if (Sparse)
            {
                // A single molecule's row of every step is the thread's own.
                rows[l] = lanes ? nullptr : &SingleRows[thread * Block];
            }
            else
            {
                rows[l] = PerMolecule ? &Photons[m * Block] : nullptr;
            }
            traces[l] = Trace ? &Positions[m * Block * 3] : nullptr;
            photonSteps[l] = Thin ? &FillSteps[m * Block] : nullptr;
            photonCounts[l] = Sparse ? &FillValues[m * Block] : nullptr;
        }
        const CGroup group{molecules,
                           constants,
                           rows,
                           traces,
                           sums,
                           events,
                           Thin && lanes ? photonSteps : nullptr,
                           Sparse && lanes ? photonCounts : nullptr,
                           photonStepCounts};
        const auto recording = static_cast<std::size_t>(
            Trace ? ERecording::PerStepAndPositions
                  : (PerMolecule ? ERecording::PerStep : ERecording::Sums));
        (lanes ? Kernel.Group : Kernel.Single)[recording](group, steps);
        for (std::size_t l = 0; l < item.Count; ++l)
        {
            BleachEvents[item.Slots[l]] += events[l];
            if (Thin)
            {
                // The scalar step loop writes every step of its row: its photon steps
                // are found there, while the row is still in the cache.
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
    // and (sparse) their photons.
    void FindEvents(std::size_t m, const std::int32_t* row, std::uint64_t steps)
    {
        std::uint32_t* found = &FillSteps[m * Block];
        std::int32_t* values = Sparse ? &FillValues[m * Block] : nullptr;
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

    // The parallel advance: every molecule through the block, work items
    // handed out one at a time (molecules near the focus cost more:
    // exponentials, photons), so that no thread waits long for another;
    // with transmission each molecule's photon steps are found there too.
    // Per-molecule rows without transmission are summed by step, in parallel
    // as well.
    void AdvanceBlock(std::uint64_t steps)
    {
        StartAdvance(steps);
        FinishAdvance();
    }

    // The advance in two halves: opened to the workers, and joined by the
    // caller, who returns when it is done.
    void StartAdvance(std::uint64_t steps)
    {
        FillSteps = FillSpare ? SpareSteps.get() : EventSteps.get();
        FillValues = FillSpare ? SpareValues.get() : EventValues.get();
        FillCounts = FillSpare ? SpareCounts.data() : EventCounts.data();
        NextItem.store(0, std::memory_order_relaxed);
        AdvanceSteps = steps;
        std::fill_n(&Joined[Filling * Threads], Threads, char{0});
        Pool.Start(AdvanceJob);
    }

    void FinishAdvance()
    {
        Pool.Wait();
        const std::uint64_t steps = AdvanceSteps;
        std::vector<unsigned>& rows = JoinedRows[Filling];
        rows.clear();
        for (unsigned t = 0; t < Threads; ++t)
        {
            if (Joined[Filling * Threads + t] != 0)
            {
                rows.push_back(t);
            }
        }
        if (PerMolecule && !Thin)
        {
            const std::size_t count = Slots.size();
            constexpr std::uint64_t chunk = 1024;
            std::atomic<std::uint64_t> nextChunk{0};
            auto sum = [&](unsigned)
            {
                for (;;)
                {
                    const std::uint64_t begin =
                        nextChunk.fetch_add(chunk, std::memory_order_relaxed);
                    if (begin >= steps)
                    {
                        break;
                    }
                    for (std::uint64_t j = begin; j < std::min(begin + chunk, steps); ++j)
                    {
                        std::uint32_t total = 0;
                        for (std::size_t m = 0; m < count; ++m)
                        {
                            total = SaturatingAdd(
                                total, static_cast<std::uint32_t>(Photons[m * Block + j]));
                        }
                        StepSums[j] = total;
                    }
                }
            };
            Pool.Run(sum);
        }
    }

    // Thread t's part of the advance: work items until none are left.
    void AdvanceItems(unsigned t)
    {
        RecordDetectorTasks();
        const std::uint64_t steps = AdvanceSteps;
        if (!PerMolecule)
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

    struct CAdvanceJob
    {
        CStepEngine* Engine;
        void operator()(unsigned t) const { Engine->AdvanceItems(t); }
    };

    // The step's photon sum without transmission: the threads' rows added, or
    // the per-molecule rows' sum.
    std::uint32_t StepSum(std::uint64_t j) const
    {
        if (PerMolecule)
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

    // The photons of the block in the order the transmission test draws them:
    // step by step, and within a step molecule by molecule. A counting sort
    // by step of each molecule's photon steps; costs what the photons and
    // the steps number, not molecules times steps.
    void OrderEvents(std::uint64_t steps)
    {
        const std::size_t count = Slots.size();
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
                Ordered[at] = m * Block + (Sparse ? e : found[e]);
                if (Routed)
                {
                    OrderedSlot[at] = m;
                }
                if (PlaceApart)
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

    // In step order: transmission thinning (molecule by molecule, photon by
    // photon, from the one shared source), the routing to several detectors
    // (the same order, its own source), detector, progress. False when a stop
    // abandons the block.
    bool RunInOrder(std::uint64_t first, std::uint64_t steps)
    {
        CRandom& transmissionRandom = Lattice.DetectionUnit.Random;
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
                if (Placed)
                {
                    Lattice.BeginPlacedStep();
                }
                for (std::size_t e = StepStart[j]; e < StepStart[j + 1]; ++e)
                {
                    std::int32_t& n = Sparse ? EventValues[Ordered[e]] : Photons[Ordered[e]];
                    if (Transmit)
                    {
                        n = TransmittedPhotons(transmissionRandom, n, Transmission);
                    }
                    stepSum = SaturatingAdd(stepSum, static_cast<std::uint32_t>(n));
                    if (Placed)
                    {
                        // Every photon step of the molecule takes its intervals, in
                        // step order, transmitted or not.
                        const std::size_t m = Ordered[e] / Block;
                        const CBrightIntervals bright =
                            TakeStepIntervals(Slots[m].Molecule->Dark.get());
                        if (n > 0)
                        {
                            Lattice.PlaceStepPhotons(Slots[m].Species, m, n, nullptr, bright);
                        }
                    }
                }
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
            // k mod interval == 0, without a division per step.
            if (--UntilProgress == 0)
            {
                Lattice.WriteProgress(first + j, Out);
                UntilProgress = ProgressInterval;
            }
        }
        return true;
    }

    // Placed photons of one detector: the transmission test in step order,
    // then every molecule's placement on the threads (each molecule draws
    // from its own source, so the order of the molecules does not matter).
    // False when a stop abandons the block.
    bool PlaceBlock(std::uint64_t first, std::uint64_t steps)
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
                            rule, emitter,
                            CStepSpan::For(starts(k), starts(k + 1), Lattice.PulseGrid),
                            static_cast<std::uint32_t>(n), arrivals, ThreadScratch[t], nullptr,
                            bright);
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
    bool RecordPlacedBlock(std::uint64_t first, std::uint64_t steps)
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
                    std::copy_n(BlockArrivals.data() + ArrivalStart[e], ArrivalCount[e],
                                row + count);
                }
                count += ArrivalCount[e];
            }
            const std::span<const std::int64_t> ticks(row, count);
            if (to - from > 1 || !std::is_sorted(ticks.begin(), ticks.end()))
            {
                SortArrivals(row, row + count);
            }
            Detector.RecordArrivalStep(ticks.data(), ticks.size());
            if (--UntilProgress == 0)
            {
                Lattice.WriteProgress(first + j, Out);
                UntilProgress = ProgressInterval;
            }
        }
        return true;
    }

    // RunInOrder with several detectors: each molecule's photons of a step
    // (transmitted) routed, then every detector's step.
    bool RouteInOrder(std::uint64_t first, std::uint64_t steps)
    {
        CRandom& transmissionRandom = Lattice.DetectionUnit.Random;
        CRandom& routingRandom = Lattice.RoutingRandom;
        for (std::uint64_t j = 0; j < steps; ++j)
        {
            if (Lattice.StopRequested()) [[unlikely]]
            {
                return false;
            }
            std::fill(DetectorSums.begin(), DetectorSums.end(), 0u);
            if (Placed)
            {
                Lattice.BeginPlacedStep();
            }
            for (std::size_t e = StepStart[j]; e < StepStart[j + 1]; ++e)
            {
                std::int32_t& n = Sparse ? EventValues[Ordered[e]] : Photons[Ordered[e]];
                if (Transmit)
                {
                    n = TransmittedPhotons(transmissionRandom, n, Transmission);
                }
                if (Placed)
                {
                    // Each molecule's own share of the detectors, for its placement.
                    std::fill(Split.begin(), Split.end(), 0u);
                    RoutePhotons(routingRandom, n, *SlotRoutes[OrderedSlot[e]], Split.data());
                    for (std::size_t d = 0; d < Split.size(); ++d)
                    {
                        DetectorSums[d] = SaturatingAdd(DetectorSums[d], Split[d]);
                    }
                    const std::size_t m = OrderedSlot[e];
                    const CBrightIntervals bright =
                        TakeStepIntervals(Slots[m].Molecule->Dark.get());
                    if (n > 0)
                    {
                        Lattice.PlaceStepPhotons(Slots[m].Species, m, n, Split.data(), bright);
                    }
                    continue;
                }
                RoutePhotons(routingRandom, n, *SlotRoutes[OrderedSlot[e]], DetectorSums.data());
            }
            if (Placed)
            {
                Lattice.RecordPlacedStep();
            }
            else
            {
                Lattice.RecordDetectorSteps(DetectorSums.data());
            }
            if (--UntilProgress == 0)
            {
                Lattice.WriteProgress(first + j, Out);
                UntilProgress = ProgressInterval;
            }
        }
        return true;
    }

    // The photons (after transmission) of molecule m's last step of the block.
    std::int32_t LastStepPhotons(std::size_t m, std::uint64_t steps) const
    {
        if (!Sparse)
        {
            return Photons[m * Block + steps - 1];
        }
        const std::size_t n = EventCounts[m];
        return n > 0 && EventSteps[m * Block + n - 1] == steps - 1 ? EventValues[m * Block + n - 1]
                                                                   : 0;
    }

    // The rows of photons all 0 again for the next block: only the steps
    // that delivered photons, where they are known.
    // The next block starts from each molecule's last step of this one.
    void CarryLastStepPhotons(std::uint64_t steps)
    {
        for (std::size_t m = 0; m < Slots.size(); ++m)
        {
            Slots[m].Molecule->StepPhotons = LastStepPhotons(m, steps);
        }
    }

    // A finished run's bleaching events, counted by the threads, into the total.
    void AddBleachEvents() const
    {
        for (const std::uint32_t events : BleachEvents)
        {
            BleachedCount += events;
        }
    }

    void ClearRows(std::uint64_t steps)
    {
        if (Sparse)
        {
            return; // no rows
        }
        if (Thin)
        {
            for (std::size_t m = 0; m < Slots.size(); ++m)
            {
                const std::uint32_t* found = &EventSteps[m * Block];
                for (std::size_t e = 0; e < EventCounts[m]; ++e)
                {
                    Photons[m * Block + found[e]] = 0;
                }
            }
        }
        else if (PerMolecule)
        {
            for (std::size_t m = 0; m < Slots.size(); ++m)
            {
                std::fill_n(&Photons[m * Block], steps, 0);
            }
        }
    }

    void WriteTraces(std::uint64_t steps)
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
    const bool Trace;
    const bool PerMolecule;
    // With transmission and no traces, the photons are kept only as each
    // molecule's list of photon steps and counts, not in rows of every step.
    const bool Sparse;
    // Placed photons of one detector without traces: placed on the threads.
    const bool PlaceApart;
    // Several detectors without traces or placement: RunRouted, which
    // routes a block while the next advances into a spare set of photon steps.
    const bool RouteApart;
    // The detector's settings hold for the whole cycle.
    const bool PlainDetector;
    const std::uint64_t ProgressInterval;
    std::ostream& Out;
    std::uint64_t UntilProgress = 1; // step 0 shows progress

    const std::vector<CSlot> Slots;
    const std::vector<CWorkItem> Items;
    const unsigned Threads;
    CWorkerPool Pool;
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
    bool Overlap = false;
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
    // PlaceApart: each photon step's place in step order (by molecule and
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
    // Sparse: each molecule's photons beside its photon steps, and a row of
    // every step per thread for the single molecules' scalar loop.
    std::unique_ptr<std::int32_t[]> EventValues;
    std::vector<std::int32_t> SingleRows;
};

} // namespace

bool CLattice::RunStepsEngine(std::uint64_t progressInterval, std::ostream& out)
{
    CStepEngine engine(*this, progressInterval, out);
    return engine.Run();
}

} // namespace vdm
