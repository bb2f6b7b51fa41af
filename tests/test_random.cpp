#include "simulation/Random.h"

#include <gtest/gtest.h>

using vdm::CRandom;

TEST(Random, MersenneTwisterCheckValue)
{
    // The standard's check: the 10000th output of the default-seeded engine.
    CRandom random(5489u);
    std::uint64_t v = 0;
    for (int i = 0; i < 10000; ++i)
    {
        v = random.Next();
    }
    EXPECT_EQ(v, 9981545732273789042ull);
}
