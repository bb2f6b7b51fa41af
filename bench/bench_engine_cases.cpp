// The engine's speed where a setting changes the work: the box size (most
// molecules of a large box are far from the focus), a transmission below
// 100 % (the in-order phase thins the photons) and dark states, one thread
// and all threads.

#include "BenchSupport.h"
#include "engine/Engine.h"
#include "kernels/Kernel.h"
#include "model/Lattice.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace vdm;

namespace
{

// The lattice's cycles of `steps` steps on `threads` threads (0 = all), the
// species and settings of the benchmark already set.
void RunCycle(benchmark::State& state, CLattice& lattice, std::uint32_t molecules,
              std::uint64_t steps, unsigned threads)
{
    lattice.TotalSteps = steps;
    lattice.EngineThreads = threads;
    lattice.DetectionUnit.Detector.Configure(lattice.TimeStep, lattice.TotalSteps);
    for (auto _ : state)
    {
        bench::RunSteps(lattice, false);
        benchmark::DoNotOptimize(lattice.DetectionUnit.Detector.Counts.data());
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(molecules * lattice.TotalSteps));
    state.SetLabel(KernelName(lattice.Kernel));
}

// 1000 molecules, D = 10 um^2/s, one thread; argument: GridScaling.
void BM_f_BoxSize(benchmark::State& state)
{
    constexpr std::uint32_t molecules = 1000;
    CLattice lattice(2024);
    lattice.GridScaling = static_cast<double>(state.range(0));
    lattice.UpdateGrid();
    lattice.AddSpecies(molecules, 10.0, 1e5, 0, 0.0);
    RunCycle(state, lattice, molecules, 20000, 1);
}

// 400 molecules at the default geometry; arguments: transmission in %, and
// threads (0 = all).
void BM_g_Transmission(benchmark::State& state)
{
    constexpr std::uint32_t molecules = 400;
    CLattice lattice(2024);
    lattice.AddSpecies(molecules, 10.0, 1e5, 0, 0.0);
    lattice.DetectionUnit.Transmission = static_cast<double>(state.range(0));
    RunCycle(state, lattice, molecules, 200000, static_cast<unsigned>(state.range(1)));
}

// 1000 molecules at the default geometry, D = 10 um^2/s, 100 kHz, with one
// dark state of T = 0.3; arguments: its tau in steps (0 = no dark state),
// excitation-driven (0 or 1), and threads (0 = all).
void BM_h_DarkStates(benchmark::State& state)
{
    constexpr std::uint32_t molecules = 1000;
    CLattice lattice(2024);
    lattice.AddSpecies(molecules, 10.0, 1e5, 0, 0.0);
    if (state.range(0) > 0)
    {
        lattice.SetDarkStates(0, {{0.3, static_cast<double>(state.range(0)) * lattice.TimeStep,
                                   state.range(1) != 0}});
    }
    RunCycle(state, lattice, molecules, 20000, static_cast<unsigned>(state.range(2)));
}

} // namespace

BENCHMARK(BM_h_DarkStates)
    ->ArgNames({"tau_steps", "driven", "threads"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({10, 0, 1})
    ->Args({1, 1, 1})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({10, 0, 0})
    ->Args({1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_f_BoxSize)
    ->ArgName("GridScaling")
    ->DenseRange(6, 6)
    ->Arg(8)
    ->Arg(12)
    ->Arg(20)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_g_Transmission)
    ->ArgNames({"T", "threads"})
    ->ArgsProduct({{100, 50}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
