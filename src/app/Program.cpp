#include "app/Program.h"

#include "app/CommandLine.h"
#include "simulation/Lattice.h"

#include <exception>
#include <memory>

namespace vdm
{

int RunProgram(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
               std::ostream& err)
{
    const CCommandLine line = ParseCommandLine(args);
    switch (line.Action)
    {
    case CCommandLine::CAction::UsageError:
        err << ProgramName << ": error: " << line.Error << "\n";
        PrintUsage(err);
        err.flush();
        return 2;
    case CCommandLine::CAction::Help:
        PrintHelp(out);
        out.flush();
        return 0;
    case CCommandLine::CAction::Version:
        out << ProgramName << " " << ProgramVersion << std::endl;
        return 0;
    case CCommandLine::CAction::Run:
        break;
    }
    try
    {
        const auto lattice = line.Seed ? std::make_unique<CLattice>(CRunSeed{*line.Seed})
                                       : std::make_unique<CLattice>();
        return lattice->RunSimulation(in, out, err);
    }
    catch (const std::exception& e)
    {
        err << "error: " << e.what() << std::endl;
        return 1;
    }
}

} // namespace vdm
