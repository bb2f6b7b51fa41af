// Whole cycles with their files: header, photon count file, reset, steps,
// trace files and the counts written, in a temporary folder that is removed
// afterwards. 100 molecules x 10^6 steps without traces, 10 molecules x 10^5
// steps with them; reference loop and engine.

#include "simulation/Lattice.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>

using namespace vdm;
namespace fs = std::filesystem;

namespace
{

class CDiscardBuffer : public std::streambuf
{
protected:
    int overflow(int c) override { return c; }
};

// The current directory moved to a fresh temporary folder for one benchmark.
class CScratchDir
{
public:
    CScratchDir() : Home(fs::current_path())
    {
        // A name of its own under the temporary folder, on every platform.
        std::mt19937_64 names{std::random_device{}()};
        int attempt = 0;
        do
        {
            if (++attempt > 100)
            {
                std::abort();
            }
            Dir = fs::temp_directory_path() / ("vdm-bench-" + std::to_string(names()));
        } while (!fs::create_directory(Dir));
        fs::current_path(Dir);
        fs::create_directory("F");
    }
    ~CScratchDir()
    {
        fs::current_path(Home);
        std::error_code ec;
        fs::remove_all(Dir, ec);
    }
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

private:
    fs::path Home;
    fs::path Dir;
};

// Arguments: molecules, steps, SaveTrace, reference loop.
void BM_WholeCycle(benchmark::State& state)
{
    const auto molecules = static_cast<std::uint32_t>(state.range(0));
    const auto steps = static_cast<std::uint64_t>(state.range(1));
    CScratchDir scratch;
    CDiscardBuffer discard;
    std::ostream console(&discard);
    CLattice lattice(99);
    lattice.AddSpecies(molecules, 10.0, 1e5, 0, 0.0);
    lattice.TotalSteps = steps;
    lattice.SaveTrace = state.range(2) != 0;
    lattice.UseReferenceLoop = state.range(3) != 0;
    lattice.DetectionUnit.Detector.Configure(lattice.TimeStep, steps);
    std::string list;
    std::uint32_t cycle = 0;
    for (auto _ : state)
    {
        lattice.RunCycle(++cycle, "F", list, console);
    }
    if (lattice.OutputFailed)
    {
        state.SkipWithError("an output file failed");
    }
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
