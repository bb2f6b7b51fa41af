// The photons' placement in time: lifetimes, pulses and bright intervals,
// each arrival by its rules and from fixed seeds the same ticks everywhere,
// and the table logarithm and the ziggurat normal it draws with.

#include "detector/TimeTagDetector.h"
#include "model/PhotonTiming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using namespace vdm;

namespace
{

// The photons' logarithm by table agrees with MinusLog and the C library's
// within a few units in the last place of max(1, -ln u), from the largest
// input to the smallest an exponential draw gives, across every table entry.
TEST(PhotonPlacement, FastMinusLogIsMinusTheLogarithm)
{
    EXPECT_EQ(FastMinusLog(1.0), 0.0);
    CRandom random(3);
    for (int i = 0; i < 200000; ++i)
    {
        const double u = i < 1000 ? std::ldexp(1.0 + i / 1000.0, -1 - i % 54)
                                  : static_cast<double>((random.Next() >> 11) + 1) * 0x1p-53;
        const double scale = 1e-15 * std::max(1.0, -std::log(u));
        ASSERT_LE(std::abs(FastMinusLog(u) + std::log(u)), scale) << u;
        ASSERT_LE(std::abs(FastMinusLog(u) - MinusLog(u)), scale) << u;
    }
}

// The IRF's jitter: the ziggurat's deviates are standard normal (Kolmogorov-
// Smirnov distance of 2 x 10^5 draws below 1.95 / sqrt(n), p = 0.001; the
// share beyond the base strip's R as 2 (1 - Phi(R)) within 4 sigma), the cut
// holds, and its exponential is the C library's within 2 units in the last
// place.
TEST(PhotonPlacement, TheJitterIsStandardNormal)
{
    for (const double x : {-40.0, -7.0, -1.0, -0.3, 0.0, 1e-300, 0.5, 2.0})
    {
        EXPECT_NEAR(PortableExp(x), std::exp(x), 4.5e-16 * std::exp(x)) << x;
    }
    CRandom random(9);
    constexpr int N = 200000;
    std::vector<double> z(N);
    int beyond = 0;
    for (double& v : z)
    {
        v = StandardNormal(random, 4.0);
        ASSERT_LE(std::abs(v), 4.0);
        beyond += std::abs(v) > 3.442619855899 ? 1 : 0;
    }
    std::sort(z.begin(), z.end());
    double distance = 0.0;
    for (int i = 0; i < N; ++i)
    {
        const double f = 0.5 * std::erfc(-z[i] / std::sqrt(2.0));
        distance =
            std::max({distance, std::abs(f - i / double(N)), std::abs(f - (i + 1) / double(N))});
    }
    EXPECT_LT(distance, 1.95 / std::sqrt(double(N)));
    // Cut at 4: the share between R and 4 of the normal, renormalised.
    const double cut = std::erfc(4.0 / std::sqrt(2.0));
    const double p = (std::erfc(3.442619855899 / std::sqrt(2.0)) - cut) / (1.0 - cut);
    EXPECT_NEAR(beyond, N * p, 4.0 * std::sqrt(N * p));
}

// A molecule's photons of one step placed by each rule, from a fixed seed:
// the same ticks on every platform.
TEST(PhotonPlacement, FixedSeedGivesFixedArrivals)
{
    const CExcitation laser{true, true, 4e7, 1e-10, 1.6e-11};
    struct Case
    {
        const char* Name;
        CPlacementRule Rule;
        const char* Ticks;
    };
    const Case cases[] = {
        {"pulsed",
         {true, CPulseGrid::For(laser, 1e-12), 4000.0},
         "1209072 1503376 1528120 1650800 1775880 1881416 "},
        {"continuous", {false, {}, 4000.0}, "1213793 1494977 1587199 1710397 1828831 1895490 "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        CEmitterState emitter{CRandom(42, TimingSourceBase), -1.0};
        std::vector<std::int64_t> arrivals;
        std::vector<std::uint64_t> scratch;
        PlaceMoleculePhotons(c.Rule, emitter, CStepSpan::For(1000000, 2000000, c.Rule.Grid), 6,
                             arrivals, scratch);
        std::sort(arrivals.begin(), arrivals.end());
        std::ostringstream ticks;
        for (const std::int64_t t : arrivals)
        {
            ticks << t << ' ';
        }
        EXPECT_EQ(ticks.str(), c.Ticks);
    }
}

// Every placed photon: none before its step; pulsed, at most one per pulse
// and on the TCSPC grid of its latest pulse; continuous, a molecule's
// photons in the order of their excitations, never two at once while it is
// excited. Many photons in few pulses: every pulse once.
TEST(PhotonPlacement, EveryArrivalKeepsTheRules)
{
    const CExcitation laser{true, true, 8e7, 3e-10, 2.4e-11};
    const CPulseGrid grid = CPulseGrid::For(laser, 1e-12);
    EXPECT_EQ(grid.Period, 12500);
    EXPECT_EQ(grid.Bin, 24);
    struct Case
    {
        CPlacementRule Rule;
        std::uint32_t Photons;
    };
    const Case cases[] = {{{true, grid, 2500.0}, 3},
                          {{true, grid, 0.0}, 200},
                          {{false, {}, 2500.0}, 40},
                          {{false, {}, 0.0}, 5}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.Rule.Pulsed) + ", " + std::to_string(c.Photons));
        CEmitterState emitter{CRandom(7, TimingSourceBase + 3), -1.0};
        std::vector<std::uint64_t> scratch;
        std::int64_t start = 0;
        std::int64_t previous = -1;
        std::vector<std::int64_t> pulses;
        for (int step = 0; step < 2000; ++step)
        {
            const std::int64_t end = start + 1000003; // not a whole number of periods
            std::vector<std::int64_t> arrivals;
            PlaceMoleculePhotons(c.Rule, emitter, CStepSpan::For(start, end, c.Rule.Grid),
                                 c.Photons, arrivals, scratch);
            ASSERT_LE(arrivals.size(), c.Photons);
            for (const std::int64_t t : arrivals)
            {
                ASSERT_GE(t, start);
                if (c.Rule.Pulsed)
                {
                    EXPECT_EQ(t % grid.Period % grid.Bin, 0);
                }
                else
                {
                    ASSERT_GE(t, previous); // excited no earlier than the last emission
                    previous = t;
                }
            }
            if (c.Rule.Pulsed && c.Rule.LifetimeTicks == 0.0)
            {
                // No delay, no jitter beyond a few bins: each photon at its pulse's tick
                // or a bin or two around it; 80 pulses a step, all of them taken.
                EXPECT_EQ(arrivals.size(), 80u);
                for (const std::int64_t t : arrivals)
                {
                    pulses.push_back((t + grid.Period / 2) / grid.Period);
                }
            }
            start = end;
        }
        if (!pulses.empty())
        {
            std::sort(pulses.begin(), pulses.end());
            EXPECT_TRUE(std::adjacent_find(pulses.begin(), pulses.end()) == pulses.end());
            EXPECT_EQ(pulses.back() - pulses.front() + 1, static_cast<std::int64_t>(pulses.size()));
        }
    }
}

