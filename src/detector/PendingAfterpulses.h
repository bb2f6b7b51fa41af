#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

namespace vdm
{

// The detector's afterpulses still to come, kept as a count per distinct due
// step, so that memory follows the due steps, not the afterpulses: a ring of
// the next steps (grown as delays need it, up to RingLimit steps) and an
// ordered store for the steps beyond it (at most FarLimit of them). Besides,
// a pool of afterpulses whose due step is decided step by step: each one
// falls into each later step with the same probability, which for an
// exponential delay is the same law as a delay drawn at once.
class CPendingAfterpulses
{
public:
    static constexpr std::uint64_t RingLimit = std::uint64_t{1} << 16; // steps
    static constexpr std::size_t FarLimit = std::size_t{1} << 20;      // due steps

    CPendingAfterpulses() = default;
    // Afterpulses with these delays, as the detector would have added them.
    CPendingAfterpulses(std::initializer_list<std::uint64_t> delays);

    // One afterpulse (or `count`) due `delay` steps from now, where delay 1
    // is the step being recorded; delay >= 1.
    void Add(std::uint64_t delay, std::uint64_t count = 1);
    // The afterpulses due in the step being recorded; the next step becomes
    // the current one.
    std::uint64_t TakeDue()
    {
        if (!Far.empty())
        {
            MoveIntoRing();
        }
        std::uint64_t due = 0;
        if (RingTotal != 0)
        {
            std::uint64_t& slot = Ring[Now & (Ring.size() - 1)];
            due = slot;
            slot = 0;
            RingTotal -= due;
        }
        ++Now;
        return due;
    }

    // No more distinct due steps can be stored: new afterpulses go to the pool.
    bool Full() const { return Far.size() >= FarLimit; }
    bool Empty() const { return RingTotal == 0 && Far.empty() && Pool == 0; }
    // All pending afterpulses, the pool included (saturating).
    std::uint64_t Count() const;
    // Distinct due steps held in the ring and the far store.
    std::size_t DueSteps() const;
    // (delay, count) of every due step in order, delay 1 the current step.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Schedule() const;
    // The delays one by one, in order (for small tests).
    std::vector<std::uint64_t> Delays() const;

    bool operator==(const CPendingAfterpulses& other) const
    {
        return Pool == other.Pool && Schedule() == other.Schedule();
    }

    // Afterpulses whose due step is drawn step by step.
    std::uint64_t Pool = 0;

private:
    void Grow(std::uint64_t offset);
    void MoveIntoRing();

    std::uint64_t Now = 0;           // the step being recorded, counted over the whole run
    std::vector<std::uint64_t> Ring; // size 0 or a power of two; slot of step s: s mod size
    std::uint64_t RingTotal = 0;     // afterpulses in the ring
    std::map<std::uint64_t, std::uint64_t> Far; // due step -> afterpulses
};

} // namespace vdm
