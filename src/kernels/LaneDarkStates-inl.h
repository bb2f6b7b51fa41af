// The lane kernel's dark states: each step's dark lanes from the bright
// fractions drawn for a chunk of steps, the excitation-driven lanes decided
// at each step's position, and the drawing of the fractions with every
// lane's states side by side. Included at the end of LaneKernel-inl.h,
// which declares these members of CLaneKernel.

template <typename V>
inline auto CLaneKernel<V>::DarkAt(const CFractions* fractions, std::uint64_t j) -> CDarkStep
{
    const D f = Load(fractions[j].Lane);
    const M some = V::Greater(f, Broadcast(0.0));
    return {V::Not(some),
            V::And(some, V::Less(f, Broadcast(1.0))),
            f,
            false,
            V::None(),
            V::None(),
            Broadcast(0.0),
            Broadcast(0.0),
            Broadcast(0.0),
            nullptr,
            nullptr};
}

// The excitation-driven lanes' step at the exponent `approx` of their
// new positions: dark through it where the hazard outlasts the step,
// bright throughout where the rate cannot move the hazard. The others
// run the rule at the exact MDE: here when `Evaluate` (a full step),
// unless the lane takes the scalar step anyway, which runs it from the
// state before the step; else (a quiet step) they end the quiet run.
template <typename V>
template <bool Evaluate>
inline void CLaneKernel<V>::DrivenStep(CDarkStep& dark, D approx, CStepResult& r,
                                       CMolecule* const* molecules)
{
    r.DrivenHazard = dark.DrivenHazard;
    r.DrivenBelow = dark.DrivenBelow;
    r.DrivenDark = dark.DrivenDark;
    r.DrivenDone = V::None();
    if (!dark.AnyDriven)
    {
        return;
    }
    const M stayDark = V::AndNot(V::Less(dark.DrivenHazard, dark.DrivenOff), dark.DrivenDark);
    const M stayBright =
        V::AndNot(dark.DrivenDark, V::And(dark.Driven, V::Less(approx, dark.DrivenBelow)));
    dark.Dark = V::Or(dark.Dark, stayDark);
    r.DrivenHazard = V::Blend(stayDark, dark.DrivenHazard, dark.DrivenHazard - dark.DrivenOff);
    const M exact = V::AndNot(V::Or(stayDark, stayBright), dark.Driven);
    if (V::Empty(exact)) [[likely]]
    {
        return;
    }
    if constexpr (Evaluate)
    {
        const M here = V::AndNot(r.Scalar, exact);
        if (!V::Empty(here))
        {
            EvaluateDriven(dark, r, here, molecules);
        }
    }
    else
    {
        r.Scalar = V::Or(r.Scalar, exact);
    }
}

// The rule of the lanes in `here` at the exact MDE of their positions,
// each on its molecule's process; their fractions join the step's.
template <typename V>
void CLaneKernel<V>::EvaluateDriven(CDarkStep& dark, CStepResult& r, M here,
                                    CMolecule* const* molecules)
{
    alignas(64) double x[Lanes], y[Lanes], z[Lanes], hazard[Lanes], below[Lanes], fraction[Lanes];
    Store(x, r.X);
    Store(y, r.Y);
    Store(z, r.Z);
    Store(hazard, r.DrivenHazard);
    Store(below, r.DrivenBelow);
    Store(fraction, dark.Fraction);
    unsigned darkLanes = V::Bits(r.DrivenDark);
    for (unsigned bits = V::Bits(here); bits != 0; bits &= bits - 1)
    {
        const auto l = static_cast<std::size_t>(std::countr_zero(bits));
        CDarkProcess& p = *molecules[l]->Dark;
        CDarkStateRun& s = p.States[0];
        s.Hazard = hazard[l];
        s.Dark = (darkLanes >> l & 1) != 0;
        fraction[l] = StepBrightFraction(p, ExactMde(*dark.Constants[l], x[l], y[l], z[l]));
        dark.Slot[l] = fraction[l];
        hazard[l] = s.Hazard;
        below[l] = DrivenBelow(s);
        darkLanes = s.Dark ? darkLanes | 1u << l : darkLanes & ~(1u << l);
    }
    r.DrivenHazard = Load(hazard);
    r.DrivenBelow = Load(below);
    r.DrivenDark = V::MaskOf(darkLanes);
    r.DrivenDone = here;
    const D f = Load(fraction);
    const M some = V::Greater(f, Broadcast(0.0));
    dark.Fraction = f;
    dark.Dark = V::Or(dark.Dark, V::AndNot(some, here));
    dark.Partial = V::Or(dark.Partial, V::And(here, V::And(some, V::Less(f, Broadcast(1.0)))));
}

