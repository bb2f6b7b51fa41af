// Whole cycles with their files: header, photon count file, reset, steps,
// trace files and the counts written, in a temporary folder that is removed
// afterwards. 100 molecules x 10^6 steps without traces, 10 molecules x 10^5
// steps with them; reference loop and engine.

#include "BenchSupport.h"
#include "model/Lattice.h"

#include <benchmark/benchmark.h>

#include <string>

using namespace vdm;

namespace
{

// Arguments: molecules, steps, SaveTrace, reference loop.
void BM_WholeCycle(benchmark::State& state)
{
    const auto molecules = static_cast<std::uint32_t>(state.range(0));
    const auto steps = static_cast<std::uint64_t>(state.range(1));
    bench::CScratchDir scratch("vdm-bench-");
    CLattice lattice(99);
    lattice.AddSpecies(molecules, 10.0, 1e5, 0, 0.0);
    lattice.TotalSteps = steps;
    lattice.SaveTrace = state.range(2) != 0;
    lattice.UseReferenceLoop = state.range(3) != 0;
    lattice.DetectionUnit.Detector.Configure(lattice.TimeStep, steps);
    bench::RunWholeCycles(state, lattice);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(molecules * steps));
    state.SetLabel(std::string(lattice.SaveTrace ? "trace" : "no trace") +
                   (lattice.UseReferenceLoop ? ", reference loop" : ", engine"));
}
BENCHMARK(BM_WholeCycle)
    ->ArgNames({"molecules", "steps", "trace", "reference"})
    ->Args({100, 1000000, 0, 1})
    ->Args({100, 1000000, 0, 0})
    ->Args({10, 100000, 1, 1})
    ->Args({10, 100000, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
