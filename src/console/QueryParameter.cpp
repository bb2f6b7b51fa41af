#include "console/DialogueLine.h"
#include "console/InputEnded.h"
#include "model/Lattice.h"

#include <locale>
#include <sstream>

namespace vdm
{

template <typename T>
bool CLattice::QueryParameter(const std::string& prompt, T& target, std::istream& in,
                              std::ostream& out)
{
    if (prompt.empty())
    {
        out << "CLattice::QueryParameter() error: empty string object !";
        return false;
    }
    for (;;)
    {
        // The injected stream is not tied to the output, so flush by hand
        // before waiting for the answer.
        out << prompt << std::flush;
        std::string line;
        if (!ReadDialogueLine(in, line))
        {
            throw CInputEnded(prompt);
        }
        // A fresh stream per attempt: no state of a rejected line survives.
        std::istringstream parser(line);
        parser.imbue(std::locale::classic());
        T value{};
        parser >> value;
        // The whole line must be the one value: eof proves nothing, not even
        // a blank, follows it.
        if (!parser.fail() && parser.eof())
        {
            target = value;
            return true;
        }
        out << "warning: wrong input format, please repeat input !" << std::endl;
    }
}

template bool CLattice::QueryParameter<std::uint32_t>(const std::string&, std::uint32_t&,
                                                      std::istream&, std::ostream&);
template bool CLattice::QueryParameter<std::uint64_t>(const std::string&, std::uint64_t&,
                                                      std::istream&, std::ostream&);
template bool CLattice::QueryParameter<double>(const std::string&, double&, std::istream&,
                                               std::ostream&);
template bool CLattice::QueryParameter<std::string>(const std::string&, std::string&, std::istream&,
                                                    std::ostream&);

} // namespace vdm
