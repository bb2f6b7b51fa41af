#include "app/RunFlow.h"
#include "app/StopSignals.h"
#include "console/DialogueItems.h"
#include "console/InputEnded.h"
#include "model/Lattice.h"
#include "output/NanText.h"
#include "output/OutputErrors.h"
#include "output/OutputFiles.h"
#include "random/Saturating.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <sstream>

namespace vdm
{

void CConsoleWatch::Check()
{
    if (!Out && !Said)
    {
        Said = true;
        Err << "warning: standard output cannot be written; the run goes on without its "
               "console text"
            << std::endl;
    }
}

namespace
{

// Counts of one step beyond which a time-tag run is refused: every tag of a
// step must fit its signed 32-bit count, and from a mean of at most half the
// range no draw reaches 2^31 (a fluctuation of 10^9 over a mean of 10^9).
constexpr double MaxStepCountMean = 0x1p30;
// The photons of a step whose arrivals are placed one by one are held at once.
constexpr double MaxPlacedPhotons = 0x1p24;

// The most counts a step of a time-tag run can have on average: every
// molecule at the focus centre (its mean capped by its saturation and by the
// draw's 2^31), transmitted, plus the background, each count with its
// afterpulse; at most one count per dead time. `molecules`: the share of that
// from the molecules (before afterpulses), `brightest`: the species giving most.
struct CStepCountBound
{
    double Counts = 0.0;
    double Background = 0.0;
    double Molecules = 0.0;
    std::size_t Brightest = 0;
};

CStepCountBound StepCountBound(const CLattice& lattice, double clock)
{
    const CDetector& detector = lattice.DetectionUnit.Detector;
    const double t = lattice.DetectionUnit.Transmission;
    const double passed = t >= 100.0 ? 1.0 : (t > 0.0 ? t / 100.0 : 0.0);
    CStepCountBound bound;
    double most = 0.0;
    for (std::size_t s = 0; s < lattice.Species.size(); ++s)
    {
        if (lattice.Species[s].empty())
        {
            continue;
        }
        const CMolecule& molecule = lattice.Species[s].front();
        double mean = lattice.TimeStep * molecule.Brightness;
        const double saturation = lattice.TimeStep * molecule.SaturationRate;
        if (saturation != 0.0 && saturation < mean)
        {
            mean = saturation;
        }
        if (!(mean > 0.0))
        {
            continue; // no photons: negative or not a number
        }
        const double share =
            static_cast<double>(lattice.Species[s].size()) * std::min(mean, Int32Bound) * passed;
        bound.Molecules += share;
        if (share > most)
        {
            most = share;
            bound.Brightest = s;
        }
    }
    bound.Background = (detector.ShotNoise * 1000.0) * lattice.TimeStep;
    const double ap = detector.ApFraction;
    double p = ap < 100.0 ? (ap > 0.0 ? ap / 100.0 : 0.0) : 1.0;
    double deadTime = detector.DeadTime;
    // Several detectors: any one of them may get every photon; the largest
    // background and afterpulse fraction, the shortest dead time.
    for (std::size_t d = 0; d < lattice.Detectors.size(); ++d)
    {
        const CDetector& named = lattice.Detectors[d].Detector;
        const double a = named.ApFraction;
        bound.Background =
            std::max(bound.Background, (named.ShotNoise * 1000.0) * lattice.TimeStep);
        p = std::max(p, a < 100.0 ? (a > 0.0 ? a / 100.0 : 0.0) : 1.0);
        deadTime = d == 0 ? named.DeadTime : std::min(deadTime, named.DeadTime);
    }
    bound.Counts = (bound.Molecules + bound.Background) * (1.0 + p);
    if (const double dead = std::floor(deadTime / clock); dead >= 1.0)
    {
        bound.Counts = std::min(bound.Counts, std::ceil(lattice.TimeStep / clock) / dead + 1.0);
    }
    return bound;
}

// The detectors' settings that continuous time cannot take; true where one
// is refused.
bool RefuseDetectors(const CLattice& lattice, std::ostream& why)
{
    const CDetector& detector = lattice.DetectionUnit.Detector;
    const double clock = lattice.TimeTags.Clock;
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
    else if (const auto busy =
                 std::find_if(lattice.Detectors.begin(), lattice.Detectors.end(),
                              [clock](const CNamedDetector& d)
                              { return (d.Detector.ShotNoise * 1000.0) * clock > 1.0; });
             busy != lattice.Detectors.end())
    {
        why << "detector " << busy->Name << ": background_kcps " << busy->Detector.ShotNoise
            << " at a clock of " << clock
            << " s: more than one background count per tick, which the clock cannot tell apart";
    }
    else
    {
        return false;
    }
    return true;
}

// The step, the pulses and the cycle against the clock.
void RefuseSteps(const CLattice& lattice, std::ostream& why)
{
    const CDetector& detector = lattice.DetectionUnit.Detector;
    const double clock = lattice.TimeTags.Clock;
    if (!(lattice.TimeStep >= clock))
    {
        why << "--clock " << clock << " s is coarser than the time step of " << lattice.TimeStep
            << " s (Schrittintervall); the tick must be at most one step";
    }
    else if (const double ticks = lattice.TimeStep / clock;
             ticks < 100.0 && ticks != std::floor(ticks))
    {
        // Steps are whole ticks: their widths take turns, and the background
        // of a step, one rate per tick, with them.
        why << "--clock " << clock << " s divides the time step of " << lattice.TimeStep
            << " s into " << ticks << " ticks, so steps of " << std::floor(ticks) << " and "
            << std::ceil(ticks)
            << " ticks alternate and so does their background; the tick must be a whole "
               "fraction of the step or at most 1/100 of it";
    }
    else if (const CStepCountBound bound = StepCountBound(lattice, clock);
             !(bound.Counts < MaxStepCountMean))
    {
        why << "up to " << bound.Counts << " counts in one step of " << lattice.TimeStep << " s (";
        if (bound.Background >= bound.Molecules)
        {
            why << "Shot-Noise " << detector.ShotNoise << " kcps: " << bound.Background
                << " background counts a step";
        }
        else
        {
            const std::size_t s = bound.Brightest;
            why << "Mol.-Spezies #" << s + 1 << ": " << lattice.Species[s].size()
                << " molecules of Lichtfaktor " << lattice.Species[s].front().Brightness
                << " photons/s, up to " << bound.Molecules << " photons a step at the focus";
        }
        why << "), more than the 2^30 whose time tags a step's 32-bit count can follow; choose "
               "a shorter step, less background or brightness, or a dead time";
    }
    else if (const CStepCountBound bound = StepCountBound(lattice, clock);
             lattice.PlacesPhotons() && !(bound.Molecules < MaxPlacedPhotons))
    {
        const std::size_t s = bound.Brightest;
        why << "up to " << bound.Molecules << " photons in one step of " << lattice.TimeStep
            << " s (Mol.-Spezies #" << s + 1 << ": " << lattice.Species[s].size()
            << " molecules of Lichtfaktor " << lattice.Species[s].front().Brightness
            << " photons/s at the focus): with "
            << (lattice.Excitation.Pulsed ||
                        std::any_of(lattice.SpeciesLifetime.begin(), lattice.SpeciesLifetime.end(),
                                    [](double tau) { return tau > 0.0; })
                    ? "a lifetime or pulsed excitation"
                    : "dark states")
            << " each photon of a step is placed on its own, and more than 2^24 a step would not "
               "fit in memory; choose a shorter step or less brightness";
    }
    else if (const CExcitation& e = lattice.Excitation;
             e.Pulsed && !(static_cast<double>(WholeTicks(1.0 / e.RepetitionRate, clock)) <=
                           std::floor(lattice.TimeStep / clock)))
    {
        why << "excitation.repetition_rate_hz " << e.RepetitionRate << " Hz: the period of "
            << 1.0 / e.RepetitionRate << " s is longer than the time step of " << lattice.TimeStep
            << " s (Schrittintervall); every step must hold a pulse";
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
}

} // namespace

std::string TimeTagRefusal(const CLattice& lattice)
{
    std::ostringstream why;
    // Without molecules no cycle runs: the step and the clock do not meet.
    if (!RefuseDetectors(lattice, why) && lattice.MoleculeCount != 0)
    {
        RefuseSteps(lattice, why);
    }
    return why.str();
}

CRunFlow::CRunFlow(CLattice& lattice, CRunFiles& files, std::string outputFolderName,
                   std::ostream& out, std::ostream& err, CConsoleWatch& console)
    : Lattice(lattice), Files(files), OutputFolderName(std::move(outputFolderName)), Out(out),
      Err(err), Console(console)
{
}

std::optional<int> CRunFlow::Prepare()
{
    try
    {
        Lattice.DetectionUnit.Detector.Configure(Lattice.TimeStep, Lattice.TotalSteps);
        for (CNamedDetector& detector : Lattice.Detectors)
        {
            detector.Detector.Configure(Lattice.TimeStep, Lattice.TotalSteps);
        }
    }
    catch (const std::exception&)
    {
        // The counts of a whole cycle are kept until its file is written;
        // better named now than a memory failure at some later step.
        Err << "error: Total step number " << Lattice.TotalSteps
            << ": the counts of one cycle (4 bytes a step) do not fit in memory; the run is "
               "stopped"
            << std::endl;
        return 1;
    }
    if (Lattice.TimeTagMode)
    {
        Lattice.ConfigureTimeTags(Lattice.TimeTags.Clock);
    }
    Lattice.MeasurementTime = static_cast<double>(Lattice.TotalSteps) * Lattice.TimeStep;
    // RunCycle derives the progress interval from TotalSteps itself.
    Lattice.PrintSummary(Out);
    if (Lattice.MoleculeCount == 0)
    {
        Out << "CLattice::RunSimulation() error: No Molecules defined !" << std::endl;
        Console.Check();
        return 0;
    }
    Console.Check();
    CyclesAsked = Lattice.Cycles;
    Lattice.StartTime = SteadyNanoseconds();
    return std::nullopt;
}

bool CRunFlow::RunNextCycle()
{
    if (Stopped || Finished >= CyclesAsked)
    {
        return false;
    }
    if (!Lattice.RunCycle(Finished + 1, OutputFolderName, OutputFileList, Out))
    {
        Stopped = true;
        return false;
    }
    ++Finished;
    Console.Check();
    return true;
}

int CRunFlow::Finish()
{
    const bool interrupted = Finished < CyclesAsked;
    if (interrupted)
    {
        Lattice.Cycles = Finished;
    }
    // All bleaching events of the run over the time of one cycle.
    Lattice.BleachRate = static_cast<double>(BleachedCount) / Lattice.MeasurementTime;
    Out << "\n\nBleich-Rate: " << NanText(Lattice.BleachRate) << " s^(-1)" << std::endl;
    Lattice.StopTime = SteadyNanoseconds();
    Out << "\nComputation time: " << Lattice.ComputationSeconds() << " s" << std::endl;

    if (Files.WritesFiles())
    {
        Lattice.WriteParameterFile(
            OutputFilePath(OutputFolderName, ReportFileName(), Files.BaseDir), OutputFileList);
    }
    Console.Check();
    if (interrupted)
    {
        // A failed write is a failure even when a signal came as well.
        const bool failed = Files.WriteFailed;
        Err << (failed ? "stopped after a failed write in cycle " : "interrupted in cycle ")
            << Finished + 1 << " of " << CyclesAsked << "; the report lists the " << Finished
            << (Finished == 1 ? " finished cycle" : " finished cycles") << std::endl;
        return failed ? 1 : CStopSignals::ExitStatus(CStopSignals::Flag());
    }
    return Files.OutputFailed ? 1 : 0;
}

int CLattice::RunSimulation(std::istream& in, std::ostream& out, std::ostream& err)
{
    CRunFiles files(*this, err);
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

    return RunToTheEnd(*this, files, outputFolderName, out, err, console);
}

int RunToTheEnd(CLattice& lattice, CRunFiles& files, const std::string& outputFolderName,
                std::ostream& out, std::ostream& err, CConsoleWatch& console)
{
    CRunFlow flow(lattice, files, outputFolderName, out, err, console);
    if (const std::optional<int> ended = flow.Prepare())
    {
        return *ended;
    }
    // From here on an interrupt ends the run in order: the finished cycles
    // keep their files and the report lists them, so they can be analysed.
    const CStopSignals stopSignals;
    lattice.StopRequest = &CStopSignals::Flag();
    while (flow.RunNextCycle())
    {
    }
    const int status = flow.Finish();
    lattice.StopRequest = nullptr;
    return status;
}

double CLattice::ComputationSeconds() const
{
    return static_cast<double>((StopTime - StartTime) / 1000000000);
}

} // namespace vdm
