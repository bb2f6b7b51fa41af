#pragma once

#include "detector/Detector.h"
#include "detector/TimeTagDetector.h"
#include "kernels/Kernel.h"
#include "model/Molecule.h"
#include "model/PhotonTiming.h"
#include "model/Routing.h"
#include "model/TraceRecord.h"
#include "random/Random.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Where a run's results go when a caller other than the console program
// takes them (the Python module): each cycle's counts and time tags, the
// progress, and whether the run's files are written at all.
struct CRunSink
{
    bool WriteFiles = true;
    // A finished cycle's counts, handed over whole (moved, not copied).
    std::function<void(std::vector<std::int32_t>&& counts)> Counts;
    // The time tags of a cycle block by block, in order, as they are made.
    std::function<void(const std::int64_t* tags, std::size_t count)> Tags;
    // With several detectors: each tag's detector, beside Tags, and each
    // detector's counts of a finished cycle (d from 0).
    std::function<void(const std::uint8_t* channels, std::size_t count)> Channels;
    std::function<void(std::size_t detector, std::vector<std::int32_t>&& counts)> DetectorCounts;
    // With pulsed excitation, the nanotimes of the same tags.
    std::function<void(const std::uint16_t* nanotimes, std::size_t count)> Nanotimes;
    // Step k (from 0) of the cycle, whenever the progress line is written.
    std::function<void(std::uint64_t step)> Progress;
};

class CLattice;

// One detector of several ([[detectors]] of a run file): where it sits, its
// model in steps and in continuous time, and its files of the cycle.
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
    std::ofstream CountStream;
    std::string CountPath;
    bool CountFailed = false;
    bool CountOpened = false;
    std::size_t CountsWritten = 0; // steps of Detector.Counts already in CountStream
};

// A species' emission into the spectral channels (in the order of
// CLattice::Channels), and the pair it came from, if any.
struct CSpeciesEmission
{
    std::vector<double> PerChannel;
    std::optional<CFret> Fret;
};

