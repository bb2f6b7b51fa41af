/*
 * Stores pending counts by absolute due step: near steps in a ring indexed by step modulo its
 * size, later ones in an ordered map. Add picks the store, and entries move from map to ring as
 * the ring grows or time advances.
 */
#include "detector/PendingAfterpulses.h"

#include "random/Saturating.h"

#include <algorithm>
#include <bit>

namespace vdm
{

CPendingAfterpulses::CPendingAfterpulses(std::initializer_list<std::uint64_t> delays)
{
    for (const std::uint64_t d : delays)
    {
        Add(d);
    }
}

void CPendingAfterpulses::Add(std::uint64_t delay, std::uint64_t count)
{
    // Delay 1 is offset 0, the current step; a delay of 0 would wrap around.
    const std::uint64_t offset = delay - 1;
    // Delay 65537 has offset 65536, which is RingLimit, so it goes to Far instead of growing the
    // ring.
    if (offset >= Ring.size() && offset < RingLimit)
    {
        Grow(offset);
    }
    if (offset < Ring.size())
    {
        // The mask is a modulo because the size is a power of two: step 80 in a ring of 64 uses
        // slot 16.
        std::uint64_t& slot = Ring[(Now + offset) & (Ring.size() - 1)];
        slot = SaturatingAdd(slot, count);
        RingTotal = SaturatingAdd(RingTotal, count);
        return;
    }
    std::uint64_t& entry = Far[Now + offset];
    entry = SaturatingAdd(entry, count);
}

// A ring of at least offset + 1 steps, each pending count in the slot of
// its due step.
void CPendingAfterpulses::Grow(std::uint64_t offset)
{
    // Offset 99 gives 128 slots.
    const std::uint64_t size = std::max<std::uint64_t>(64, std::bit_ceil(offset + 1));
    std::vector<std::uint64_t> grown(static_cast<std::size_t>(size), 0);
    for (std::uint64_t i = 0; i < Ring.size(); ++i)
    {
        const std::uint64_t step = Now + i;
        // A slot depends on the ring size, so counts are placed anew: step 80 moves from slot 16
        // to slot 80 when 64 slots become 128.
        grown[step & (size - 1)] = Ring[step & (Ring.size() - 1)];
    }
    Ring.swap(grown);
    // Schedule lists the ring before Far, so steps the larger ring now covers must not stay
    // behind.
    MoveIntoRing();
}

// Far entries whose step the ring now reaches move into it.
void CPendingAfterpulses::MoveIntoRing()
{
    if (Ring.empty())
    {
        // Grow calls back here with 64 slots, so the recursion ends after one round.
        Grow(0);
        return;
    }
    // The map is ordered by step, so the first entry out of reach ends the search.
    while (!Far.empty() && Far.begin()->first - Now < Ring.size())
    {
        const auto [step, count] = *Far.begin();
        std::uint64_t& slot = Ring[step & (Ring.size() - 1)];
        slot = SaturatingAdd(slot, count);
        RingTotal = SaturatingAdd(RingTotal, count);
        Far.erase(Far.begin());
    }
}

std::uint64_t CPendingAfterpulses::Count() const
{
    std::uint64_t total = SaturatingAdd(RingTotal, Pool);
    for (const auto& [step, count] : Far)
    {
        total = SaturatingAdd(total, count);
    }
    return total;
}

std::size_t CPendingAfterpulses::DueSteps() const
{
    const auto inRing =
        std::count_if(Ring.begin(), Ring.end(), [](std::uint64_t c) { return c != 0; });
    return static_cast<std::size_t>(inRing) + Far.size();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> CPendingAfterpulses::Schedule() const
{
    std::vector<std::pair<std::uint64_t, std::uint64_t>> schedule;
    for (std::uint64_t i = 0; i < Ring.size(); ++i)
    {
        const std::uint64_t count = Ring[(Now + i) & (Ring.size() - 1)];
        if (count != 0)
        {
            schedule.emplace_back(i + 1, count);
        }
    }
    for (const auto& [step, count] : Far)
    {
        // Reverses Add: with Now 10, step 12 has delay 3.
        schedule.emplace_back(step - Now + 1, count);
    }
    return schedule;
}

std::vector<std::uint64_t> CPendingAfterpulses::Delays() const
{
    std::vector<std::uint64_t> delays;
    for (const auto& [delay, count] : Schedule())
    {
        // A pair (3, 2) becomes 3, 3, so the size follows the number of afterpulses; the pool has
        // no delays to list.
        delays.insert(delays.end(), static_cast<std::size_t>(count), delay);
    }
    return delays;
}

} // namespace vdm
