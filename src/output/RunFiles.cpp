#include "output/RunFiles.h"

#include "model/Lattice.h"

#include <iomanip>
#include <system_error>

namespace vdm
{

CRunFiles::CRunFiles(CLattice& lattice, std::ostream& errors)
    : ErrorStream(&errors), Lattice(lattice), Previous(lattice.Output)
{
    lattice.Output = this;
}

CRunFiles::~CRunFiles()
{
    Lattice.Output = Previous;
}

void CRunFiles::Progress(std::uint64_t step)
{
    if (Sink != nullptr && Sink->Progress)
    {
        Sink->Progress(step);
    }
}

void CRunFiles::ReportOutputFailure(const std::string& path, const std::string& what,
                                    int errorNumber)
{
    // The streams do not always leave errno behind; 0 means the reason is lost.
    const std::string reason =
        errorNumber != 0 ? std::generic_category().message(errorNumber) : "unknown reason";
    *ErrorStream << "cannot " << what << ' ' << std::quoted(path) << ": " << reason << std::endl;
    OutputFailed = true;
}

void CRunFiles::ReportFailedWrite(const std::string& path, const std::string& what, int errorNumber)
{
    ReportOutputFailure(path, what, errorNumber);
    WriteFailed.store(true, std::memory_order_relaxed);
}

} // namespace vdm
