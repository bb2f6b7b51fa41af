#pragma once

// Dark states (triplet, blinking): the one rule that every step loop calls.
// Each dark state of a molecule is a two-state process in continuous time,
// bright -> dark at RateOn (scaled by the MDE at the molecule's position when
// excitation-driven), dark -> bright at RateOff; the molecule emits only
// while bright in all of its states. Per step the rule gives the fraction of
// the step spent bright in all states (the photon mean's factor), or the
// bright intervals themselves; both consume the same draws, all from the
// molecule's own dark-state source, so the molecule's other draws stay its
// own. Times within a step are in units of the step, from 0 to 1.

#include "random/Random.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace vdm
{

#include "model/DarkStateRule-inl.h"

// A species' dark state as the run file gives it: the equilibrium dark
// fraction T (at the focus centre when excitation-driven) and the relaxation
// time tau = 1 / (k_on + k_off).
struct CDarkState
{
    double Fraction = 0.0; // T, in [0, 1)
    double Time = 0.0;     // s, tau > 0
    bool ExcitationDriven = false;

    bool operator==(const CDarkState&) const = default;
};

// Molecule i's (from 0 over all species in creation order) dark-state
// source under a run seed.
inline constexpr std::uint64_t DarkSourceIndex(std::uint64_t molecule)
{
    return (std::uint64_t{1} << 62) + molecule;
}

// One dark state of one molecule as it runs.
struct CDarkStateRun
{
    CDarkState State;
    double RateOn = 0.0;  // per step, into dark (at the centre when excitation-driven)
    double RateOff = 0.0; // per step, back to bright
    bool Dark = false;
    // What is left of the exponential hazard drawn at the last switch, and
    // that switch's time within the current step (0 at the step's start).
    double Hazard = 0.0;
    double Since = 0.0;
};

struct CDarkProcess
{
    std::vector<CDarkStateRun> States; // only states with T > 0: the others never switch
    CRandom Random;
    bool ExcitationDriven = false; // some state is
    // Runs that place photons in time keep the bright intervals of every step
    // with photons since the last advance, beside its photons: Pairs holds
    // begin, end of each interval, StepEnds the end of each such step's pairs,
    // Taken the steps placed so far.
    bool RecordIntervals = false;
    std::vector<double> Pairs;
    std::vector<std::uint32_t> StepEnds;
    std::size_t Taken = 0;
    // The hazards of the source's words AheadBegin..AheadEnd of its current
    // 312, computed side by side ahead of their draws (NextDarkHazard); the
    // source itself moves only as the draws are taken.
    static constexpr std::size_t AheadSize = 32;
    std::size_t AheadBegin = 0;
    std::size_t AheadEnd = 0;
    alignas(64) double Ahead[AheadSize] = {};
};

// The bright intervals of one step as the placement reads them: Count pairs
// of begin, end in units of the step, in order; none (Pairs null): bright
// throughout.
struct CBrightIntervals
{
    const double* Pairs = nullptr;
    std::size_t Count = 0;
};

// A molecule's dark states, held only when its species has any; copied with
// the molecule, as its random sources are.
class CDarkHolder
{
public:
    CDarkHolder() = default;
    explicit CDarkHolder(CDarkProcess process)
        : Process(std::make_unique<CDarkProcess>(std::move(process)))
    {
    }
    CDarkHolder(const CDarkHolder& other)
        : Process(other.Process ? std::make_unique<CDarkProcess>(*other.Process) : nullptr)
    {
    }
    CDarkHolder& operator=(const CDarkHolder& other)
    {
        if (this != &other)
        {
            Process = other.Process ? std::make_unique<CDarkProcess>(*other.Process) : nullptr;
        }
        return *this;
    }
    CDarkHolder(CDarkHolder&&) noexcept = default;
    CDarkHolder& operator=(CDarkHolder&&) noexcept = default;

    CDarkProcess* get() const { return Process.get(); }
    explicit operator bool() const { return Process != nullptr; }
    CDarkProcess* operator->() const { return Process.get(); }
    CDarkProcess& operator*() const { return *Process; }

private:
    std::unique_ptr<CDarkProcess> Process;
};

// The rate of a state's next switch per step, at an MDE of `mde`.
inline double DarkSwitchRate(const CDarkStateRun& s, double mde)
{
    if (s.Dark)
    {
        return s.RateOff;
    }
    return s.State.ExcitationDriven ? s.RateOn * mde : s.RateOn;
}

// The rates per step for a step of `timeStep` seconds.
inline void SetDarkRates(CDarkProcess& p, double timeStep)
{
    for (CDarkStateRun& s : p.States)
    {
        s.RateOn = s.State.Fraction / s.State.Time * timeStep;
        s.RateOff = (1.0 - s.State.Fraction) / s.State.Time * timeStep;
    }
}

// The next hazard of a molecule's dark states: ExponentialFromRaw of its
// source's next output. The outputs' exponentials are computed a few at a
// time from the words ahead, which overlap where one at a time would wait
// on each other's arithmetic.
inline double NextDarkHazard(CDarkProcess& p)
{
    CMersenneTwister64& g = p.Random.Generator();
    if (g.Position >= CMersenneTwister64::StateSize)
    {
        g.Regenerate();
        p.AheadEnd = 0;
    }
    const std::size_t at = g.Position;
    if (at < p.AheadBegin || at >= p.AheadEnd)
    {
        const std::size_t end =
            std::min(at + CDarkProcess::AheadSize, CMersenneTwister64::StateSize);
        for (std::size_t i = at; i < end; ++i)
        {
            p.Ahead[i - at] = ExponentialFromRaw(CMersenneTwister64::Temper(g.Words[i]));
        }
        p.AheadBegin = at;
        p.AheadEnd = end;
    }
    ++g.Position;
    return p.Ahead[at - p.AheadBegin];
}

// The start of a cycle: each state from its equilibrium at the MDE of the
// molecule's start position (a uniform, then the first hazard).
inline void StartDarkStates(CDarkProcess& p, double mde)
{
    for (CDarkStateRun& s : p.States)
    {
        const double on = s.State.ExcitationDriven ? s.RateOn * mde : s.RateOn;
        s.Dark = p.Random.Uniform() < on / (on + s.RateOff);
        s.Hazard = ExponentialFromRaw(p.Random.Next());
        s.Since = 0.0;
    }
    p.AheadEnd = 0; // the source may have been seeded anew
}

// A molecule's states as the lane rule reads them, at one MDE; `Single`:
// its one state, the rule compiled for one.
template <bool Single> class CDarkStatesAt
{
public:
    CDarkStatesAt(CDarkProcess& p, double mde)
        : States(p.States.data()), Size(p.States.size()), Mde(mde)
    {
    }

    std::size_t Count() const { return Single ? 1 : Size; }
    double& Hazard(std::size_t s) { return States[s].Hazard; }
    double& Since(std::size_t s) { return States[s].Since; }
    bool& Dark(std::size_t s) { return States[s].Dark; }
    double Rate(std::size_t s) const { return DarkSwitchRate(States[s], Mde); }
    double Quotient(std::size_t s) const { return States[s].Hazard / Rate(s); }
    void Take(std::size_t s, bool switched, double next)
    {
        if (switched)
        {
            States[s].Hazard = next;
        }
    }

private:
    CDarkStateRun* States;
    std::size_t Size;
    double Mde;
};

// The rule for one molecule (a lane of one double).
template <bool Single, typename OnBright>
inline double AdvanceMoleculeDarkStates(CDarkProcess& p, double mde, OnBright&& onBright)
{
    CDarkStatesAt<Single> states(p, mde);
    return AdvanceDarkLanes<CScalarLane>(
        states, [&p](bool) { return NextDarkHazard(p); },
        [&onBright](bool bright, double begin, double end)
        {
            if (bright)
            {
                onBright(begin, end);
            }
        });
}

// One step of every state at the MDE of this step's position: the switches
// in time order, each drawing the next hazard (AdvanceDarkLanes, one lane).
// onBright(begin, end) is told every interval of the step in which all
// states are bright, in order; returns their total length, the step's
// bright fraction (exactly 1 for a step bright throughout, 0 for one dark
// throughout).
template <typename OnBright>
inline double AdvanceDarkStates(CDarkProcess& p, double mde, OnBright&& onBright)
{
    // The common step without a switch, without the rule's bookkeeping: at
    // the step's start every switch time is 0, so the rule's test is
    // hazard < rate and its subtraction hazard - rate.
    bool due = false;
    bool dark = false;
    for (const CDarkStateRun& s : p.States)
    {
        due = due || s.Hazard < DarkSwitchRate(s, mde);
        dark = dark || s.Dark;
    }
    if (!due) [[likely]]
    {
        for (CDarkStateRun& s : p.States)
        {
            s.Hazard -= DarkSwitchRate(s, mde);
        }
        if (!dark)
        {
            onBright(0.0, 1.0);
        }
        return dark ? 0.0 : 1.0;
    }
    return p.States.size() == 1 ? AdvanceMoleculeDarkStates<true>(p, mde, onBright)
                                : AdvanceMoleculeDarkStates<false>(p, mde, onBright);
}

// The fraction form, as the photon mean takes it.
inline double BrightFraction(CDarkProcess& p, double mde)
{
    return AdvanceDarkStates(p, mde, [](double, double) {});
}

// The start of an advance (a block, or a step of the reference loop): the
// intervals of the steps before it have been placed.
inline void ClearStepIntervals(CDarkProcess& p)
{
    p.Pairs.clear();
    p.StepEnds.clear();
    p.Taken = 0;
}

// The step's bright fraction from the same draws as BrightFraction, its
// intervals appended to Pairs when they are recorded.
inline double StepBrightFraction(CDarkProcess& p, double mde)
{
    if (!p.RecordIntervals)
    {
        return BrightFraction(p, mde);
    }
    return AdvanceDarkStates(p, mde,
                             [&p](double begin, double end)
                             {
                                 p.Pairs.push_back(begin);
                                 p.Pairs.push_back(end);
                             });
}

// The MDE exponent below which a bright excitation-driven state's rate
// RateOn x MDE stays under a quarter of its hazard's last bit (h 2^-55), so
// that the rule's subtraction leaves the hazard as it is and no switch
// comes: ln(h 2^-55 / RateOn), from below without a logarithm (log2 of
// q = m 2^e, m in [1, 2), is at least e + m - 1), less a margin that covers
// the rounding of the exponent and of exp() many times over. None for a
// dark state or a tiny hazard.
inline double DrivenBelow(const CDarkStateRun& s)
{
    const double q = s.Hazard * 0x1p-55 / s.RateOn;
    if (s.Dark || !(s.Hazard > 0x1p-900) || !(q > 0x1p-1000))
    {
        return -std::numeric_limits<double>::infinity();
    }
    const auto bits = std::bit_cast<std::uint64_t>(q);
    const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFu) | 0x3FF0000000000000u);
    const double e = static_cast<double>(static_cast<int>(bits >> 52) - 1023);
    return (e + (m - 1.0)) * std::numbers::ln2 - 1e-6;
}

