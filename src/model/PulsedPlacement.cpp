#include "model/PhotonDraws.h"

namespace vdm::timing
{

namespace
{

// The pulses of a step that lie in its bright intervals, as ranges of pulse
// numbers [first, last) told to f in order: interval [b, e) holds the
// step's pulses at ticks in [start + b w, start + e w), the last one those up
// to the step span's end.
template <typename F>
void ForBrightPulses(const CStepSpan& step, const CPulseGrid& grid, CBrightIntervals bright, F&& f)
{
    const auto width = static_cast<double>(step.End - step.Start);
    const std::int64_t spanEnd = step.FirstPulse + step.Pulses;
    for (std::size_t i = 0; i < bright.Count; ++i)
    {
        const double b = bright.Pairs[2 * i];
        const double e = bright.Pairs[2 * i + 1];
        const std::int64_t lo = step.Start + static_cast<std::int64_t>(std::ceil(b * width));
        const std::int64_t hi = e >= 1.0
                                    ? step.End + grid.Guard
                                    : step.Start + static_cast<std::int64_t>(std::ceil(e * width));
        const std::int64_t first = std::max(PulsesBefore(lo, grid), step.FirstPulse);
        const std::int64_t last = std::min(PulsesBefore(hi, grid), spanEnd);
        if (last > first)
        {
            f(first, last);
        }
    }
}

std::int64_t BrightPulseCount(const CStepSpan& step, const CPulseGrid& grid,
                              CBrightIntervals bright)
{
    std::int64_t total = 0;
    ForBrightPulses(step, grid, bright,
                    [&total](std::int64_t first, std::int64_t last) { total += last - first; });
    return total;
}

// The chosen indices (ascending) among the bright pulses, turned into pulse
// offsets from FirstPulse.
void BrightPulseOffsets(const CStepSpan& step, const CPulseGrid& grid, CBrightIntervals bright,
                        std::vector<std::uint64_t>& chosen)
{
    std::size_t next = 0;
    std::uint64_t before = 0; // bright pulses in the ranges before this one
    ForBrightPulses(step, grid, bright,
                    [&](std::int64_t first, std::int64_t last)
                    {
                        const auto count = static_cast<std::uint64_t>(last - first);
                        for (; next < chosen.size() && chosen[next] < before + count; ++next)
                        {
                            chosen[next] = static_cast<std::uint64_t>(first - step.FirstPulse) +
                                           (chosen[next] - before);
                        }
                        before += count;
                    });
}

// A pulsed photon's arrival tick from its pulse and its delay plus jitter:
// its time since the latest pulse at or before it, in whole bins, with the
// floors by reciprocals put right where they miss.
struct CArrivalGrid
{
    explicit CArrivalGrid(const CPulseGrid& g)
        : Grid(g), Period(static_cast<double>(g.Period)), Bin(static_cast<double>(g.Bin)),
          LastBin(static_cast<double>((g.Period - 1) / g.Bin))
    {
    }

    // `delayed`: offsets mostly after the pulse, where a branch on the sign
    // is foreseen; a jitter alone falls on either side as often.
    [[gnu::always_inline]] std::int64_t Tick(std::int64_t pulse, double offset, bool delayed) const
    {
        const double periods = offset * Grid.InversePeriod;
        double wraps = delayed ? FloorOf(periods) : std::floor(periods);
        double since = offset - wraps * Period;
        if (since < 0.0)
        {
            since += Period;
            wraps -= 1.0;
        }
        else if (since >= Period)
        {
            since -= Period;
            wraps += 1.0;
        }
        // since >= 0 here: the floor is the truncation.
        double bins = static_cast<double>(static_cast<std::int64_t>(since * Grid.InverseBin));
        if (bins * Bin > since)
        {
            bins -= 1.0;
        }
        else if ((bins + 1.0) * Bin <= since)
        {
            bins += 1.0;
        }
        bins = std::min(bins, LastBin);
        const std::int64_t latest = pulse + static_cast<std::int64_t>(wraps);
        return latest * Grid.Period + static_cast<std::int64_t>(bins) * Grid.Bin;
    }

    const CPulseGrid& Grid;
    double Period, Bin, LastBin;
};

// The draws of the next few photons computed ahead, side by side: their
// delays, their jitters' first tries, and whether each stayed inside its
// rectangle; Drawn photons' draws from the run's first output, Taken of
// them used.
struct CPulsedDraws
{
    static constexpr std::size_t Batch = 16;
    double Delays[Batch];
    double Jitters[Batch];
    std::uint32_t Inside = 0;
    std::size_t Drawn = 0;
    std::size_t Taken = 0;

