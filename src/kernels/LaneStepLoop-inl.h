// The lane kernel's step loop, AdvanceLanes, with the lanes' next words
// during a run of common steps, and a group's steps (AdvanceGroup), with
// dark states in chunks. Included at the end of LaneKernel-inl.h, which
// declares these members of CLaneKernel.

// The lanes' next words during a run of common steps: lane l's at Base[l]
// + Offset, so that a step of two words in every lane moves only the
// offset; a silent lane (one word) moves its base back by one.
template <std::size_t N> class CLaneWords
{
public:
    explicit CLaneWords(const std::uint64_t* const* next)
    {
        for (std::size_t l = 0; l < N; ++l)
        {
            Base[l] = next[l];
        }
    }

    const std::uint64_t* Next(std::size_t l) const { return Base[l] + Offset; }

    void Advance() { Offset += 2; }
    // Each base stays in a register of its own: vectorised, every load of a
    // lane's words would first extract its base.
    void Advance(unsigned silentLanes)
    {
        for (std::size_t l = 0; l < N; ++l)
        {
            const std::uint64_t* base = Base[l] - (silentLanes >> l & 1);
            __asm__("" : "+r"(base));
            Base[l] = base;
        }
        Offset += 2;
    }

    // The offset made opaque first: else GCC computes every lane's next
    // word address for this in each step of the loop.
    void Save(const std::uint64_t** next) const
    {
        std::size_t offset = Offset;
        __asm__("" : "+r"(offset));
        for (std::size_t l = 0; l < N; ++l)
        {
            next[l] = Base[l] + offset;
        }
    }

private:
    const std::uint64_t* Base[N];
    std::size_t Offset = 0;
};

