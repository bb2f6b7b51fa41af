#include "model/Lattice.h"

namespace vdm
{

// The lattice's file operations keep their names and their place in the run;
// what they write is the output's.

std::string CLattice::CreateOutputDir(std::ostream& out)
{
    return Output->CreateOutputDir(out);
}

void CLattice::OpenPhotonFile(std::uint32_t cycle, const std::string& outputFolderName,
                              std::string& outputFileList)
{
    Output->OpenPhotonFile(cycle, outputFolderName, outputFileList);
}

void CLattice::WritePhotonCounts()
{
    Output->WritePhotonCounts();
}

void CLattice::OpenTraceFiles(std::uint32_t cycle)
{
    Output->OpenTraceFiles(cycle);
}

void CLattice::WriteTraceLine(std::size_t species, std::size_t molecule)
{
    // A block of one step: the lines are the engine's, byte for byte.
    const CMolecule& mol = Species[species][molecule];
    const double position[3] = {mol.X, mol.Y, mol.Z};
    Output->WriteTraceBlock(species, molecule, {position, &mol.StepPhotons, 1});
}

void CLattice::CloseTraceFiles()
{
    Output->CloseTraceFiles();
}

void CLattice::WriteParameterFile(const std::string& reportPath, const std::string& outputFileList)
{
    Output->WriteParameterFile(reportPath, outputFileList);
}

} // namespace vdm