    // Photon t's draws from its outputs at o: the delay's first with a
    // lifetime, then the jitter's with an IRF.
    [[gnu::always_inline]] void Draw(std::size_t t, const std::uint64_t* o,
                                     const CPlacementRule& rule, std::size_t outputs)
    {
        const double lifetime = rule.LifetimeTicks;
        const double sigma = rule.Grid.IrfSigma;
        Delays[t] =
            lifetime > 0.0
                ? MinusLogByTable(
                      static_cast<double>((CMersenneTwister64::Temper(o[0]) >> 11) + 1) * 0x1p-53) *
                      lifetime
                : 0.0;
        double x = 0.0;
        const bool in = !(sigma > 0.0) ||
                        InsideZigguratRectangle(CMersenneTwister64::Temper(o[outputs - 1]), x);
        Jitters[t] = sigma > 0.0 ? sigma * x : 0.0;
        Inside |= static_cast<std::uint32_t>(in ? 1u : 0u) << t;
    }
};

// The chosen pulses' photons (offsets from the step's first pulse, in
// ascending order, from next): each, unless the molecule is still excited
// by an earlier pulse, draws its delay (with a lifetime) and then its
// jitter (with an IRF). The outputs are read in place from the generator's
// block, its position held in a local, and the draws of the next few
// photons are computed side by side; a delay beyond the cycle or a jitter
// outside the ziggurat's rectangle takes other outputs, so the next photons'
// draws are computed anew from there.
template <typename NextOffset>
void PlacePulsedPhotons(const CPlacementRule& rule, CEmitterState& emitter, std::int64_t first,
                        std::size_t count, NextOffset&& next, CPulsedDraws& draws,
                        std::vector<std::int64_t>& arrivals,
                        std::vector<std::uint32_t>* photonIndex)
{
    const CPulseGrid& g = rule.Grid;
    const CArrivalGrid grid(g);
    const double lifetime = rule.LifetimeTicks;
    const double sigma = g.IrfSigma;
    const bool delayed = lifetime > 0.0;
    const bool jittered = sigma > 0.0;
    const std::size_t outputs = (delayed ? 1u : 0u) + (jittered ? 1u : 0u); // per photon
    CRandom& random = emitter.Source;
    CMersenneTwister64& mt = random.Generator();
    constexpr std::size_t End = CMersenneTwister64::StateSize;
    std::size_t position = mt.Position;
    double until = emitter.ExcitedUntil;
    const auto arrive = [&](std::int64_t pulse, double offset, std::size_t k)
    {
        arrivals.push_back(grid.Tick(pulse, offset, delayed));
        if (photonIndex != nullptr)
        {
            photonIndex->push_back(static_cast<std::uint32_t>(k));
        }
    };
    std::uint64_t offset = 0;
    for (std::size_t k = 0; next(offset); ++k)
    {
        const std::int64_t pulse = first + static_cast<std::int64_t>(offset);
        const auto excited = static_cast<double>(pulse * g.Period);
        if (excited < until)
        {
            continue; // still excited by an earlier pulse: no draw
        }
        if (outputs == 0)
        {
            until = excited;
            arrive(pulse, 0.0, k);
            continue;
        }
        if (draws.Taken == draws.Drawn)
        {
            if (position >= End)
            {
                mt.Regenerate(); // as the next output would
                position = 0;
            }
            const std::size_t room = outputs == 2 ? (End - position) / 2 : End - position;
            draws.Drawn = std::min({room, count - k, CPulsedDraws::Batch});
            draws.Taken = 0;
            draws.Inside = 0;
            if (draws.Drawn == 0)
            {
                // The photon's outputs straddle a regeneration: one by one.
                mt.Position = position;
                const double delay = delayed ? Exponential(random) * lifetime : 0.0;
                until = excited + delay;
                if (delay < BeyondAnyCycle)
                {
                    arrive(pulse,
                           delay + (jittered ? sigma * NextStandardNormal(random, 8.0) : 0.0), k);
                }
                position = mt.Position;
                continue;
            }
            // Side by side: each photon's delay and the first try of its jitter.
            const std::uint64_t* const w = mt.Words.data() + position;
            for (std::size_t t = 0; t < draws.Drawn; ++t)
            {
                draws.Draw(t, w + t * outputs, rule, outputs);
            }
        }
        const double delay = draws.Delays[draws.Taken];
        until = excited + delay;
        if (!(delay < BeyondAnyCycle))
        {
            // A lifetime far beyond the cycle: the photon never comes, no jitter.
            ++position;
            draws.Drawn = draws.Taken = 0;
            continue;
        }
        position += outputs;
        if ((draws.Inside >> draws.Taken & 1u) == 0)
        {
            // The rest of the deviate draws on from here.
            const std::uint64_t v = CMersenneTwister64::Temper(mt.Words[position - 1]);
            mt.Position = position;
            const double jitter = sigma * StandardNormalBeyond(random, v, 8.0);
            position = mt.Position;
            draws.Drawn = draws.Taken = 0;
            arrive(pulse, delay + jitter, k);
            continue;
        }
        arrive(pulse, delay + draws.Jitters[draws.Taken], k);
        ++draws.Taken;
    }
    mt.Position = position;
    emitter.ExcitedUntil = until;
}

// The common case (one detector, no dark states, a few photons among at most
// 64 pulses): the chosen pulses straight from their bits, and where the
// generator's block holds all their outputs, their choice and the photons'
// draws in one loop.
void PlaceFewPulsedPhotons(const CPlacementRule& rule, CEmitterState& emitter,
                           const CStepSpan& step, std::uint32_t photons, std::uint64_t n,
                           std::vector<std::int64_t>& arrivals,
                           std::vector<std::uint32_t>* photonIndex)
{
    const CPulseGrid& g = rule.Grid;
    CRandom& random = emitter.Source;
    std::uint64_t taken = 0;
    CPulsedDraws draws;
    CMersenneTwister64& mt = random.Generator();
    if (photons > 0 && mt.Position >= CMersenneTwister64::StateSize)
    {
        mt.Regenerate(); // as the choice's first output would
    }
    if (photons > 0 && rule.LifetimeTicks > 0.0 && g.IrfSigma > 0.0 &&
        photons <= CPulsedDraws::Batch &&
        mt.Position + 3 * photons <= CMersenneTwister64::StateSize)
    {
        const std::uint64_t* const w = mt.Words.data() + mt.Position;
        for (std::uint64_t i = 0, j = n - photons; i < photons; ++i, ++j)
        {
            const std::uint64_t t = IndexFromRaw(CMersenneTwister64::Temper(w[i]), j + 1);
            taken |= std::uint64_t{1} << ((taken >> t & 1u) != 0 ? j : t);
            draws.Draw(i, w + photons + 2 * i, rule, 2);
        }
        mt.Position += photons;
        draws.Drawn = photons;
    }
    else
    {
        taken = FewDistinctIndices(random, n, photons);
    }
    const auto fromBits = [&taken](std::uint64_t& offset)
    {
        if (taken == 0)
        {
            return false;
        }
        offset = static_cast<std::uint64_t>(std::countr_zero(taken));
        taken &= taken - 1;
        return true;
    };
    PlacePulsedPhotons(rule, emitter, step.FirstPulse, photons, fromBits, draws, arrivals,
                       photonIndex);
}

} // namespace

} // namespace vdm::timing

