#include "console/DialogueItems.h"
#include "model/Lattice.h"

namespace vdm
{

void CLattice::DefineMolecules(std::istream& in, std::ostream& out)
{
    std::uint32_t speciesCount = 0;
    QueryParameter(SpeciesCountPrompt, speciesCount, in, out);
    for (std::uint64_t k = 1; k <= speciesCount; ++k)
    {
        out << "\nMol.-Spezies #" << k << "\n";
        std::uint32_t count = 0;
        double diffusionConstant = 0.0; // um^2/s
        double brightness = 0.0;        // photons/s at the focus centre
        double saturationRate = 0.0;    // photons/s
        std::uint32_t bleachLimit = 0;  // photons
        QueryParameter(SpeciesValues[SpeciesMolecules].Prompt, count, in, out);
        QueryParameter(SpeciesValues[SpeciesDiffusion].Prompt, diffusionConstant, in, out);
        QueryParameter(SpeciesValues[SpeciesBrightness].Prompt, brightness, in, out);
        QueryParameter(SpeciesValues[SpeciesSaturation].Prompt, saturationRate, in, out);
        QueryParameter(SpeciesValues[SpeciesBleachLimit].Prompt, bleachLimit, in, out);
        // Asked before the bleach limit, passed after it.
        AddSpecies(count, diffusionConstant, brightness, bleachLimit, saturationRate);
    }
}

} // namespace vdm
