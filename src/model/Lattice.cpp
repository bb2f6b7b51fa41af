/*
 * Sets up the simulated box, its molecules and their random sources, and turns a molecule's
 * position into the photons of one step. UpdateGrid derives box and focus from the detection
 * volume, and AddSpecies scatters molecules over that box, so the grid must be current first.
 * ConfigureTimeTags switches detection to continuous time and reads species, lifetimes, dark
 * states and detectors as they stand, so it belongs after them. Steps with placed photons run from
 * BeginPlacedStep through PlaceStepPhotons to RecordPlacedStep.
 */
#include "model/Lattice.h"

#include "model/StepRules.h"

#include <algorithm>

namespace vdm
{

std::uint32_t BleachedCount = 0;

CLattice::CLattice()
{
    UpdateGrid();
}

// With seed 7 the detector takes 7, the detection unit 8 and the first molecule 9, hence the start
// at seed + 2. Routing and arrivals are keyed by seed and index instead, so they take no number
// out of that sequence.
CLattice::CLattice(std::uint64_t seed) : NextSeed(seed + 2), TestSeed(seed)
{
    RoutingRandom = CRandom(seed, RoutingSourceIndex);
    DetectionUnit.Detector.Random = CRandom(seed);
    DetectionUnit.Random = CRandom(seed + 1);
    TimeTags.Arrivals = CRandom(seed, ArrivalSourceIndex);
    UpdateGrid();
}

CLattice::CLattice(CRunSeed seed) : NextSeed(2), RunSeed(seed.Value)
{
    RoutingRandom = CRandom(seed.Value, RoutingSourceIndex);
    DetectionUnit.Detector.Random = CRandom(seed.Value, 0);
    DetectionUnit.Random = CRandom(seed.Value, 1);
    TimeTags.Arrivals = CRandom(seed.Value, ArrivalSourceIndex);
    UpdateGrid();
}

// Each call uses up one number, so the order in which molecules are created decides their sources.
// RunSeed has to be tested first: a run-seeded lattice holds NextSeed too, but as an index. Run
// seed 5 gives the first molecule the key {5, 2}, while test seed 5 gives it the plain seed 7.
CRandom CLattice::NewMoleculeRandom()
{
    if (RunSeed)
    {
        return CRandom(*RunSeed, (*NextSeed)++);
    }
    if (NextSeed)
    {
        return CRandom((*NextSeed)++);
    }
    return CRandom();
}

// Leaves NextSeed alone, so asking for an index does not shift the sources of molecules added
// later. On a seeded lattice the same index gives the same source again.
CRandom CLattice::SourceRandom(std::uint64_t index) const
{
    if (RunSeed)
    {
        return CRandom(*RunSeed, index);
    }
    if (TestSeed)
    {
        return CRandom(*TestSeed, index);
    }
    return CRandom();
}

void CLattice::SetDetectors(std::vector<CNamedDetector> detectors,
                            std::vector<std::string> channels,
                            std::vector<CSpeciesEmission> emission)
{
    Detectors = std::move(detectors);
    Channels = std::move(channels);
    Emission = std::move(emission);
    for (std::size_t d = 0; d < Detectors.size(); ++d)
    {
        CNamedDetector& detector = Detectors[d];
        // The first detector draws from the one detector's sources, so that
        // a run of one named detector is the run of the menu's.
        detector.Detector.Random =
            d == 0 ? DetectionUnit.Detector.Random : SourceRandom(DetectorSourceIndex(d + 1));
        detector.TimeTags.Arrivals =
            d == 0 ? TimeTags.Arrivals : SourceRandom(DetectorArrivalSourceIndex(d + 1));
        // The tag sink set in ConfigureTimeTags finds the stop request through this pointer.
        detector.Owner = this;
    }
    Routes.clear();
    for (const CSpeciesEmission& species : Emission)
    {
        std::vector<double> probability;
        for (const CNamedDetector& detector : Detectors)
        {
            // A channel missing from Channels yields the index Channels.size(), which the range
            // check below turns into a share of 0 for a species with no more entries than there
            // are channels. Otherwise an emission share of 0.6 and a split of 0.5 give a routing
            // probability of 0.3.
            const auto channel = static_cast<std::size_t>(
                std::find(Channels.begin(), Channels.end(), detector.Channel) - Channels.begin());
            const double share =
                channel < species.PerChannel.size() ? species.PerChannel[channel] : 0.0;
            probability.push_back(share * detector.Split);
        }
        Routes.emplace_back(std::move(probability));
    }
}

void CLattice::ConfigureTimeTags(double clock)
{
    // Must be set before PreparePlacement, because PlacesPhotons answers false without it.
    TimeTagMode = true;
    TimeTags.Configure(DetectionUnit.Detector, clock);
    if (!Detectors.empty())
    {
        // Each detector hands its tags to its own buffer; the step loops
        // merge them (MergeDetectorTags).
        for (CNamedDetector& detector : Detectors)
        {
            detector.TimeTags.Configure(detector.Detector, clock);
            // The sink keeps the address of this element of Detectors. Once the vector is replaced
            // or reallocated, the sinks have to be set again.
            detector.TimeTags.SetSink(
                [](void* context, const std::int64_t* tags, std::size_t count)
                {
                    auto* named = static_cast<CNamedDetector*>(context);
                    named->Tags.insert(named->Tags.end(), tags, tags + count);
                    return !named->Owner->StopRequested();
                },
                &detector);
            detector.Detector.Continuous = &detector.TimeTags;
        }
    }
    else
    {
        ConfigureSingleTimeTags();
    }
    PreparePlacement(clock);
}

void CLattice::ConfigureSingleTimeTags()
{
    TimeTags.SetSink(
        [](void* context, const std::int64_t* tags, std::size_t count)
        {
            auto* lattice = static_cast<CLattice*>(context);
            lattice->Output->WriteTags(tags, nullptr, count);
            return !lattice->StopRequested();
        },
        this);
    DetectionUnit.Detector.Continuous = &TimeTags;
}

void CLattice::PreparePlacement(double clock)
{
    // Cleared before the test, so that a lattice configured again without placement keeps no rules
    // or emitters from before.
    PlacementRules.clear();
    Emitters.clear();
    if (!PlacesPhotons())
    {
        return;
    }
    const CPulseGrid grid = CPulseGrid::For(Excitation, clock);
    PulseGrid = grid;
    Placer.Routed.assign(Detectors.size(), {});
    std::uint64_t index = 0;
    for (std::size_t s = 0; s < Species.size(); ++s)
    {
        // The lifetime goes from seconds to clock ticks: 4 ns at a clock of 1 ns makes 4. Rules
        // are held per species but emitters per molecule, with index running on across species, so
        // after a first species of 3 molecules the second one starts at emitter 3.
        PlacementRules.push_back({Excitation.Pulsed, grid, SpeciesLifetime[s] / clock});
        for (std::size_t m = 0; m < Species[s].size(); ++m, ++index)
        {
            Emitters.push_back({SourceRandom(TimingSourceBase + index), -1.0});
        }
    }
}

bool CLattice::PlacesPhotons() const
{
    // Dark states too: their photons keep out of the molecule's dark intervals.
    return TimeTagMode &&
           (Excitation.Pulsed ||
            std::any_of(SpeciesLifetime.begin(), SpeciesLifetime.end(),
                        [](double tau) { return tau > 0.0; }) ||
            std::any_of(DarkStates.begin(), DarkStates.end(),
                        [](const std::vector<CDarkState>& states) { return !states.empty(); }));
}

void CLattice::BeginPlacedStep()
{
    // Every detector's steps are the same ticks.
    const CTimeTagDetector& steps = Detectors.empty() ? TimeTags : Detectors.front().TimeTags;
    Placer.Begin(steps.NextStepStart(), steps.NextStepEnd(), PulseGrid);
}

void CLattice::PlaceStepPhotons(std::size_t species, std::size_t molecule, std::int32_t photons,
                                const std::uint32_t* split, CBrightIntervals bright)
{
    const auto n = static_cast<std::uint32_t>(photons);
    if (split == nullptr)
    {
        Placer.Add(PlacementRules[species], Emitters[molecule], n, bright);
    }
    else
    {
        Placer.AddRouted(PlacementRules[species], Emitters[molecule], n, split, bright);
    }
}

void CLattice::RecordPlacedStep()
{
    Placer.Finish();
    if (Detectors.empty())
    {
        DetectionUnit.Detector.RecordArrivalStep(Placer.Arrivals.data(), Placer.Arrivals.size());
        return;
    }
    std::uint64_t sum = 0;
    for (std::size_t d = 0; d < Detectors.size(); ++d)
    {
        CDetector& detector = Detectors[d].Detector;
        detector.RecordArrivalStep(Placer.Routed[d].data(), Placer.Routed[d].size());
        // Read back from the count just recorded, so the sum follows the detectors' own counts and
        // not the number of photons routed to them.
        sum += static_cast<std::uint64_t>(detector.Counts.back());
    }
    // With several detectors the unit's own detector records no arrivals here; it only holds the
    // sum.
    DetectionUnit.Detector.AppendCount(sum);
    if (UnmergedTags() > MergeTagLimit) [[unlikely]]
    {
        MergeDetectorTags();
    }
}

// Has to run again after a change to the radii, the scalings, TimeStep or TotalSteps. AddSpecies
// may lower TimeStep and does not pass that on to the detector itself. With the defaults, GridX is
// (0.5 + 0.5) x 6 = 6 um and GridZ is 2 x (5 x 0.5 + 0.5) = 6 um.
void CLattice::UpdateGrid()
{
    CDetectionUnit& unit = DetectionUnit;
    GridX = GridY = (unit.WXY + unit.WXY) * GridScaling;
    // The box reaches (GridScaling - 1) x WXY beyond the MDE radius on every
    // axis, so the z edge is not 2 x GridScaling x WZ; unless GridScalingZ
    // sets it so, for a focus much longer than wide.
    GridZ = GridScalingZ > 0.0 ? 2.0 * GridScalingZ * unit.WZ
                               : 2.0 * ((GridScaling - 1.0) * unit.WXY + unit.WZ);
    unit.WXY2 = unit.WXY * unit.WXY;
    unit.WZ2 = unit.WZ * unit.WZ;
    unit.CenterX = GridX * 0.5;
    unit.CenterY = GridY * 0.5;
    unit.CenterZ = GridZ * 0.5;
    unit.Detector.Configure(TimeStep, TotalSteps);
}

namespace
{
// Box volume in litres times Avogadro's number (1 um^3 = 1e-15 L).
double MoleculesPerMolar(const CLattice& lattice)
{
    // A box of 6 um edges holds 216 um^3, or about 1.3e11 molecules per mol/L, so 100 molecules
    // make about 0.77 nM.
    return ((lattice.GridY * lattice.GridX) * lattice.GridZ) * 6.022e23 * 1e-15;
}
} // namespace

double CLattice::MolarConcentration() const
{
    return static_cast<double>(MoleculeCount) / MoleculesPerMolar(*this);
}

double CLattice::PartialConcentration(std::size_t species) const
{
    return static_cast<double>(Species[species].size()) / MoleculesPerMolar(*this);
}

void CLattice::AddSpecies(std::uint32_t count, double diffusionConstant, double brightness,
                          std::uint32_t bleachLimit, double saturationRate)
{
    MoleculeCount += count;
    SpeciesCount += 1;
    // Time in which this species diffuses an rms distance of MinStepSize in 3D.
    const double tau = MinStepSize * MinStepSize / (diffusionConstant * 6.0);
    // The fastest species decides: at 0.02 um and 100 um^2/s tau is 0.0004 / 600, about 0.67 us,
    // and a slower species added later leaves the step as it is.
    if (TimeStep > tau)
    {
        TimeStep = tau;
    }
    std::vector<CMolecule> molecules;
    molecules.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        CMolecule molecule(NewMoleculeRandom());
        molecule.DiffusionConstant = diffusionConstant;
        molecule.Brightness = brightness;
        molecule.SaturationRate = saturationRate;
        molecule.BleachLimit = bleachLimit;
        molecules.push_back(molecule);
        // The position is drawn from the stored copy. Drawing from the local molecule after
        // push_back would leave the stored source behind, and it would repeat those numbers in the
        // walk.
        CMolecule& placed = molecules.back();
        placed.X = placed.Random.Uniform() * GridX;
        placed.Y = placed.Random.Uniform() * GridY;
        placed.Z = placed.Random.Uniform() * GridZ;
    }
    Species.push_back(std::move(molecules));
    // Keeps SpeciesLifetime as long as Species, since PreparePlacement reads both by the same
    // index.
    SpeciesLifetime.push_back(0.0);
}