namespace vdm
{

// Here beside the pulsed placement, so that its path takes no call more.
void PlaceMoleculePhotons(const CPlacementRule& rule, CEmitterState& emitter, const CStepSpan& step,
                          std::uint32_t photons, std::vector<std::int64_t>& arrivals,
                          std::vector<std::uint64_t>& scratch,
                          std::vector<std::uint32_t>* photonIndex, CBrightIntervals bright)
{
    using namespace timing;
    if (!rule.Pulsed)
    {
        PlaceContinuousPhotons(rule, emitter, step, photons, arrivals, scratch, photonIndex,
                               bright);
        return;
    }
    const CPulseGrid& g = rule.Grid;
    const std::int64_t pulses =
        bright.Pairs == nullptr ? step.Pulses : BrightPulseCount(step, g, bright);
    if (pulses <= 0)
    {
        return;
    }
    const auto n = static_cast<std::uint64_t>(pulses);
    if (bright.Pairs == nullptr && photons < n && photons <= 32 && n <= 64)
    {
        PlaceFewPulsedPhotons(rule, emitter, step, photons, n, arrivals, photonIndex);
        return;
    }
    DistinctIndices(emitter.Source, n, photons, scratch);
    if (bright.Pairs != nullptr)
    {
        BrightPulseOffsets(step, g, bright, scratch);
    }
    std::size_t i = 0;
    const auto fromList = [&scratch, &i](std::uint64_t& offset)
    {
        if (i == scratch.size())
        {
            return false;
        }
        offset = scratch[i++];
        return true;
    };
    CPulsedDraws draws;
    PlacePulsedPhotons(rule, emitter, step.FirstPulse, scratch.size(), fromList, draws, arrivals,
                       photonIndex);
}

} // namespace vdm
