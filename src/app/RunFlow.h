#pragma once

// A run once its settings are complete, from the dialogue or from a run
// file: the detector set up, the summary, the cycles one by one, the bleach
// rate, the computation time and the report, into the run's files. The
// program runs it to the end; the Python module runs it a cycle at a time.

#include "model/Lattice.h"
#include "output/RunFiles.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

namespace vdm
{

struct CRunSettings;

// A console that cannot be written (a reader that went away: `| head -1`, a
// closed terminal window's pipe, a full device) costs only the console text:
// the answers still come from standard input and the files are the results,
// so the run goes on and says so once.
class CConsoleWatch
{
public:
    CConsoleWatch(const std::ostream& out, std::ostream& err) : Out(out), Err(err) {}
    void Check();

private:
    const std::ostream& Out;
    std::ostream& Err;
    bool Said = false;
};

// What keeps the detector in continuous time from running with these
// settings, or nothing.
std::string TimeTagRefusal(const CLattice& lattice);

class CRunFlow
{
public:
    CRunFlow(CLattice& lattice, CRunFiles& files, std::string outputFolderName, std::ostream& out,
             std::ostream& err, CConsoleWatch& console);

    // The detector and the time tags configured, the summary printed. A
    // status when the run ends here: 1 when a cycle's counts cannot have
    // memory, 0 when there is no molecule.
    std::optional<int> Prepare();
    // The next cycle; false when a stop request or a failed write ended it
    // unfinished (its files are gone).
    bool RunNextCycle();
    std::uint32_t FinishedCycles() const { return Finished; }
    // The files of the finished cycles, one name a line, as the report lists them.
    const std::string& OutputFiles() const { return OutputFileList; }
    // The bleach rate, the computation time and the report; the exit status.
    int Finish();

private:
    CLattice& Lattice;
    CRunFiles& Files;
    std::string OutputFolderName;
    std::ostream& Out;
    std::ostream& Err;
    CConsoleWatch& Console;
    std::string OutputFileList;
    std::uint32_t CyclesAsked = 0;
    std::uint32_t Finished = 0;
    bool Stopped = false;
};

// The program's run in its folder once the settings are complete: prepared,
// every cycle (an interrupt ends it in order), finished; the exit status.
int RunToTheEnd(CLattice& lattice, CRunFiles& files, const std::string& outputFolderName,
                std::ostream& out, std::ostream& err, CConsoleWatch& console);

// velkadrimonta --run FILE: the settings from the file, with --seed's seed
// in place of the file's; the exit status.
int RunFromFile(const std::filesystem::path& path, std::optional<std::uint64_t> seed,
                std::ostream& out, std::ostream& err);

// run.toml in the run's folder: the settings that repeat the run. A failure
// is reported as for any output file; the run goes on.
void WriteRunTomlFile(CRunFiles& files, const std::string& folder, const CRunSettings& settings);

// The settings of a run file made whole: the seed drawn where it has none.
CRunSettings ResolveSeed(CRunSettings settings, std::optional<std::uint64_t> seed);

} // namespace vdm
