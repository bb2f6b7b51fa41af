#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vdm
{

class CRunFiles;

// One of a cycle's binary files in the output folder (the photon count file,
// the time-tag file): opened truncated at the start of the cycle, finished or
// discarded at its end. Each failure is reported once, through the run's
// files, and stops the cycle like a failed write; Failed says that it has been.
struct CCycleFile
{
    std::ofstream Stream;
    std::string Path;
    bool Failed = false;
    bool Opened = false;     // the file is this cycle's own, to remove if discarded
    std::size_t Written = 0; // steps of a count file's counts already in it
};

// Names the file and, where files are written, opens it: true when it
// opened; one that cannot be opened is reported.
bool OpenCycleFile(CRunFiles& files, CCycleFile& file, std::string path);
// Writes bytes to an open file that has not failed; the first failure is reported.
void WriteCycleBytes(CRunFiles& files, CCycleFile& file, const void* bytes, std::size_t size);
// Flushes and closes an open file, reporting the first failure.
void FinishCycleFile(CRunFiles& files, CCycleFile& file);
// Closes and removes a file that this cycle opened, whatever was written to it.
void DiscardCycleFile(CCycleFile& file);
// A cycle's counts (int32 per step, little-endian) of the steps [Written,
// end) appended, Written moved to end.
void AppendCycleCounts(CRunFiles& files, CCycleFile& file, const std::int32_t* counts,
                       std::size_t end);
// The rest of a cycle's counts appended and the file finished; the counts
// are left for the caller to hand on or clear.
void WriteCycleCounts(CRunFiles& files, CCycleFile& file, std::vector<std::int32_t>& counts);

} // namespace vdm
