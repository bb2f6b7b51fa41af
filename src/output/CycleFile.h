#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vdm
{

class CLattice;

// One of a cycle's binary files in the output folder (the photon count file,
// the time-tag file): opened truncated at the start of the cycle, finished or
// discarded at its end. Each failure is reported once, through the lattice,
// and stops the cycle like a failed write; `failed` says that it has been.

// True when the file opened; one that cannot be opened is reported.
bool OpenCycleFile(CLattice& lattice, std::ofstream& stream, const std::string& path, bool& failed);
// Flushes and closes an open file, reporting the first failure.
void FinishCycleFile(CLattice& lattice, std::ofstream& stream, const std::string& path,
                     bool& failed);
// Closes and removes a file that this cycle opened (`opened`), whatever was
// written to it.
void DiscardCycleFile(std::ofstream& stream, const std::string& path, bool& opened);
// A cycle's counts (int32 per step, little-endian) of the steps [written,
// end) appended, `written` moved to `end`.
void AppendCycleCounts(CLattice& lattice, std::ofstream& stream, const std::int32_t* counts,
                       std::size_t end, std::size_t& written, const std::string& path,
                       bool& failed);
// The rest of a cycle's counts appended and the file finished; the counts
// are left for the caller to hand on or clear.
void WriteCycleCounts(CLattice& lattice, std::ofstream& stream, std::vector<std::int32_t>& counts,
                      std::size_t& written, const std::string& path, bool& failed);

} // namespace vdm
