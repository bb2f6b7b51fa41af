#include "app/StopSignals.h"
#include "console/DialogueItems.h"
#include "console/InputEnded.h"
#include "output/OutputErrors.h"
#include "output/OutputFiles.h"
#include "simulation/Lattice.h"
#include "simulation/NanText.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <sstream>

namespace vdm
{

namespace
{
// A console that cannot be written (a reader that went away: `| head -1`, a
// closed terminal window's pipe, a full device) costs only the console text:
// the answers still come from standard input and the files are the results,
// so the run goes on and says so once.
class CConsoleWatch
{
public:
    CConsoleWatch(const std::ostream& out, std::ostream& err) : Out(out), Err(err) {}
    void Check()
    {
        if (!Out && !Said)
        {
            Said = true;
            Err << "warning: standard output cannot be written; the run goes on without its "
                   "console text"
                << std::endl;
        }
    }

private:
    const std::ostream& Out;
    std::ostream& Err;
    bool Said = false;
};

// What keeps the detector in continuous time from running with these
// settings, or nothing.
std::string TimeTagRefusal(const CLattice& lattice)
{
    const CDetector& detector = lattice.DetectionUnit.Detector;
    const double clock = lattice.TimeTags.Clock;
    std::ostringstream why;
    if (!(detector.DeadTime >= 0.0) || !std::isfinite(detector.DeadTime))
    {
        why << "Dead-Time " << NanText(detector.DeadTime)
            << " s: the continuous detector needs a dead time of 0 s or more";
    }
    else if (!(detector.ShotNoise >= 0.0) || !std::isfinite(detector.ShotNoise))
    {
        why << "Shot-Noise " << NanText(detector.ShotNoise)
            << " kcps: the continuous detector needs a background rate of 0 kcps or more";
    }
    else if ((detector.ShotNoise * 1000.0) * clock > 1.0)
    {
        why << "Shot-Noise " << detector.ShotNoise << " kcps at a clock of " << clock
            << " s: more than one background count per tick, which the clock cannot tell apart";
    }
    else if (lattice.MoleculeCount == 0)
    {
        // No cycle runs: the step and the clock do not meet.
    }
    else if (!(lattice.TimeStep >= clock))
    {
        why << "--clock " << clock << " s is coarser than the time step of " << lattice.TimeStep
            << " s (Schrittintervall); the tick must be at most one step";
    }
    else if (lattice.Cycles != 0 &&
             !(static_cast<double>(lattice.TotalSteps) * (lattice.TimeStep / clock) <
               static_cast<double>(MaxCycleTicks)))
    {
        why << "Total step number " << lattice.TotalSteps << " of " << lattice.TimeStep
            << " s at a clock of " << clock << " s: a cycle would last "
            << static_cast<double>(lattice.TotalSteps) * (lattice.TimeStep / clock)
            << " ticks, more than the 2^51 that its time tags can hold and be binned into "
               "steps exactly; choose a coarser --clock or fewer steps";
    }
    return why.str();
}

} // namespace

int CLattice::RunSimulation(std::istream& in, std::ostream& out, std::ostream& err)
{
    ErrorStream = &err;
    CConsoleWatch console(out, err);
    std::string outputFolderName;
    try
    {
        outputFolderName = CreateOutputDir(out);
    }
    catch (const COutputDirError& e)
    {
        err << e.what() << std::endl;
        return 1;
    }

    try
    {
        SetParameters(in, out);
        out << std::endl << std::endl;
        DefineMolecules(in, out);
        QueryParameter(CyclesValue.Prompt, Cycles, in, out);
    }
    catch (const CInputEnded& e)
    {
        // Ends the unanswered prompt's line so the message stands on its own.
        out << std::endl;
        console.Check();
        err << "error: " << e.what() << "; the run is stopped" << std::endl;
        return 1;
    }

    if (TimeTagMode)
    {
        if (const std::string why = TimeTagRefusal(*this); !why.empty())
        {
            // Refused before anything is written: the folder, still empty,
            // goes again.
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::path(".") / outputFolderName, ignored);
            err << "error: " << why << "; the run is stopped" << std::endl;
            return 2;
        }
    }

    try
    {
        DetectionUnit.Detector.Configure(TimeStep, TotalSteps);
    }
    catch (const std::exception&)
    {
        // The counts of a whole cycle are kept until its file is written;
        // better named now than a memory failure at some later step.
        err << "error: Total step number " << TotalSteps
            << ": the counts of one cycle (4 bytes a step) do not fit in memory; the run is "
               "stopped"
            << std::endl;
        return 1;
    }
    if (TimeTagMode)
    {
        ConfigureTimeTags(TimeTags.Clock);
    }
    MeasurementTime = static_cast<double>(TotalSteps) * TimeStep;
    // RunCycle derives the progress interval from TotalSteps itself.
    PrintSummary(out);
    if (MoleculeCount == 0)
    {
        out << "CLattice::RunSimulation() error: No Molecules defined !" << std::endl;
        console.Check();
        return 0;
    }
    console.Check();

    // From here on an interrupt ends the run in order: the finished cycles
    // keep their files and the report lists them, so they can be analysed.
    const CStopSignals stopSignals;
    StopRequest = &CStopSignals::Flag();
    StartTime = SteadyNanoseconds();
    std::string outputFileList;
    const std::uint32_t cyclesAsked = Cycles;
    // 64-bit counter: a 32-bit one would wrap and never end at Cycles 2^32 - 1.
    std::uint64_t finished = 0;
    while (finished < cyclesAsked && RunCycle(static_cast<std::uint32_t>(finished + 1),
                                              outputFolderName, outputFileList, out))
    {
        ++finished;
        console.Check();
    }
    const bool interrupted = finished < cyclesAsked;
    if (interrupted)
    {
        Cycles = static_cast<std::uint32_t>(finished);
    }
    // All bleaching events of the run over the time of one cycle.
    BleachRate = static_cast<double>(BleachedCount) / MeasurementTime;
    out << "\n\nBleich-Rate: " << NanText(BleachRate) << " s^(-1)" << std::endl;
    StopTime = SteadyNanoseconds();
    out << "\nComputation time: " << ComputationSeconds() << " s" << std::endl;

    WriteParameterFile(OutputFilePath(outputFolderName, ReportFileName()), outputFileList);
    StopRequest = nullptr;
    console.Check();
    if (interrupted)
    {
        // A failed write is a failure even when a signal came as well.
        err << (WriteFailed ? "stopped after a failed write in cycle " : "interrupted in cycle ")
            << finished + 1 << " of " << cyclesAsked << "; the report lists the " << finished
            << (finished == 1 ? " finished cycle" : " finished cycles") << std::endl;
        return WriteFailed ? 1 : CStopSignals::ExitStatus(CStopSignals::Flag());
    }
    return OutputFailed ? 1 : 0;
}

double CLattice::ComputationSeconds() const
{
    return static_cast<double>((StopTime - StartTime) / 1000000000);
}

} // namespace vdm
