#pragma once

#include "detector/Detector.h"
#include "random/Random.h"
#include "random/Saturating.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vdm
{

// Most detectors a run can have: a tag's detector is one byte of the
// channel file.
inline constexpr std::size_t MaxDetectors = 255;

// Source indices of the several-detector draws under a run seed, far from
// the molecules' (2, 3, ...) and below the first detector's arrivals (~0).
inline constexpr std::uint64_t RoutingSourceIndex = ~std::uint64_t{0} - 1;
// Detector d (from 1; detector 1 keeps sources 0 and ~0): its step-model
// draws and its arrival times.
inline constexpr std::uint64_t DetectorSourceIndex(std::size_t d)
{
    return ~std::uint64_t{0} - 2 * static_cast<std::uint64_t>(d);
}
inline constexpr std::uint64_t DetectorArrivalSourceIndex(std::size_t d)
{
    return ~std::uint64_t{0} - 2 * static_cast<std::uint64_t>(d) - 1;
}

// A donor/acceptor pair: the fraction of a species' detected photons in
// each of its two channels follows from the transfer efficiency.
struct CFret
{
    double Efficiency = 0.0;
    std::string Donor;
    std::string Acceptor;
    double Gamma = 1.0;            // acceptor photons detected per donor photon lost
    double Leakage = 0.0;          // donor light seen in the acceptor channel
    double DirectExcitation = 0.0; // acceptor excited directly, per donor photon
};

// The donor's and the acceptor's share of the pair's photons; they sum to 1.
struct CFretShares
{
    double Donor, Acceptor;
};
inline CFretShares FretShares(const CFret& fret)
{
    const double e = fret.Efficiency;
    const double donor = (1.0 - e) * (1.0 - fret.Leakage);
    const double acceptor = fret.Gamma * e + (1.0 - e) * fret.Leakage + fret.DirectExcitation;
    return {donor / (donor + acceptor), acceptor / (donor + acceptor)};
}

// Where one species' photons go: detector d with probability P[d], none
// with 1 - sum P. Photons are decided one by one by a uniform U against the
// cumulative sums; a route certain to end in one detector (or in none)
// draws nothing.
struct CRoute
{
    std::vector<double> Probability; // per detector
    std::vector<double> Cumulative;  // per detector, P[0] + ... + P[d]
    // The detector every photon reaches, or -1 for none at all; otherwise -2.
    int Certain = -2;

    explicit CRoute(std::vector<double> probability) : Probability(std::move(probability))
    {
        double sum = 0.0;
        int only = -1;
        int reached = 0;
        for (std::size_t d = 0; d < Probability.size(); ++d)
        {
            sum += Probability[d];
            Cumulative.push_back(sum);
            if (Probability[d] > 0.0)
            {
                only = static_cast<int>(d);
                ++reached;
            }
        }
        if (reached == 0)
        {
            Certain = -1;
        }
        else if (reached == 1 && Probability[static_cast<std::size_t>(only)] == 1.0)
        {
            Certain = only;
        }
    }
};

// The routing rule: the n photons of one molecule and step (after the
// transmission test) shared out over the detectors, added to sums[d x stride]
// (a stride lets each detector keep a row of its own). The step loops call it
// molecule by molecule in the transmission test's order.
inline void RoutePhotons(CRandom& random, std::int32_t n, const CRoute& route, std::uint32_t* sums,
                         std::size_t stride = 1)
{
    if (n <= 0 || route.Certain == -1)
    {
        return;
    }
    if (route.Certain >= 0)
    {
        std::uint32_t& sum = sums[static_cast<std::size_t>(route.Certain) * stride];
        sum = SaturatingAdd(sum, static_cast<std::uint32_t>(n));
        return;
    }
    const std::size_t detectors = route.Cumulative.size();
    if (n > static_cast<std::int32_t>(PerCountDrawLimit))
    {
        // A multinomial as a chain of binomials, each detector's share of
        // what the ones before it left.
        auto left = static_cast<std::uint64_t>(n);
        double rest = 1.0;
        for (std::size_t d = 0; d < detectors && left > 0; ++d)
        {
            const double p = rest > 0.0 ? std::min(1.0, route.Probability[d] / rest) : 0.0;
            const std::uint64_t k = random.Binomial(left, p);
            std::uint32_t& sum = sums[d * stride];
            sum = SaturatingAdd(sum, static_cast<std::uint32_t>(k));
            left -= k;
            rest -= route.Probability[d];
        }
        return;
    }
    for (std::int32_t i = 0; i < n; ++i)
    {
        const double u = random.Uniform();
        for (std::size_t d = 0; d < detectors; ++d)
        {
            if (u < route.Cumulative[d])
            {
                std::uint32_t& sum = sums[d * stride];
                sum = SaturatingAdd(sum, 1u);
                break;
            }
        }
    }
}

} // namespace vdm
