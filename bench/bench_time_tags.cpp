// Whole cycles with and without --time-tags, with a realistic detector (50 ns
// dead time, 1 kcps background, 0.5 % afterpulses of 100 ns): 100 molecules x
// 10^6 steps at a detected rate of about 100 kHz and 2 MHz, on one thread and
// on all. The time tags may cost at most 1.3 times the run without them.

#include "BenchSupport.h"
#include "model/Lattice.h"
#include "model/PhotonTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vdm;
namespace fs = std::filesystem;

namespace
{

// The detector of these benchmarks (50 ns dead time, 1 kcps background, 0.5 %
// afterpulses of 100 ns), configured for `steps` steps of `step` s.
void SetRealisticDetector(CDetector& detector, double step, std::uint64_t steps)
{
    detector.ShotNoise = 1.0;
    detector.DeadTime = 5e-8;
    detector.ApFraction = 0.5;
    detector.ApDecay = 1e-7;
    detector.Configure(step, steps);
}

constexpr std::uint64_t CycleSteps = 1000000;

// 100 molecules at the detected rate of the benchmark's first argument in kHz
// (100 or 2000), on the threads of its second (0 = all), behind the realistic detector.
void SetUpCycles(CLattice& lattice, const benchmark::State& state)
{
    // 100 molecules in the 6 um box at brightness B give about 1.14e-3 x 100 x B
    // photons per second; a molecule in the focus reaches 30 MHz, so the dead
    // time takes far more than the mean rate suggests: 3e7 gives about 2 MHz detected.
    const double brightness = state.range(0) == 100 ? 8.8e5 : 3e7;
    lattice.AddSpecies(100, 100.0, brightness, 0, 0.0);
    lattice.TotalSteps = CycleSteps;
    lattice.EngineThreads = static_cast<unsigned>(state.range(1));
    SetRealisticDetector(lattice.DetectionUnit.Detector, lattice.TimeStep, CycleSteps);
}

// The molecule-steps done and the label: what ran, on how many threads.
void FinishCycles(benchmark::State& state, const char* what)
{
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(CycleSteps));
    state.SetLabel(std::string(what) + (state.range(1) == 1 ? ", 1 thread" : ", all threads"));
}

