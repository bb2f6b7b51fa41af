#include "app/Program.h"

#include "app/CommandLine.h"
#include "app/MenuDescription.h"
#include "app/RunFile.h"
#include "app/RunFlow.h"
#include "app/StopSignals.h"
#include "kernels/Kernel.h"
#include "model/Lattice.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

namespace vdm
{

namespace
{
// Help and version are the whole output of their call: one that cannot be
// written (a full device, a closed pipe) is a failure, said on standard error.
int EndOfTextOutput(std::ostream& out, std::ostream& err, const char* what)
{
    if (out)
    {
        errno = 0;
        out.flush();
    }
    if (out)
    {
        return 0;
    }
    const int error = errno;
    err << ProgramName << ": error: cannot write the " << what << " to standard output: "
        << (error != 0 ? std::generic_category().message(error) : "unknown reason") << std::endl;
    return 1;
}
} // namespace

int RunProgram(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
               std::ostream& err)
{
    IgnoreBrokenPipe();
    const CCommandLine line = ParseCommandLine(args);
    switch (line.Action)
    {
    case CCommandLine::CAction::UsageError:
        err << ProgramName << ": error: " << line.Error << "\n";
        PrintUsage(err);
        err.flush();
        return 2;
    case CCommandLine::CAction::Help:
        errno = 0;
        PrintHelp(out);
        return EndOfTextOutput(out, err, "help");
    case CCommandLine::CAction::DumpMenu:
        errno = 0;
        WriteMenuDescription(out);
        return EndOfTextOutput(out, err, "menu");
    case CCommandLine::CAction::DumpSchema:
        errno = 0;
        WriteRunSchema(out);
        return EndOfTextOutput(out, err, "schema");
    case CCommandLine::CAction::DumpFacts:
        errno = 0;
        WriteFactsDescription(out);
        return EndOfTextOutput(out, err, "facts");
    case CCommandLine::CAction::Version:
    case CCommandLine::CAction::Run:
        break;
    }
    // VDM_KERNEL forces a step kernel; one that cannot run is refused, not
    // replaced by another, so that a forced kernel is the kernel that ran.
    const char* const request = std::getenv("VDM_KERNEL");
    const CKernelChoice kernel = ChooseKernel(request != nullptr ? request : "");
    if (!kernel.Kernel)
    {
        err << ProgramName << ": error: " << kernel.Error << std::endl;
        return 2;
    }
    SetActiveKernel(*kernel.Kernel);
    if (line.Action == CCommandLine::CAction::Version)
    {
        errno = 0;
        out << ProgramName << " " << ProgramVersion << "\n"
            << "Step kernel: " << KernelName(*kernel.Kernel) << "\n";
        return EndOfTextOutput(out, err, "version");
    }
    try
    {
        if (line.RunFile)
        {
            return RunFromFile(std::filesystem::path(*line.RunFile), line.Seed, out, err);
        }
        const auto lattice = line.Seed ? std::make_unique<CLattice>(CRunSeed{*line.Seed})
                                       : std::make_unique<CLattice>();
        if (line.TimeTags)
        {
            lattice->TimeTagMode = true;
            lattice->TimeTags.Clock = line.Clock.value_or(DefaultClock);
        }
        return lattice->RunSimulation(in, out, err);
    }
    catch (const std::exception& e)
    {
        err << "error: " << e.what() << std::endl;
        return 1;
    }
}

} // namespace vdm
