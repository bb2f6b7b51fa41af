// The scalar step loop, included into the namespace of each kernel, inside
// its instruction-set region (after all includes; this file includes
// nothing): the lane kernels hand their rare steps to it, and the steps then
// run as fast code for that kernel's processor, not as baseline code.
// Needs Engine.h, Random.h, Saturating.h, <bit>, <cmath>, <numbers> and
// <algorithm>, included before the region, and the step rules
// (model/StepRules-inl.h) included before it into the same namespace.

// The emission mean exactly as the reference computes it, with the step's
// bright fraction.
inline double ExactMean(const CEmissionConstants& c, CFocusDistance<double> r, double approx,
                        double fraction)
{
    const double exponent = c.ExactReciprocal ? approx : MdeExponent(r, c.WXY2, c.WZ2);
    return EmissionMean(c.MeanAtCenter, std::exp(exponent), c.SaturationPerStep, fraction);
}

// The exact MDE at a position, for the rates of excitation-driven dark states.
inline double ExactMde(const CEmissionConstants& c, double x, double y, double z)
{
    const CFocusDistance<double> r = FocusDistance(x, y, z, c.CenterX, c.CenterY, c.CenterZ);
    return std::exp(c.ExactReciprocal ? MdeExponentByReciprocals(r, c.InvWXY2, c.InvWZ2)
                                      : MdeExponent(r, c.WXY2, c.WZ2));
}

// Whether meanAtCenter x exp(exponent) x fraction certainly stays above 0:
// 2^floor(t) lies below exp(exponent) by the margins of MeanUpperBound.
[[gnu::always_inline]] inline bool MeanSurelyPositive(double exponent, double meanAtCenter,
                                                      double fraction)
{
    const double t = std::floor(exponent * std::numbers::log2e - 1e-6);
    if (!(t > -1000.0))
    {
        return false;
    }
    const double power = std::bit_cast<double>(static_cast<std::uint64_t>(t + 1023.0) << 52);
    return meanAtCenter * power * fraction > 0x1p-1000;
}

// The same for a mean that saturation caps: the capped mean is exactly the
// product tested.
inline bool CapSurelyPositive(const CEmissionConstants& c, double fraction)
{
    return c.SaturationPerStep == 0.0 || c.SaturationPerStep * fraction > 0.0;
}

// An upper bound of meanAtCenter x exp(exponent) for exponents from about
// -90 to 0, without exp(): with t = exponent / ln 2 = i + f (0 <= f < 1),
// 2^f <= 1 + f. The margins cover the rounding of the approximate exponent
// and of exp() itself many times over. Always inlined: called, it costs the
// step loop a twentieth of its instructions.
[[gnu::always_inline]] inline double MeanUpperBound(double exponent, double meanAtCenter)
{
    const double t = exponent * std::numbers::log2e + 1e-6;
    const double i = std::floor(t);
    const double power = std::bit_cast<double>(static_cast<std::uint64_t>(i + 1023.0) << 52);
    return meanAtCenter * (power * (1.0 + (t - i))) * (1.0 + 1e-9);
}

// Steps that a scaled distance `gap` from a region's edge certainly keeps a
// molecule inside: one step changes the scaled distance from the focus,
// sqrt(-exponent / 2), by at most ScaledStep. One step of slack covers
// rounding; the edges themselves lie well inside the regions where the
// shortcuts hold.
inline std::uint64_t StepsWithin(double gap, const CEmissionConstants& c)
{
    const double steps = gap * (1.0 - 0x1p-10) / c.ScaledStep; // +inf when it never moves
    return steps >= 2.0 ? static_cast<std::uint64_t>(std::min(steps, 0x1p30)) - 1 : 0;
}

// How many more steps a molecule at this far exponent certainly stays
// between NearExponent and FarExponent (one uniform, 0 photons).
inline std::uint64_t StepsStillFar(double exponent, const CEmissionConstants& c)
{
    if (!c.FarSkipping)
    {
        return 0;
    }
    const double r = std::sqrt(-0.5 * exponent);
    return StepsWithin(std::min(r - c.FarRadius, c.NearRadius - r), c);
}