// The lanes as the dark states' rule takes them (DarkStateRule-inl.h).
template <typename V> struct CLaneKernel<V>::CRuleLanes
{
    using D = simd::Doubles;
    using M = simd::Mask;

    static D Constant(double v) { return Broadcast(v); }
    static M Less(D a, D b) { return V::Less(a, b); }
    static M Equal(D a, D b) { return V::Not(V::Or(V::Less(a, b), V::Greater(a, b))); }
    static D Min(D a, D b) { return V::Min(a, b); }
    static D Blend(M m, D a, D b) { return V::Blend(m, a, b); }
    static M And(M a, M b) { return V::And(a, b); }
    static M Or(M a, M b) { return V::Or(a, b); }
    static M AndNot(M a, M b) { return V::AndNot(a, b); }
    static M Xor(M a, M b) { return V::Or(V::AndNot(a, b), V::AndNot(b, a)); }
    static M Not(M m) { return V::Not(m); }
    static M None() { return V::None(); }
    static bool Empty(M m) { return V::Empty(m); }
};

// A drawn hazard E of every lane, and E over each rate of a lane's one
// state, dark and bright, which the rule's next switch time needs.
template <typename V> struct CLaneKernel<V>::CDrawnHazard
{
    D Hazard, OverOn, OverOff;
};

// The lanes' dark states, state s of every lane in one register; a lane
// with fewer states (or none) holds hazards that never run out. Each
// state's quotient is its hazard over its rate, computed as a step with
// switches begins (Divide) and drawn ready-made for a state that switches.
template <typename V> template <std::size_t S> struct CLaneKernel<V>::CLaneDarkStates
{
    D Hazards[S], Sinces[S], On[S], Off[S], Quotients[S];
    M Darks[S];

    static constexpr std::size_t Count() { return S; }
    D& Hazard(std::size_t s) { return Hazards[s]; }
    D& Since(std::size_t s) { return Sinces[s]; }
    M& Dark(std::size_t s) { return Darks[s]; }
    D Rate(std::size_t s) const { return V::Blend(Darks[s], On[s], Off[s]); }
    D Quotient(std::size_t s) const { return Quotients[s]; }
    void Divide()
    {
        for (std::size_t s = 0; s < S; ++s)
        {
            Quotients[s] = Hazards[s] / Rate(s);
        }
    }
    void Take(std::size_t s, M switched, const CDrawnHazard& next)
    {
        Hazards[s] = V::Blend(switched, Hazards[s], next.Hazard);
        const D quotient =
            S == 1 ? V::Blend(Darks[s], next.OverOn, next.OverOff) : next.Hazard / Rate(s);
        Quotients[s] = V::Blend(switched, Quotients[s], quotient);
    }
};

