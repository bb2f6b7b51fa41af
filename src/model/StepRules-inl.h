// The rules of one molecule's step, written once for the reference loop and
// every step kernel. A rule that the vector kernels share is a template on
// the lane type: a double for one molecule, a vector of doubles for a
// kernel's lanes. Operations keep their order: every kernel's bits are the
// reference's. Values in, values out: a loop's local passed by reference
// costs the scalar step loop a twentieth of its instructions.
//
// Included into a namespace: vdm's by StepRules.h for the reference loop,
// and each kernel's own inside its instruction-set region (after all
// includes; this file includes nothing), so that the rules compile there as
// the kernel's own code. Needs Saturating.h, included before.

// Re-entry. The box is [0, edge] on each axis, the comparisons strict: a
// coordinate exactly on a face stays and is no re-entry. A molecule that
// leaves it re-enters at the opposite face as a fresh molecule: its photon
// budget starts anew and a bleached one shines again.
[[gnu::always_inline]] inline bool OutsideBox(double x, double y, double z, double edgeX,
                                              double edgeY, double edgeZ)
{
    return x > edgeX || x < 0.0 || y > edgeY || y < 0.0 || z > edgeZ || z < 0.0;
}

// The coordinate after re-entry: beyond the edge it becomes 0, below 0 the
// edge; inside it stays.
[[gnu::always_inline]] inline double ReenteredCoordinate(double p, double edge)
{
    return p > edge ? 0.0 : (p < 0.0 ? edge : p);
}

// The same for the lanes of `leaving`, with the lane operations of V
// (Blend(m, a, b): b inside m; Drop(m, d): 0 inside m). One molecule keeps
// the form above: written with these selects, its step loop takes 3 % more
// instructions.
template <typename V, typename M, typename D>
[[gnu::always_inline]] inline D ReenteredCoordinate(M leaving, D p, D edge)
{
    const D low = V::Blend(V::And(leaving, V::Less(p, D{})), p, edge);
    return V::Drop(V::And(leaving, V::Greater(p, edge)), low);
}

// The MDE exponent, -2 ((dx^2 + dy^2) / wXY^2 + dz^2 / wZ^2), from the
// squared distances from the focus centre.
template <typename D> struct CFocusDistance
{
    D Lateral; // dx^2 + dy^2, um^2
    D Axial;   // dz^2, um^2
};

template <typename D>
[[gnu::always_inline]] inline CFocusDistance<D> FocusDistance(D x, D y, D z, D centerX, D centerY,
                                                              D centerZ)
{
    const D dx = x - centerX;
    const D dy = y - centerY;
    const D dz = z - centerZ;
    return {dx * dx + dy * dy, dz * dz};
}

template <typename D>
[[gnu::always_inline]] inline D MdeExponent(const CFocusDistance<D>& r, D wXY2, D wZ2)
{
    return -2.0 * (r.Lateral / wXY2 + r.Axial / wZ2);
}

// The same with the reciprocals 1 / w^2: the exponent itself when they are
// powers of two, else an approximation within a few units of the last
// place, which the kernels' shortcuts allow for.
template <typename D>
[[gnu::always_inline]] inline D MdeExponentByReciprocals(const CFocusDistance<D>& r, D invWXY2,
                                                         D invWZ2)
{
    return -2.0 * (r.Lateral * invWXY2 + r.Axial * invWZ2);
}

// The saturated mean: the step's mean at the focus centre times the MDE,
// capped by saturation (0 = none), then times the step's bright fraction
// (1 without dark states; a mean of 0 draws nothing).
[[gnu::always_inline]] inline double EmissionMean(double meanAtCenter, double mde,
                                                  double saturationPerStep, double brightFraction)
{
    double mean = meanAtCenter * mde;
    if (saturationPerStep != 0.0 && saturationPerStep < mean)
    {
        mean = saturationPerStep;
    }
    return mean * brightFraction;
}

// Bleaching: the photons a molecule emitted since its placement or last
// re-entry count against its budget, with saturation (a wrapped sum would
// let them pass a limit).
[[gnu::always_inline]] inline std::uint32_t EmittedAfter(std::uint32_t emitted,
                                                         std::int32_t photons)
{
    return SaturatingAdd(emitted, static_cast<std::uint32_t>(photons));
}

// Whether they take it past its limit (0 = never bleaches): the molecule
// bleaches, and the photons of that step are lost.
[[gnu::always_inline]] inline bool Bleaches(std::uint32_t emitted, std::uint32_t bleachLimit)
{
    return bleachLimit != 0 && emitted > bleachLimit;
}