// How many more steps a molecule below ZeroExponent certainly stays there
// (a mean of 0: no draw, 0 photons).
inline std::uint64_t StepsStillZero(double exponent, const CEmissionConstants& c)
{
    if (!c.FarSkipping)
    {
        return 0;
    }
    return StepsWithin(std::sqrt(-0.5 * exponent) - c.ZeroRadius, c);
}

// The generator's next 312 words, compiled in the including kernel's own
// region: once the step body grows past GCC's inlining limits, a call of the
// shared member would run its copy for the x86-64 baseline.
[[gnu::flatten]] inline void RegenerateInKernel(CMersenneTwister64& generator)
{
    generator.Regenerate();
}

// Draws from a molecule's generator with the position held in a local, so
// that it stays in a register: no other store in the step loop can touch
// it. The rare calls into shared draw code hand the position over first.
template <bool Tally> class CDrawSource
{
public:
    explicit CDrawSource(CMersenneTwister64& generator)
        : Generator(generator), Position(generator.Position)
    {
    }

    // Always inlined: left to GCC, the kernel units' size can tip it into a
    // call per draw.
    [[gnu::always_inline]] std::uint64_t operator()()
    {
        if constexpr (Tally)
        {
            ++Outputs;
        }
        if (Position >= CMersenneTwister64::StateSize) [[unlikely]]
        {
            RegenerateInKernel(Generator);
            Position = 0;
        }
        return CMersenneTwister64::Temper(Generator.Words[Position++]);
    }

    // f(generator) with the generator's own position up to date.
    template <typename Draw> auto WithGenerator(Draw f)
    {
        Generator.Position = Position;
        const auto result = f(Generator);
        if constexpr (Tally)
        {
            Outputs += (Generator.Position + CMersenneTwister64::StateSize - Position) %
                       CMersenneTwister64::StateSize;
        }
        Position = Generator.Position;
        return result;
    }

    void Store() { Generator.Position = Position; }

    std::uint64_t Outputs = 0;

private:
    CMersenneTwister64& Generator;
    std::size_t Position;
};