// The lanes' next hazards, each lane's from its own dark-state source,
// through the hazards its process holds ahead (NextDarkHazard), which
// are computed here a register of words at a time, with their quotients
// by the rates of the lane's first state. A process's first hazard ahead
// is that of its source's word AheadBegin, and the source's position
// AheadBegin + Next[l]: the source moves by the words drawn only, set
// when the lanes are done (Finish). Each lane's next hazard waits in a
// register before it is drawn.
template <typename V> struct CLaneKernel<V>::CLaneHazards
{
    static constexpr std::size_t Ahead = CDarkProcess::AheadSize;
    alignas(64) double OverOn[Lanes][Ahead];
    alignas(64) double OverOff[Lanes][Ahead];
    alignas(64) double On[Lanes];
    alignas(64) double Off[Lanes];
    std::size_t Next[Lanes], End[Lanes];
    CDarkProcess* Process[Lanes];
    CDrawnHazard Upcoming;

    void Start(std::size_t l, CDarkProcess* p)
    {
        Process[l] = p;
        Next[l] = End[l] = 0;
        On[l] = Off[l] = 1.0;
        if (p == nullptr)
        {
            return;
        }
        if (!p->States.empty())
        {
            On[l] = p->States[0].RateOn;
            Off[l] = p->States[0].RateOff;
        }
        const std::size_t at = p->Random.Generator().Position;
        if (at >= p->AheadBegin && at < p->AheadEnd)
        {
            Next[l] = at - p->AheadBegin;
            End[l] = p->AheadEnd - p->AheadBegin;
            Divide(l);
            return;
        }
        p->AheadBegin = p->AheadEnd = at;
        if (at < CMersenneTwister64::StateSize)
        {
            Refill(l);
        }
    }

    // After every lane's Start.
    void Begin()
    {
        alignas(64) double hazard[Lanes], on[Lanes], off[Lanes];
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            hazard[l] = on[l] = off[l] = 0.0;
            if (Process[l] != nullptr && Next[l] < End[l])
            {
                hazard[l] = Process[l]->Ahead[Next[l]];
                on[l] = OverOn[l][Next[l]];
                off[l] = OverOff[l][Next[l]];
            }
        }
        Upcoming = {Load(hazard), Load(on), Load(off)};
    }

    CDrawnHazard Draw(M lanes)
    {
        CDrawnHazard drawn = Upcoming;
        for (unsigned bits = V::Bits(lanes); bits != 0; bits &= bits - 1)
        {
            const auto l = static_cast<std::size_t>(std::countr_zero(bits));
            const M lane = V::MaskOf(1u << l);
            if (Next[l] == End[l]) [[unlikely]]
            {
                // Not ready: its words are used up, and regenerated
                // only now, right before the draw, as the source does.
                Refill(l);
                Set(lane, l);
                drawn.Hazard = V::Blend(lane, drawn.Hazard, Upcoming.Hazard);
                drawn.OverOn = V::Blend(lane, drawn.OverOn, Upcoming.OverOn);
                drawn.OverOff = V::Blend(lane, drawn.OverOff, Upcoming.OverOff);
            }
            if (++Next[l] == End[l] && Process[l]->AheadEnd < CMersenneTwister64::StateSize)
                [[unlikely]]
            {
                Refill(l);
            }
            if (Next[l] < End[l])
            {
                Set(lane, l);
            }
        }
        return drawn;
    }

    // Lane l of Upcoming from its next hazard.
    [[gnu::always_inline]] void Set(M lane, std::size_t l)
    {
        const std::size_t i = Next[l];
        Upcoming.Hazard = V::Blend(lane, Upcoming.Hazard, Broadcast(Process[l]->Ahead[i]));
        Upcoming.OverOn = V::Blend(lane, Upcoming.OverOn, Broadcast(OverOn[l][i]));
        Upcoming.OverOff = V::Blend(lane, Upcoming.OverOff, Broadcast(OverOff[l][i]));
    }

    void Divide(std::size_t l)
    {
        const double* const hazards = Process[l]->Ahead;
        for (std::size_t i = 0; i < Ahead; i += Lanes)
        {
            const D hazard = Load(hazards + i);
            Store(OverOn[l] + i, hazard / Broadcast(On[l]));
            Store(OverOff[l] + i, hazard / Broadcast(Off[l]));
        }
    }

    [[gnu::noinline]] void Refill(std::size_t l)
    {
        CDarkProcess& p = *Process[l];
        CMersenneTwister64& g = p.Random.Generator();
        std::size_t at = p.AheadBegin + End[l];
        if (at >= CMersenneTwister64::StateSize)
        {
            simd::Regenerate(g);
            at = 0;
        }
        const std::size_t n = std::min(Ahead, CMersenneTwister64::StateSize - at);
        alignas(64) std::uint64_t words[Ahead] = {};
        std::copy_n(g.Words.data() + at, n, words);
        for (std::size_t i = 0; i < Ahead; i += Lanes)
        {
            Store(p.Ahead + i, simd::ExponentialFromRaw(simd::Temper(LoadWords(words + i))));
        }
        p.AheadBegin = at;
        p.AheadEnd = at + n;
        Next[l] = 0;
        End[l] = n;
        Divide(l);
    }

    void Finish(std::size_t l)
    {
        if (Process[l] != nullptr)
        {
            Process[l]->Random.Generator().Position = Process[l]->AheadBegin + Next[l];
        }
    }
};

// The bright fraction of every lane and step, each lane's from its own
// dark-state source (1 for a lane without dark states): fixed rates do
// not depend on where the molecule is. The lanes' states run side by
// side: a step without a switch in any lane with the rule's own test and
// subtraction (the hazard outlasts the step), one with switches through
// the rule itself, whose lanes leave it once their next switch lies past
// the step's end.
// Lanes in `driven` (excitation-driven states) count as without: the
// steps decide theirs.
template <typename V>
inline void CLaneKernel<V>::BrightFractions(CMolecule* const* molecules, unsigned driven,
                                            std::uint64_t steps, CFractions* fractions)
{
    CDarkProcess* processes[Lanes];
    std::size_t most = 1;
    for (std::size_t l = 0; l < Lanes; ++l)
    {
        processes[l] = (driven >> l & 1) != 0 ? nullptr : molecules[l]->Dark.get();
        most = processes[l] != nullptr ? std::max(most, processes[l]->States.size()) : most;
    }
    switch (most)
    {
    case 1:
        return LaneFractions<1>(processes, steps, fractions);
    case 2:
        return LaneFractions<2>(processes, steps, fractions);
    case 3:
        return LaneFractions<3>(processes, steps, fractions);
    case 4:
        return LaneFractions<4>(processes, steps, fractions);
    default:
        break;
    }
    // Many states: lane by lane through the rule of one molecule.
    for (std::uint64_t j = 0; j < steps; ++j)
    {
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            CDarkProcess* const p = processes[l];
            fractions[j].Lane[l] = p != nullptr ? BrightFraction(*p, 1.0) : 1.0;
        }
    }
}

