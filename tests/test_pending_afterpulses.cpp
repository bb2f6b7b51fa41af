// The store of afterpulses still to come: the due counts of every step, and
// its memory bounded per due step.

#include "detector/PendingAfterpulses.h"
#include "random/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

using vdm::CPendingAfterpulses;
using vdm::CRandom;

// The pending store against the plain form it replaces: a list of delays,
// each counted down by one per step and counted when it reaches 1.
TEST(PendingAfterpulses, SameDueCountsAsCountingDownEachDelay)
{
    struct Case
    {
        const char* name;
        double meanDelay; // steps
        int steps;
        int perStep; // afterpulses added per step
    };
    const Case cases[] = {
        {"short delays", 3.0, 3000, 3},
        {"ring growth", 5000.0, 2000, 2},
        {"beyond the ring", 70000.0, 300, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CRandom random(9);
        CPendingAfterpulses pending;
        std::vector<std::uint64_t> plain;
        for (int k = 0; k < c.steps || !plain.empty(); ++k)
        {
            if (k < c.steps)
            {
                for (int i = 0; i < c.perStep; ++i)
                {
                    const std::uint64_t d =
                        1 +
                        static_cast<std::uint64_t>(-std::log(1.0 - random.Uniform()) * c.meanDelay);
                    pending.Add(d);
                    plain.push_back(d);
                }
                if (k == c.steps / 2)
                {
                    // Several afterpulses of one due step in one add.
                    pending.Add(70000, 5);
                    plain.insert(plain.end(), 5, 70000);
                }
            }
            std::uint64_t due = 0;
            std::size_t kept = 0;
            for (const std::uint64_t d : plain)
            {
                if (d == 1)
                {
                    ++due;
                }
                else
                {
                    plain[kept++] = d - 1;
                }
            }
            plain.resize(kept);
            ASSERT_EQ(pending.TakeDue(), due) << "step " << k;
        }
        EXPECT_TRUE(plain.empty());
        EXPECT_TRUE(pending.Empty());
    }
}

TEST(PendingAfterpulses, ScheduleDelaysAndEquality)
{
    CPendingAfterpulses pending{4, 1, 70000, 4, 2};
    EXPECT_EQ(pending.Delays(), (std::vector<std::uint64_t>{1, 2, 4, 4, 70000}));
    EXPECT_EQ(pending.DueSteps(), 4u);
    EXPECT_EQ(pending.Count(), 5u);
    CPendingAfterpulses same{70000, 2, 4, 4, 1};
    EXPECT_EQ(pending, same);
    EXPECT_EQ(pending.TakeDue(), 1u);
    EXPECT_FALSE(pending == same);
    EXPECT_EQ(pending.Delays(), (std::vector<std::uint64_t>{1, 3, 3, 69999}));
    same.Pool = 1;
    EXPECT_EQ(same.Count(), 6u);
}
