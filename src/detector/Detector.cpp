#include "detector/Detector.h"

#include "detector/TimeTagDetector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vdm
{

namespace
{
constexpr std::int32_t NoDeadTimeLimit = 100000;
} // namespace

void CDetector::Configure(double timeStep, std::uint64_t steps)
{
    TimeStep = timeStep;
    if (DeadTime == 0.0)
    {
        MaxCountsPerStep = NoDeadTimeLimit;
    }
    else
    {
        // A tiny or negative dead time gives a quotient outside 32 bits; it is
        // clamped instead of converted out of range, and NaN means no limit.
        const double q = std::ceil(timeStep / DeadTime);
        MaxCountsPerStep = std::isnan(q) ? NoDeadTimeLimit : SaturatingInt32(q);
    }
    ApRate = ApDecay > 0.0 ? 1.0 / ApDecay : 0.0;
    if (Counts.capacity() < steps)
    {
        if (steps > Counts.max_size())
        {
            throw std::length_error("photon count buffer: too many steps per cycle");
        }
        Counts.reserve(static_cast<std::size_t>(steps));
    }
}

void CDetector::RecordArrivalStep(const std::int64_t* ticks, std::size_t count)
{
    AppendCount(Continuous->RecordArrivals(ticks, count, Random));
}

void CDetector::RecordDrawnStep(std::uint32_t stepSum)
{
    if (Continuous != nullptr)
    {
        AppendCount(Continuous->RecordStep(stepSum, Random));
        return;
    }
    const auto limit = static_cast<std::uint32_t>(MaxCountsPerStep);
    const std::uint32_t n = stepSum <= limit ? stepSum : limit;
    std::uint64_t b = 0;
    if (ShotNoise != 0.0)
    {
        // kcps x s x 1000 = counts per step
        const double mean = (ShotNoise * TimeStep) * 1000.0;
        if (mean != BackgroundMean)
        {
            BackgroundMean = mean;
            BackgroundLimit = mean > 0.0 && mean < 12.0 ? std::exp(-mean) : -1.0;
        }
        // The same draw as Poisson(mean); its exp(-mean) once, not every step.
        b = static_cast<std::uint64_t>(BackgroundLimit >= 0.0
                                           ? Random.PoissonBelowTwelve(BackgroundLimit)
                                           : Random.Poisson(mean));
    }
    // Summed in 64 bits: signal, background and afterpulses never wrap.
    const std::uint64_t t = n + b;
    constexpr std::uint64_t widest = ~std::uint32_t{0};
    const std::uint32_t a = Afterpulses(static_cast<std::uint32_t>(std::min(t, widest)));
    AppendCount(t + a);
}

namespace
{
// Probability that a count causes an afterpulse: the per-count test
// "ApFraction < 100 x U1 means none" fails for NaN, so NaN means every count.
double AfterpulseProbability(double apFraction)
{
    return apFraction < 100.0 ? (apFraction > 0.0 ? apFraction / 100.0 : 0.0) : 1.0;
}
} // namespace

std::uint32_t CDetector::Afterpulses(std::uint32_t counts)
{
    if (ApFraction == 0.0)
    {
        return 0;
    }
    std::uint64_t a = 0;
    // Afterpulses of this step that join the pool; the pool's draw below is
    // for the earlier ones only.
    std::uint64_t joined = 0;
    if (counts > PerCountDrawLimit)
    {
        a = AggregateAfterpulses(counts, joined);
    }
    else
    {
        for (std::uint32_t i = 0; i < counts; ++i)
        {
            const double u1 = Random.Uniform();
            if (ApFraction < 100.0 * u1)
            {
                continue;
            }
            const double u2 = Random.Uniform();
            const double d = std::ceil((-(std::log(1.0 - u2) / ApRate)) / TimeStep);
            // Not finite (ApRate 0), below one step, or beyond 32 bits: discarded.
            if (!(d >= 1.0 && d < AfterpulseDelayLimit))
            {
                continue;
            }
            if (d == 1.0)
            {
                ++a;
            }
            else if (PendingAfterpulses.Full()) [[unlikely]]
            {
                // With no room for more due steps, a delay of 2 or more
                // still to come is the same law as a place in the pool.
                ++joined;
            }
            else
            {
                PendingAfterpulses.Add(static_cast<std::uint64_t>(d));
            }
        }
    }
    a += PendingAfterpulses.TakeDue();
    if (PendingAfterpulses.Pool != 0) [[unlikely]]
    {
        a += PoolAfterpulses();
    }
    PendingAfterpulses.Pool += joined;
    constexpr std::uint64_t widest = ~std::uint32_t{0};
    return static_cast<std::uint32_t>(std::min(a, widest));
}

namespace
{
// Probability that an afterpulse of exponential delay falls into the next
// step: delays ceil(E / TimeStep) with E of rate ApRate are geometric,
// P(d = j) = h (1 - h)^(j - 1). 0 where every delay is discarded (not
// finite, or 0 steps).
double StepHazard(double apRate, double timeStep)
{
    const double rate = apRate * timeStep; // per step
    return rate > 0.0 && std::isfinite(rate) ? -std::expm1(-rate) : 0.0;
}
} // namespace

// The afterpulses of a step with more counts than PerCountDrawLimit: their
// number in one binomial draw, the share with delays of AfterpulseDelayLimit
// steps or more discarded (as the per-count draws discard them), those of delay 1 counted
// now and the rest handed to the pool.
std::uint64_t CDetector::AggregateAfterpulses(std::uint32_t counts, std::uint64_t& joined)
{
    std::uint64_t afterpulses = Random.Binomial(counts, AfterpulseProbability(ApFraction));
    const double h = StepHazard(ApRate, TimeStep);
    if (h == 0.0)
    {
        return 0;
    }
    // P(d >= limit) = (1 - h)^(limit - 1)
    const double beyond = std::exp((AfterpulseDelayLimit - 1.0) * std::log1p(-h));
    afterpulses -= Random.Binomial(afterpulses, beyond);
    const std::uint64_t now = Random.Binomial(afterpulses, h);
    joined += afterpulses - now;
    return now;
}

// The pooled afterpulses that fall into this step.
std::uint64_t CDetector::PoolAfterpulses()
{
    const double h = StepHazard(ApRate, TimeStep);
    if (h == 0.0)
    {
        PendingAfterpulses.Pool = 0;
        return 0;
    }
    const std::uint64_t due = Random.Binomial(PendingAfterpulses.Pool, h);
    PendingAfterpulses.Pool -= due;
    return due;
}

} // namespace vdm