template <typename V>
template <std::size_t S>
inline void CLaneKernel<V>::LaneFractions(CDarkProcess* const* processes, std::uint64_t steps,
                                          CFractions* fractions)
{
    alignas(64) double hazard[S][Lanes], on[S][Lanes], off[S][Lanes];
    unsigned dark[S] = {};
    CLaneHazards hazards;
    for (std::size_t l = 0; l < Lanes; ++l)
    {
        CDarkProcess* const p = processes[l];
        hazards.Start(l, p);
        for (std::size_t s = 0; s < S; ++s)
        {
            const bool held = p != nullptr && s < p->States.size();
            const CDarkStateRun* const r = held ? &p->States[s] : nullptr;
            hazard[s][l] = held ? r->Hazard : std::numeric_limits<double>::infinity();
            on[s][l] = held ? r->RateOn : 0.0;
            off[s][l] = held ? r->RateOff : 0.0;
            dark[s] |= held && r->Dark ? 1u << l : 0u;
        }
    }
    CLaneDarkStates<S> states;
    for (std::size_t s = 0; s < S; ++s)
    {
        states.Hazards[s] = Load(hazard[s]);
        states.Sinces[s] = Broadcast(0.0);
        states.On[s] = Load(on[s]);
        states.Off[s] = Load(off[s]);
        states.Darks[s] = V::MaskOf(dark[s]);
    }
    hazards.Begin();
    const auto draw = [&hazards](M lanes) { return hazards.Draw(lanes); };
    const auto none = [](M, D, D) {};
    for (std::uint64_t j = 0; j < steps; ++j)
    {
        // At the step's start every state's switch time is 0, so the
        // rule's test is hazard < rate.
        M due = V::None();
        M anyDark = V::None();
        for (std::size_t s = 0; s < S; ++s)
        {
            due = V::Or(due, V::Less(states.Hazards[s], states.Rate(s)));
            anyDark = V::Or(anyDark, states.Darks[s]);
        }
        if (V::Empty(due)) [[likely]]
        {
            for (std::size_t s = 0; s < S; ++s)
            {
                states.Hazards[s] = states.Hazards[s] - states.Rate(s);
            }
            Store(fractions[j].Lane, V::Blend(anyDark, Broadcast(1.0), Broadcast(0.0)));
            continue;
        }
        states.Divide();
        Store(fractions[j].Lane, AdvanceDarkLanes<CRuleLanes>(states, draw, none));
    }
    for (std::size_t s = 0; s < S; ++s)
    {
        Store(hazard[s], states.Hazards[s]);
        dark[s] = V::Bits(states.Darks[s]);
    }
    for (std::size_t l = 0; l < Lanes; ++l)
    {
        CDarkProcess* const p = processes[l];
        if (p == nullptr)
        {
            continue;
        }
        hazards.Finish(l);
        for (std::size_t s = 0; s < p->States.size(); ++s)
        {
            p->States[s].Hazard = hazard[s][l];
            p->States[s].Dark = (dark[s] >> l & 1) != 0;
        }
    }
}

// The excitation-driven lanes (one state each) from their processes;
// the others hold hazards that the steps never look at.
template <typename V>
inline void CLaneKernel<V>::StartDriven(CLaneState& state, CMolecule* const* molecules,
                                        const CEmissionConstants* const* constants)
{
    state.Driven = 0;
    state.DrivenDark = 0;
    for (std::size_t l = 0; l < Lanes; ++l)
    {
        state.DrivenHazard[l] = state.DrivenOff[l] = 0.0;
        state.DrivenBelow[l] = -std::numeric_limits<double>::infinity();
        if (constants[l]->DarkDriven)
        {
            state.Driven |= 1u << l;
            TakeDriven(state, l, *molecules[l]->Dark);
        }
    }
}
// Lane l's state into its process (before a scalar step, and at the end)
// and back.
template <typename V>
inline void CLaneKernel<V>::PutDriven(const CLaneState& state, std::size_t l, CDarkProcess& p)
{
    p.States[0].Hazard = state.DrivenHazard[l];
    p.States[0].Dark = (state.DrivenDark >> l & 1) != 0;
}
template <typename V>
inline void CLaneKernel<V>::TakeDriven(CLaneState& state, std::size_t l, const CDarkProcess& p)
{
    const CDarkStateRun& s = p.States[0];
    state.DrivenHazard[l] = s.Hazard;
    state.DrivenOff[l] = s.RateOff;
    state.DrivenBelow[l] = DrivenBelow(s);
    state.DrivenDark = s.Dark ? state.DrivenDark | 1u << l : state.DrivenDark & ~(1u << l);
}
