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
// words W and a mask M, and the draws). Here are the lane kernel's types,
// its step and the declarations of the rest, whose definitions follow in
// the headers it includes at its end: the dark states in lanes
// (LaneDarkStates-inl.h), the group's constants (LaneConstants-inl.h) and
// the step loop (LaneStepLoop-inl.h). A traits type V has, for these types:
//   Less, Greater (D, D), Equal (W, W) -> M; Above(a, b): a > b for words
//   made comparable by Unsigned(W);
//   Or, And, AndNot(a, b) = ~a & b, Not, None() -> M; All(M), Empty(M),
//   Bits(M) (lane l in bit l), MaskOf(bits);
//   Keep(m, d) (0 outside m), Drop(m, d) (0 inside m), Blend(m, a, b) (b
//   inside m), Sqrt, Min, Floor, LeastLane (the least lane);
//   ConstantsApart: whether the group's constants are built out of line;
//   CWords: the lanes' next words during a run, a CLaneWords<Lanes>
//   (LaneStepLoop-inl.h) constructed from the lanes' next words, with Load(first, second).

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

    // The dark states in lanes (LaneDarkStates-inl.h): a step's dark states
    // from the chunk's bright fractions, the excitation-driven lanes' step,
    // and the drawing of the fractions.
    [[gnu::always_inline]] static CDarkStep DarkAt(const CFractions* fractions, std::uint64_t j);
    template <bool Evaluate>
    [[gnu::always_inline]] static void DrivenStep(CDarkStep& dark, D approx, CStepResult& r,
                                                  CMolecule* const* molecules);
    [[gnu::noinline]] static void EvaluateDriven(CDarkStep& dark, CStepResult& r, M here,
                                                 CMolecule* const* molecules);
    struct CRuleLanes;
    // Up to this many states per molecule the lanes' states run side by side.
    static constexpr std::size_t LaneStates = 4;
    struct CDrawnHazard;
    template <std::size_t S> struct CLaneDarkStates;
    struct CLaneHazards;
    static void BrightFractions(CMolecule* const* molecules, unsigned driven, std::uint64_t steps,
                                CFractions* fractions);
    template <std::size_t S>
    static void LaneFractions(CDarkProcess* const* processes, std::uint64_t steps,
                              CFractions* fractions);
    static void StartDriven(CLaneState& state, CMolecule* const* molecules,
                            const CEmissionConstants* const* constants);
    static void PutDriven(const CLaneState& state, std::size_t l, CDarkProcess& p);
    static void TakeDriven(CLaneState& state, std::size_t l, const CDarkProcess& p);

    // The group's constants and the lanes' state from the molecules
    // (LaneConstants-inl.h).
    static CConstants ConstantsFor(const CEmissionConstants* const* constants, CLaneState& state,
                                   CMolecule* const* molecules, std::uint64_t steps);
    [[gnu::noinline]] static CConstants ConstantsApart(const CEmissionConstants* const* constants,
                                                       CLaneState& state,
                                                       CMolecule* const* molecules,
                                                       std::uint64_t steps);

    // The step loop of a lane group (LaneStepLoop-inl.h).
    template <bool RecordPerStep, bool RecordPositions, bool WithDark, bool WithDriven = false>
    static std::array<std::uint32_t, Lanes>
    AdvanceLanes(CMolecule* const* molecules, const CEmissionConstants* const* constants,
                 std::uint64_t steps, std::int32_t* const* photons, std::uint32_t* stepSums,
                 double* const* positions, std::uint32_t* const* photonSteps,
                 std::int32_t* const* photonCounts, std::size_t* photonStepCounts,
                 std::uint64_t firstStep = 0, CFractions* darkBuffer = nullptr);
    template <bool RecordPerStep, bool RecordPositions>
    static void AdvanceGroup(const CGroup& group, std::uint64_t steps);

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

#include "kernels/LaneDarkStates-inl.h"

#include "kernels/LaneConstants-inl.h"

#include "kernels/LaneStepLoop-inl.h"
