#pragma once

#include "random/Random.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace vdm
{

class CDetector;

// The tick of the time tags unless --clock says otherwise: 1 ps.
inline constexpr double DefaultClock = 1e-12; // s

// Ticks of a cycle from which its tags could no longer be binned into steps
// exactly in double arithmetic (ours and that of Python readers alike).
inline constexpr std::int64_t MaxCycleTicks = std::int64_t{1} << 51;

// Index of the arrival-time source under a run seed, beside the detector (0),
// the detection unit (1) and the molecules (2, 3, ...): far beyond any
// molecule, so that no other source moves.
inline constexpr std::uint64_t ArrivalSourceIndex = ~std::uint64_t{0};

// The step a tick belongs to: floor(tick / ticksPerStep) as Python's float
// floor division computes it (tick // ticksPerStep, numpy's floor_divide the
// same), the exact floor of the quotient of the two doubles for ticks below
// MaxCycleTicks. Readers of the time tags bin with this very rule.
std::int64_t StepOfTick(std::int64_t tick, double ticksPerStep);

// The first tick of step k: the least tick t with StepOfTick(t) >= k.
std::int64_t StepStartTick(std::uint64_t k, double ticksPerStep);

// StepStartTick for one number of ticks per step S, once per step: below
// MaxCycleTicks the binning rule is the exact floor of tick / S, so step k
// starts at ceil(k S), and with S = M 2^-Shift exactly that is
// (k M + 2^Shift - 1) >> Shift in integers (up to 104 bits).
class CStepStarts
{
public:
    CStepStarts() = default;
    explicit CStepStarts(double ticksPerStep);

    std::int64_t operator()(std::uint64_t k) const
    {
        if (!Exact) [[unlikely]]
        {
            return Outside(k);
        }
        __extension__ using CWide = unsigned __int128;
        const CWide product = static_cast<CWide>(k) * Mantissa;
        return static_cast<std::int64_t>((product + ((CWide{1} << Shift) - 1)) >> Shift);
    }

private:
    std::int64_t Outside(std::uint64_t k) const;

    double TicksPerStep = 1.0;
    std::uint64_t Mantissa = 1;
    int Shift = 0;
    bool Exact = true;
};

// -ln(u) for u in (0, 1] in the arithmetic of ExponentialFromRaw (Random.h).
double MinusLog(double u);

// The photon detector in continuous time. Each delivered photon arrives at a
// uniform tick inside its step (from a source of its own), background counts
// are a Poisson process, each detected photon or background count causes an
// afterpulse with probability ApFraction / 100 after an exponential delay of
// mean ApDecay (an afterpulse causes none), and after every detected event
// the detector is dead for DeadTime, not prolonged by what falls into it.
// Detected events become time tags (ticks since the start of the cycle),
// handed on in blocks; the count of each step is the number of its tags.
class CTimeTagDetector
{
public:
    // Receives each full block of tags and the rest at the end of a cycle;
    // false asks the detector to stop (a stop request, a failed write).
    using CSink = bool (*)(void* context, const std::int64_t* tags, std::size_t count);

    static constexpr std::size_t BlockTags = std::size_t{1} << 16;
    // Photons of a step placed at once; more are first shared out between
    // halves of the step by binomial draws, so memory stays bounded.
    static constexpr std::uint64_t ChunkPhotons = 4096;

    CTimeTagDetector() = default;
    explicit CTimeTagDetector(CRandom arrivals) : Arrivals(arrivals) {}

    // From the detector's settings and the clock; resets nothing that
    // carries over from cycle to cycle.
    void Configure(const CDetector& detector, double clock);
    void SetSink(CSink sink, void* context)
    {
        Sink = sink;
        SinkContext = context;
    }

    void BeginCycle();
    // The detected events of the next step from the photons the molecules
    // delivered in it; background and afterpulse draws from `random`.
    std::uint64_t RecordStep(std::uint32_t photons, CRandom& random);
    // The same for photons whose arrivals are already placed: `count` ticks
    // in order, none before the step's first tick (NextStepStart); those at
    // or after its end wait for the step they fall in.
    std::uint64_t RecordArrivals(const std::int64_t* ticks, std::size_t count, CRandom& random);
    // The ticks [first, end) of the step to be recorded next.
    std::int64_t NextStepStart() const { return StepStart; }
    std::int64_t NextStepEnd() const { return StepStarts(Step + 1); }
    // Hands on the last tags; what is still to come (afterpulses, the dead
    // time, the next background count) moves to the next cycle's ticks.
    void EndCycle();
    // A stopped cycle: its tags not yet handed on are dropped.
    void AbandonCycle() { Tags.clear(); }
    // Hands on the tags made so far (a caller that merges several detectors'
    // tags between steps).
    void FlushTags() { Flush(); }
    // The sink asked to stop: the step ended early, within one block of tags
    // of the request, so its cycle is incomplete and must be discarded.
    bool Halted() const { return Stopped; }

    double Clock = DefaultClock; // s per tick
    double TicksPerStep = 0.0;   // TimeStep / Clock
    CStepStarts StepStarts;
    std::int64_t DeadTicks = 0;   // DeadTime in whole ticks, rounded up
    double BackgroundPerTick = 0; // mean background counts per tick
    double ApFraction = 0.0;      // percent
    double ApDecayTicks = 0.0;    // mean afterpulse delay in ticks
    bool ApEvery = false;         // every detection causes an afterpulse
    bool ApNever = true;          // none does
    double ApKeepRate = 0.0;      // -ln(1 - ApFraction / 100)
    CRandom Arrivals;

    // State, exposed for tests.
    std::uint64_t Step = 0;       // steps recorded in this cycle
    std::int64_t StepStart = 0;   // first tick of the current step
    std::int64_t DeadUntil = 0;   // first tick at which an event is registered again
    double NextBackground = -1.0; // tick (continuous) of the next background count; < 0: none drawn
    std::vector<std::int64_t> Due; // afterpulses to come, a min-heap of ticks
    // Detections still to pass over before the next one that causes an
    // afterpulse, once drawn (ApArmed).
    std::uint64_t ApCountdown = 0;
    bool ApArmed = false;
    // Afterpulses beyond DueLimit ticks to come wait in a pool instead: with
    // exponential delays each one still to come falls due at rate 1 / ApDecay,
    // whenever it was made, so the pool's next one is Pool times as near.
    std::size_t DueLimit = std::size_t{1} << 20;
    std::uint64_t Pool = 0;
    double NextPool = 0.0; // tick (continuous) of the pool's next afterpulse
    // Placed arrivals beyond the end of their step, a min-heap of ticks;
    // those beyond the end of the cycle are lost with it.
    std::vector<std::int64_t> Later;

private:
    void Emit(std::int64_t tick)
    {
        Tags.push_back(tick);
        if (Tags.size() == BlockTags) [[unlikely]]
        {
            Flush();
        }
    }
    void Flush();
    double BackgroundGap(CRandom& random)
    {
        return ExponentialFromRaw(random.Next()) / BackgroundPerTick;
    }
    void AddAfterpulse(std::int64_t tick, CRandom& random);
    double PoolGap(CRandom& random)
    {
        return ExponentialFromRaw(random.Next()) * ApDecayTicks / static_cast<double>(Pool);
    }
    // Tick of the next afterpulse of the heap or the pool (int64 max: none).
    std::int64_t NextAfterpulse() const
    {
        constexpr std::int64_t None = std::numeric_limits<std::int64_t>::max();
        const std::int64_t heap = Due.empty() ? None : Due.front();
        const std::int64_t pool =
            Pool != 0 && NextPool < 0x1p62 ? static_cast<std::int64_t>(NextPool) : None;
        return std::min(heap, pool);
    }

    // The step's signal photons in tick order, placed lazily: a span whose
    // ticks all lie inside a dead time is dropped without a draw.
    struct CSpan
    {
        std::int64_t Low, High; // ticks [Low, High)
        std::uint64_t Photons;
    };
    // The step's events in tick order up to high, its signal in Chunk and
    // Spans (signal: there is some).
    std::uint64_t DetectStep(std::int64_t high, bool signal, CRandom& random);
    void DetectPhotonRun(std::int64_t& afterpulse, std::int64_t backgroundTick,
                         std::uint64_t& count, CRandom& random);
    enum class ERareEvent
    {
        None,       // none left in the step
        Lost,       // in a dead time
        Afterpulse, // at the tick given
        Background,
    };
    ERareEvent TakeRareEvent(std::int64_t afterpulse, std::int64_t backgroundTick,
                             std::int64_t high, CRandom& random, std::int64_t& tick);
    void BeginSignal(std::int64_t low, std::int64_t high, std::uint32_t photons);
    void SkipSignal(std::int64_t before);
    void PlaceSpan();
    void FillChunk(std::int64_t low, std::int64_t high, std::uint64_t photons);

    std::vector<std::int64_t> Chunk;
    std::size_t ChunkNext = 0;
    std::vector<CSpan> Spans; // the leftmost on top

    std::vector<std::int64_t> Tags;
    CSink Sink = nullptr;
    void* SinkContext = nullptr;
    bool Stopped = false;
};

} // namespace vdm
