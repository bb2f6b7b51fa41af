#pragma once

#include "model/DarkStates.h"
#include "random/Random.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vdm
{

// Index of molecule i's photon-timing source under a run seed (lifetime
// delays, pulse choice, IRF jitter, excitation waits): far from every other
// source, so that none of them moves.
inline constexpr std::uint64_t TimingSourceBase =
    (std::uint64_t{1} << 62) + (std::uint64_t{1} << 61);

// The nanotimes are 16-bit TCSPC bins: a period must hold fewer bins.
inline constexpr std::int64_t MaxPeriodBins = 65536;

// The laser, as a run file's [excitation] gives it.
struct CExcitation
{
    bool Given = false;          // the table was given (pulsed or not)
    bool Pulsed = false;         // else continuous excitation
    double RepetitionRate = 0.0; // Hz
    double IrfFwhm = 0.0;        // s, of a Gaussian instrument response
    double TcspcBin = 0.0;       // s
};

// A time in whole ticks of the clock, or 0 where it is none: the quotient
// rounded to the nearest tick where it misses one by rounding only (25 ns
// at 1 ps is 25000 ticks).
std::int64_t WholeTicks(double seconds, double clock);

// The timing of a pulsed run in ticks: pulse p of a cycle at p x Period, its
// photons on the TCSPC grid p x Period + nanotime x Bin.
struct CPulseGrid
{
    std::int64_t Period = 0; // ticks
    std::int64_t Bin = 1;    // ticks
    double IrfSigma = 0.0;   // ticks, the Gaussian's standard deviation
    // The jitter is cut at +-Guard ticks (8 sigma), and a step's pulses are
    // those in [start + Guard, end + Guard): no photon lands before its step.
    std::int64_t Guard = 0;
    double InversePeriod = 0.0, InverseBin = 1.0;

    static CPulseGrid For(const CExcitation& excitation, double clock);
};

// The TCSPC bin of a tag: its time since the latest pulse at or before it,
// in whole bins.
inline std::uint16_t NanotimeOfTick(std::int64_t tick, const CPulseGrid& grid)
{
    return static_cast<std::uint16_t>((tick % grid.Period) / grid.Bin);
}

// NanotimeOfTick of each of `count` tags into out, the same bins without an
// integer division per tag (the file of a cycle's nanotimes is written on
// the step loop's own thread).
void NanotimesOfTicks(const std::int64_t* ticks, std::size_t count, const CPulseGrid& grid,
                      std::uint16_t* out);

// One molecule's photon timing: its own source and what carries over from
// step to step (the end of its last emission, before which it cannot be
// excited again).
struct CEmitterState
{
    CRandom Source;
    double ExcitedUntil = -1.0; // tick (continuous); < 0: in the ground state
};

// A step's ticks [Start, End) and, pulsed, its pulses: those of FirstPulse
// x Period in [Start + Guard, End + Guard), the same for every molecule.
struct CStepSpan
{
    std::int64_t Start = 0, End = 0;
    std::int64_t FirstPulse = 0, Pulses = 0;

    static CStepSpan For(std::int64_t start, std::int64_t end, const CPulseGrid& grid);
};

// How one molecule's photons of a step become arrival ticks.
struct CPlacementRule
{
    bool Pulsed = false;
    CPulseGrid Grid;
    double LifetimeTicks = 0.0; // mean emission delay; 0: none
};

// Appends the arrival ticks of `photons` photons of one molecule in the step
// [start, end) to `arrivals`, not in order, none before start (later steps'
// ticks too: a delay may reach past the step's end).
// Pulsed: each photon takes a distinct pulse of the step (uniformly), and
// arrives after the emission delay and the IRF jitter, on the TCSPC grid.
// Continuous: excitations at uniform ticks of the step, each emitted after
// the delay. An excitation while the molecule is still excited (before the
// end of its previous emission) finds no molecule to excite: that photon is
// not emitted. So consecutive photons are an excitation wait plus a delay
// apart, as a two-level emitter's. `marks` is scratch of the caller's.
// With photonIndex, each arrival's photon (from 0, in the order of the
// excitations drawn) is appended there beside it.
// With bright intervals (dark states), only they excite: continuous
// excitations are uniform over their union, and pulsed photons take pulses
// inside them; without them the whole step is bright.
void PlaceMoleculePhotons(const CPlacementRule& rule, CEmitterState& emitter, const CStepSpan& step,
                          std::uint32_t photons, std::vector<std::int64_t>& arrivals,
                          std::vector<std::uint64_t>& scratch,
                          std::vector<std::uint32_t>* photonIndex = nullptr,
                          CBrightIntervals bright = {});

// Arrival ticks in order.
void SortArrivals(std::int64_t* first, std::int64_t* last);
inline void SortArrivals(std::vector<std::int64_t>& arrivals)
{
    SortArrivals(arrivals.data(), arrivals.data() + arrivals.size());
}

// The placed arrivals of one step, molecule by molecule, then sorted: all
// of them in Arrivals for one detector, or each detector's in Routed.
struct CStepPlacer
{
    std::vector<std::int64_t> Arrivals;
    std::vector<std::vector<std::int64_t>> Routed; // one per detector, with several
    std::vector<std::uint64_t> Scratch;
    std::vector<std::uint32_t> Left, Labels, Indices;
    CStepSpan Step;
    const CPulseGrid* Grid = nullptr;
    bool Spanned = false; // Step's pulses are known

    // Most steps have no photon: their pulses are found only when needed.
    void Begin(std::int64_t start, std::int64_t end, const CPulseGrid& grid)
    {
        Arrivals.clear();
        for (std::vector<std::int64_t>& arrivals : Routed)
        {
            arrivals.clear();
        }
        Step.Start = start;
        Step.End = end;
        Grid = &grid;
        Spanned = false;
    }
    void Ensure()
    {
        if (!Spanned)
        {
            Step = CStepSpan::For(Step.Start, Step.End, *Grid);
            Spanned = true;
        }
    }
    void Add(const CPlacementRule& rule, CEmitterState& emitter, std::uint32_t photons,
             CBrightIntervals bright = {})
    {
        Ensure();
        PlaceMoleculePhotons(rule, emitter, Step, photons, Arrivals, Scratch, nullptr, bright);
    }
    // Several detectors: the molecule's photons of the step, split[d] of them
    // routed to detector d (the rest to none), placed as one emitter's.
    void AddRouted(const CPlacementRule& rule, CEmitterState& emitter, std::uint32_t photons,
                   const std::uint32_t* split, CBrightIntervals bright = {});
    void Finish();
};

// A standard normal deviate by the ziggurat (one output and a comparison
// nearly always), cut at +-limit, from the four basic operations, sqrt and
// the two functions below alone: the same on every platform.
double StandardNormal(CRandom& random, double limit);

// e^x in the four basic operations (and an exact scaling by 2^k).
double PortableExp(double x);

// -ln(u) for u in (0, 1] (at least 0), by a table of 1024 logarithms and five
// terms of a series: the four basic operations only, as MinusLog, and
// faster; for the photons' delays and jitter.
double FastMinusLog(double u);

} // namespace vdm
