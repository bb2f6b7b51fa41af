#include "model/EmissionConstants.h"

#include "model/Lattice.h"
#include "model/StepRules.h"
#include "random/Random.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vdm
{

namespace
{

bool IsPowerOfTwo(double v)
{
    int exponent = 0;
    return std::isfinite(v) && v > 0.0 && std::frexp(v, &exponent) == 0.5;
}

} // namespace

CUnderflowBand UnderflowBand(double meanAtCenter)
{
    // With T = e^exponent, the library's exp() is taken to return 0 for
    // T <= 2^-1076 and otherwise a value within T / 1024 + 2^-1074 of T;
    // the product mean = meanAtCenter x exp() is 0 exactly when it rounds
    // below 2^-1074, that is when it is at most 2^-1075.
    const double m = meanAtCenter;
    constexpr double ln2 = std::numbers::ln2;
    double zero = -1076.0 * ln2;
    if (m < 0.5)
    {
        // m (T (1 + 2^-10) + 2^-1074) < 2^-1075
        zero = std::max(zero, -1075.0 * ln2 + std::log((1.0 - 2.0 * m) / (m * (1.0 + 0x1p-10))));
    }
    // m (T (1 - 2^-10) - 2^-1074) > 2^-1075
    const double near = -1075.0 * ln2 + std::log((1.0 / m + 2.0) / (1.0 - 0x1p-10));
    // The margins cover the rounding of log() and of the approximate exponent.
    return {zero - 1e-6, near + 1e-6};
}

bool IsRegular(const CEmissionConstants& c)
{
    const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    return positive(c.GridX) && positive(c.GridY) && positive(c.GridZ) &&
           std::isfinite(c.StepLength) && c.StepLength >= 0.0;
}

CEmissionConstants CEmissionConstants::For(const CLattice& lattice, const CMolecule& molecule)
{
    const auto& unit = lattice.DetectionUnit;
    CEmissionConstants c;
    c.GridX = lattice.GridX;
    c.GridY = lattice.GridY;
    c.GridZ = lattice.GridZ;
    c.CenterX = unit.CenterX;
    c.CenterY = unit.CenterY;
    c.CenterZ = unit.CenterZ;
    c.WXY2 = unit.WXY2;
    c.WZ2 = unit.WZ2;
    // x / w equals x * (1 / w) to the bit only when w is a power of two.
    c.ExactReciprocal = IsPowerOfTwo(unit.WXY2) && IsPowerOfTwo(unit.WZ2);
    c.InvWXY2 = 1.0 / unit.WXY2;
    c.InvWZ2 = 1.0 / unit.WZ2;
    c.MeanAtCenter = lattice.TimeStep * molecule.Brightness;
    c.SaturationPerStep = molecule.SaturationPerStep;
    c.StepLength = molecule.StepLength;
    c.BleachLimit = molecule.BleachLimit;
    c.Dark = static_cast<bool>(molecule.Dark);
    c.DarkIntervals = c.Dark && molecule.Dark->RecordIntervals;
    c.DarkDriven = c.Dark && molecule.Dark->ExcitationDriven;
    c.DarkSingle = c.Dark && molecule.Dark->States.size() == 1;

    // Far from the focus the mean is so small that exp(-mean) rounds to 1.0:
    // the Poisson draw then takes one uniform and yields 0, whatever the
    // uniform is. Below FarExponent the mean is under 2^-60, far inside the
    // 2^-54 where that holds, so the rounding of the approximate exponent
    // cannot cross the line. Farther out the mean underflows to 0, which
    // draws nothing: NearExponent and ZeroExponent enclose the line where
    // that happens (see UnderflowBand). A negative saturation or brightness
    // changes the mean's sign: no skip.
    c.FarExponent = -std::numeric_limits<double>::infinity();
    c.NearExponent = -std::numeric_limits<double>::infinity();
    c.ZeroExponent = -std::numeric_limits<double>::infinity();
    c.Bounded = false;
    const double m = c.MeanAtCenter;
    if (std::isfinite(m) && m > 0.0 && m < CRandom::PoissonMeanLimit &&
        !(c.SaturationPerStep < 0.0) && std::isfinite(c.InvWXY2) && std::isfinite(c.InvWZ2) &&
        c.InvWXY2 > 0.0 && c.InvWZ2 > 0.0)
    {
        const double far = std::log(0x1p-60 / m);
        const CUnderflowBand band = UnderflowBand(m);
        if (band.Near < far)
        {
            c.FarExponent = far;
            c.NearExponent = band.Near;
            c.ZeroExponent = band.Zero;
            c.Bounded = true;
        }
    }
    // Runs of steps far from the focus skip the exponent while the molecule
    // certainly stays in its region: between NearExponent and FarExponent,
    // or below ZeroExponent.
    c.FarSkipping = false;
    c.FarRadius = c.NearRadius = c.ZeroRadius = c.ScaledStep = 0.0;
    c.ReachesZero = true;
    if (c.Bounded && IsRegular(c))
    {
        const double fx = std::max(c.CenterX, c.GridX - c.CenterX);
        const double fy = std::max(c.CenterY, c.GridY - c.CenterY);
        const double fz = std::max(c.CenterZ, c.GridZ - c.CenterZ);
        const double deepest = MdeExponentByReciprocals(
            CFocusDistance<double>{fx * fx + fy * fy, fz * fz}, c.InvWXY2, c.InvWZ2);
        c.ReachesZero = !(deepest > c.ZeroExponent + 1.0);
        c.FarRadius = std::sqrt(-0.5 * c.FarExponent);
        c.NearRadius = std::sqrt(-0.5 * c.NearExponent);
        c.ZeroRadius = std::sqrt(-0.5 * c.ZeroExponent);
        c.ScaledStep = c.StepLength * std::sqrt(std::max(c.InvWXY2, c.InvWZ2));
        // Steps far below the coordinates' resolution could move a coordinate
        // by more than StepLength through rounding alone.
        const double edge = std::max({c.GridX, c.GridY, c.GridZ});
        const bool resolved = c.StepLength == 0.0 || c.StepLength >= edge * 0x1p-40;
        c.FarSkipping = resolved && std::isfinite(c.FarRadius) && std::isfinite(c.ZeroRadius);
    }
    return c;
}

} // namespace vdm
