// The lane kernel: a kernel's lane count of molecules in lockstep, one per
// 64-bit lane. Almost every step of every molecule is the same few
// operations: a direction from one output, the move, the six face tests,
// the MDE exponent, and a second output that decides "0 photons" without
// exp() (far from the focus always, nearer by the bound of exp(-mean)); a
// lane that leaves the box re-enters in the same vector step. A lane whose
// step is anything else is sent, for that one step, through the scalar
// step loop (compiled for the same instruction set) from the state before
// the step, so that all kernels share every rare path. Far from the focus,
// runs of quiet steps (StepsStill) have loops of their own.
//
// Written once for every lane width: a kernel instantiates CLaneKernel with
// its traits type, which holds what its instruction set does its own way
// (masks, compares, selects, the loads of the next words). Arithmetic on
// the double lanes is written with GCC's vector operators, which compile to
// the same instructions as the intrinsics of every width.
//
// Included into each kernel's own namespace inside its instruction-set
// region, after ScalarStepBody-inl.h and the kernel's lane generator, whose
// namespace the kernel names `simd` (the lane count, the lanes as doubles D,
// words W and a mask M, and the draws); it includes nothing itself. A
// traits type V has, for these types:
//   Less, Greater (D, D), Equal (W, W) -> M; Above(a, b): a > b for words
//   made comparable by Unsigned(W);
//   Or, And, AndNot(a, b) = ~a & b, Not, None() -> M; All(M), Empty(M),
//   Bits(M) (lane l in bit l), MaskOf(bits);
//   Keep(m, d) (0 outside m), Drop(m, d) (0 inside m), Blend(m, a, b) (b
//   inside m), Sqrt, Min, Floor, LeastLane (the least lane);
//   ConstantsApart: whether the group's constants are built out of line;
//   CWords: the lanes' next words during a run, a CLaneWords<Lanes>
//   constructed from the lanes' next words, with Load(first, second).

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

template <typename To, typename From> [[gnu::always_inline]] inline To Reinterpret(From v)
{
    return reinterpret_cast<To>(v);
}

