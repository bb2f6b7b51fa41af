#include "Version.h"
#include "console/DialogueItems.h"
#include "console/DialogueLine.h"
#include "console/InputEnded.h"
#include "model/Lattice.h"

#include <locale>
#include <sstream>
#include <string>

namespace vdm
{

namespace
{

const std::string MenuPrompt = "\nEnter number (1, ..., " + std::to_string(MenuItems.size()) +
                               ") to change parameter or press (n) to continue: ";
const std::string InputErrorPrompt = "input error: please press (n) to continue: ";
constexpr const char* InvalidParameter = "error: invalid parameter !";

struct CWriteValue
{
    std::ostream& Out;
    void operator()(const std::uint64_t* v) const { Out << *v; }
    void operator()(const double* v) const { Out << *v; }
    void operator()(const bool* v) const { Out << (*v ? "on" : "off"); }
};

void WriteScreen(CLattice& lattice, std::ostream& out)
{
    out << "\n\n";
    out << "************************************************\n";
    out << "*      Velkadrimonta Parameter Settings        *\n";
    out << "*\t\t\t\t\t\t\t*\n";
    out << "* Version: " << ProgramVersion << "\t\t     \t\t\t\t*\n";
    out << "************************************************\n\n";
    for (std::size_t i = 0; i < MenuItems.size(); ++i)
    {
        const CMenuItem& item = MenuItems[i];
        const std::size_t number = i + 1;
        out << number << (number < 10 ? ".  " : ". ") << item.Label;
        std::visit(CWriteValue{out}, item.Field(lattice));
        out << item.Unit;
        if (item.GroupEnds)
        {
            out << "\n\n";
        }
        else
        {
            out << std::endl;
        }
    }
    out << "*********** Grid-Volume **********" << std::endl;
    out << "Grid-X-Size:\t" << lattice.GridX << " um" << std::endl;
    out << "Grid-Y-Size:\t" << lattice.GridY << " um" << std::endl;
    out << "Grid-Z-Size:\t" << lattice.GridZ << " um" << std::endl;
    out << MenuPrompt << std::flush;
}

// One answer line; the prompt before it has been written and flushed.
std::string ReadChoice(std::istream& in, const std::string& prompt)
{
    std::string line;
    if (!ReadDialogueLine(in, line))
    {
        throw CInputEnded(prompt);
    }
    return line;
}

// The item number from the digits at the start of the line; what follows
// them is ignored. A number beyond 32 bits selects no item (0).
std::uint32_t ItemNumber(const std::string& line)
{
    std::istringstream parser(line);
    parser.imbue(std::locale::classic());
    std::uint32_t item = 0;
    parser >> item;
    return parser.fail() ? 0 : item;
}

// Asks for the item's new value and stores it.
struct CAskValue
{
    CLattice& Lattice;
    const char* Prompt;
    std::istream& In;
    std::ostream& Out;
    void operator()(std::uint64_t* v) const { Lattice.QueryParameter(Prompt, *v, In, Out); }
    void operator()(double* v) const { Lattice.QueryParameter(Prompt, *v, In, Out); }
    void operator()(bool* v) const
    {
        std::string answer;
        Lattice.QueryParameter(Prompt, answer, In, Out);
        if (answer == "on")
        {
            *v = true;
        }
        else if (answer == "off")
        {
            *v = false;
        }
        else
        {
            Out << InvalidParameter;
        }
    }
};

} // namespace

void CLattice::SetParameters(std::istream& in, std::ostream& out)
{
    for (;;)
    {
        WriteScreen(*this, out);
        const std::string line = ReadChoice(in, MenuPrompt);
        if (line == "n")
        {
            return;
        }
        if (line.empty() || line[0] < '0' || line[0] > '9')
        {
            // Only "n" leaves this loop, and it leaves the menu with it.
            for (;;)
            {
                out << InputErrorPrompt << std::flush;
                if (ReadChoice(in, InputErrorPrompt) == "n")
                {
                    return;
                }
            }
        }
        const std::uint32_t number = ItemNumber(line);
        if (number == 0 || number > MenuItems.size())
        {
            out << InvalidParameter;
            continue;
        }
        const CMenuItem& item = MenuItems[number - 1];
        std::visit(CAskValue{*this, item.Prompt, in, out}, item.Field(*this));
        if (item.UpdatesGrid)
        {
            UpdateGrid();
        }
    }
}

} // namespace vdm