// WithDriven: some lane has an excitation-driven state (compiled apart,
// so that the other runs keep their registers).
template <typename V>
template <bool RecordPerStep, bool RecordPositions, bool WithDark, bool WithDriven>
inline auto CLaneKernel<V>::AdvanceLanes(CMolecule* const* molecules,
                                         const CEmissionConstants* const* constants,
                                         std::uint64_t steps, std::int32_t* const* photons,
                                         std::uint32_t* stepSums, double* const* positions,
                                         std::uint32_t* const* photonSteps,
                                         std::int32_t* const* photonCounts,
                                         std::size_t* photonStepCounts, std::uint64_t firstStep,
                                         CFractions* darkBuffer) -> std::array<std::uint32_t, Lanes>
{
    std::array<std::uint32_t, Lanes> bleachEvents{};
    if (steps == 0)
    {
        return bleachEvents;
    }
    CLaneState state;
    const CConstants k = V::ConstantsApart ? ConstantsApart(constants, state, molecules, steps)
                                           : ConstantsFor(constants, state, molecules, steps);
    CQuiet quiet{0, false, V::None()};
    const CFractions* const fractions = darkBuffer;
    if constexpr (WithDark)
    {
        StartDriven(state, molecules, constants);
        BrightFractions(molecules, state.Driven, steps, darkBuffer);
    }
    // The excitation-driven lanes' state during a run of common steps.
    M drivenLanes = V::None();
    M drivenDark = V::None();
    D drivenHazard = Broadcast(0.0);
    D drivenOff = Broadcast(0.0);
    D drivenBelow = Broadcast(0.0);
    const auto darkAt = [&](std::uint64_t j) __attribute__((always_inline))
    {
        if constexpr (WithDark)
        {
            CDarkStep dark = DarkAt(fractions, j);
            dark.AnyDriven = WithDriven && state.Driven != 0;
            dark.Driven = drivenLanes;
            dark.DrivenDark = drivenDark;
            dark.DrivenHazard = drivenHazard;
            dark.DrivenOff = drivenOff;
            dark.DrivenBelow = drivenBelow;
            dark.Slot = darkBuffer[j].Lane;
            dark.Constants = constants;
            return dark;
        }
        else
        {
            (void)fractions;
            (void)j;
            return CDarkStep{V::None(),      V::None(), Broadcast(1.0), false,
                             V::None(),      V::None(), Broadcast(0.0), Broadcast(0.0),
                             Broadcast(0.0), nullptr,   nullptr};
        }
    };

    // After a step with scalar lanes or one at the end of a generator's
    // words: the common lanes take the step's result, the others run it
    // again in the scalar step loop from the state before it.
    const auto settle = [&](std::uint64_t j, const CStepResult& r)
    {
        alignas(64) double nx[Lanes], ny[Lanes], nz[Lanes];
        Store(nx, r.X);
        Store(ny, r.Y);
        Store(nz, r.Z);
        alignas(64) double drivenAfter[Lanes], belowAfter[Lanes];
        Store(drivenAfter, r.DrivenHazard);
        Store(belowAfter, r.DrivenBelow);
        const unsigned darkAfter = V::Bits(r.DrivenDark);
        const unsigned done = V::Bits(r.DrivenDone);
        // A driven lane's state after the step, as the vector step left it.
        const auto drivenAsStepped = [&](std::size_t l)
        {
            state.DrivenHazard[l] = drivenAfter[l];
            state.DrivenBelow[l] = belowAfter[l];
            state.DrivenDark = (darkAfter >> l & 1) != 0 ? state.DrivenDark | 1u << l
                                                         : state.DrivenDark & ~(1u << l);
        };
        RecordPositionsOf<RecordPositions>(positions, j, r);
        const unsigned scalarLanes = V::Bits(r.Scalar);
        const unsigned silentLanes = V::Bits(WithDark ? V::Or(r.Silent, r.Dark) : r.Silent);
        if (scalarLanes != 0)
        {
            quiet.Steps = 0;
        }
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            CMersenneTwister64& generator = *state.Generator[l];
            if ((scalarLanes >> l & 1) != 0)
            {
                CMolecule& m = *molecules[l];
                m.X = state.X[l];
                m.Y = state.Y[l];
                m.Z = state.Z[l];
                generator.Position = static_cast<std::size_t>(state.Next[l] - state.Begin(l));
                // Listed photons go to the list, not to a row.
                std::int32_t delivered = 0;
                std::int32_t* const row =
                    !RecordPerStep ? nullptr
                                   : (photonCounts != nullptr ? &delivered : photons[l] + j);
                // A driven lane whose rule ran in the vector step takes
                // its fraction; else the rule runs in the scalar step.
                const bool driven = WithDriven && (state.Driven >> l & 1) != 0;
                const bool rerun = driven && (done >> l & 1) == 0;
                if (rerun)
                {
                    PutDriven(state, l, *m.Dark);
                }
                bleachEvents[l] += AdvanceOne<RecordPerStep, RecordPositions>(
                    m, *constants[l], 1, row, RecordPerStep ? nullptr : stepSums + j,
                    RecordPositions ? positions[l] + 3 * j : nullptr, nullptr,
                    WithDark && !rerun ? &fractions[j].Lane[l] : nullptr);
                if (rerun)
                {
                    TakeDriven(state, l, *m.Dark);
                }
                else if (driven)
                {
                    drivenAsStepped(l);
                }
                if constexpr (RecordPerStep)
                {
                    if (photonSteps != nullptr && *row > 0)
                    {
                        if (photonCounts != nullptr)
                        {
                            photonCounts[l][photonStepCounts[l]] = delivered;
                        }
                        photonSteps[l][photonStepCounts[l]++] =
                            static_cast<std::uint32_t>(firstStep + j);
                    }
                }
                state.X[l] = m.X;
                state.Y[l] = m.Y;
                state.Z[l] = m.Z;
                state.Next[l] = state.Begin(l) + generator.Position;
                state.SetBleached(l, m.Bleached);
                state.LastScalar[l] = j;
                continue;
            }
            state.X[l] = nx[l];
            state.Y[l] = ny[l];
            state.Z[l] = nz[l];
            if constexpr (WithDriven)
            {
                drivenAsStepped(l);
            }
            const std::uint64_t words = (silentLanes >> l & 1) != 0 ? 1 : 2;
            if (state.Next[l] + words > state.End(l))
            {
                // Last word for the direction, the uniform from the next 312.
                simd::Regenerate(generator);
                state.Next[l] = state.Begin(l) + 1;
            }
            else
            {
                state.Next[l] += words;
            }
        }
    };

    std::uint64_t j = 0;
    while (j < steps)
    {
        // Common steps that every lane can take with both words inside
        // its state; a generator regenerates, as in the scalar kernel,
        // only right before its next draw.
        std::uint64_t run = steps - j;
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            if (state.Next[l] == state.End(l))
            {
                simd::Regenerate(*state.Generator[l]);
                state.Next[l] = state.Begin(l);
            }
            const auto remaining = static_cast<std::uint64_t>(state.End(l) - state.Next[l]);
            run = std::min(run, remaining >= 2 ? (remaining - 2) / state.Increment[l] + 1 : 0);
        }
        D x = Load(state.X);
        D y = Load(state.Y);
        D z = Load(state.Z);
        const M bleached = V::MaskOf(state.Bleached);
        if constexpr (WithDriven)
        {
            drivenLanes = V::MaskOf(state.Driven);
            drivenDark = V::MaskOf(state.DrivenDark);
            drivenHazard = Load(state.DrivenHazard);
            drivenOff = Load(state.DrivenOff);
            drivenBelow = Load(state.DrivenBelow);
        }
        if (run == 0)
        {
            // A lane with one word left: the missing second word as 0
            // and the lane marked, so that only a step whose uniform
            // decides nothing (a far one) is taken in common.
            alignas(64) std::uint64_t first[Lanes], second[Lanes];
            unsigned crossing = 0;
            for (std::size_t l = 0; l < Lanes; ++l)
            {
                const auto remaining = static_cast<std::uint64_t>(state.End(l) - state.Next[l]);
                first[l] = state.Next[l][0];
                second[l] = remaining >= 2 ? state.Next[l][1] : 0;
                crossing |= remaining < 2 ? 1u << l : 0u;
            }
            settle(j, Step<WithDark>(k, quiet, x, y, z, bleached, LoadWords(first),
                                     LoadWords(second), V::MaskOf(crossing), molecules, darkAt(j)));
            ++j;
            continue;
        }
        // Every lane two words a step, unless some can be silent.
        const bool uniform = !WithDark && !k.ZeroRegion && state.Bleached == 0;
        typename V::CWords words(state.Next);
        const std::uint64_t stop = j + run;
        // A step with scalar lanes ends the run; it is settled after the
        // loop, so that the loop keeps no lane's state for it.
        CStepResult pending;
        bool settling = false;
        // Step j taken in common, or kept for settling; true when kept.
        const auto take = [&](const CStepResult& r) __attribute__((always_inline))
        {
            if (!V::Empty(r.Scalar)) [[unlikely]]
            {
                pending = r;
                return true;
            }
            RecordPositionsOf<RecordPositions>(positions, j, r);
            x = r.X;
            y = r.Y;
            z = r.Z;
            if constexpr (WithDriven)
            {
                drivenHazard = r.DrivenHazard;
                drivenBelow = r.DrivenBelow;
                drivenDark = r.DrivenDark;
            }
            if (uniform)
            {
                words.Advance();
            }
            else
            {
                words.Advance(V::Bits(WithDark ? V::Or(r.Silent, r.Dark) : r.Silent));
            }
            ++j;
            return false;
        };
        // A quiet run's steps in a loop of their own, far ones without
        // their uniforms; a step that is not quiet for some lane ends the
        // run and is taken as a full step.
        const auto quietRun = [&](std::uint64_t end, bool belowLevel) __attribute__((always_inline))
        {
            while (j < end)
            {
                W first, second;
                words.Load(first, second);
                const CDarkStep dark = darkAt(j);
                const CStepResult r = QuietStep<WithDark>(k, quiet, x, y, z, first, second,
                                                          V::None(), belowLevel, dark);
                if (!V::Empty(r.Scalar)) [[unlikely]]
                {
                    quiet.Steps = 0;
                    return take(FullStep<WithDark>(k, quiet, x, y, z, bleached, first, second,
                                                   V::None(), molecules, dark));
                }
                take(r);
            }
            return false;
        };
        while (j < stop && !settling)
        {
            if (quiet.Steps == 0)
            {
                W first, second;
                words.Load(first, second);
                settling = take(FullStep<WithDark>(k, quiet, x, y, z, bleached, first, second,
                                                   V::None(), molecules, darkAt(j)));
                continue;
            }
            const std::uint64_t end = j + std::min(quiet.Steps, stop - j);
            quiet.Steps -= end - j; // a settled step ends the run
            settling = quiet.BelowLevel ? quietRun(end, true) : quietRun(end, false);
        }
        words.Save(state.Next);
        Store(state.X, x);
        Store(state.Y, y);
        Store(state.Z, z);
        if constexpr (WithDriven)
        {
            Store(state.DrivenHazard, drivenHazard);
            Store(state.DrivenBelow, drivenBelow);
            state.DrivenDark = V::Bits(drivenDark);
        }
        if (settling)
        {
            settle(j, pending);
            ++j;
        }
    }

    for (std::size_t l = 0; l < Lanes; ++l)
    {
        CMolecule& m = *molecules[l];
        m.X = state.X[l];
        m.Y = state.Y[l];
        m.Z = state.Z[l];
        state.Generator[l]->Position = static_cast<std::size_t>(state.Next[l] - state.Begin(l));
        if (WithDriven && (state.Driven >> l & 1) != 0)
        {
            PutDriven(state, l, *m.Dark);
        }
        if (state.LastScalar[l] != steps - 1)
        {
            m.StepPhotons = 0; // the last step was a common one
        }
    }
    return bleachEvents;
}

