/*
 * Runs one simulation cycle from opening its files to finishing or discarding them. RunCycle opens
 * the outputs, puts every molecule back to a random start, then sends all steps through either the
 * plain loop here or the block engine. Photons flow from the molecules through optional routing
 * into one detector or several, whose counts and time tags end in the output. With several
 * detectors, tags gather in per-detector buffers and are merged into one stream ordered by tick. A
 * cycle that stops early or fails to write is undone as a whole, so RunCycle returns false with
 * its counts cleared.
 */
#include "model/Lattice.h"

#include <algorithm>
#include <cmath>

namespace vdm
{

namespace
{

// Every continuous-time detector's cycle begun or abandoned: tags handed on
// and not yet merged never outlive the cycle they were made in.
void TurnTimeTags(CTimeTagDetector& unit, std::vector<CNamedDetector>& detectors,
                  void (CTimeTagDetector::*turn)())
{
    (unit.*turn)();
    for (CNamedDetector& detector : detectors)
    {
        (detector.TimeTags.*turn)();
        // Both buffers go: Tags takes what a detector hands on, Ready holds the block that the
        // routed engine has set aside for merging.
        detector.Tags.clear();
        detector.Ready.clear();
    }
}

} // namespace

// Returns true only for a complete cycle. ResetMolecules has to precede the steps, because the
// engine copies StepLength, SaturationPerStep and the dark-state flags into its own constants when
// it is built.
bool CLattice::RunCycle(std::uint32_t cycle, const std::string& outputFolderName,
                        std::string& outputFileList, std::ostream& out)
{
    out << "\n\nRunning Cycle: " << cycle << std::endl;
    BeginCycle(cycle, outputFolderName, outputFileList);
    ResetMolecules();
    DetectionUnit.Detector.SaturatedSteps = 0;
    for (CNamedDetector& detector : Detectors)
    {
        detector.Detector.SaturatedSteps = 0;
    }
    // BleachedCount runs on across cycles, so its value is kept here to take back the bleachings
    // of a cycle that ends up discarded.
    const std::uint32_t bleachedBefore = BleachedCount;
    // TotalSteps below 100 gives an interval of 0: every step shows progress.
    const std::uint64_t interval = TotalSteps / 100 == 0 ? 1 : TotalSteps / 100;
    const bool stepsDone =
        UseReferenceLoop ? RunStepsReference(interval, out) : RunStepsEngine(interval, out);
    // A write that failed in the last block, or on closing, leaves every step
    // done but the cycle's files incomplete; so does a stop inside the last
    // step of a time-tag cycle.
    bool finished = stepsDone && !Output->WriteFailed && !(TimeTagMode && TimeTagsHalted());
    if (finished)
    {
        // Finishing can itself fail on a write, so its result replaces the flag and both kinds of
        // failure reach the one discard below.
        finished = FinishCycle();
    }
    if (!finished)
    {
        DiscardCycle(outputFileList);
        BleachedCount = bleachedBefore;
        return false;
    }
    return true;
}

void CLattice::BeginCycle(std::uint32_t cycle, const std::string& outputFolderName,
                          std::string& outputFileList)
{
    // The photon count file, the cycle's main result, is opened before the
    // one trace file per molecule, so that trace files past the open-file
    // limit can never take its descriptor.
    OpenPhotonFile(cycle, outputFolderName, outputFileList);
    Output->OpenFolderFiles(cycle, outputFolderName);
    if (TimeTagMode)
    {
        TurnTimeTags(TimeTags, Detectors, &CTimeTagDetector::BeginCycle);
        // The molecules start a cycle anew, in the ground state.
        for (CEmitterState& emitter : Emitters)
        {
            // A negative time marks the emitter as not excited; a value left from the last cycle
            // would be in that cycle's ticks and could hold back early photons.
            emitter.ExcitedUntil = -1.0;
        }
    }
    if (SaveTrace)
    {
        OpenTraceFiles(cycle);
    }
}

// The order matters: EndCycle makes each detector hand on its last tags, the merge then writes
// them, and only after that are the files finished. The write flag is read last so that it covers
// all of these.
bool CLattice::FinishCycle()
{
    if (SaveTrace)
    {
        CloseTraceFiles();
    }
    if (TimeTagMode)
    {
        TimeTags.EndCycle();
        for (CNamedDetector& detector : Detectors)
        {
            detector.TimeTags.EndCycle();
        }
        MergeDetectorTags();
    }
    Output->FinishFolderFiles();
    // Also says how many steps the detector's ceiling capped.
    WritePhotonCounts();
    return !Output->WriteFailed;
}

void CLattice::DiscardCycle(std::string& outputFileList)
{
    // Nothing of the unfinished cycle may look like a result.
    Output->DiscardCycleFiles(outputFileList);
    if (TimeTagMode)
    {
        TurnTimeTags(TimeTags, Detectors, &CTimeTagDetector::AbandonCycle);
    }
    for (CNamedDetector& detector : Detectors)
    {
        // The engine takes the length of Counts as the next step to add up, so entries left here
        // would shift the following cycle.
        detector.Detector.Counts.clear();
    }
    DetectionUnit.Detector.Counts.clear();
}

void CLattice::ResetMolecules()
{
    for (auto& species : Species)
    {
        for (CMolecule& molecule : species)
        {
            molecule.Bleached = false;
            molecule.EmittedPhotons = 0;
            // The root mean square displacement of free diffusion in three dimensions, sqrt(6 D
            // t): a TimeStep of 0.5 and a constant of 3 give sqrt(9) = 3.
            molecule.StepLength = std::sqrt((TimeStep * 6.0) * molecule.DiffusionConstant);
            molecule.SaturationPerStep = TimeStep * molecule.SaturationRate;
            // Each molecule draws from its own source, in the fixed order X, Y, Z; reordering
            // these draws would change every result for a given seed.
            molecule.X = molecule.Random.Uniform() * GridX;
            molecule.Y = molecule.Random.Uniform() * GridY;
            molecule.Z = molecule.Random.Uniform() * GridZ;
            if (molecule.Dark)
            {
                SetDarkRates(*molecule.Dark, TimeStep);
                molecule.Dark->RecordIntervals = PlacesPhotons();
                ClearStepIntervals(*molecule.Dark);
                // The starting dark state may depend on the excitation at the molecule's position,
                // so this follows the position draws.
                StartDarkStates(*molecule.Dark,
                                molecule.Dark->ExcitationDriven ? MdeAt(molecule) : 1.0);
            }
        }
    }
}

// The straightforward loop, step by step and molecule by molecule, whose results the block engine
// has to match. The shared routing source is therefore drawn in exactly this nesting order.
bool CLattice::RunStepsReference(std::uint64_t progressInterval, std::ostream& out)
{
    const bool routed = !Detectors.empty();
    std::vector<std::uint32_t> detectorSums(Detectors.size());
    std::vector<std::uint32_t> split(Detectors.size());
    const bool placed = PlacesPhotons();
    for (std::uint64_t k = 0; k < TotalSteps; ++k)
    {
        if (StopRequested())
        {
            return false;
        }
        if (placed)
        {
            BeginPlacedStep();
        }
        std::uint32_t stepSum = 0;
        std::fill(detectorSums.begin(), detectorSums.end(), 0u);
        std::size_t index = 0;
        for (std::size_t s = 0; s < Species.size(); ++s)
        {
            for (std::size_t m = 0; m < Species[s].size(); ++m, ++index)
            {
                CMolecule& molecule = Species[s][m];
                molecule.Move(*this);
                const std::uint32_t photons = EmitPhotons(molecule);
                if (routed && placed)
                {
                    // Each molecule's own share of the detectors, for its placement.
                    std::fill(split.begin(), split.end(), 0u);
                    RoutePhotons(RoutingRandom, static_cast<std::int32_t>(photons), Routes[s],
                                 split.data());
                    for (std::size_t d = 0; d < split.size(); ++d)
                    {
                        detectorSums[d] = SaturatingAdd(detectorSums[d], split[d]);
                    }
                }
                else if (routed)
                {
                    RoutePhotons(RoutingRandom, static_cast<std::int32_t>(photons), Routes[s],
                                 detectorSums.data());
                }
                else
                {
                    // The sum stops at its upper limit instead of wrapping round to a small count.
                    stepSum = SaturatingAdd(stepSum, photons);
                }
                if (placed && molecule.StepPhotons > 0)
                {
                    PlaceStepPhotons(s, index, molecule.StepPhotons,
                                     routed ? split.data() : nullptr,
                                     TakeStepIntervals(molecule.Dark.get()));
                }
                if (SaveTrace)
                {
                    WriteTraceLine(s, m);
                }
            }
        }
        if (placed)
        {
            RecordPlacedStep();
        }
        else if (routed)
        {
            RecordDetectorSteps(detectorSums.data());
        }
        else
        {
            DetectionUnit.Detector.RecordStep(stepSum);
        }
        // Step 0 shows progress too; with 1000 steps the interval is 10 and the last line comes at
        // step 990.
        if (k % progressInterval == 0)
        {
            WriteProgress(k, out);
        }
    }
    return true;
}

void CLattice::RecordDetectorSteps(const std::uint32_t* photons)
{
    std::uint64_t sum = 0;
    for (std::size_t d = 0; d < Detectors.size(); ++d)
    {
        CDetector& detector = Detectors[d].Detector;
        detector.RecordStep(photons[d]);
        // Relies on RecordStep having just appended this step's count; the total is added in 64
        // bits and left to AppendCount to cap.
        sum += static_cast<std::uint64_t>(detector.Counts.back());
    }
    DetectionUnit.Detector.AppendCount(sum);
    // Checked between steps, when every detector has recorded the same steps, so successive merged
    // batches stay in tick order.
    if (TimeTagMode && UnmergedTags() > MergeTagLimit) [[unlikely]]
    {
        MergeDetectorTags();
    }
}

std::size_t CLattice::UnmergedTags() const
{
    std::size_t n = 0;
    for (const CNamedDetector& detector : Detectors)
    {
        n += detector.Tags.size();
    }
    return n;
}

bool CLattice::TimeTagsHalted() const
{
    if (Detectors.empty())
    {
        return TimeTags.Halted();
    }
    return std::any_of(Detectors.begin(), Detectors.end(),
                       [](const CNamedDetector& d) { return d.TimeTags.Halted(); });
}

void CLattice::MergeDetectorTags()
{
    if (Detectors.empty())
    {
        return;
    }
    for (CNamedDetector& detector : Detectors)
    {
        // Tags short of a full block still sit inside the detector and would otherwise miss this
        // merge.
        detector.TimeTags.FlushTags();
    }
    MergeTags(&CNamedDetector::Tags);
}

// The buffer is chosen by the caller: Tags when nothing is recording, Ready when the detectors may
// be filling Tags on other threads. Each buffer must already be in tick order.
void CLattice::MergeTags(std::vector<std::int64_t> CNamedDetector::*buffer)
{
    MergedTags.clear();
    MergedChannels.clear();
    std::size_t total = 0;
    for (const CNamedDetector& detector : Detectors)
    {
        total += (detector.*buffer).size();
    }
    MergedTags.reserve(total);
    MergedChannels.reserve(total);
    // The k-way merge: the earliest head next, at equal ticks the lower
    // detector first. Few detectors: a scan of the heads beats a heap.
    std::vector<std::size_t>& next = MergeNext;
    next.assign(Detectors.size(), 0);
    for (std::size_t taken = 0; taken < total; ++taken)
    {
        std::size_t best = Detectors.size();
        std::int64_t tick = 0;
        for (std::size_t d = 0; d < Detectors.size(); ++d)
        {
            const std::vector<std::int64_t>& tags = Detectors[d].*buffer;
            // The strict comparison keeps the lower detector on a tie. Buffers {5, 9} and {5, 7}
            // come out as ticks 5, 5, 7, 9 on channels 0, 1, 1, 0.
            if (next[d] < tags.size() && (best == Detectors.size() || tags[next[d]] < tick))
            {
                best = d;
                tick = tags[next[d]];
            }
        }
        ++next[best];
        MergedTags.push_back(tick);
        // The channel is the detector's index in one byte, which holds 0 to 255.
        MergedChannels.push_back(static_cast<std::uint8_t>(best));
    }
    for (CNamedDetector& detector : Detectors)
    {
        (detector.*buffer).clear();
    }
    if (total != 0)
    {
        Output->WriteTags(MergedTags.data(), MergedChannels.data(), total);
    }
}

void CLattice::WriteProgress(std::uint64_t step, std::ostream& out) const
{
    // Multiplying before the integer division keeps the percentage: step 250 of 1000 gives 25,
    // where dividing first would give 0. The carriage return lets the next line overwrite this
    // one.
    out << "Fortschritt: " << (100 * step) / TotalSteps << " %\r" << std::flush;
    Output->Progress(step);
}

} // namespace vdm
