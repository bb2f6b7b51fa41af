// The photons' placement in time: lifetimes, pulses and bright intervals,
// each arrival by its rules and from fixed seeds the same ticks everywhere,
// and the table logarithm and the ziggurat normal it draws with.

#include "detector/TimeTagDetector.h"
#include "model/PhotonTiming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

// A molecule's photons placed step after step by each rule, from a fixed
// seed, as a digest (FNV-1a) of every arrival, photon index and state after
// each step and of the generator's next output at the end: the same on every
// platform. The cases reach every path of the draws: a molecule still
// excited at its next pulse, delays past the period or beyond the cycle,
// jitters before their pulse or beyond the ziggurat's rectangle, outputs
// across a regeneration, more photons than pulses, bright intervals.
struct CDigest
{
    std::uint64_t H = 14695981039346656037ull;
    void Add(std::uint64_t v)
    {
        for (int b = 0; b < 8; ++b)
        {
            H = (H ^ (v >> (8 * b) & 0xFFu)) * 1099511628211ull;
        }
    }
    std::string Text() const
    {
        std::ostringstream text;
        text << std::hex << H;
        return text.str();
    }
};

TEST(PhotonPlacement, FixedSeedGivesFixedArrivalsStepAfterStep)
{
    struct Case
    {
        const char* Name;
        CExcitation Laser;
        double LifetimeTicks;
        std::uint32_t MostPhotons;
        bool Bright;
        bool Indices;
        const char* Digest;
    };
    const CExcitation laser{true, true, 4e7, 1e-10, 1.6e-11};
    const CExcitation sharp{true, true, 4e7, 0.0, 1.6e-11};
    const Case cases[] = {
        {"pulsed", laser, 4000.0, 12, false, false, "9ee4ea93e7f0a109"},
        {"IRF alone", laser, 0.0, 12, false, false, "a4169e40415ddfa3"},
        {"lifetime alone", sharp, 4000.0, 12, false, false, "30b5bcfce4d51240"},
        {"neither", sharp, 0.0, 12, false, false, "3ad36d7e002ea98e"},
        {"long lifetime", laser, 60000.0, 12, false, false, "e22146a7a2ec4e53"},
        {"beyond the cycle", laser, 3e17, 12, false, false, "49f2693988f9d272"},
        {"wide IRF", {true, true, 4e7, 5e-9, 1.6e-11}, 500.0, 12, false, false, "536153beae794687"},
        {"many photons",
         {true, true, 8e7, 1e-10, 2.4e-11},
         4000.0,
         60,
         false,
         false,
         "c0a6075b7eddd407"},
        {"bright intervals", laser, 4000.0, 12, true, false, "c46ef001577edf29"},
        {"indices", laser, 4000.0, 12, false, true, "8df083e713168a77"},
        {"continuous", {}, 4000.0, 12, false, true, "ff7e0f8043d99792"},
    };
    const double pairs[] = {0.05, 0.4, 0.55, 1.0};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Name);
        const CPlacementRule rule{c.Laser.Pulsed, CPulseGrid::For(c.Laser, 1e-12), c.LifetimeTicks};
        CEmitterState emitter{CRandom(2027, TimingSourceBase + 5), -1.0};
        CRandom photons(11);
        std::vector<std::int64_t> arrivals;
        std::vector<std::uint64_t> scratch;
        std::vector<std::uint32_t> indices;
        CDigest digest;
        std::int64_t start = 0;
        for (int step = 0; step < 4000; ++step)
        {
            const std::int64_t end = start + 666667;
            const auto n = static_cast<std::uint32_t>(photons.Next() % (c.MostPhotons + 1));
            arrivals.clear();
            indices.clear();
            PlaceMoleculePhotons(rule, emitter, CStepSpan::For(start, end, rule.Grid), n, arrivals,
                                 scratch, c.Indices ? &indices : nullptr,
                                 c.Bright ? CBrightIntervals{pairs, 2} : CBrightIntervals{});
            for (const std::int64_t t : arrivals)
            {
                digest.Add(static_cast<std::uint64_t>(t));
            }
            for (const std::uint32_t i : indices)
            {
                digest.Add(i);
            }
            digest.Add(std::bit_cast<std::uint64_t>(emitter.ExcitedUntil));
            start = end + (step % 7 == 0 ? 3000001 : 0); // now and then steps apart
        }
        digest.Add(emitter.Source.Next());
        EXPECT_EQ(digest.Text(), c.Digest);
    }
}

// The jitter's deviates from a fixed seed, cut at 8 and at 3.6 by turns (the
// wedges and the tail beyond R too), as a digest of their bits.
TEST(PhotonPlacement, FixedSeedGivesFixedJitters)
{
    CRandom random(2027, TimingSourceBase);
    CDigest digest;
    for (int i = 0; i < 300000; ++i)
    {
        digest.Add(std::bit_cast<std::uint64_t>(StandardNormal(random, i % 2 == 0 ? 8.0 : 3.6)));
    }
    EXPECT_EQ(digest.Text(), "52374e2b81c9a417");
}

// The nanotime file's bins of many tags at once are each tag's own, at the
// edges of periods and bins and up to the longest cycle, for grids whose
// reciprocals round either way.
TEST(PhotonPlacement, NanotimesOfManyTagsAreEachTagsOwn)
{
    const CExcitation lasers[] = {{true, true, 4e7, 1e-10, 1.6e-11},
                                  {true, true, 8e7, 3e-10, 2.4e-11},
                                  {true, true, 1.0 / 7.919e-9, 0.0, 1e-12},
                                  {true, true, 1e6, 0.0, 2e-11}};
    for (const CExcitation& laser : lasers)
    {
        const CPulseGrid grid = CPulseGrid::For(laser, 1e-12);
        ASSERT_GT(grid.Period, 0);
        std::vector<std::int64_t> ticks;
        for (const std::int64_t p :
             {std::int64_t{0}, std::int64_t{1}, std::int64_t{977}, MaxCycleTicks / grid.Period - 1})
        {
            for (const std::int64_t d : {std::int64_t{0}, std::int64_t{1}, grid.Bin - 1, grid.Bin,
                                         grid.Period - grid.Bin, grid.Period - 1})
            {
                ticks.push_back(p * grid.Period + d);
            }
        }
        ticks.push_back(MaxCycleTicks);
        CRandom random(5);
        for (int i = 0; i < 100000; ++i)
        {
            ticks.push_back(static_cast<std::int64_t>(random.Next() >> (i % 2 == 0 ? 13 : 30)));
        }
        std::vector<std::uint16_t> bins(ticks.size());
        NanotimesOfTicks(ticks.data(), ticks.size(), grid, bins.data());
        for (std::size_t i = 0; i < ticks.size(); ++i)
        {
            ASSERT_EQ(bins[i], NanotimeOfTick(ticks[i], grid)) << ticks[i];
        }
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
