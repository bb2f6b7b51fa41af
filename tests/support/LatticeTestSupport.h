#pragma once

// Lattices set up from a short description, and whole cycles run in a folder
// of their own: what the cycle, engine, time-tag and robustness tests share.

#include "simulation/Lattice.h"

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vdm::test
{

struct CSpeciesSpec
{
    std::uint32_t Count;
    double Diffusion;  // um^2/s
    double Brightness; // photons/s
    std::uint32_t BleachLimit;
    double Saturation; // photons/s
};

struct CDetectorSpec
{
    double ShotNoise = 0.0;  // kcps
    double DeadTime = 0.0;   // s
    double ApFraction = 0.0; // percent
    double ApDecay = 0.0;    // s
};

// The defaults are a small box (1.5 um edges at the default focus), so that
// bright molecules give photons, bleaching and re-entries within a few
// thousand steps.
struct CLatticeSpec
{
    std::vector<CSpeciesSpec> Species;
    std::uint64_t Steps = 3000;
    std::uint32_t Cycles = 1;
    double GridScaling = 1.5;
    double WXY = 0.5;          // um
    double Transmission = 100; // percent
    CDetectorSpec Detector = {};
    bool SaveTrace = false;
};

// In the dialogue's order: the box, the species, then the detector for the
// final time step.
inline void Configure(CLattice& lattice, const CLatticeSpec& spec)
{
    lattice.DetectionUnit.WXY = spec.WXY;
    lattice.GridScaling = spec.GridScaling;
    lattice.UpdateGrid();
    for (const CSpeciesSpec& s : spec.Species)
    {
        lattice.AddSpecies(s.Count, s.Diffusion, s.Brightness, s.BleachLimit, s.Saturation);
    }
    lattice.TotalSteps = spec.Steps;
    lattice.Cycles = spec.Cycles;
    lattice.SaveTrace = spec.SaveTrace;
    lattice.DetectionUnit.Transmission = spec.Transmission;
    CDetector& detector = lattice.DetectionUnit.Detector;
    detector.ShotNoise = spec.Detector.ShotNoise;
    detector.DeadTime = spec.Detector.DeadTime;
    detector.ApFraction = spec.Detector.ApFraction;
    detector.ApDecay = spec.Detector.ApDecay;
    detector.Configure(lattice.TimeStep, lattice.TotalSteps);
}

struct CCycleRun
{
    std::string Console;
    std::string Errors;
    std::string FileList;
    bool Finished = true; // every cycle ran to its end
};

// Runs cycles 1 to `cycles` with dir as the current folder and dir/out as the
// output folder, as a run does; the process's own folder is restored after.
inline CCycleRun RunCyclesIn(CLattice& lattice, const std::filesystem::path& dir,
                             std::uint32_t cycles)
{
    std::filesystem::create_directories(dir / "out");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    std::ostringstream console;
    std::ostringstream errors;
    std::ostream* const errorStream = lattice.ErrorStream;
    lattice.ErrorStream = &errors;
    CCycleRun run;
    for (std::uint32_t cycle = 1; cycle <= cycles; ++cycle)
    {
        run.Finished = lattice.RunCycle(cycle, "out", run.FileList, console) && run.Finished;
    }
    lattice.ErrorStream = errorStream;
    std::filesystem::current_path(previous);
    run.Console = console.str();
    run.Errors = errors.str();
    return run;
}

} // namespace vdm::test
