#include "simulation/Lattice.h"

#include <exception>
#include <iostream>

int main()
{
    try
    {
        vdm::CLattice lattice;
        return lattice.RunSimulation();
    }
    catch (const std::exception& e)
    {
        std::cerr << "error: " << e.what() << std::endl;
        return 1;
    }
}