template <typename V>
template <bool RecordPerStep, bool RecordPositions>
inline void CLaneKernel<V>::AdvanceGroup(const CGroup& group, std::uint64_t steps)
{
    bool dark = false;
    bool driven = false;
    for (std::size_t l = 0; l < Lanes; ++l)
    {
        dark = dark || group.Constants[l]->Dark;
        driven = driven || group.Constants[l]->DarkDriven;
    }
    if (!dark)
    {
        const auto events = AdvanceLanes<RecordPerStep, RecordPositions, false>(
            group.Molecules, group.Constants, steps, group.Photons, group.StepSums, group.Positions,
            group.PhotonSteps, group.PhotonCounts, group.PhotonStepCounts);
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            group.BleachEvents[l] += events[l];
        }
        return;
    }
    // With dark states in chunks, so that the chunk's bright fractions
    // stay in the cache between their drawing and their use.
    constexpr std::uint64_t chunk = 512;
    CFractions fractions[chunk];
    for (std::uint64_t done = 0; done < steps; done += chunk)
    {
        const std::uint64_t n = std::min(chunk, steps - done);
        std::int32_t* photons[Lanes];
        double* positions[Lanes];
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            photons[l] = group.Photons != nullptr && group.Photons[l] != nullptr
                             ? group.Photons[l] + done
                             : nullptr;
            positions[l] = group.Positions != nullptr && group.Positions[l] != nullptr
                               ? group.Positions[l] + 3 * done
                               : nullptr;
        }
        const auto advance = driven ? &AdvanceLanes<RecordPerStep, RecordPositions, true, true>
                                    : &AdvanceLanes<RecordPerStep, RecordPositions, true>;
        const auto events =
            advance(group.Molecules, group.Constants, n, photons,
                    group.StepSums != nullptr ? group.StepSums + done : nullptr, positions,
                    group.PhotonSteps, group.PhotonCounts, group.PhotonStepCounts, done, fractions);
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            group.BleachEvents[l] += events[l];
        }
    }
}
