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

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace vdm
{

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
}

// One step of every state at the MDE of this step's position: the switches
// in time order, each drawing the next hazard. onBright(begin, end) is told
// every interval of the step in which all states are bright, in order;
// returns their total length, the step's bright fraction (exactly 1 for a
// step bright throughout, 0 for one dark throughout).
template <typename OnBright>
inline double AdvanceDarkStates(CDarkProcess& p, double mde, OnBright&& onBright)
{
    std::size_t darkCount = 0;
    for (const CDarkStateRun& s : p.States)
    {
        darkCount += s.Dark ? 1 : 0;
    }
    double brightFrom = 0.0;
    double bright = 0.0;
    for (;;)
    {
        // The earliest switch left in the step: a state switches when its
        // hazard runs out before the step's end.
        CDarkStateRun* next = nullptr;
        double at = std::numeric_limits<double>::infinity();
        for (CDarkStateRun& s : p.States)
        {
            const double rate = DarkSwitchRate(s, mde);
            if (s.Hazard < rate * (1.0 - s.Since))
            {
                const double t = std::min(s.Since + s.Hazard / rate, 1.0);
                if (t < at)
                {
                    at = t;
                    next = &s;
                }
            }
        }
        if (next == nullptr)
        {
            break;
        }
        if (darkCount == 0)
        {
            onBright(brightFrom, at);
            bright += at - brightFrom;
        }
        next->Dark = !next->Dark;
        darkCount = next->Dark ? darkCount + 1 : darkCount - 1;
        next->Since = at;
        next->Hazard = ExponentialFromRaw(p.Random.Next());
        if (darkCount == 0)
        {
            brightFrom = at;
        }
    }
    if (darkCount == 0)
    {
        onBright(brightFrom, 1.0);
        bright += 1.0 - brightFrom;
    }
    for (CDarkStateRun& s : p.States)
    {
        // Not below 0: the state did not switch, so its hazard covers the rest.
        s.Hazard -= DarkSwitchRate(s, mde) * (1.0 - s.Since);
        s.Since = 0.0;
    }
    return bright;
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