// A molecule with dark states is excited only in its step's bright
// intervals: continuous excitations spread over them by their lengths;
// pulsed, every photon takes a distinct pulse inside them, and with more
// photons than such pulses all of them, none outside.
TEST(PhotonPlacement, OnlyTheBrightIntervalsExcite)
{
    const CExcitation laser{true, true, 8e7, 0.0, 2.4e-11};
    const CPulseGrid grid = CPulseGrid::For(laser, 1e-12);
    const double pairs[] = {0.1, 0.25, 0.6, 1.0};
    const CBrightIntervals bright{pairs, 2};
    const std::int64_t width = 1000003;
    for (const bool pulsed : {false, true})
    {
        SCOPED_TRACE(pulsed ? "pulsed" : "continuous");
        const CPlacementRule rule{pulsed, grid, 0.0};
        CEmitterState emitter{CRandom(9, TimingSourceBase + 1), -1.0};
        std::vector<std::uint64_t> scratch;
        std::size_t inFirst = 0;
        std::size_t total = 0;
        for (std::int64_t step = 0; step < 2000; ++step)
        {
            const std::int64_t start = step * width;
            const CStepSpan span = CStepSpan::For(start, start + width, grid);
            std::vector<std::int64_t> arrivals;
            PlaceMoleculePhotons(rule, emitter, span, pulsed ? 200 : 5, arrivals, scratch, nullptr,
                                 bright);
            std::int64_t brightPulses = 0;
            for (std::int64_t p = span.FirstPulse; p < span.FirstPulse + span.Pulses; ++p)
            {
                const double at = static_cast<double>(p * grid.Period - start) / width;
                brightPulses += (at >= 0.1 && at < 0.25) || at >= 0.6 ? 1 : 0;
            }
            if (pulsed)
            {
                ASSERT_EQ(static_cast<std::int64_t>(arrivals.size()), brightPulses);
            }
            for (const std::int64_t t : arrivals)
            {
                const double at = static_cast<double>(t - start) / width;
                ASSERT_TRUE((at >= 0.1 && at <= 0.25) || (at >= 0.6 && at <= 1.0 + 1e-3)) << at;
                if (pulsed)
                {
                    EXPECT_EQ(t % grid.Period, 0);
                }
                inFirst += at <= 0.25 ? 1 : 0;
                ++total;
            }
        }
        if (!pulsed)
        {
            // A binomial share of 0.15 / 0.55 of 10000 photons: within 4 sd (0.018).
            EXPECT_EQ(total, 10000u);
            EXPECT_NEAR(static_cast<double>(inFirst) / static_cast<double>(total), 0.15 / 0.55,
                        0.018);
        }
    }
}

} // namespace
