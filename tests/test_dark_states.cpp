// The dark-state rule on its own: what a step draws, what it gives, and that
// states which never switch leave a run as it was.

#include "model/DarkStates.h"
#include "model/Lattice.h"
#include "support/LatticeTestSupport.h"
#include "support/OutputTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace vdm;
using namespace vdm::test;

namespace
{

CDarkProcess Process(const std::vector<CDarkState>& states, double timeStep, double mde,
                     std::uint64_t seed)
{
    CDarkProcess p;
    for (const CDarkState& s : states)
    {
        p.States.push_back({s});
        p.ExcitationDriven = p.ExcitationDriven || s.ExcitationDriven;
    }
    p.Random = CRandom(seed, DarkSourceIndex(0));
    SetDarkRates(p, timeStep);
    StartDarkStates(p, mde);
    return p;
}

// Times in units of the step (1 s here).
const std::vector<std::vector<CDarkState>>& StateSets()
{
    static const std::vector<std::vector<CDarkState>> sets = {
        {{0.3, 1.0}},
        {{0.6, 0.05}},                          // many switches in a step
        {{0.2, 0.3}, {0.4, 5.0}, {0.1, 1.0}},   // several, their factors multiply
        {{0.5, 2.0, true}, {0.3, 0.7, false}}}; // excitation-driven beside fixed
    return sets;
}

} // namespace

// The bright intervals are those of the fraction form, from the same draws:
// in order inside the step, summing to its fraction.
TEST(DarkStates, IntervalsAndFractionDrawTheSame)
{
    for (const auto& states : StateSets())
    {
        CDarkProcess byFraction = Process(states, 1.0, 0.37, 7);
        CDarkProcess byIntervals = byFraction;
        double total = 0.0;
        for (int step = 0; step < 5000; ++step)
        {
            const double mde = 0.2 + 0.8 * ((step * 37) % 100) / 100.0;
            const double fraction = BrightFraction(byFraction, mde);
            double last = 0.0;
            double sum = 0.0;
            const double again = AdvanceDarkStates(byIntervals, mde,
                                                   [&](double begin, double end)
                                                   {
                                                       EXPECT_LE(last, begin);
                                                       EXPECT_LE(begin, end);
                                                       EXPECT_LE(end, 1.0);
                                                       sum += end - begin;
                                                       last = end;
                                                   });
            ASSERT_EQ(fraction, again);
            EXPECT_NEAR(sum, fraction, 1e-12);
            EXPECT_GE(fraction, 0.0);
            EXPECT_LE(fraction, 1.0);
            total += fraction;
        }
        EXPECT_TRUE(byFraction.Random == byIntervals.Random);
        EXPECT_GT(total, 0.0);
    }
}

// Long-run bright fraction prod (1 - T) for fixed rates; with an MDE of 0
// an excitation-driven state never goes dark, at 1 it is dark T of the time.
// Binomial-like tolerance: 2e5 steps of states of about a step give a
// standard error below 0.005; the bound is 4 of them.
TEST(DarkStates, BrightFractionIsTheEquilibriumOne)
{
    struct Case
    {
        std::vector<CDarkState> States;
        double Mde;
        double Bright;
    };
    const std::vector<Case> cases = {
        {{{0.3, 1.0}}, 1.0, 0.7},       {{{0.2, 0.3}, {0.4, 2.0}}, 0.5, 0.8 * 0.6},
        {{{0.5, 1.0, true}}, 1.0, 0.5}, {{{0.5, 1.0, true}}, 0.25, 1.0 - 0.125 / (0.125 + 0.5)},
        {{{0.5, 1.0, true}}, 0.0, 1.0},
    };
    for (const Case& c : cases)
    {
        CDarkProcess p = Process(c.States, 1.0, c.Mde, 3);
        double sum = 0.0;
        constexpr int steps = 200000;
        for (int step = 0; step < steps; ++step)
        {
            sum += BrightFraction(p, c.Mde);
        }
        EXPECT_NEAR(sum / steps, c.Bright, 0.02) << c.States.size() << " states at " << c.Mde;
    }
}

// A fixed seed gives a fixed process: the first fractions of one state (T =
// 0.3, tau = 1 step), whole steps bright (1) and dark (0) among them.
TEST(DarkStates, FixedSeedGivesFixedFractions)
{
    CDarkProcess p = Process({{0.3, 1.0}}, 1.0, 1.0, 42);
    std::vector<double> fractions;
    for (int step = 0; step < 12; ++step)
    {
        fractions.push_back(BrightFraction(p, 1.0));
    }
    const std::vector<double> expected = {
        1.0, 0.39295469712104125, 0.0, 0.0, 0.0, 0.0, 0.8019243832104157, 0.73752734679901133, 1.0,
        1.0, 0.36852492911974893, 1.0};
    EXPECT_EQ(fractions, expected);
}

// States with T = 0 never switch: they draw nothing, and the run's files are
// those of a run without them, to the byte.
TEST(DarkStates, StatesThatNeverSwitchChangeNothing)
{
    CScratchDir scratch("vdm-dark-");
    const CSpeciesSetup plain = {6, 20.0, 2e7, 0, 0.0};
    CSpeciesSetup never = plain;
    never.DarkStates = {{0.0, 1e-6}, {0.0, 1.0, true}};
    const CLatticeSetup without = {.Species = {plain}, .GridScaling = 3.0};
    const CLatticeSetup with = {.Species = {never}, .GridScaling = 3.0};
    CLattice a(9);
    Configure(a, without);
    CLattice b(9);
    Configure(b, with);
    EXPECT_FALSE(b.Species[0][0].Dark);
    RunCyclesIn(a, scratch.Path / "a", 1);
    RunCyclesIn(b, scratch.Path / "b", 1);
    EXPECT_EQ(ReadFiles(scratch.Path / "a"), ReadFiles(scratch.Path / "b"));
}
