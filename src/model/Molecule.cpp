#include "model/Molecule.h"

#include "model/Lattice.h"

namespace vdm
{

void CMolecule::Move(const CLattice& lattice)
{
    Move(lattice.GridX, lattice.GridY, lattice.GridZ);
}

namespace
{
// Strict comparisons: a coordinate exactly on a face stays and is no re-entry.
inline bool Wrap(double& p, double edge)
{
    if (p > edge)
    {
        p = 0.0;
        return true;
    }
    if (p < 0.0)
    {
        p = edge;
        return true;
    }
    return false;
}
} // namespace

void CMolecule::Move(double gridX, double gridY, double gridZ)
{
    switch (Random.UniformInt(1, 6))
    {
    case 1:
        X = X + StepLength;
        break;
    case 2:
        X = X - StepLength;
        break;
    case 3:
        Y = Y + StepLength;
        break;
    case 4:
        Y = Y - StepLength;
        break;
    case 5:
        Z = Z + StepLength;
        break;
    default:
        Z = Z - StepLength;
        break;
    }
    bool reentered = Wrap(X, gridX);
    reentered = Wrap(Y, gridY) || reentered;
    reentered = Wrap(Z, gridZ) || reentered;
    if (reentered)
    {
        EmittedPhotons = 0;
        Bleached = false;
    }
}

} // namespace vdm
