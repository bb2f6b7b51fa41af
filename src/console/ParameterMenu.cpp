#include "console/DialogueLine.h"
#include "console/InputEnded.h"
#include "simulation/Lattice.h"

#include <locale>
#include <sstream>

namespace vdm
{

namespace
{

constexpr const char* MenuPrompt =
    "\nEnter number (1, ..., 11) to change parameter or press (n) to continue: ";
constexpr const char* InputErrorPrompt = "input error: please press (n) to continue: ";
constexpr const char* InvalidParameter = "error: invalid parameter !";

void WriteScreen(const CLattice& lattice, std::ostream& out)
{
    const CLattice::CDetectionUnit& unit = lattice.DetectionUnit;
    const CDetector& detector = unit.Detector;
    out << "\n\n";
    out << "************************************************\n";
    out << "*      Velkadrimonta Parameter Settings        *\n";
    out << "*\t\t\t\t\t\t\t*\n";
    out << "* Version: 1.02\t\t     \t\t\t\t*\n";
    out << "************************************************\n\n";
    out << "1.  Total step number:\t\t" << lattice.TotalSteps << std::endl;
    out << "2.  Minimal step size:\t\t" << lattice.MinStepSize << " um" << std::endl;
    out << "3.  Grid-Volume scaling:\t" << lattice.GridScaling << "\n\n";
    out << "4.  MDE lateral (wXY):\t\t" << unit.WXY << " um" << std::endl;
    out << "5.  MDE longitudinal (wZ):\t" << unit.WZ << " um\n\n";
    out << "6.  Tranmissionfaktor T:\t" << unit.Transmission << " %" << std::endl;
    out << "7.  Shot-Noise:\t\t\t" << detector.ShotNoise << " kcps" << std::endl;
    out << "8.  Dead-Time:\t\t\t" << detector.DeadTime << " s" << std::endl;
    out << "9.  AP-Fraction:\t\t" << detector.ApFraction << " %" << std::endl;
    out << "10. AP-Decay:\t\t\t" << detector.ApDecay << " s\n\n";
    out << "11. Save molecule trace:\t" << (lattice.SaveTrace ? "on\n\n" : "off\n\n");
    out << "*********** Grid-Volume **********" << std::endl;
    out << "Grid-X-Size:\t" << lattice.GridX << " um" << std::endl;
    out << "Grid-Y-Size:\t" << lattice.GridY << " um" << std::endl;
    out << "Grid-Z-Size:\t" << lattice.GridZ << " um" << std::endl;
    out << MenuPrompt << std::flush;
}

// One answer line; the prompt before it has been written and flushed.
std::string ReadChoice(std::istream& in, const char* prompt)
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

} // namespace

void CLattice::SetParameters(std::istream& in, std::ostream& out)
{
    CDetector& detector = DetectionUnit.Detector;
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
        switch (ItemNumber(line))
        {
        case 1:
            QueryParameter("enter total step nubmer: ", TotalSteps, in, out);
            break;
        case 2:
            QueryParameter("enter minimal step size in um: ", MinStepSize, in, out);
            break;
        case 3:
            QueryParameter("enter volume scaling factor: ", GridScaling, in, out);
            UpdateGrid();
            break;
        case 4:
            QueryParameter("enter MDE lateral (wXY) in um: ", DetectionUnit.WXY, in, out);
            UpdateGrid();
            break;
        case 5:
            QueryParameter("enter MDE longitudinal (wZ) in um: ", DetectionUnit.WZ, in, out);
            UpdateGrid();
            break;
        case 6:
            QueryParameter("enter transmission factor T in %: ", DetectionUnit.Transmission, in,
                           out);
            break;
        case 7:
            QueryParameter("enter shot noise in kcps: ", detector.ShotNoise, in, out);
            break;
        case 8:
            QueryParameter("enter dead time in s: ", detector.DeadTime, in, out);
            break;
        case 9:
            QueryParameter("enter AP-Fraction in %: ", detector.ApFraction, in, out);
            break;
        case 10:
            QueryParameter("enter AP-Decay in s: ", detector.ApDecay, in, out);
            break;
        case 11:
        {
            std::string answer;
            QueryParameter("save molecule trace (on/off): ", answer, in, out);
            if (answer == "on")
            {
                SaveTrace = true;
            }
            else if (answer == "off")
            {
                SaveTrace = false;
            }
            else
            {
                out << InvalidParameter;
            }
            break;
        }
        default:
            out << InvalidParameter;
            break;
        }
    }
}

} // namespace vdm
