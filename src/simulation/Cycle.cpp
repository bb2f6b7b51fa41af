#include "simulation/Lattice.h"

#include <cmath>

namespace vdm
{

bool CLattice::RunCycle(std::uint32_t cycle, const std::string& outputFolderName,
                        std::string& outputFileList, std::ostream& out)
{
    out << "\n\nRunning Cycle: " << cycle << std::endl;
    // The photon count file, the cycle's main result, is opened before the
    // one trace file per molecule, so that trace files past the open-file
    // limit can never take its descriptor.
    OpenPhotonFile(cycle, outputFolderName, outputFileList);
    if (TimeTagMode)
    {
        OpenTimeTagFile(cycle, outputFolderName);
        TimeTags.BeginCycle();
    }
    if (SaveTrace)
    {
        OpenTraceFiles(cycle);
    }
    ResetMolecules();
    DetectionUnit.Detector.SaturatedSteps = 0;
    const std::uint32_t bleachedBefore = BleachedCount;
    // TotalSteps below 100 gives an interval of 0: every step shows progress.
    const std::uint64_t interval = TotalSteps / 100 == 0 ? 1 : TotalSteps / 100;
    const bool stepsDone =
        UseReferenceLoop ? RunStepsReference(interval, out) : RunStepsEngine(interval, out);
    // A write that failed in the last block, or on closing, leaves every step
    // done but the cycle's files incomplete; so does a stop inside the last
    // step of a time-tag cycle.
    bool finished = stepsDone && !WriteFailed && !(TimeTagMode && TimeTags.Halted());
    if (finished)
    {
        if (SaveTrace)
        {
            CloseTraceFiles();
        }
        if (TimeTagMode)
        {
            TimeTags.EndCycle();
            CloseTimeTagFile();
        }
        WritePhotonCounts();
        finished = !WriteFailed;
    }
    if (!finished)
    {
        // Nothing of the unfinished cycle may look like a result.
        if (SaveTrace)
        {
            DiscardTraceFiles();
        }
        DiscardPhotonFile(outputFileList);
        if (TimeTagMode)
        {
            TimeTags.AbandonCycle();
            DiscardTimeTagFile();
        }
        DetectionUnit.Detector.Counts.clear();
        BleachedCount = bleachedBefore;
        return false;
    }
    // The values are the detector's ceiling, as asked for; the run goes on.
    if (const std::uint64_t saturated = DetectionUnit.Detector.SaturatedSteps; saturated != 0)
    {
        *ErrorStream << "warning: cycle " << cycle << ": " << saturated
                     << (saturated == 1 ? " step exceeded " : " steps exceeded ") << MaxStepCount
                     << " counts and " << (saturated == 1 ? "was" : "were") << " written as "
                     << MaxStepCount << std::endl;
    }
    return true;
}

void CLattice::ResetMolecules()
{
    for (auto& species : Species)
    {
        for (CMolecule& molecule : species)
        {
            molecule.Bleached = false;
            molecule.EmittedPhotons = 0;
            molecule.StepLength = std::sqrt((TimeStep * 6.0) * molecule.DiffusionConstant);
            molecule.SaturationPerStep = TimeStep * molecule.SaturationRate;
            molecule.X = molecule.Random.Uniform() * GridX;
            molecule.Y = molecule.Random.Uniform() * GridY;
            molecule.Z = molecule.Random.Uniform() * GridZ;
        }
    }
}

bool CLattice::RunStepsReference(std::uint64_t progressInterval, std::ostream& out)
{
    for (std::uint64_t k = 0; k < TotalSteps; ++k)
    {
        if (StopRequested())
        {
            return false;
        }
        std::uint32_t stepSum = 0;
        for (std::size_t s = 0; s < Species.size(); ++s)
        {
            for (std::size_t m = 0; m < Species[s].size(); ++m)
            {
                CMolecule& molecule = Species[s][m];
                molecule.Move(*this);
                stepSum = SaturatingAdd(stepSum, EmitPhotons(molecule));
                if (SaveTrace)
                {
                    WriteTraceLine(s, m);
                }
            }
        }
        DetectionUnit.Detector.RecordStep(stepSum);
        if (k % progressInterval == 0)
        {
            WriteProgress(k, out);
        }
    }
    return true;
}

void CLattice::WriteProgress(std::uint64_t step, std::ostream& out) const
{
    out << "Fortschritt: " << (100 * step) / TotalSteps << " %\r" << std::flush;
    if (Sink != nullptr && Sink->Progress)
    {
        Sink->Progress(step);
    }
}

} // namespace vdm
