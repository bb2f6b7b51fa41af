/*
 * Carries a run from its file to its exit status. The settings are read and given a seed, applied
 * to a new lattice and checked for time tags; only then is the output folder made, so a refusal up
 * to that point leaves no folder behind. The complete settings are saved there before the cycles
 * start. A refused file or setting ends with status 2, a lack of memory or of a folder with 1, and
 * otherwise the run itself gives the status.
 */
#include "app/CommandLine.h"
#include "app/RunFile.h"
#include "app/RunFlow.h"
#include "output/OutputErrors.h"
#include "output/OutputFiles.h"

#include <cerrno>
#include <exception>
#include <fstream>
#include <memory>

namespace vdm
{

// run.toml beside the run's files, before the first cycle, so that even an
// interrupted run says how to repeat it.
void WriteRunTomlFile(CRunFiles& files, const std::string& folder, const CRunSettings& settings)
{
    const std::string path = OutputFilePath(folder, RunTomlFileName(), files.BaseDir);
    // Cleared so that the report does not carry an error number left by an earlier call.
    errno = 0;
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open())
    {
        files.ReportOutputFailure(path, "open", errno);
        return;
    }
    WriteRunToml(file, settings);
    errno = 0;
    // Closing flushes the buffered text, so a full device may show only here; the test after it
    // also catches writes that failed before.
    file.close();
    if (!file)
    {
        files.ReportOutputFailure(path, "write", errno);
    }
}

// The seed passed in wins over the file's, and one is drawn only if both are absent. A seed of 0
// counts as given. The result always has a seed, which RunFromFile dereferences without a test.
CRunSettings ResolveSeed(CRunSettings settings, std::optional<std::uint64_t> seed)
{
    if (seed)
    {
        settings.Seed = seed;
    }
    else if (!settings.Seed)
    {
        settings.Seed = DrawRunSeed();
    }
    return settings;
}

int RunFromFile(const std::filesystem::path& path, std::optional<std::uint64_t> seed,
                std::ostream& out, std::ostream& err)
{
    CRunSettings settings;
    try
    {
        settings = ResolveSeed(ReadRunFile(path), seed);
    }
    catch (const CRunFileError& e)
    {
        err << ProgramName << ": error: " << e.what() << std::endl;
        return 2;
    }
    const auto lattice = std::make_unique<CLattice>(CRunSeed{*settings.Seed});
    try
    {
        ApplyRunSettings(settings, *lattice);
    }
    catch (const std::exception&)
    {
        // The box is set up with room for a cycle's counts, then the
        // molecules are made: whichever did not fit is named, before any folder.
        err << ProgramName << ": error: " << path.string() << ": ";
        if (lattice->DetectionUnit.Detector.Counts.capacity() < lattice->TotalSteps)
        {
            err << "total_steps " << lattice->TotalSteps
                << ": the counts of one cycle (4 bytes a step) do not fit in memory";
        }
        else
        {
            err << "the molecules of the species do not fit in memory";
        }
        err << std::endl;
        return 1;
    }
    if (lattice->TimeTagMode)
    {
        if (const std::string why = TimeTagRefusal(*lattice); !why.empty())
        {
            err << ProgramName << ": error: " << path.string() << ": " << why << std::endl;
            return 2;
        }
    }

    CRunFiles files(*lattice, err);
    CConsoleWatch console(out, err);
    std::string folder;
    try
    {
        folder = lattice->CreateOutputDir(out);
    }
    catch (const COutputDirError& e)
    {
        err << e.what() << std::endl;
        return 1;
    }
    WriteRunTomlFile(files, folder, settings);
    return RunToTheEnd(*lattice, files, folder, out, err, console);
}

} // namespace vdm
