#include "model/Lattice.h"
#include "random/Random.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

static void BM_MersenneTwister(benchmark::State& state)
{
    vdm::CRandom random(1);
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(random.Next());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MersenneTwister);

// Move + emit of every molecule for one step at the default geometry, one
// species of D = 10 um^2/s and brightness 1e5 photons/s; items are
// molecule-steps.
static void BM_MoveEmit(benchmark::State& state)
{
    vdm::CLattice lattice(1);
    lattice.AddSpecies(static_cast<std::uint32_t>(state.range(0)), 10.0, 1e5, 0, 0.0);
    lattice.ResetMolecules();
    for (auto _ : state)
    {
        std::uint32_t stepSum = 0;
        for (vdm::CMolecule& molecule : lattice.Species[0])
        {
            molecule.Move(lattice);
            stepSum += lattice.EmitPhotons(molecule);
        }
        benchmark::DoNotOptimize(stepSum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MoveEmit)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// Detector steps with background (100 kcps) and afterpulses (5 %) on, for a
// signal of about one photon per step; the argument is the mean afterpulse
// delay in steps, which sets how many afterpulses are pending.
static void BM_DetectorStep(benchmark::State& state)
{
    constexpr double timeStep = 6.666666666666667e-6; // s, D = 10 um^2/s
    constexpr std::size_t cycleSteps = 1 << 20;
    vdm::CDetector detector{vdm::CRandom(2)};
    detector.ShotNoise = 100.0;
    detector.ApFraction = 5.0;
    detector.ApDecay = static_cast<double>(state.range(0)) * timeStep;
    detector.Configure(timeStep, cycleSteps);
    std::vector<std::uint32_t> signal(4096);
    vdm::CRandom random(3);
    for (std::uint32_t& s : signal)
    {
        s = static_cast<std::uint32_t>(random.Poisson(1.0));
    }
    std::size_t k = 0;
    for (auto _ : state)
    {
        detector.RecordStep(signal[k++ % signal.size()]);
        if (detector.Counts.size() == cycleSteps)
        {
            detector.Counts.clear();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["pending"] = static_cast<double>(detector.PendingAfterpulses.Count());
}
BENCHMARK(BM_DetectorStep)->Arg(10)->Arg(1000)->Arg(100000);

// Steps far beyond physics, whose work the binomial draws bound: a background
// at the largest count, every count an afterpulse of mean delay 15 steps
// (argument 0), or as many photons thinned at 50 % (argument 1).
static void BM_AbsurdStep(benchmark::State& state)
{
    constexpr double timeStep = 6.666666666666667e-6; // s
    vdm::CDetector detector{vdm::CRandom(4)};
    detector.ShotNoise = 1e12;
    detector.ApFraction = 100.0;
    detector.ApDecay = 15.0 * timeStep;
    detector.Configure(timeStep, 1 << 16);
    vdm::CRandom random(5);
    for (auto _ : state)
    {
        if (state.range(0) == 0)
        {
            detector.RecordStep(0);
            if (detector.Counts.size() == 1 << 16)
            {
                detector.Counts.clear();
            }
        }
        else
        {
            benchmark::DoNotOptimize(vdm::TransmittedPhotons(random, 2147483647, 50.0));
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AbsurdStep)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