void CLattice::SetDarkStates(std::size_t species, const std::vector<CDarkState>& states)
{
    DarkStates.resize(Species.size());
    DarkStates[species] = states;
    CDarkProcess process;
    for (const CDarkState& state : states)
    {
        if (state.Fraction > 0.0)
        {
            process.States.push_back({state});
            process.ExcitationDriven = process.ExcitationDriven || state.ExcitationDriven;
        }
    }
    // Counts the molecules of the species before this one, which gives each molecule its index
    // over the whole run. Species added later do not change it.
    std::uint64_t first = 0;
    for (std::size_t s = 0; s < species; ++s)
    {
        first += Species[s].size();
    }
    for (std::size_t m = 0; m < Species[species].size(); ++m)
    {
        CMolecule& molecule = Species[species][m];
        if (process.States.empty())
        {
            // An empty holder makes EmitPhotons skip the dark states, and also removes those of an
            // earlier call.
            molecule.Dark = CDarkHolder();
            continue;
        }
        const std::uint64_t index = DarkSourceIndex(first + m);
        process.Random = RunSeed    ? CRandom(*RunSeed, index)
                         : TestSeed ? CRandom(*TestSeed, index)
                                    : CRandom();
        // The process is shared by the loop, and only its random source is replaced for each
        // molecule.
        molecule.Dark = CDarkHolder(process);
    }
}

