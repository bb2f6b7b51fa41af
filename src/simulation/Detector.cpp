#include "simulation/Detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vdm
{

namespace
{
constexpr std::int32_t NoDeadTimeLimit = 100000;
constexpr double TwoPow31 = 2147483648.0;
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
        if (std::isnan(q))
        {
            MaxCountsPerStep = NoDeadTimeLimit;
        }
        else if (q >= TwoPow31)
        {
            MaxCountsPerStep = std::numeric_limits<std::int32_t>::max();
        }
        else if (q < -TwoPow31)
        {
            MaxCountsPerStep = std::numeric_limits<std::int32_t>::min();
        }
        else
        {
            MaxCountsPerStep = static_cast<std::int32_t>(q);
        }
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

void CDetector::RecordStep(std::uint32_t stepSum)
{
    const auto limit = static_cast<std::uint32_t>(MaxCountsPerStep);
    const std::uint32_t n = stepSum <= limit ? stepSum : limit;
    std::uint32_t b = 0;
    if (ShotNoise != 0.0)
    {
        // kcps x s x 1000 = counts per step
        b = static_cast<std::uint32_t>(Random.Poisson((ShotNoise * TimeStep) * 1000.0));
    }
    const std::uint32_t t = n + b;
    const std::uint32_t a = Afterpulses(t);
    Counts.push_back(static_cast<std::int32_t>(t + a));
}

std::uint32_t CDetector::Afterpulses(std::uint32_t counts)
{
    if (ApFraction == 0.0)
    {
        return 0;
    }
    std::uint32_t a = 0;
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
        if (!(d >= 1.0 && d < TwoPow31))
        {
            continue;
        }
        if (d == 1.0)
        {
            ++a;
        }
        else
        {
            PendingAfterpulses.push_back(static_cast<std::int32_t>(d));
        }
    }
    if (PendingAfterpulses.empty())
    {
        return a;
    }
    // Entries due now are counted and removed; the rest move one step closer,
    // keeping their order.
    std::size_t kept = 0;
    for (const std::int32_t d : PendingAfterpulses)
    {
        if (d == 1)
        {
            ++a;
        }
        else
        {
            PendingAfterpulses[kept++] = d - 1;
        }
    }
    PendingAfterpulses.resize(kept);
    return a;
}

} // namespace vdm
