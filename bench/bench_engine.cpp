// Molecule-steps per second of one cycle at the default geometry, side by
// side: (a) the reference loop, (b) the engine on one thread, (c) the engine
// on all threads, (b) and (c) for every step kernel the processor supports, (d) the floor: the
// Mersenne Twister outputs and exp() calls that the same run needs, alone, (e) the yardstick:
// std::mt19937_64, two outputs per molecule-step, one generator per molecule, as the engine runs
// them, and (e) the same outputs with nothing stored in the step loop: its sum stays in a
// register. Neither changes with the engine.

#include "BenchSupport.h"
#include "engine/Engine.h"
#include "kernels/Kernel.h"
#include "kernels/StepKernel.h"
#include "model/Lattice.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(VDM_HAVE_OPENMP)
#include <omp.h>
#endif

using namespace vdm;

namespace
{

// 20 million molecule-steps per cycle, at least 2000 steps.
std::uint64_t CycleSteps(std::uint32_t molecules)
{
    return std::max<std::uint64_t>(2000, 20000000 / molecules);
}

// One species at the default geometry: D = 10 um^2/s, 100 kHz brightness at
// the focus, no bleaching or saturation.
std::unique_ptr<CLattice> MakeLattice(std::uint32_t molecules)
{
    auto lattice = std::make_unique<CLattice>(2024);
    lattice->AddSpecies(molecules, 10.0, 1e5, 0, 0.0);
    lattice->TotalSteps = CycleSteps(molecules);
    lattice->DetectionUnit.Detector.Configure(lattice->TimeStep, lattice->TotalSteps);
    return lattice;
}

enum class Mode
{
    Reference,
    EngineOneThread,
    EngineAllThreads
};

void RunCycleSteps(benchmark::State& state, Mode mode, EStepKernel kernel = ActiveKernel())
{
    const auto molecules = static_cast<std::uint32_t>(state.range(0));
    auto lattice = MakeLattice(molecules);
    lattice->Kernel = kernel;
    lattice->UseReferenceLoop = mode == Mode::Reference;
    lattice->EngineThreads = mode == Mode::EngineOneThread ? 1 : 0;
    for (auto _ : state)
    {
        bench::RunSteps(*lattice, mode == Mode::Reference);
        benchmark::DoNotOptimize(lattice->DetectionUnit.Detector.Counts.data());
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(molecules * lattice->TotalSteps));
    const std::size_t lanes = KernelLanes(kernel);
    state.counters["threads"] = mode == Mode::EngineAllThreads
                                    ? EngineThreadCount(0, molecules / lanes + molecules % lanes)
                                    : 1;
    if (mode != Mode::Reference)
    {
        state.SetLabel(KernelName(kernel));
    }
}

void BM_a_Reference(benchmark::State& state)
{
    RunCycleSteps(state, Mode::Reference);
}

// How many generator outputs and exp() calls one cycle needs, counted by the
// engine itself on an identical lattice.
CEngineTally CountDraws(std::uint32_t molecules)
{
    auto lattice = MakeLattice(molecules);
    lattice->ResetMolecules();
    CEngineTally tally;
    std::vector<std::uint32_t> sums(EngineBlockSteps);
    for (CMolecule& molecule : lattice->Species[0])
    {
        const CEmissionConstants c = CEmissionConstants::For(*lattice, molecule);
        for (std::uint64_t first = 0; first < lattice->TotalSteps; first += EngineBlockSteps)
        {
            const std::uint64_t steps = std::min(EngineBlockSteps, lattice->TotalSteps - first);
            AdvanceMolecule<false, false>(molecule, c, steps, nullptr, sums.data(), nullptr,
                                          &tally);
        }
    }
    return tally;
}

void BM_d_Floor(benchmark::State& state)
{
    const auto molecules = static_cast<std::uint32_t>(state.range(0));
    const CEngineTally count = CountDraws(molecules);
    const std::uint64_t steps = CycleSteps(molecules);
    CRandom random(1);
    for (auto _ : state)
    {
        std::uint64_t bits = 0;
        for (std::uint64_t i = 0; i < count.Outputs; ++i)
        {
            bits += random.Next();
        }
        double sum = 0.0;
        double x = -1e-3;
        for (std::uint64_t i = 0; i < count.Exps; ++i)
        {
            sum += std::exp(x);
            x -= 1e-9;
        }
        benchmark::DoNotOptimize(bits);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(molecules * steps));
    state.counters["outputs_per_step"] =
        static_cast<double>(count.Outputs) / static_cast<double>(molecules * steps);
    state.counters["exps_per_step"] =
        static_cast<double>(count.Exps) / static_cast<double>(molecules * steps);
}

// The yardstick's generators: one per molecule, seeded 1, 2, ...
std::vector<std::mt19937_64> MoleculeGenerators(std::uint32_t molecules)
{
    std::vector<std::mt19937_64> generators;
    for (std::uint32_t m = 0; m < molecules; ++m)
    {
        generators.emplace_back(m + 1);
    }
    return generators;
}

void BM_e_Yardstick(benchmark::State& state)
{
    const auto molecules = static_cast<std::uint32_t>(state.range(0));
    const std::uint64_t steps = CycleSteps(molecules);
    std::vector<std::mt19937_64> generators = MoleculeGenerators(molecules);
    std::vector<std::uint64_t> sums(EngineBlockSteps);
    for (auto _ : state)
    {
        for (std::uint64_t first = 0; first < steps; first += EngineBlockSteps)
        {
            const std::uint64_t block = std::min(EngineBlockSteps, steps - first);
            for (std::mt19937_64& generator : generators)
            {
                for (std::uint64_t j = 0; j < block; ++j)
                {
                    const std::uint64_t direction = generator();
                    sums[j] += direction ^ generator();
                }
            }
        }
        benchmark::DoNotOptimize(sums.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(molecules * steps));
}

// The yardstick without memory traffic besides the generator's own: every
// output goes into one register, stored once per molecule and block.
void BM_e_RegisterYardstick(benchmark::State& state)
{
    const auto molecules = static_cast<std::uint32_t>(state.range(0));
    const std::uint64_t steps = CycleSteps(molecules);
    std::vector<std::mt19937_64> generators = MoleculeGenerators(molecules);
    for (auto _ : state)
    {
        std::uint64_t acc = 0;
        for (std::uint64_t first = 0; first < steps; first += EngineBlockSteps)
        {
            const std::uint64_t block = std::min(EngineBlockSteps, steps - first);
            for (std::mt19937_64& generator : generators)
            {
                for (std::uint64_t j = 0; j < block; ++j)
                {
                    acc += generator() % 6;
                    acc ^= generator();
                }
                benchmark::DoNotOptimize(acc);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(molecules * steps));
}

void MoleculeCounts(benchmark::internal::Benchmark* b)
{
    for (const int n : {1, 10, 100, 1000, 10000})
    {
        b->Arg(n);
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The engine's benchmarks once per kernel the processor supports, the kernel
// in the name; VDM_KERNEL, as in the program, chooses the kernel of the
// other benchmarks that run the engine (by default the best).
const bool KernelBenchmarksRegistered = []
{
    const char* const request = std::getenv("VDM_KERNEL");
    const CKernelChoice choice = ChooseKernel(request != nullptr ? request : "");
    if (!choice.Kernel)
    {
        std::cerr << "velkadrimonta_bench: " << choice.Error << "\n";
        std::exit(2);
    }
    SetActiveKernel(*choice.Kernel);
    benchmark::AddCustomContext("step kernel", KernelName(*choice.Kernel));
    for (const EStepKernel kernel : AllStepKernels)
    {
        if (!KernelSupported(kernel))
        {
            continue;
        }
        const std::string name = KernelName(kernel);
        benchmark::RegisterBenchmark(("BM_b_EngineOneThread/" + name).c_str(),
                                     [kernel](benchmark::State& state)
                                     { RunCycleSteps(state, Mode::EngineOneThread, kernel); })
            ->Apply(MoleculeCounts);
        benchmark::RegisterBenchmark(("BM_c_EngineAllThreads/" + name).c_str(),
                                     [kernel](benchmark::State& state)
                                     { RunCycleSteps(state, Mode::EngineAllThreads, kernel); })
            ->Apply(MoleculeCounts);
    }
    return true;
}();

} // namespace

BENCHMARK(BM_a_Reference)->Apply(MoleculeCounts)->Iterations(1);
BENCHMARK(BM_d_Floor)->Apply(MoleculeCounts);
BENCHMARK(BM_e_Yardstick)->Apply(MoleculeCounts);
BENCHMARK(BM_e_RegisterYardstick)->Apply(MoleculeCounts);
