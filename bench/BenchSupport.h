#pragma once

// What several benchmarks share: a console that discards its output, a
// temporary folder to run whole cycles in, whole cycles, and one cycle's
// steps without its files.

#include "model/Lattice.h"
#include "output/RunFiles.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <random>
#include <streambuf>
#include <string>

namespace vdm::bench
{

class CDiscardBuffer : public std::streambuf
{
protected:
    int overflow(int c) override { return c; }
};

// A stream that takes everything and keeps nothing, for the progress lines.
inline std::ostream& NullStream()
{
    static CDiscardBuffer buffer;
    static std::ostream stream(&buffer);
    return stream;
}

// The current directory moved to a fresh temporary folder (with a subfolder
// "F" for the output) for one benchmark, and back when it ends.
class CScratchDir
{
public:
    explicit CScratchDir(const std::string& prefix) : Home(std::filesystem::current_path())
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
            Dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(names()));
        } while (!std::filesystem::create_directory(Dir));
        std::filesystem::current_path(Dir);
        std::filesystem::create_directory("F");
    }
    ~CScratchDir()
    {
        std::filesystem::current_path(Home);
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

private:
    std::filesystem::path Home;
    std::filesystem::path Dir;
};

// Whole cycles with their files into the folder "F" of a CScratchDir, one
// per iteration; an output file that fails fails the benchmark. Returns the
// number of the last cycle.
inline std::uint32_t RunWholeCycles(benchmark::State& state, CLattice& lattice)
{
    CRunFiles files(lattice);
    std::string list;
    std::uint32_t cycle = 0;
    for (auto _ : state)
    {
        lattice.RunCycle(++cycle, "F", list, NullStream());
    }
    if (files.OutputFailed)
    {
        state.SkipWithError("an output file failed");
    }
    return cycle;
}

// The steps of one cycle without its files: the molecules placed anew and
// the counts emptied first, the progress lines discarded.
inline void RunSteps(CLattice& lattice, bool referenceLoop)
{
    const std::uint64_t interval = std::max<std::uint64_t>(1, lattice.TotalSteps / 100);
    lattice.ResetMolecules();
    lattice.DetectionUnit.Detector.Counts.clear();
    if (referenceLoop)
    {
        lattice.RunStepsReference(interval, NullStream());
    }
    else
    {
        lattice.RunStepsEngine(interval, NullStream());
    }
}

} // namespace vdm::bench
