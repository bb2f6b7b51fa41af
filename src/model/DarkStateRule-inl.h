// The dark states' switch rule written once for a lane type (the lane types
// of LaneExponential-inl.h; the scalar code's is CScalarLane), so that the
// vector kernels switch their lanes' states side by side to the bit as the
// scalar code switches one molecule's. Included into namespace vdm by
// DarkStates.h, and into each vector kernel's namespace inside its
// instruction-set region; it includes nothing itself (it needs <cstddef>
// and <limits>). Besides what the exponential needs, a lane type has
//   Equal (D, D) -> M; Min(a, b): a < b ? a : b; And, Or, AndNot(a, b) =
//   ~a & b, Xor, Not, None() -> M; Empty(M).

// One step of dark states, lanes side by side (what AdvanceDarkStates
// computes for one molecule): the switches in time order, a state
// switching when its hazard runs out before the step's end, each drawing
// the next hazard. `states` gives each state's lanes: Count(), Hazard(s),
// Since(s) (D&), Dark(s) (M&), Rate(s), its rate per step as it stands,
// Quotient(s), its hazard over that rate, and Take(s, m, next), which sets
// the hazard in the lanes of m to the drawn `next` of a state just switched
// (its quotient then follows, which the vector kernels draw ready-made);
// states of a lane that has fewer hold a hazard that never runs out.
// draw(m) gives the next hazard of every lane in m, each from its own
// source; onBright(m, begin, end) is told, in the lanes of m, each interval
// in which all states are bright. Returns each lane's bright fraction.
template <typename L, typename States, typename Draw, typename OnBright>
inline typename L::D AdvanceDarkLanes(States& states, Draw&& draw, OnBright&& onBright)
{
    using D = typename L::D;
    using M = typename L::M;
    const std::size_t count = states.Count();
    M dark = L::None();
    for (std::size_t s = 0; s < count; ++s)
    {
        dark = L::Or(dark, states.Dark(s));
    }
    D brightFrom = L::Constant(0.0);
    D bright = L::Constant(0.0);
    for (;;)
    {
        // The earliest switch left in the step, the first state on a tie.
        D at = L::Constant(std::numeric_limits<double>::infinity());
        D which = L::Constant(0.0);
        M switching = L::None();
        for (std::size_t s = 0; s < count; ++s)
        {
            const D rate = states.Rate(s);
            const D hazard = states.Hazard(s);
            const D since = states.Since(s);
            const M due = L::Less(hazard, rate * (1.0 - since));
            const D t = L::Min(since + states.Quotient(s), L::Constant(1.0));
            const M earlier = L::And(due, L::Less(t, at));
            at = L::Blend(earlier, at, t);
            which = L::Blend(earlier, which, L::Constant(static_cast<double>(s)));
            switching = L::Or(switching, earlier);
        }
        if (L::Empty(switching))
        {
            break;
        }
        const M wasBright = L::AndNot(dark, switching);
        onBright(wasBright, brightFrom, at);
        bright = L::Blend(wasBright, bright, bright + (at - brightFrom));
        const auto next = draw(switching);
        dark = L::None();
        for (std::size_t s = 0; s < count; ++s)
        {
            const M chosen =
                count == 1
                    ? switching
                    : L::And(switching, L::Equal(which, L::Constant(static_cast<double>(s))));
            states.Dark(s) = L::Xor(states.Dark(s), chosen);
            states.Since(s) = L::Blend(chosen, states.Since(s), at);
            states.Take(s, chosen, next);
            dark = L::Or(dark, states.Dark(s));
        }
        brightFrom = L::Blend(L::AndNot(dark, switching), brightFrom, at);
    }
    const M allBright = L::Not(dark);
    onBright(allBright, brightFrom, L::Constant(1.0));
    bright = L::Blend(allBright, bright, bright + (1.0 - brightFrom));
    for (std::size_t s = 0; s < count; ++s)
    {
        // Not below 0 where the state did not switch: its hazard covers the rest.
        states.Hazard(s) = states.Hazard(s) - states.Rate(s) * (1.0 - states.Since(s));
        states.Since(s) = L::Constant(0.0);
    }
    return bright;
}
