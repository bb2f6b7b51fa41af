#pragma once

#include "detector/Detector.h"
#include "detector/TimeTagDetector.h"
#include "model/Molecule.h"
#include "model/PhotonTiming.h"
#include "model/Routing.h"
#include "model/RunOutput.h"
#include "model/StepKernelKind.h"
#include "random/Random.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace vdm
{

// Bleaching events of the whole run, over all cycles; never reset.
extern std::uint32_t BleachedCount;

// Name of the photon count files and of the parameter report.
inline constexpr const char* FilePrefix = "vdm_photon";

// The seed of a whole run: source i of the run (0 the detector, 1 the
// detection unit, then the molecules in creation order) is seeded with the
// key {Value, i}.
struct CRunSeed
{
    std::uint64_t Value;
};

class CLattice;

// One detector of several ([[detectors]] of a run file): where it sits, its
// model in steps and in continuous time, and its tags of the cycle.
struct CNamedDetector
{
    std::string Name;
    std::string Channel; // the spectral channel it sits behind
    double Split = 1.0;  // that channel's share of light it gets
    CDetector Detector;
    CTimeTagDetector TimeTags;
    // Tags handed on by TimeTags and not yet merged with the others', and
    // (step engine) those of the block before, merged while the next is made.
    std::vector<std::int64_t> Tags;
    std::vector<std::int64_t> Ready;
    CLattice* Owner = nullptr;
};

// A species' emission into the spectral channels (in the order of
// CLattice::Channels), and the pair it came from, if any.
struct CSpeciesEmission
{
    std::vector<double> PerChannel;
    std::optional<CFret> Fret;
};

// The one simulation object of a run: every parameter with its default, the
// box and focus derived from the detection volume, the detection unit and the
// species with their molecules. Its results go to Output.
class CLattice
{
public:
    // Geometry of the detection volume (MDE), transmission and detector.
    struct CDetectionUnit
    {
        double WXY = 0.5;            // um, lateral e^-2 radius
        double WZ = 0.5;             // um, longitudinal e^-2 radius
        double WXY2 = 0.0;           // um^2, derived
        double WZ2 = 0.0;            // um^2, derived
        double CenterX = 0.0;        // um, derived
        double CenterY = 0.0;        // um, derived
        double CenterZ = 0.0;        // um, derived
        double Transmission = 100.0; // percent
        CDetector Detector;
        CRandom Random; // transmission test
    };

    double GridX = 0.0; // um, derived
    double GridY = 0.0; // um, derived, always GridX
    double GridZ = 0.0; // um, derived
    std::uint64_t TotalSteps = 10000000;
    bool SaveTrace = false;
    std::uint64_t SpeciesCount = 0;
    std::uint32_t MoleculeCount = 0;
    std::uint32_t Cycles = 1;
    double MeasurementTime = 0.0; // s, TotalSteps x TimeStep
    double MinStepSize = 0.02;    // um, step length of the fastest species
    double TimeStep = 100000.0;   // s, only ever lowered
    double BleachRate = 0.0;      // 1/s
    double GridScaling = 6.0;     // half the lateral box edge in units of WXY
    // Half the axial box edge in units of WZ (a run file's grid_scaling_z);
    // 0: the dialogue's box, whose axial margin beyond WZ is the lateral one.
    double GridScalingZ = 0.0;
    CDetectionUnit DetectionUnit;
    std::int64_t StartTime = 0; // ns, steady clock
    std::int64_t StopTime = 0;  // ns, steady clock
    std::vector<std::vector<CMolecule>> Species;
    // Photophysics: the laser, and each species' fluorescence lifetime in s
    // (0: none), beside Species.
    CExcitation Excitation;
    std::vector<double> SpeciesLifetime;
    // Each species' dark states as given (SetDarkStates); none for most runs.
    std::vector<std::vector<CDarkState>> DarkStates;
    // With time tags and a lifetime or pulses, every molecule's photons are
    // placed in time by its species' rule from its own timing source
    // (molecules in creation order over all species).
    std::vector<CPlacementRule> PlacementRules;
    std::vector<CEmitterState> Emitters;
    CStepPlacer Placer;

    // --- Beyond the run parameters ---------------------------------------

    // Where the counts, tags, traces and the report go (output/'s CRunFiles,
    // attached by the run flow for the run; NoOutput until then); the step
    // loops stop when one of its writes failed.
    CNoRunOutput NoOutput;
    CRunOutput* Output = &NoOutput;

    // --time-tags: the detector in continuous time writes every detected
    // event of a cycle to the cycle's time-tag file and the counts of the
    // steps from them. Its arrival times come from a source of its own.
    bool TimeTagMode = false;
    CTimeTagDetector TimeTags;
    // Pulsed excitation: each tag's nanotime beside it, in the nanotime file.
    CPulseGrid PulseGrid;

    // Several detectors: each photon that passes the transmission test goes
    // to one of them or to none (Routes[species], drawn from RoutingRandom),
    // each detector makes its own counts (and tags), and the photon count
    // file holds their sum. Empty: the one detector of the menu, as always.
    std::vector<CNamedDetector> Detectors;
    std::vector<std::string> Channels;      // in their first appearance in Detectors
    std::vector<CSpeciesEmission> Emission; // per species
    std::vector<CRoute> Routes;             // per species
    CRandom RoutingRandom;
    // Merged tags and their detectors, reused from block to block.
    std::vector<std::int64_t> MergedTags;
    std::vector<std::uint8_t> MergedChannels;
    std::vector<std::size_t> MergeNext;

    // Step engine: 0 threads = all hardware threads (or OMP_NUM_THREADS).
    // The reference loop is the plain, obviously correct form of the step
    // loop that the engine is tested against.
    unsigned EngineThreads = 0;
    bool UseReferenceLoop = false;
    // The step kernel of the engine: the program's choice (the best the
    // processor runs, or VDM_KERNEL's), or any supported one for tests.
    EStepKernel Kernel = ActiveKernel();
    // Steps per block of the engine at most (0: its own choice); tests take
    // short blocks to run many in few steps.
    std::uint64_t EngineBlockLimit = 0;

    // A request to stop the run, raised from outside (the run flow's signal
    // handlers): the step loops look at it between blocks of steps and end
    // the cycle unfinished. Null: never. A failed write stops them the same way.
    const volatile std::sig_atomic_t* StopRequest = nullptr;
    bool StopRequested() const
    {
        return (StopRequest != nullptr && *StopRequest != 0) ||
               Output->WriteFailed.load(std::memory_order_relaxed);
    }

    // Every random source seeded from the clock, as the program runs.
    CLattice();
    // Seeded lattice for tests and benchmarks: the detector, the detection
    // unit and then every new molecule take seed, seed + 1, seed + 2, ...
    explicit CLattice(std::uint64_t seed);
    // A reproducible run: every source from the run seed and its own index.
    explicit CLattice(CRunSeed seed);

    CLattice(const CLattice&) = delete;
    CLattice& operator=(const CLattice&) = delete;

    // model/Lattice.cpp
    void UpdateGrid();
    double MolarConcentration() const;
    double PartialConcentration(std::size_t species) const;
    void AddSpecies(std::uint32_t count, double diffusionConstant, double brightness,
                    std::uint32_t bleachLimit, double saturationRate);
    std::uint32_t EmitPhotons(CMolecule& molecule);
    // The MDE at the molecule's position, as the emission computes it.
    double MdeAt(const CMolecule& molecule) const;
    // Gives the species' molecules these dark states, each molecule with a
    // source of its own (DarkSourceIndex); states with T = 0 never switch and
    // draw nothing, so with none left the molecules run as without.
    void SetDarkStates(std::size_t species, const std::vector<CDarkState>& states);
    // Switches the detector to continuous time with this clock (s per
    // tick), configured from its settings as they stand.
    void ConfigureTimeTags(double clock);
    // Several detectors with these settings (name, channel, split and the
    // detector's own values), each with its sources, and every species'
    // emission (one per species added): the routing follows.
    void SetDetectors(std::vector<CNamedDetector> detectors, std::vector<std::string> channels,
                      std::vector<CSpeciesEmission> emission);
    // The random source of index i of the run (or of the tests' seed).
    CRandom SourceRandom(std::uint64_t index) const;

    // engine/Cycle.cpp: one step's photons of each detector (several
    // detectors) made into their counts, and their sum into the count file's.
    void RecordDetectorSteps(const std::uint32_t* photons);
    // The tags handed on so far by every detector, merged in time order and
    // handed to Output with their detectors. Exact between steps: every tag
    // made so far lies before the next step's first tick.
    void MergeDetectorTags();
    // The same for the tags held in `buffer` of each detector, as they are.
    void MergeTags(std::vector<std::int64_t> CNamedDetector::*buffer);
    // Tags waiting to be merged beyond which a step loop merges at once (and
    // the engine's detectors record a block in order, not side by side).
    std::size_t MergeTagLimit = std::size_t{1} << 20;
    std::size_t UnmergedTags() const;
    bool TimeTagsHalted() const;
    // The molecules' photons are placed one by one (a lifetime or pulses).
    bool PlacesPhotons() const;
    // One step of placed photons: begun, each molecule's photons of it
    // (molecule m from 0 over all species), then to the detector.
    void BeginPlacedStep();
    // With several detectors, split[d] of the photons were routed to detector d;
    // with dark states, only the step's bright intervals emit.
    void PlaceStepPhotons(std::size_t species, std::size_t molecule, std::int32_t photons,
                          const std::uint32_t* split = nullptr, CBrightIntervals bright = {});
    void RecordPlacedStep();

    // app/RunSimulation.cpp: the whole run; returns the exit status.
    int RunSimulation(std::istream& in = std::cin, std::ostream& out = std::cout,
                      std::ostream& err = std::cerr);
    // Whole seconds from StartTime to StopTime (truncated), as the console
    // and the report show them.
    double ComputationSeconds() const;

    // engine/Cycle.cpp. RunCycle returns false when a stop request or a
    // failed write ended the cycle unfinished: its files are then removed and
    // its name is taken off the file list again, and BleachedCount is as
    // before the cycle.
    bool RunCycle(std::uint32_t cycle, const std::string& outputFolderName,
                  std::string& outputFileList, std::ostream& out = std::cout);
    void ResetMolecules();
    // All steps of one cycle, straightforward order (the reference loop);
    // false when stopped before the last step.
    bool RunStepsReference(std::uint64_t progressInterval, std::ostream& out);
    // The progress display after step k (from 0) of the cycle; its carriage
    // return lets the next one overwrite it. Both step loops write it.
    void WriteProgress(std::uint64_t step, std::ostream& out) const;

    // engine/StepEngine.cpp: the same steps, fast and parallel over molecules.
    bool RunStepsEngine(std::uint64_t progressInterval, std::ostream& out);

    // console/QueryParameter.cpp; instantiated for uint32, uint64, double and
    // std::string. Throws CInputEnded when the input ends or fails.
    template <typename T>
    bool QueryParameter(const std::string& prompt, T& target, std::istream& in = std::cin,
                        std::ostream& out = std::cout);
    // console/ParameterMenu.cpp
    void SetParameters(std::istream& in = std::cin, std::ostream& out = std::cout);
    // console/SpeciesDialogue.cpp
    void DefineMolecules(std::istream& in = std::cin, std::ostream& out = std::cout);
    // console/Summary.cpp; the report writes the same settings rows and
    // species blocks (console/ReportRows.h), with its own rows and units.
    void PrintSummary(std::ostream& out = std::cout) const;
    void WriteSettingsRows(std::ostream& out) const;
    void WriteSpeciesBlocks(std::ostream& out, bool report) const;

    // model/LatticeFiles.cpp: the run's folder and files, each operation
    // handed to Output. CreateOutputDir creates the run's folder and returns
    // its name (throws COutputDirError when it cannot).
    std::string CreateOutputDir(std::ostream& out = std::cout);
    void OpenPhotonFile(std::uint32_t cycle, const std::string& outputFolderName,
                        std::string& outputFileList);
    void WritePhotonCounts();
    void OpenTraceFiles(std::uint32_t cycle);
    // Molecule m of species s: its line of the step just made.
    void WriteTraceLine(std::size_t species, std::size_t molecule);
    void CloseTraceFiles();
    void WriteParameterFile(const std::string& reportPath, const std::string& outputFileList);
    // output/ParameterReport.cpp: the report's text, as the file holds it.
    void WriteReportText(std::ostream& r, const std::string& outputFileList) const;
    // Its lines of several detectors: each detector, each species' emission,
    // routing and FRET pair.
    void WriteDetectorLines(std::ostream& r) const;

private:
    CRandom NewMoleculeRandom();
    // RunCycle's parts (engine/Cycle.cpp): the cycle's files opened and the
    // detectors' tags begun; closed and written, false on a failed write;
    // and everything of an unfinished cycle removed.
    void BeginCycle(std::uint32_t cycle, const std::string& outputFolderName,
                    std::string& outputFileList);
    bool FinishCycle();
    void DiscardCycle(std::string& outputFileList);
    // ConfigureTimeTags' parts: one detector's sink; the photons' placement.
    void ConfigureSingleTimeTags();
    void PreparePlacement(double clock);
    // Seed of the next molecule's source (test seeding), or the next source
    // index under a run seed.
    std::optional<std::uint64_t> NextSeed;
    std::optional<std::uint64_t> RunSeed;
    std::optional<std::uint64_t> TestSeed;
};

} // namespace vdm
