#pragma once

// Lattices set up from a short description, and whole cycles run in a folder
// of their own: what the cycle, engine, time-tag and robustness tests share.

#include "model/Lattice.h"
#include "output/RunFiles.h"

#include <algorithm>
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
    std::vector<CDarkState> DarkStates = {};
};

struct CDetectorSetup
{
    double ShotNoise = 0.0;  // kcps
    double DeadTime = 0.0;   // s
    double ApFraction = 0.0; // percent
    double ApDecay = 0.0;    // s
};

// One of several detectors: its name, channel, split and model.
struct CNamedDetectorSetup
{
    const char* Name;
    const char* Channel;
    double Split = 1.0;
    CDetectorSetup Model = {};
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
    // Several detectors (empty: the one of Detector), and per species its
    // emission per channel, the channels in their first appearance there
    // (a species without: all in the first channel).
    std::vector<CNamedDetectorSetup> Detectors = {};
    std::vector<std::vector<double>> Emission = {};
    // Per species its lifetime in s (0 or left out: none), and the laser.
    std::vector<double> Lifetimes = {};
    CExcitation Excitation = {};
    // The engine's steps per block at most (0: its own choice).
    std::uint64_t BlockSteps = 0;
};

inline void SetModel(CDetector& detector, const CDetectorSetup& model)
{
    detector.ShotNoise = model.ShotNoise;
    detector.DeadTime = model.DeadTime;
    detector.ApFraction = model.ApFraction;
    detector.ApDecay = model.ApDecay;
}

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
        if (!s.DarkStates.empty())
        {
            lattice.SetDarkStates(lattice.Species.size() - 1, s.DarkStates);
        }
    }
    lattice.TotalSteps = setup.Steps;
    lattice.EngineBlockLimit = setup.BlockSteps;
    lattice.Cycles = setup.Cycles;
    lattice.SaveTrace = setup.SaveTrace;
    lattice.DetectionUnit.Transmission = setup.Transmission;
    CDetector& detector = lattice.DetectionUnit.Detector;
    SetModel(detector, setup.Detector);
    detector.Configure(lattice.TimeStep, lattice.TotalSteps);
    for (std::size_t s = 0; s < setup.Lifetimes.size(); ++s)
    {
        lattice.SpeciesLifetime[s] = setup.Lifetimes[s];
    }
    lattice.Excitation = setup.Excitation;
    if (setup.Detectors.empty())
    {
        return;
    }
    std::vector<CNamedDetector> detectors(setup.Detectors.size());
    std::vector<std::string> channels;
    for (std::size_t d = 0; d < detectors.size(); ++d)
    {
        detectors[d].Name = setup.Detectors[d].Name;
        detectors[d].Channel = setup.Detectors[d].Channel;
        detectors[d].Split = setup.Detectors[d].Split;
        SetModel(detectors[d].Detector, setup.Detectors[d].Model);
        if (std::find(channels.begin(), channels.end(), detectors[d].Channel) == channels.end())
        {
            channels.push_back(detectors[d].Channel);
        }
    }
    std::vector<CSpeciesEmission> emission(setup.Species.size());
    for (std::size_t s = 0; s < emission.size(); ++s)
    {
        emission[s].PerChannel =
            s < setup.Emission.size() ? setup.Emission[s] : std::vector<double>{1.0};
    }
    lattice.SetDetectors(std::move(detectors), std::move(channels), std::move(emission));
    for (CNamedDetector& named : lattice.Detectors)
    {
        named.Detector.Configure(lattice.TimeStep, lattice.TotalSteps);
    }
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
    CRunFiles files(lattice, errors);
    CCycleRun run;
    for (std::uint32_t cycle = 1; cycle <= cycles; ++cycle)
    {
        run.Finished = lattice.RunCycle(cycle, "out", run.FileList, console) && run.Finished;
    }
    std::filesystem::current_path(previous);
    run.Console = console.str();
    run.Errors = errors.str();
    return run;
}

} // namespace vdm::test
