// The lane kernel's constants of a group's steps and the lanes' state
// between steps, from the molecules and their emission constants. Included
// at the end of LaneKernel-inl.h, which declares these members of
// CLaneKernel.

template <typename V>
inline auto CLaneKernel<V>::ConstantsFor(const CEmissionConstants* const* constants,
                                         CLaneState& state, CMolecule* const* molecules,
                                         std::uint64_t steps) -> CConstants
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
template <typename V>
auto CLaneKernel<V>::ConstantsApart(const CEmissionConstants* const* constants, CLaneState& state,
                                    CMolecule* const* molecules, std::uint64_t steps) -> CConstants
{
    return ConstantsFor(constants, state, molecules, steps);
}