// The one simulation object of a run: every parameter with its default, the
// box and focus derived from the detection volume, the detection unit, the
// species with their molecules and the output streams.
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
    std::ofstream PhotonStream;
    std::ofstream ReportStream;
    std::vector<std::vector<std::ofstream>> TraceStreams;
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

    // The folder in which the run's folder and the trace files are made
    // (empty: the current directory), and where the results go beside them.
    std::filesystem::path BaseDir;
    CRunSink* Sink = nullptr;

    // Output files that could not be opened, written or closed are reported
    // here, once each; the run ends with a failure status.
    std::ostream* ErrorStream = &std::cerr;
    bool OutputFailed = false;
    // Raised by the first failed write (or close) of any file of a cycle, from
    // any thread: a disk that fills up would leave holes in every later file,
    // so the step loops stop at the next block as for a stop request, and the
    // cycle is discarded. A trace file that cannot be opened does not raise it.
    std::atomic<bool> WriteFailed{false};
    // Path of the open photon count file and whether it has been reported;
    // cycle whose trace files are open (their names for the reports).
    std::string PhotonPath;
    bool PhotonFailed = false;
    bool PhotonOpened = false;           // the file is this cycle's own, to remove if discarded
    std::size_t PhotonCountsWritten = 0; // steps of the counts already in PhotonStream
    std::uint32_t TraceCycle = 0;
    // The trace files this cycle opened (not those in the way of something
    // else), so that a discarded cycle can remove them even once closed.
    std::vector<std::string> TraceCreated;
    // errno of the first failed write of each trace file, beside TraceStreams
    // (0 = none yet). Every trace writer stores it here (the engine's threads
    // cannot report on the spot); discarding or closing the files reports it.
    std::vector<std::vector<int>> TraceErrors;

    // --time-tags: the detector in continuous time writes every detected
    // event of a cycle to the cycle's time-tag file and the counts of the
    // steps from them. Its arrival times come from a source of its own.
    bool TimeTagMode = false;
    CTimeTagDetector TimeTags;
    std::ofstream TimeTagStream;
    std::string TimeTagPath;
    bool TimeTagFailed = false;
    bool TimeTagOpened = false;
    // Pulsed excitation: each tag's nanotime beside it, in the nanotime file.
    CPulseGrid PulseGrid;
    std::ofstream NanotimeStream;
    std::string NanotimePath;
    bool NanotimeFailed = false;
    bool NanotimeOpened = false;
    std::vector<std::uint16_t> Nanotimes; // of the block being written

    // Several detectors: each photon that passes the transmission test goes
    // to one of them or to none (Routes[species], drawn from RoutingRandom),
    // each detector makes its own counts (and tags), and the photon count
    // file holds their sum. Empty: the one detector of the menu, as always.
    std::vector<CNamedDetector> Detectors;
    std::vector<std::string> Channels;      // in their first appearance in Detectors
    std::vector<CSpeciesEmission> Emission; // per species
    std::vector<CRoute> Routes;             // per species
    CRandom RoutingRandom;
    // With time tags: the channel file, one byte (the detector) per tag.
    std::ofstream ChannelStream;
    std::string ChannelPath;
    bool ChannelFailed = false;
    bool ChannelOpened = false;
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
               WriteFailed.load(std::memory_order_relaxed);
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
    // The tags handed on so far by every detector, merged in time order into
    // the time-tag and channel files. Exact between steps: every tag made so
    // far lies before the next step's first tick.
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

    // engine/Engine.cpp: the same steps, fast and parallel over molecules.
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

    // output/OutputDir.cpp: creates the run's folder in the current directory
    // and returns its name; throws COutputDirError when it cannot.
    std::string CreateOutputDir(std::ostream& out = std::cout);
    // output/PhotonFile.cpp
    void OpenPhotonFile(std::uint32_t cycle, const std::string& outputFolderName,
                        std::string& outputFileList);
    void WritePhotonCounts();
    // An unfinished cycle's photon file: closed, removed (if it was opened),
    // off the list.
    void DiscardPhotonFile(std::string& outputFileList);
    // output/TraceFiles.cpp
    void OpenTraceFiles(std::uint32_t cycle);
    void WriteTraceLine(std::size_t species, std::size_t molecule);
    void CloseTraceFiles();
    // An unfinished cycle's trace files: closed, removed, a failed write
    // reported.
    void DiscardTraceFiles();
    // The lines of a block of steps recorded by the step engine; called from
    // several threads at once, one molecule each.
    void WriteTraceBlock(std::size_t species, std::size_t molecule, const CTraceRecord& record);
    // Notes a failed write of a trace file for the report at its end.
    void NoteFailedTraceWrite(std::size_t species, std::size_t molecule);
    // output/TimeTagFile.cpp: the cycle's time-tag file, written block by
    // block as the detector hands the tags on.
    void OpenTimeTagFile(std::uint32_t cycle, const std::string& outputFolderName);
    void WriteTimeTags(const std::int64_t* tags, std::size_t count);
    void CloseTimeTagFile();
    void DiscardTimeTagFile();
    // output/DetectorFiles.cpp: with several detectors each one's count file
    // and, with time tags, the channel file.
    void OpenDetectorFiles(std::uint32_t cycle, const std::string& outputFolderName);
    // The counts of the cycle's first `steps` steps (all recorded), each
    // detector's and their sum in the count file, written ahead of the
    // cycle's end: the step engine does it between blocks while its workers
    // advance, and the detectors may append meanwhile. Nothing once a write
    // failed.
    void WriteCountsSoFar(std::uint64_t steps);
    void WriteDetectorCounts();
    void DiscardDetectorFiles();
    void WriteChannels(const std::uint8_t* channels, std::size_t count);
    void CloseChannelFile();
    // output/NanotimeFile.cpp: the same for the nanotimes of the tags.
    void OpenNanotimeFile(std::uint32_t cycle, const std::string& outputFolderName);
    void WriteNanotimes(const std::int64_t* tags, std::size_t count);
    void CloseNanotimeFile();
    void DiscardNanotimeFile();
    // output/ParameterReport.cpp
    void WriteParameterFile(const std::string& reportPath, const std::string& outputFileList);
    // The report's text, as the file holds it.
    void WriteReportText(std::ostream& r, const std::string& outputFileList) const;
    // Its lines of several detectors: each detector, each species' emission,
    // routing and FRET pair.
    void WriteDetectorLines(std::ostream& r) const;

    // output/OutputStatus.cpp: one report per failing output file. A failed
    // write also raises WriteFailed: every writer of a cycle's files reports
    // its write and close failures through ReportFailedWrite.
    void ReportOutputFailure(const std::string& path, const std::string& what, int errorNumber);
    void ReportFailedWrite(const std::string& path, const std::string& what, int errorNumber);

private:
    CRandom NewMoleculeRandom();
    // RunCycle's parts (engine/Cycle.cpp): the cycle's files opened and the
    // detectors' tags begun; closed and written, false on a failed write;
    // and everything of an unfinished cycle removed.
    void OpenCycleFiles(std::uint32_t cycle, const std::string& outputFolderName,
                        std::string& outputFileList);
    bool FinishCycleFiles();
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