// Both rates, one thread and all, without and with what the third argument turns on.
void CycleArguments(benchmark::internal::Benchmark* b)
{
    b->ArgsProduct({{100, 2000}, {1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Arguments: detected rate in kHz (100 or 2000), threads (0 = all), time tags.
void BM_TimeTagCycle(benchmark::State& state)
{
    bench::CScratchDir scratch("vdm-bench-tags-");
    CLattice lattice(2024);
    SetUpCycles(lattice, state);
    if (state.range(2) != 0)
    {
        lattice.ConfigureTimeTags(1e-12);
    }
    const std::uint32_t cycle = bench::RunWholeCycles(state, lattice);
    // The detected rate of the last cycle, from its count file.
    std::ifstream counts(fs::path("F") /
                             ("vdm_photon_data_cycle_" + std::to_string(cycle) + ".dat"),
                         std::ios::binary);
    std::int64_t detected = 0;
    std::int32_t count = 0;
    while (counts.read(reinterpret_cast<char*>(&count), sizeof count))
    {
        detected += count;
    }
    state.counters["detected_kHz"] = static_cast<double>(detected) /
                                     (static_cast<double>(CycleSteps) * lattice.TimeStep) / 1000.0;
    FinishCycles(state, state.range(2) != 0 ? "time tags" : "per step");
}
BENCHMARK(BM_TimeTagCycle)->ArgNames({"kHz", "threads", "tags"})->Apply(CycleArguments);

// The same time-tag cycles with pulsed excitation (40 MHz, 100 ps IRF, 16 ps
// TCSPC bins) and a lifetime of 4 ns, nanotimes written, against the run
// without them: the photons are then placed molecule by molecule. Arguments:
// detected rate in kHz (100 or 2000), threads (0 = all), pulsed. The goal is
// at most 1.2 times the run without them.
void BM_PulsedCycle(benchmark::State& state)
{
    bench::CScratchDir scratch("vdm-bench-pulsed-");
    CLattice lattice(2024);
    SetUpCycles(lattice, state);
    const bool pulsed = state.range(2) != 0;
    if (pulsed)
    {
        // A period of 25 ns: the step of 6.67e-7 s holds 26 or 27 pulses.
        lattice.Excitation = {true, true, 4e7, 1e-10, 1.6e-11};
        lattice.SpeciesLifetime[0] = 4e-9;
    }
    lattice.ConfigureTimeTags(1e-12);
    bench::RunWholeCycles(state, lattice);
    FinishCycles(state, pulsed ? "pulsed, nanotimes" : "time tags");
}
BENCHMARK(BM_PulsedCycle)->ArgNames({"kHz", "threads", "pulsed"})->Apply(CycleArguments);

// The pulsed placement alone: one molecule's photons placed step after step,
// 1 to 13 per step (Poisson, mean 3.7 beyond the first, as near the focus of
// the 2 MHz cycle above), 40 MHz pulses, 4 ns lifetime, 100 ps IRF; items
// are photons.
void BM_PulsedPlacement(benchmark::State& state)
{
    const CExcitation laser{true, true, 4e7, 1e-10, 1.6e-11};
    const CPlacementRule rule{true, CPulseGrid::For(laser, 1e-12), 4000.0};
    CEmitterState emitter{CRandom(1, TimingSourceBase), -1.0};
    CRandom source(5);
    std::vector<std::uint32_t> photons(4096);
    for (std::uint32_t& n : photons)
    {
        n = 1 + static_cast<std::uint32_t>(std::min(source.Poisson(3.7), 12));
    }
    std::vector<std::int64_t> arrivals;
    std::vector<std::uint64_t> scratch;
    std::int64_t placed = 0;
    std::int64_t start = 0;
    for (auto _ : state)
    {
        for (const std::uint32_t n : photons)
        {
            arrivals.clear();
            PlaceMoleculePhotons(rule, emitter, CStepSpan::For(start, start + 666667, rule.Grid), n,
                                 arrivals, scratch);
            benchmark::DoNotOptimize(arrivals.data());
            start += 7 * 666667;
            placed += n;
        }
    }
    state.SetItemsProcessed(placed);
}
BENCHMARK(BM_PulsedPlacement);

// The detector alone, per step: the same photons (Poisson, `mean` per step of
// 6.67e-7 s) through the step model and through the continuous one.
void BM_DetectorStep(benchmark::State& state)
{
    const double mean = static_cast<double>(state.range(0)) / 1000.0;
    const bool tags = state.range(1) != 0;
    constexpr std::size_t Steps = 1 << 16;
    std::vector<std::uint32_t> photons(Steps);
    CRandom source(7);
    for (std::uint32_t& n : photons)
    {
        n = static_cast<std::uint32_t>(source.Poisson(mean));
    }
    CDetector detector(CRandom(8));
    SetRealisticDetector(detector, 0.02 * 0.02 / 600.0, Steps);
    CTimeTagDetector continuous(CRandom(9));
    continuous.Configure(detector, 1e-12);
    continuous.SetSink([](void*, const std::int64_t*, std::size_t) { return true; }, nullptr);
    if (tags)
    {
        detector.Continuous = &continuous;
    }
    for (auto _ : state)
    {
        continuous.BeginCycle();
        for (const std::uint32_t n : photons)
        {
            detector.RecordStep(n);
        }
        continuous.EndCycle();
        benchmark::DoNotOptimize(detector.Counts.data());
        detector.Counts.clear();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Steps));
    state.SetLabel(tags ? "continuous" : "per step");
}
BENCHMARK(BM_DetectorStep)
    ->ArgNames({"photons_per_1000_steps", "tags"})
    ->ArgsProduct({{67, 2200}, {0, 1}});

} // namespace