// `fractions`, where given, are the steps' bright fractions, drawn already
// (the lane kernel's); else the molecule's dark states run here. Without
// either (WithDark false) the loop is compiled without them: their tests
// cost the plain steps a tenth of their instructions.
template <bool RecordPerStep, bool RecordPositions, bool Regular, bool Tally, bool WithDark>
std::uint32_t AdvanceSteps(CMolecule& molecule, const CEmissionConstants& c, std::uint64_t steps,
                           std::int32_t* photons, std::uint32_t* stepSums, double* positions,
                           CEngineTally* tally, const double* fractions)
{
    CDrawSource<Tally> generator(molecule.Random.Generator());
    CDarkProcess* const dark = WithDark ? molecule.Dark.get() : nullptr;
    if constexpr (!WithDark)
    {
        fractions = nullptr;
    }
    if (dark != nullptr)
    {
        ClearStepIntervals(*dark);
    }
    std::uint64_t exps = 0;
    // exp() calls of one exact mean and of the Poisson product method.
    const auto countExps = [&exps](double mean)
    {
        if constexpr (Tally)
        {
            exps += 1 + (mean > 0.0 && mean < 12.0 ? 1 : 0);
        }
    };
    double x = molecule.X;
    double y = molecule.Y;
    double z = molecule.Z;
    std::uint32_t emitted = molecule.EmittedPhotons;
    bool bleached = molecule.Bleached;
    std::int32_t delivered = molecule.StepPhotons;
    std::uint32_t bleachEvents = 0;
    // Steps for which the molecule certainly stays between NearExponent and
    // FarExponent, or below ZeroExponent.
    std::uint64_t farSteps = 0;
    std::uint64_t zeroSteps = 0;
    const double gx = c.GridX;
    const double gy = c.GridY;
    const double gz = c.GridZ;
    const double length = c.StepLength;
    // Direction 1 + d: d = 0, 2, 4 step forward along x, y, z; 1, 3, 5 back.
    const double delta[6][3] = {{length, 0.0, 0.0},  {-length, 0.0, 0.0}, {0.0, length, 0.0},
                                {0.0, -length, 0.0}, {0.0, 0.0, length},  {0.0, 0.0, -length}};

    for (std::uint64_t j = 0; j < steps; ++j)
    {
        // Move: outputs of the incomplete last block of six are redrawn.
        std::uint64_t v = generator();
        while (v >= FirstRejectedDirection)
        {
            v = generator();
        }
        const unsigned d = static_cast<unsigned>(v % 6);
        if constexpr (Regular)
        {
            x += delta[d][0];
            y += delta[d][1];
            z += delta[d][2];
        }
        else
        {
            double q[3] = {x, y, z};
            q[d >> 1] = (d & 1u) != 0 ? q[d >> 1] - length : q[d >> 1] + length;
            x = q[0];
            y = q[1];
            z = q[2];
        }
        // Leaving the box re-enters at the opposite face as a fresh molecule.
        // Rare, so one well-predicted test guards the exact per-axis rule.
        if (OutsideBox(x, y, z, gx, gy, gz))
        {
            x = ReenteredCoordinate(x, gx);
            y = ReenteredCoordinate(y, gy);
            z = ReenteredCoordinate(z, gz);
            emitted = 0;
            bleached = false;
            farSteps = 0;
            zeroSteps = 0;
        }

        // Dark states first, with the MDE at the new position: the mean below
        // is multiplied by the step's bright fraction (1 without them).
        double fraction = 1.0;
        std::size_t intervalMark = 0;
        if (fractions != nullptr)
        {
            fraction = fractions[j];
        }
        else if (dark != nullptr)
        {
            intervalMark = dark->Pairs.size();
            if (dark->ExcitationDriven)
            {
                // Far from the focus the MDE moves no hazard: exp() only nearer.
                const double dx = x - c.CenterX;
                const double dy = y - c.CenterY;
                const double dz = z - c.CenterZ;
                const double approx = -2.0 * ((dx * dx + dy * dy) * c.InvWXY2 + dz * dz * c.InvWZ2);
                fraction =
                    DrivenStepBrightFraction(*dark, approx, [&] { return ExactMde(c, x, y, z); });
            }
            else
            {
                fraction = FixedStepBrightFraction(*dark);
            }
        }

        // Emission: mean = (TimeStep x Brightness) x
        //   exp(-2 (((dx^2 + dy^2) / wXY^2) + dz^2 / wZ^2)), capped by saturation.
        const bool knownFar = farSteps > 0;
        farSteps -= knownFar ? 1 : 0;
        const bool knownZero = zeroSteps > 0;
        zeroSteps -= knownZero ? 1 : 0;
        if (bleached || knownZero || fraction == 0.0)
        {
            delivered = 0; // bleached, dark, or a mean of 0: no draw
        }
        else if (knownFar && fraction == 1.0)
        {
            generator(); // far from the focus: one uniform, 0 photons
            delivered = 0;
        }
        else
        {
            const CFocusDistance<double> r =
                FocusDistance(x, y, z, c.CenterX, c.CenterY, c.CenterZ);
            const double approx = MdeExponentByReciprocals(r, c.InvWXY2, c.InvWZ2);
            std::int32_t n = 0;
            if (approx < c.ZeroExponent)
            {
                zeroSteps = StepsStillZero(approx, c); // the mean underflows to 0: no draw
            }
            else if (approx < c.FarExponent && approx > c.NearExponent)
            {
                // A smaller mean draws the same one uniform and 0 photons,
                // unless it rounds to 0, which the exact mean tells.
                if (fraction == 1.0 || (MeanSurelyPositive(approx, c.MeanAtCenter, fraction) &&
                                        CapSurelyPositive(c, fraction)))
                {
                    generator(); // the Poisson draw's one uniform
                }
                else
                {
                    const double mean = ExactMean(c, r, approx, fraction);
                    countExps(mean);
                    n = generator.WithGenerator([&](CMersenneTwister64& g)
                                                { return CRandom::PoissonFrom(g, mean); });
                }
                farSteps = StepsStillFar(approx, c);
            }
            else if (c.Bounded && approx >= c.FarExponent && fraction > 0x1p-900 &&
                     CapSurelyPositive(c, fraction))
            {
                // The bound of the mean bounds its bright part too, which
                // stays far above 0 here.
                // The first uniform decides alone whenever it lies clearly
                // below exp(-mean) >= 1 - mean: then the draw yields 0 and
                // neither exponential is needed.
                const double first = CRandom::UniformFromRaw(generator());
                const double upper = MeanUpperBound(approx, c.MeanAtCenter);
                if (!(upper < 0.5 && first < (1.0 - upper) * (1.0 - 0x1p-48)))
                {
                    const double mean = ExactMean(c, r, approx, fraction);
                    countExps(mean);
                    n = generator.WithGenerator(
                        [&](CMersenneTwister64& g)
                        { return CRandom::PoissonAfterFirst(g, mean, first); });
                }
            }
            else
            {
                const double mean = ExactMean(c, r, approx, fraction);
                countExps(mean);
                n = generator.WithGenerator([&](CMersenneTwister64& g)
                                            { return CRandom::PoissonFrom(g, mean); });
            }
            emitted = EmittedAfter(emitted, n);
            if (Bleaches(emitted, c.BleachLimit))
            {
                bleached = true;
                ++bleachEvents;
                n = 0;
            }
            delivered = n;
        }
        if (dark != nullptr)
        {
            KeepStepIntervals(*dark, intervalMark, delivered > 0);
        }

        if constexpr (RecordPerStep)
        {
            photons[j] = delivered;
        }
        else
        {
            stepSums[j] = SaturatingAdd(stepSums[j], static_cast<std::uint32_t>(delivered));
        }
        if constexpr (RecordPositions)
        {
            positions[3 * j] = x;
            positions[3 * j + 1] = y;
            positions[3 * j + 2] = z;
        }
    }
    generator.Store();
    if constexpr (Tally)
    {
        tally->Outputs += generator.Outputs;
        tally->Exps += exps;
    }
    molecule.X = x;
    molecule.Y = y;
    molecule.Z = z;
    molecule.EmittedPhotons = emitted;
    molecule.Bleached = bleached;
    molecule.StepPhotons = delivered;
    return bleachEvents;
}

