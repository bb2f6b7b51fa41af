#include "simulation/Random.h"

#include <benchmark/benchmark.h>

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

BENCHMARK_MAIN();
