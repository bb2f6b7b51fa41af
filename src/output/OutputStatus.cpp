#include "model/Lattice.h"

#include <iomanip>
#include <system_error>

namespace vdm
{

void CLattice::ReportOutputFailure(const std::string& path, const std::string& what,
                                   int errorNumber)
{
    // The streams do not always leave errno behind; 0 means the reason is lost.
    const std::string reason =
        errorNumber != 0 ? std::generic_category().message(errorNumber) : "unknown reason";
    *ErrorStream << "cannot " << what << ' ' << std::quoted(path) << ": " << reason << std::endl;
    OutputFailed = true;
}

void CLattice::ReportFailedWrite(const std::string& path, const std::string& what, int errorNumber)
{
    ReportOutputFailure(path, what, errorNumber);
    WriteFailed.store(true, std::memory_order_relaxed);
}

} // namespace vdm
