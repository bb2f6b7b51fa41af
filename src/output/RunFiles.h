#pragma once

#include "model/RunOutput.h"
#include "output/CycleFile.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace vdm
{

class CLattice;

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

// The run's files: its folder, each cycle's count, time-tag, nanotime,
// channel, detector and trace files, the report, and the reports of those
// that fail. Made by the run flow for a run, it is the lattice's Output while
// it lives (the one before it again after).
class CRunFiles final : public CRunOutput
{
public:
    explicit CRunFiles(CLattice& lattice, std::ostream& errors = std::cerr);
    ~CRunFiles() override;
    CRunFiles(const CRunFiles&) = delete;
    CRunFiles& operator=(const CRunFiles&) = delete;

    // The folder in which the run's folder and the trace files are made
    // (empty: the current directory), and where the results go beside them.
    std::filesystem::path BaseDir;
    CRunSink* Sink = nullptr;
    bool WritesFiles() const { return Sink == nullptr || Sink->WriteFiles; }

    // Output files that could not be opened, written or closed are reported
    // here, once each; the run ends with a failure status.
    std::ostream* ErrorStream;
    bool OutputFailed = false;

    // The cycle's files in the output folder (each detector's count file
    // beside Lattice.Detectors) and the report.
    CCycleFile Photon;
    CCycleFile TimeTag;
    CCycleFile Nanotime;
    CCycleFile Channel;
    std::vector<CCycleFile> DetectorCounts;
    std::uint32_t Cycle = 0; // of the open count file
    std::ofstream ReportStream;
    std::vector<std::uint16_t> Nanotimes; // of the block being written

    // The trace files, one per molecule beside Lattice.Species, of the cycle
    // TraceCycle; those this cycle opened (not those in the way of something
    // else), so that a discarded cycle can remove them even once closed; and
    // errno of the first failed write of each (0 = none yet). Every trace
    // writer stores it there (the engine's threads cannot report on the
    // spot); discarding or closing the files reports it.
    std::vector<std::vector<std::ofstream>> TraceStreams;
    std::uint32_t TraceCycle = 0;
    std::vector<std::string> TraceCreated;
    std::vector<std::vector<int>> TraceErrors;

    // output/OutputDir.cpp
    std::string CreateOutputDir(std::ostream& out) override;
    // output/PhotonFile.cpp; the count file's writing also says how many
    // steps the detector's ceiling capped.
    void OpenPhotonFile(std::uint32_t cycle, const std::string& outputFolderName,
                        std::string& outputFileList) override;
    void WritePhotonCounts() override;
    // output/TimeTagFile.cpp: the time-tag, nanotime, detector and channel files.
    void OpenFolderFiles(std::uint32_t cycle, const std::string& outputFolderName) override;
    void WriteTags(const std::int64_t* tags, const std::uint8_t* channels,
                   std::size_t count) override;
    void FinishFolderFiles() override;
    void DiscardCycleFiles(std::string& outputFileList) override;
    // output/TraceFiles.cpp
    void OpenTraceFiles(std::uint32_t cycle) override;
    void WriteTraceBlock(std::size_t species, std::size_t molecule,
                         const CTraceRecord& record) override;
    void CloseTraceFiles() override;
    // An unfinished cycle's trace files: closed, removed, a failed write reported.
    void DiscardTraceFiles();
    // Notes a failed write of a trace file for the report at its end.
    void NoteFailedTraceWrite(std::size_t species, std::size_t molecule);
    // output/ParameterReport.cpp
    void WriteParameterFile(const std::string& reportPath,
                            const std::string& outputFileList) override;
    void Progress(std::uint64_t step) override;
    // output/DetectorFiles.cpp
    void WriteCountsSoFar(std::uint64_t steps) override;

    // output/OutputStatus.cpp: one report per failing output file. A failed
    // write also raises WriteFailed: every writer of a cycle's files reports
    // its write and close failures through ReportFailedWrite.
    void ReportOutputFailure(const std::string& path, const std::string& what, int errorNumber);
    void ReportFailedWrite(const std::string& path, const std::string& what, int errorNumber);

private:
    // The parts of the cycle's files: output/TimeTagFile.cpp,
    // output/NanotimeFile.cpp, output/DetectorFiles.cpp.
    void WriteTimeTags(const std::int64_t* tags, std::size_t count);
    void WriteNanotimes(const std::int64_t* tags, std::size_t count);
    void OpenDetectorFiles(std::uint32_t cycle, const std::string& outputFolderName);
    void WriteChannels(const std::uint8_t* channels, std::size_t count);
    void WriteDetectorCounts();

    CLattice& Lattice;
    CRunOutput* Previous;
};

} // namespace vdm