// StepBrightFraction with excitation-driven states at a position of the
// (approximate) MDE exponent `exponent`, their exact MDE `mde()` computed
// only when it matters: a bright excitation-driven state below its
// DrivenBelow neither switches nor moves its hazard, and the other states'
// rates do not depend on the MDE.
template <typename Mde>
inline double DrivenStepBrightFraction(CDarkProcess& p, double exponent, Mde&& mde)
{
    bool dark = false;
    for (const CDarkStateRun& s : p.States)
    {
        const bool driven = s.State.ExcitationDriven && !s.Dark;
        const bool moves =
            driven ? !(exponent < DrivenBelow(s)) : s.Hazard < DarkSwitchRate(s, 1.0);
        if (moves)
        {
            return StepBrightFraction(p, mde());
        }
        dark = dark || s.Dark;
    }
    for (CDarkStateRun& s : p.States)
    {
        if (!s.State.ExcitationDriven || s.Dark)
        {
            s.Hazard -= DarkSwitchRate(s, 1.0);
        }
    }
    if (!dark && p.RecordIntervals)
    {
        p.Pairs.push_back(0.0);
        p.Pairs.push_back(1.0);
    }
    return dark ? 0.0 : 1.0;
}

// StepBrightFraction of fixed states (an MDE of 1), the commonest step of
// all, one state without a switch, inline in the step loop: the rule's own
// test and subtraction at the step's start (see AdvanceDarkStates).
[[gnu::always_inline]] inline double FixedStepBrightFraction(CDarkProcess& p)
{
    if (p.States.size() == 1 && !p.RecordIntervals)
    {
        CDarkStateRun& s = p.States[0];
        const double rate = s.Dark ? s.RateOff : s.RateOn;
        if (!(s.Hazard < rate))
        {
            s.Hazard -= rate;
            return s.Dark ? 0.0 : 1.0;
        }
    }
    return StepBrightFraction(p, 1.0);
}

// After the step's photons are known: a step with photons keeps its
// intervals (appended since `mark`, the size of Pairs before the step),
// others drop them, so that the kept steps are the steps with photons.
inline void KeepStepIntervals(CDarkProcess& p, std::size_t mark, bool photons)
{
    if (!p.RecordIntervals)
    {
        return;
    }
    if (photons)
    {
        p.StepEnds.push_back(static_cast<std::uint32_t>(p.Pairs.size()));
    }
    else
    {
        p.Pairs.resize(mark);
    }
}

// The next step with photons' intervals, in step order (none without
// recorded dark states).
inline CBrightIntervals TakeStepIntervals(CDarkProcess* p)
{
    if (p == nullptr || !p->RecordIntervals)
    {
        return {};
    }
    const std::size_t begin = p->Taken == 0 ? 0 : p->StepEnds[p->Taken - 1];
    const std::size_t end = p->StepEnds[p->Taken];
    ++p->Taken;
    return {p->Pairs.data() + begin, (end - begin) / 2};
}

} // namespace vdm