// One molecule through `steps` steps, as AdvanceMolecule declares it.
template <bool RecordPerStep, bool RecordPositions, bool Regular, bool Tally>
std::uint32_t AdvanceStepsOf(CMolecule& molecule, const CEmissionConstants& constants,
                             std::uint64_t steps, std::int32_t* photons, std::uint32_t* stepSums,
                             double* positions, CEngineTally* tally, const double* fractions)
{
    if (fractions != nullptr || molecule.Dark)
    {
        return AdvanceSteps<RecordPerStep, RecordPositions, Regular, Tally, true>(
            molecule, constants, steps, photons, stepSums, positions, tally, fractions);
    }
    return AdvanceSteps<RecordPerStep, RecordPositions, Regular, Tally, false>(
        molecule, constants, steps, photons, stepSums, positions, tally, nullptr);
}

template <bool RecordPerStep, bool RecordPositions>
std::uint32_t AdvanceOne(CMolecule& molecule, const CEmissionConstants& constants,
                         std::uint64_t steps, std::int32_t* photons, std::uint32_t* stepSums,
                         double* positions, CEngineTally* tally, const double* fractions = nullptr)
{
    const bool regular = IsRegular(constants);
    if (tally != nullptr)
    {
        return regular
                   ? AdvanceStepsOf<RecordPerStep, RecordPositions, true, true>(
                         molecule, constants, steps, photons, stepSums, positions, tally, fractions)
                   : AdvanceStepsOf<RecordPerStep, RecordPositions, false, true>(
                         molecule, constants, steps, photons, stepSums, positions, tally,
                         fractions);
    }
    return regular
               ? AdvanceStepsOf<RecordPerStep, RecordPositions, true, false>(
                     molecule, constants, steps, photons, stepSums, positions, nullptr, fractions)
               : AdvanceStepsOf<RecordPerStep, RecordPositions, false, false>(
                     molecule, constants, steps, photons, stepSums, positions, nullptr, fractions);
}

// A work item of one molecule, as the kernel table calls it.
template <bool RecordPerStep, bool RecordPositions>
void AdvanceSingle(const CGroup& group, std::uint64_t steps)
{
    CMolecule& molecule = *group.Molecules[0];
    group.BleachEvents[0] += AdvanceOne<RecordPerStep, RecordPositions>(
        molecule, *group.Constants[0], steps, RecordPerStep ? group.Photons[0] : nullptr,
        group.StepSums, RecordPositions ? group.Positions[0] : nullptr, nullptr);
}