template <typename V> struct CLaneKernel
{
    using D = simd::Doubles;
    using W = simd::Words;
    using M = simd::Mask;
    static constexpr std::size_t Lanes = simd::Lanes;

    // Lanes from and to memory aligned to the vector.
    static D Load(const double* p) { return *reinterpret_cast<const D*>(p); }
    static W LoadWords(const std::uint64_t* p) { return *reinterpret_cast<const W*>(p); }
    static void Store(double* p, D v) { *reinterpret_cast<D*>(p) = v; }
    static D Broadcast(double v)
    {
        return Reinterpret<D>(simd::Broadcast(std::bit_cast<std::uint64_t>(v)));
    }

    // Lane state between steps, in memory for the scalar steps.
    struct alignas(64) CLaneState
    {
        double X[Lanes], Y[Lanes], Z[Lanes]; // um
        const std::uint64_t* Next[Lanes];    // next word each generator hands out
        std::uint64_t Increment[Lanes];  // words of a common step at most: 2, or 1 when bleached
        std::uint64_t LastScalar[Lanes]; // last step run by the scalar step loop
        CMersenneTwister64* Generator[Lanes];
        unsigned Bleached = 0; // lane l in bit l
        // Lanes of one excitation-driven state, as CDarkStep has them.
        alignas(64) double DrivenHazard[Lanes];
        alignas(64) double DrivenOff[Lanes];
        alignas(64) double DrivenBelow[Lanes];
        unsigned Driven = 0, DrivenDark = 0;

        const std::uint64_t* Begin(std::size_t l) const { return Generator[l]->Words.data(); }
        const std::uint64_t* End(std::size_t l) const
        {
            return Generator[l]->Words.data() + CMersenneTwister64::StateSize;
        }
        void SetBleached(std::size_t l, bool bleached)
        {
            Bleached = bleached ? Bleached | 1u << l : Bleached & ~(1u << l);
            Increment[l] = bleached ? 1 : 2;
        }
    };

    struct CStepResult
    {
        D X, Y, Z; // um, positions after the move
        M Scalar;  // the lanes that need the scalar step
        M Silent;  // the lanes that draw no uniform: bleached or a mean of 0
        M Dark;    // the lanes that draw none for being dark through the step
        // The excitation-driven lanes after the step (as CDarkStep has them),
        // and those whose rule ran in the vector step (DrivenDone).
        D DrivenHazard, DrivenBelow;
        M DrivenDark, DrivenDone;
    };

    // A step's dark states, from the bright fractions drawn for the block:
    // lanes dark through the step (a mean of 0: no uniform), and lanes that
    // switch within it, whose mean the scalar step computes. Lanes of one
    // excitation-driven state (Driven) are decided at each step's position:
    // their hazards, which of them are dark, their rates back to bright and,
    // for the bright ones, the exponent below which the step's rate cannot
    // move the hazard (DrivenBelow); where it can, the rule runs at the
    // exact MDE, its fraction kept in the step's slot (Slot) for a scalar
    // step of the lane.
    struct CDarkStep
    {
        M Dark, Partial;
        D Fraction;
        bool AnyDriven;
        M Driven, DrivenDark;
        D DrivenHazard, DrivenOff, DrivenBelow;
        double* Slot;
        const CEmissionConstants* const* Constants;
    };
    struct alignas(64) CFractions
    {
        double Lane[Lanes];
    };
    [[gnu::always_inline]] static CDarkStep DarkAt(const CFractions* fractions, std::uint64_t j)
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
    template <bool Evaluate>
    [[gnu::always_inline]] static void DrivenStep(CDarkStep& dark, D approx, CStepResult& r,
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
    [[gnu::noinline]] static void EvaluateDriven(CDarkStep& dark, CStepResult& r, M here,
                                                 CMolecule* const* molecules)
    {
        alignas(64) double x[Lanes], y[Lanes], z[Lanes], hazard[Lanes], below[Lanes],
            fraction[Lanes];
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

    // The constants of one group's steps, per lane or shared.
    struct CConstants
    {
        W GridX, GridY, GridZ; // Unsigned bits of the edges: a negative coordinate lies above them
        D EdgeX, EdgeY, EdgeZ; // um, the edges
        D CenterX, CenterY, CenterZ, InvWXY2, InvWZ2;
        W LengthBits;
        D FarExponent, NearExponent, ZeroExponent, MeanAtCenter, ZeroLevel;
        W ZeroRawLimit; // Unsigned
        D FarRadius, LevelRadius, NearRadius, ZeroRadius, ScaledStep;
        bool FarSkipping;
        bool ZeroRegion; // some lane can be silent without being bleached
    };

    // Steps for which every lane certainly stays far from the focus (they
    // need the move only) or below the level of CZeroLevel (they need the
    // raw output of the uniform only), bleached lanes and lanes with a mean
    // of 0 aside; those stay silent all the while.
    struct CQuiet
    {
        std::uint64_t Steps;
        bool BelowLevel;
        M Silent;
    };

    // Unsigned bits of a box edge, and whether coordinates lie beyond it.
    static W EdgeBits(double edge)
    {
        return V::Unsigned(simd::Broadcast(std::bit_cast<std::uint64_t>(edge)));
    }
    [[gnu::always_inline]] static M Beyond(D p, W edge)
    {
        return V::Above(V::Unsigned(Reinterpret<W>(p)), edge);
    }

    // Move: direction d = v mod 6 (0, 2, 4 forward along x, y, z; 1, 3, 5
    // back), so the axis is d / 2 and the sign the parity of v; the other
    // two axes add +0.0, which changes nothing. Lanes whose direction is
    // rejected or that leave the box (as unsigned bits, a negative
    // coordinate is above every edge) are marked for the scalar step.
    [[gnu::always_inline]] static CStepResult Move(const CConstants& k, D x, D y, D z, W first)
    {
        const W v = simd::Temper(first);
        const W axis = simd::DirectionAxis(v);
        const D step = Reinterpret<D>(k.LengthBits ^ (v << 63));
        const M alongX = V::Equal(axis, simd::Broadcast(0));
        const M alongZ = V::Equal(axis, simd::Broadcast(2));
        const D nx = x + V::Keep(alongX, step);
        const D ny = y + V::Drop(V::Or(alongX, alongZ), step);
        const D nz = z + V::Keep(alongZ, step);
        const M scalar = V::Or(V::Or(simd::RejectedDirection(v), Beyond(nx, k.GridX)),
                               V::Or(Beyond(ny, k.GridY), Beyond(nz, k.GridZ)));
        return {
            nx,        ny,       nz, scalar, V::None(), V::None(), Broadcast(0.0), Broadcast(0.0),
            V::None(), V::None()};
    }

    // Lanes that left the box re-enter at the opposite face as fresh
    // molecules, as the scalar step has it (the step's emission then follows
    // at the new position): a coordinate beyond its edge becomes 0, one below
    // 0 the edge. Bleached lanes (which re-entry unbleaches) and rejected
    // directions stay marked for the scalar step.
    [[gnu::noinline]] static void Reenter(const CConstants& k, CStepResult& r, M bleached, W first,
                                          CMolecule* const* molecules)
    {
        const M rejected = simd::RejectedDirection(simd::Temper(first));
        const M exits =
            V::Or(Beyond(r.X, k.GridX), V::Or(Beyond(r.Y, k.GridY), Beyond(r.Z, k.GridZ)));
        const M fresh = V::AndNot(bleached, V::AndNot(rejected, exits));
        r.X = ReenteredCoordinate<V>(fresh, r.X, k.EdgeX);
        r.Y = ReenteredCoordinate<V>(fresh, r.Y, k.EdgeY);
        r.Z = ReenteredCoordinate<V>(fresh, r.Z, k.EdgeZ);
        r.Scalar = V::Or(rejected, V::And(bleached, exits));
        const unsigned lanes = V::Bits(fresh);
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            if ((lanes >> l & 1) != 0)
            {
                molecules[l]->EmittedPhotons = 0;
            }
        }
    }

    // The approximate MDE exponent -2 ((dx^2 + dy^2) / wXY^2 + dz^2 / wZ^2)
    // with the reciprocals, as the scalar kernel computes it.
    [[gnu::always_inline]] static D Exponent(const CConstants& k, const CStepResult& r)
    {
        return MdeExponentByReciprocals(
            FocusDistance(r.X, r.Y, r.Z, k.CenterX, k.CenterY, k.CenterZ), k.InvWXY2, k.InvWZ2);
    }

    // Lanes whose uniform lies below the fine bound of MeanUpperBound, 2^i
    // (1 + f) with t = approx log2(e) + 1e-6 = i + f: then 0 photons.
    [[gnu::always_inline]] static M BelowFineBound(const CConstants& k, D approx, W second)
    {
        const D t = approx * std::numbers::log2e + 1e-6;
        const D i = V::Floor(t);
        const D power = Reinterpret<D>(Reinterpret<W>(i + (1023.0 + 0x1p52)) << 52);
        const D upper = (k.MeanAtCenter * (power * (1.0 + (t - i)))) * (1.0 + 1e-9);
        const D uniform = simd::UniformFromRaw(simd::Temper(second));
        return V::And(V::Less(upper, Broadcast(0.5)),
                      V::Less(uniform, (1.0 - upper) * (1.0 - 0x1p-48)));
    }

    // Emission, decided as the scalar kernel decides it: between
    // NearExponent and FarExponent the one uniform gives 0 photons; above
    // FarExponent it does so when it lies below a bound of exp(-mean): first
    // the coarse one of CZeroLevel on the raw output, and only for the lanes
    // that leaves open the fine one of MeanUpperBound; below ZeroExponent
    // the mean is 0 and nothing is drawn. Returns the lanes left open and
    // sets r.Silent; `allFar` tells whether every lane was far, silent or
    // bleached.
    template <bool WithDark>
    [[gnu::always_inline]] static M Emission(const CConstants& k, CStepResult& r, M bleached,
                                             W second, M crossing, D& approx, bool& allFar)
    {
        approx = Exponent(k, r);
        const M farLane = V::Less(approx, k.FarExponent);
        const M aboveNear = V::Greater(approx, k.NearExponent);
        r.Silent = k.ZeroRegion ? V::Or(bleached, V::Less(approx, k.ZeroExponent)) : bleached;
        M farOrSilent = V::Or(r.Silent, V::And(aboveNear, farLane));
        if constexpr (WithDark)
        {
            farOrSilent = V::Or(farOrSilent, r.Dark); // dark lanes decide nothing
        }
        allFar = V::All(farOrSilent);
        if (allFar)
        {
            return V::None();
        }
        const W u = V::Unsigned(simd::Temper(second));
        const M coarse =
            V::AndNot(crossing, V::And(V::Less(approx, k.ZeroLevel), V::Above(k.ZeroRawLimit, u)));
        M open = V::Not(V::Or(farOrSilent, V::And(aboveNear, coarse)));
        if (!V::Empty(open))
        {
            const M decided =
                V::AndNot(crossing, V::And(aboveNear, BelowFineBound(k, approx, second)));
            open = V::AndNot(decided, open);
        }
        return open;
    }

    // Lanes bright for part of the step whose smaller mean might round to 0
    // (no uniform drawn), which the scalar step tells (silent lanes draw
    // none in any case): far from the focus
    // unless MeanSurelyPositive holds, nearer for a tiny fraction. Elsewhere
    // the decisions of Emission hold for the smaller mean as they are.
    [[gnu::always_inline]] static M UnsureOfDraw(const CConstants& k, D approx,
                                                 const CDarkStep& dark, M silent)
    {
        if (V::Empty(dark.Partial))
        {
            return V::None();
        }
        const D t = V::Floor(approx * std::numbers::log2e - 1e-6);
        const D power = Reinterpret<D>(Reinterpret<W>(t + (1023.0 + 0x1p52)) << 52);
        const M sure =
            V::And(V::Greater(t, Broadcast(-1000.0)),
                   V::Greater(k.MeanAtCenter * power * dark.Fraction, Broadcast(0x1p-1000)));
        const M farBand = V::Less(approx, k.FarExponent);
        const M unsure =
            V::Or(V::AndNot(sure, farBand), V::Less(dark.Fraction, Broadcast(0x1p-900)));
        return V::AndNot(silent, V::And(dark.Partial, unsure));
    }

    // StepsStillFar and StepsStillZero of the scalar kernel for every lane:
    // a silent lane stays below ZeroExponent, any other between NearExponent
    // and the scaled radius `radius` of FarExponent or of the level;
    // bleached lanes never limit it.
    static std::uint64_t StepsStill(const CConstants& k, D approx, M bleached, M silent, D radius)
    {
        const D distance = V::Sqrt(-0.5 * approx);
        const D within = V::Min(distance - radius, k.NearRadius - distance);
        const D gap = V::Blend(silent, within, distance - k.ZeroRadius);
        // StepsWithin of the lane with the fewest steps: it rises with the
        // count, so the least count gives it; a NaN counts as 0.
        const D count = gap * (1.0 - 0x1p-10) / k.ScaledStep;
        const double least = V::LeastLane(V::Blend(
            bleached, V::Keep(V::Greater(count, Broadcast(1.0)), count), Broadcast(0x1p31)));
        return least >= 2.0 ? static_cast<std::uint64_t>(std::min(least, 0x1p30)) - 1 : 0;
    }

    // A step of a quiet run: the move, and below the level the coarse test
    // of each lane's uniform.
    template <bool WithDark>
    [[gnu::always_inline]] static CStepResult
    QuietStep(const CConstants& k, const CQuiet& quiet, D x, D y, D z, W first, W second,
              M crossing, bool belowLevel, const CDarkStep& dark)
    {
        CStepResult r = Move(k, x, y, z, first);
        r.Silent = quiet.Silent;
        M silent = quiet.Silent;
        if constexpr (WithDark)
        {
            // A lane bright for part of the step decides as it would when
            // bright throughout, unless its smaller mean might round to 0.
            CDarkStep step = dark;
            DrivenStep<false>(step, dark.AnyDriven ? Exponent(k, r) : Broadcast(0.0), r, nullptr);
            r.Dark = step.Dark;
            silent = V::Or(silent, r.Dark);
            if (!V::Empty(dark.Partial))
            {
                r.Scalar = V::Or(r.Scalar, UnsureOfDraw(k, Exponent(k, r), dark, silent));
            }
        }
        if (belowLevel)
        {
            const W u = V::Unsigned(simd::Temper(second));
            const M zero = V::Or(silent, V::AndNot(crossing, V::Above(k.ZeroRawLimit, u)));
            r.Scalar = V::Or(r.Scalar, V::Not(zero));
        }
        return r;
    }

    // One step of all lanes from positions x, y, z with the two words of
    // each lane; `crossing` marks lanes whose second word is not yet there.
    // A quiet step that is not quiet for some lane ends the run and is taken
    // as a full step.
    template <bool WithDark>
    [[gnu::always_inline]] static CStepResult
    Step(const CConstants& k, CQuiet& quiet, D x, D y, D z, M bleached, W first, W second,
         M crossing, CMolecule* const* molecules, const CDarkStep& dark)
    {
        if (quiet.Steps > 0)
        {
            --quiet.Steps;
            const CStepResult r = QuietStep<WithDark>(k, quiet, x, y, z, first, second, crossing,
                                                      quiet.BelowLevel, dark);
            if (V::Empty(r.Scalar))
            {
                return r;
            }
            quiet.Steps = 0;
        }
        return FullStep<WithDark>(k, quiet, x, y, z, bleached, first, second, crossing, molecules,
                                  dark);
    }

    // A step outside a quiet run, which may start one.
    template <bool WithDark>
    [[gnu::always_inline]] static CStepResult
    FullStep(const CConstants& k, CQuiet& quiet, D x, D y, D z, M bleached, W first, W second,
             M crossing, CMolecule* const* molecules, const CDarkStep& dark)
    {
        CStepResult r = Move(k, x, y, z, first);
        if (!V::Empty(r.Scalar)) [[unlikely]]
        {
            Reenter(k, r, bleached, first, molecules);
        }
        D approx;
        bool allFar = false;
        CDarkStep step = dark;
        if constexpr (WithDark)
        {
            DrivenStep<true>(step, dark.AnyDriven ? Exponent(k, r) : Broadcast(0.0), r, molecules);
            r.Dark = step.Dark;
        }
        r.Scalar =
            V::Or(r.Scalar, Emission<WithDark>(k, r, bleached, second, crossing, approx, allFar));
        if constexpr (WithDark)
        {
            r.Scalar = V::Or(r.Scalar, UnsureOfDraw(k, approx, step, r.Silent));
        }
        if (k.FarSkipping && V::Empty(r.Scalar))
        {
            if (allFar)
            {
                quiet = {StepsStill(k, approx, bleached, r.Silent, k.FarRadius), false, r.Silent};
            }
            else if (V::All(V::Or(bleached, V::Less(approx, k.ZeroLevel))))
            {
                quiet = {StepsStill(k, approx, bleached, r.Silent, k.LevelRadius), true, r.Silent};
            }
        }
        return r;
    }

    template <bool RecordPositions>
    static void RecordPositionsOf(double* const* positions, std::uint64_t j, const CStepResult& r)
    {
        if constexpr (RecordPositions)
        {
            alignas(64) double px[Lanes], py[Lanes], pz[Lanes];
            Store(px, r.X);
            Store(py, r.Y);
            Store(pz, r.Z);
            for (std::size_t l = 0; l < Lanes; ++l)
            {
                positions[l][3 * j] = px[l];
                positions[l][3 * j + 1] = py[l];
                positions[l][3 * j + 2] = pz[l];
            }
        }
        else
        {
            (void)positions;
            (void)j;
            (void)r;
        }
    }

    static CConstants ConstantsFor(const CEmissionConstants* const* constants, CLaneState& state,
                                   CMolecule* const* molecules, std::uint64_t steps)
    {
        alignas(64) double length[Lanes], far[Lanes], near[Lanes], zeroLine[Lanes];
        alignas(64) double meanAtCenter[Lanes], level[Lanes];
        alignas(64) double farRadius[Lanes], levelRadius[Lanes], nearRadius[Lanes];
        alignas(64) double zeroRadius[Lanes], scaledStep[Lanes];
        alignas(64) std::uint64_t rawLimit[Lanes];
        CConstants k;
        k.FarSkipping = true;
        k.ZeroRegion = false;
        for (std::size_t l = 0; l < Lanes; ++l)
        {
            CMolecule& m = *molecules[l];
            const CEmissionConstants& c = *constants[l];
            state.Generator[l] = &m.Random.Generator();
            state.Next[l] = state.Begin(l) + state.Generator[l]->Position;
            state.X[l] = m.X;
            state.Y[l] = m.Y;
            state.Z[l] = m.Z;
            state.SetBleached(l, m.Bleached);
            state.LastScalar[l] = steps;
            length[l] = c.StepLength;
            far[l] = c.FarExponent;
            near[l] = c.NearExponent;
            zeroLine[l] = c.ZeroExponent;
            meanAtCenter[l] = c.MeanAtCenter;
            const CZeroLevel zero = CZeroLevel::For(c);
            level[l] = zero.Exponent;
            rawLimit[l] = zero.RawLimit;
            k.FarSkipping = k.FarSkipping && c.FarSkipping;
            k.ZeroRegion = k.ZeroRegion || c.ReachesZero;
            farRadius[l] = c.FarSkipping ? c.FarRadius : 0.0;
            // Scaled distance of the level; above 0 the level holds everywhere.
            levelRadius[l] = zero.Exponent < 0.0 ? std::sqrt(-0.5 * zero.Exponent) : -0x1p100;
            nearRadius[l] = c.FarSkipping ? c.NearRadius : 0.0;
            zeroRadius[l] = c.FarSkipping ? c.ZeroRadius : 0x1p100;
            scaledStep[l] = c.FarSkipping ? c.ScaledStep : 1.0;
        }
        // Box, focus and radii are the lattice's, the same in every lane.
        const CEmissionConstants& shared = *constants[0];
        k.GridX = EdgeBits(shared.GridX);
        k.GridY = EdgeBits(shared.GridY);
        k.GridZ = EdgeBits(shared.GridZ);
        k.EdgeX = Broadcast(shared.GridX);
        k.EdgeY = Broadcast(shared.GridY);
        k.EdgeZ = Broadcast(shared.GridZ);
        k.CenterX = Broadcast(shared.CenterX);
        k.CenterY = Broadcast(shared.CenterY);
        k.CenterZ = Broadcast(shared.CenterZ);
        k.InvWXY2 = Broadcast(shared.InvWXY2);
        k.InvWZ2 = Broadcast(shared.InvWZ2);
        k.LengthBits = Reinterpret<W>(Load(length));
        k.FarExponent = Load(far);
        k.NearExponent = Load(near);
        k.ZeroExponent = Load(zeroLine);
        k.MeanAtCenter = Load(meanAtCenter);
        k.ZeroLevel = Load(level);
        k.ZeroRawLimit = V::Unsigned(LoadWords(rawLimit));
        k.FarRadius = Load(farRadius);
        k.LevelRadius = Load(levelRadius);
        k.NearRadius = Load(nearRadius);
        k.ZeroRadius = Load(zeroRadius);
        k.ScaledStep = Load(scaledStep);
        return k;
    }

    // The same, kept out of line where the traits ask for it: inlined into
    // AdvanceLanes it changes how GCC allocates the registers of the AVX-512
    // step loop, which then loses a tenth of its speed (the AVX2 loop the
    // other way round).
    [[gnu::noinline]] static CConstants ConstantsApart(const CEmissionConstants* const* constants,
                                                       CLaneState& state,
                                                       CMolecule* const* molecules,
                                                       std::uint64_t steps)
    {
        return ConstantsFor(constants, state, molecules, steps);
    }

    // The lanes as the dark states' rule takes them (DarkStateRule-inl.h).
    struct CRuleLanes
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

    // Up to this many states per molecule the lanes' states run side by side.
    static constexpr std::size_t LaneStates = 4;

    // A drawn hazard E of every lane, and E over each rate of a lane's one
    // state, dark and bright, which the rule's next switch time needs.
    struct CDrawnHazard
    {
        D Hazard, OverOn, OverOff;
    };

    // The lanes' dark states, state s of every lane in one register; a lane
    // with fewer states (or none) holds hazards that never run out. Each
    // state's quotient is its hazard over its rate, computed as a step with
    // switches begins (Divide) and drawn ready-made for a state that switches.
    template <std::size_t S> struct CLaneDarkStates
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
    struct CLaneHazards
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
    static void BrightFractions(CMolecule* const* molecules, unsigned driven, std::uint64_t steps,
                                CFractions* fractions)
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

    template <std::size_t S>
    static void LaneFractions(CDarkProcess* const* processes, std::uint64_t steps,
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
    static void StartDriven(CLaneState& state, CMolecule* const* molecules,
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
    static void PutDriven(const CLaneState& state, std::size_t l, CDarkProcess& p)
    {
        p.States[0].Hazard = state.DrivenHazard[l];
        p.States[0].Dark = (state.DrivenDark >> l & 1) != 0;
    }
    static void TakeDriven(CLaneState& state, std::size_t l, const CDarkProcess& p)
    {
        const CDarkStateRun& s = p.States[0];
        state.DrivenHazard[l] = s.Hazard;
        state.DrivenOff[l] = s.RateOff;
        state.DrivenBelow[l] = DrivenBelow(s);
        state.DrivenDark = s.Dark ? state.DrivenDark | 1u << l : state.DrivenDark & ~(1u << l);
    }

    // WithDriven: some lane has an excitation-driven state (compiled apart,
    // so that the other runs keep their registers).
    template <bool RecordPerStep, bool RecordPositions, bool WithDark, bool WithDriven = false>
    static std::array<std::uint32_t, Lanes>
    AdvanceLanes(CMolecule* const* molecules, const CEmissionConstants* const* constants,
                 std::uint64_t steps, std::int32_t* const* photons, std::uint32_t* stepSums,
                 double* const* positions, std::uint32_t* const* photonSteps,
                 std::int32_t* const* photonCounts, std::size_t* photonStepCounts,
                 std::uint64_t firstStep = 0, CFractions* darkBuffer = nullptr)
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
                                         LoadWords(second), V::MaskOf(crossing), molecules,
                                         darkAt(j)));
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
            const auto quietRun = [&](std::uint64_t end, bool belowLevel)
                __attribute__((always_inline))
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

    template <bool RecordPerStep, bool RecordPositions>
    static void AdvanceGroup(const CGroup& group, std::uint64_t steps)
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
                group.Molecules, group.Constants, steps, group.Photons, group.StepSums,
                group.Positions, group.PhotonSteps, group.PhotonCounts, group.PhotonStepCounts);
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
            const auto events = advance(group.Molecules, group.Constants, n, photons,
                                        group.StepSums != nullptr ? group.StepSums + done : nullptr,
                                        positions, group.PhotonSteps, group.PhotonCounts,
                                        group.PhotonStepCounts, done, fractions);
            for (std::size_t l = 0; l < Lanes; ++l)
            {
                group.BleachEvents[l] += events[l];
            }
        }
    }

    // The kernel's entry points: its lane groups here, single molecules
    // through its scalar step loop.
    static constexpr CStepKernel Table(EStepKernel kernel)
    {
        return {
            kernel,
            Lanes,
            {&AdvanceGroup<false, false>, &AdvanceGroup<true, false>, &AdvanceGroup<true, true>},
            {&AdvanceSingle<false, false>, &AdvanceSingle<true, false>,
             &AdvanceSingle<true, true>}};
    }
};
