#include "console/InputEnded.h"
#include "output/OutputErrors.h"
#include "output/OutputFiles.h"
#include "simulation/Lattice.h"
#include "simulation/NanText.h"

namespace vdm
{

int CLattice::RunSimulation(std::istream& in, std::ostream& out, std::ostream& err)
{
    ErrorStream = &err;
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
        QueryParameter("\n\nAnzahl der Simulationszyklen eingeben: ", Cycles, in, out);
    }
    catch (const CInputEnded& e)
    {
        // Ends the unanswered prompt's line so the message stands on its own.
        out << std::endl;
        err << "error: " << e.what() << "; the run is stopped" << std::endl;
        return 1;
    }

    DetectionUnit.Detector.Configure(TimeStep, TotalSteps);
    MeasurementTime = static_cast<double>(TotalSteps) * TimeStep;
    // RunCycle derives the progress interval from TotalSteps itself.
    PrintSummary(out);
    if (MoleculeCount == 0)
    {
        out << "CLattice::RunSimulation() error: No Molecules defined !" << std::endl;
        return 0;
    }

    StartTime = SteadyNanoseconds();
    std::string outputFileList;
    // 64-bit counter: a 32-bit one would wrap and never end at Cycles 2^32 - 1.
    for (std::uint64_t cycle = 1; cycle <= Cycles; ++cycle)
    {
        RunCycle(static_cast<std::uint32_t>(cycle), outputFolderName, outputFileList, out);
    }
    // All bleaching events of the run over the time of one cycle.
    BleachRate = static_cast<double>(BleachedCount) / MeasurementTime;
    out << "\n\nBleich-Rate: " << NanText(BleachRate) << " s^(-1)" << std::endl;
    StopTime = SteadyNanoseconds();
    out << "\nComputation time: " << ComputationSeconds() << " s" << std::endl;

    WriteParameterFile(OutputFilePath(outputFolderName, ReportFileName()), outputFileList);
    return OutputFailed ? 1 : 0;
}

double CLattice::ComputationSeconds() const
{
    return static_cast<double>((StopTime - StartTime) / 1000000000);
}

} // namespace vdm
