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

struct CSpeciesSetup
{
    std::uint32_t Count;
    double Diffusion;  // um^2/s
    double Brightness; // photons/s
    std::uint32_t BleachLimit;
    double Saturation; // photons/s
};

struct CDetectorSetup
{
    double ShotNoise = 0.0;  // kcps
    double DeadTime = 0.0;   // s
    double ApFraction = 0.0; // percent
    double ApDecay = 0.0;    // s
};

// The defaults are a small box (1.5 um edges at the default focus), so that
// bright molecules give photons, bleaching and re-entries within a few
// thousand steps.
struct CLatticeSetup
{
    std::vector<CSpeciesSetup> Species;
    std::uint64_t Steps = 3000;
    std::uint32_t Cycles = 1;
    double GridScaling = 1.5;
    double WXY = 0.5;          // um
    double Transmission = 100; // percent
    CDetectorSetup Detector = {};
    bool SaveTrace = false;
};

// In the dialogue's order: the box, the species, then the detector for the
// final time step.
inline void Configure(CLattice& lattice, const CLatticeSetup& setup)
{
    lattice.DetectionUnit.WXY = setup.WXY;
    lattice.GridScaling = setup.GridScaling;
    lattice.UpdateGrid();
    for (const CSpeciesSetup& s : setup.Species)
    {
        lattice.AddSpecies(s.Count, s.Diffusion, s.Brightness, s.BleachLimit, s.Saturation);
    }
    lattice.TotalSteps = setup.Steps;
    lattice.Cycles = setup.Cycles;
    lattice.SaveTrace = setup.SaveTrace;
    lattice.DetectionUnit.Transmission = setup.Transmission;
    CDetector& detector = lattice.DetectionUnit.Detector;
    detector.ShotNoise = setup.Detector.ShotNoise;
    detector.DeadTime = setup.Detector.DeadTime;
    detector.ApFraction = setup.Detector.ApFraction;
    detector.ApDecay = setup.Detector.ApDecay;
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