double CLattice::MdeAt(const CMolecule& molecule) const
{
    const CDetectionUnit& unit = DetectionUnit;
    return std::exp(MdeExponent(
        FocusDistance(molecule.X, molecule.Y, molecule.Z, unit.CenterX, unit.CenterY, unit.CenterZ),
        unit.WXY2, unit.WZ2));
}

std::uint32_t CLattice::EmitPhotons(CMolecule& molecule)
{
    // The dark states run on whatever the molecule does (bleached or not),
    // with the MDE of the position it has just moved to.
    double brightFraction = 1.0;
    if (molecule.Dark)
    {
        ClearStepIntervals(*molecule.Dark);
        // The MDE is worked out here only if some state is driven by excitation; otherwise 1.0
        // stands in and spares the exponential.
        brightFraction = StepBrightFraction(
            *molecule.Dark, molecule.Dark->ExcitationDriven ? MdeAt(molecule) : 1.0);
    }
    if (molecule.Bleached)
    {
        molecule.StepPhotons = 0;
        return 0;
    }
    const CDetectionUnit& unit = DetectionUnit;
    // Photons only while bright in all dark states.
    const double mean = EmissionMean(TimeStep * molecule.Brightness, MdeAt(molecule),
                                     molecule.SaturationPerStep, brightFraction);
    const std::int32_t n = molecule.Random.Poisson(mean);
    molecule.EmittedPhotons = EmittedAfter(molecule.EmittedPhotons, n);
    // The budget is charged with emitted photons, before transmission, so a lower transmission
    // does not make a molecule last longer.
    if (Bleaches(molecule.EmittedPhotons, molecule.BleachLimit))
    {
        // The photons of the bleaching step are lost.
        molecule.Bleached = true;
        ++BleachedCount;
        molecule.StepPhotons = 0;
        return 0;
    }
    if (molecule.Dark)
    {
        // The placement reads the intervals of a step with photons (the step
        // engine's photon steps are those before transmission).
        KeepStepIntervals(*molecule.Dark, 0, n > 0);
    }
    std::int32_t passed = n;
    // At full transmission nothing is drawn. Below it, all molecules share the unit's source, so
    // the order in which they are handled affects which photons pass.
    if (unit.Transmission != 100.0)
    {
        passed = TransmittedPhotons(DetectionUnit.Random, n, unit.Transmission);
    }
    molecule.StepPhotons = passed;
    return static_cast<std::uint32_t>(passed);
}

} // namespace vdm
