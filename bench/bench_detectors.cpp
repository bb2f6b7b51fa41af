// Several detectors against one: whole cycles of 100 molecules x 10^6 steps
// at about 100 kHz detected, each detector realistic (50 ns dead time, 1 kcps
// background, 0.5 % afterpulses of 100 ns), the light split 50/50 onto two;
// per step and with time tags, on one thread and on all. Two detectors may
// cost at most 1.15 times one.

#include "BenchSupport.h"
#include "model/Lattice.h"

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

using namespace vdm;

namespace
{

void SetModel(CDetector& detector)
{
    detector.ShotNoise = 1.0;
    detector.DeadTime = 5e-8;
    detector.ApFraction = 0.5;
    detector.ApDecay = 1e-7;
}

// Arguments: detectors (1: the menu's one; 2: two named ones behind a 50/50
// split), threads (0 = all), time tags.
void BM_h_Detectors(benchmark::State& state)
{
    const std::uint64_t steps = 1000000;
    bench::CScratchDir scratch("vdm-bench-detectors-");
    CLattice lattice(2024);
    lattice.AddSpecies(100, 100.0, 8.8e5, 0, 0.0);
    lattice.TotalSteps = steps;
    lattice.EngineThreads = static_cast<unsigned>(state.range(1));
    if (state.range(0) == 1)
    {
        SetModel(lattice.DetectionUnit.Detector);
    }
    lattice.DetectionUnit.Detector.Configure(lattice.TimeStep, steps);
    if (state.range(0) == 2)
    {
        std::vector<CNamedDetector> detectors(2);
        detectors[0].Name.push_back('a');
        detectors[1].Name.push_back('b');
        for (std::size_t d = 0; d < detectors.size(); ++d)
        {
            detectors[d].Channel = "green";
            detectors[d].Split = 0.5;
            SetModel(detectors[d].Detector);
        }
        lattice.SetDetectors(std::move(detectors), {"green"}, {{{1.0}, std::nullopt}});
        for (CNamedDetector& named : lattice.Detectors)
        {
            named.Detector.Configure(lattice.TimeStep, steps);
        }
    }
    if (state.range(2) != 0)
    {
        lattice.ConfigureTimeTags(1e-12);
    }
    bench::RunWholeCycles(state, lattice);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(steps));
    std::string label = state.range(0) == 1 ? "1 detector, " : "2 detectors, ";
    label += state.range(2) != 0 ? "time tags" : "per step";
    label += state.range(1) == 1 ? ", 1 thread" : ", all threads";
    state.SetLabel(label);
}

} // namespace

BENCHMARK(BM_h_Detectors)
    ->ArgNames({"detectors", "threads", "tags"})
    ->ArgsProduct({{1, 2}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
