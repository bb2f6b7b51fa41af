/*
 * Moves a molecule one step of its random walk, with a single draw choosing axis and direction,
 * then brings it back in if it has left the box.
 */
#include "model/Molecule.h"

#include "model/Lattice.h"
#include "model/StepRules.h"

namespace vdm
{

void CMolecule::Move(const CLattice& lattice)
{
    Move(lattice.GridX, lattice.GridY, lattice.GridZ);
}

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
    if (OutsideBox(X, Y, Z, gridX, gridY, gridZ))
    {
        X = ReenteredCoordinate(X, gridX);
        Y = ReenteredCoordinate(Y, gridY);
        Z = ReenteredCoordinate(Z, gridZ);
        // Clearing the count together with the flag gives the re-entered molecule its whole photon
        // budget again.
        EmittedPhotons = 0;
        Bleached = false;
    }
}

} // namespace vdm
