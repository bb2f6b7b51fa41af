#pragma once

#include "model/TraceRecord.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace vdm
{

// Where a run's results go: its folder, each cycle's counts, time tags and
// traces, the progress and the report. The lattice and its step loops hand
// them over and keep no file themselves; output/'s CRunFiles writes the files
// and hands the results on to a caller that takes them in memory. The step
// loops call it per block of steps (the reference loop per step), so the cost
// of the call never sits in the step itself.
class CRunOutput
{
public:
    virtual ~CRunOutput() = default;

    // Creates the run's folder and returns its name; throws COutputDirError.
    virtual std::string CreateOutputDir(std::ostream& out) = 0;

    // A cycle's files, opened before its steps in this order: the count file
    // (its name appended to outputFileList), the rest of the folder's files
    // (time tags, nanotimes, each detector's counts, channels), the traces.
    virtual void OpenPhotonFile(std::uint32_t cycle, const std::string& outputFolderName,
                                std::string& outputFileList) = 0;
    virtual void OpenFolderFiles(std::uint32_t cycle, const std::string& outputFolderName) = 0;
    virtual void OpenTraceFiles(std::uint32_t cycle) = 0;

    // During the steps. A block of one molecule's trace lines, from several
    // threads at once (one molecule each).
    virtual void WriteTraceBlock(std::size_t species, std::size_t molecule,
                                 const CTraceRecord& record) = 0;
    // A block of time tags in time order, with their detectors (null with one).
    virtual void WriteTags(const std::int64_t* tags, const std::uint8_t* channels,
                           std::size_t count) = 0;
    // Step k (from 0) of the cycle, whenever the progress line is written.
    virtual void Progress(std::uint64_t step) = 0;
    // The counts of the cycle's first `steps` steps (all recorded), each
    // detector's and their sum in the count file, written ahead of the
    // cycle's end: the step engine does it between blocks while its workers
    // advance, and the detectors may append meanwhile. Nothing once a write
    // failed.
    virtual void WriteCountsSoFar(std::uint64_t steps) = 0;

    // A finished cycle's files, closed in this order: the traces, the time
    // tags and the detectors' counts (FinishFolderFiles), the count file; the
    // counts are handed on or emptied.
    virtual void CloseTraceFiles() = 0;
    virtual void FinishFolderFiles() = 0;
    virtual void WritePhotonCounts() = 0;
    // An unfinished cycle's files: closed, removed, its name off the list.
    virtual void DiscardCycleFiles(std::string& outputFileList) = 0;

    // The report at the end of the run.
    virtual void WriteParameterFile(const std::string& reportPath,
                                    const std::string& outputFileList) = 0;

    // Raised by the first failed write (or close) of any file of a cycle, from
    // any thread: a disk that fills up would leave holes in every later file,
    // so the step loops stop at the next block as for a stop request, and the
    // cycle is discarded. A trace file that cannot be opened does not raise it.
    std::atomic<bool> WriteFailed{false};
};

// The output of a lattice with none attached: its step loops run alone
// (tests and benchmarks of the steps), their tags, traces and progress
// dropped. It names no folder and opens nothing; a cycle needs a real one,
// which takes the counts.
class CNoRunOutput final : public CRunOutput
{
public:
    std::string CreateOutputDir(std::ostream&) override { return {}; }
    void OpenPhotonFile(std::uint32_t, const std::string&, std::string&) override {}
    void OpenFolderFiles(std::uint32_t, const std::string&) override {}
    void OpenTraceFiles(std::uint32_t) override {}
    void WriteTraceBlock(std::size_t, std::size_t, const CTraceRecord&) override {}
    void WriteTags(const std::int64_t*, const std::uint8_t*, std::size_t) override {}
    void Progress(std::uint64_t) override {}
    void WriteCountsSoFar(std::uint64_t) override {}
    void CloseTraceFiles() override {}
    void FinishFolderFiles() override {}
    void WritePhotonCounts() override {}
    void DiscardCycleFiles(std::string&) override {}
    void WriteParameterFile(const std::string&, const std::string&) override {}
};

} // namespace vdm
