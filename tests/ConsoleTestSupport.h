#pragma once

#include <string>

namespace vdm::test
{

// The parameter menu as it appears with every default, up to its prompt.
inline const std::string DefaultScreen =
    "\n\n"
    "************************************************\n"
    "*      Velkadrimonta Parameter Settings        *\n"
    "*\t\t\t\t\t\t\t*\n"
    "* Version: 1.02\t\t     \t\t\t\t*\n"
    "************************************************\n\n"
    "1.  Total step number:\t\t10000000\n"
    "2.  Minimal step size:\t\t0.02 um\n"
    "3.  Grid-Volume scaling:\t6\n\n"
    "4.  MDE lateral (wXY):\t\t0.5 um\n"
    "5.  MDE longitudinal (wZ):\t0.5 um\n\n"
    "6.  Tranmissionfaktor T:\t100 %\n"
    "7.  Shot-Noise:\t\t\t0 kcps\n"
    "8.  Dead-Time:\t\t\t0 s\n"
    "9.  AP-Fraction:\t\t0 %\n"
    "10. AP-Decay:\t\t\t0 s\n\n"
    "11. Save molecule trace:\toff\n\n"
    "*********** Grid-Volume **********\n"
    "Grid-X-Size:\t6 um\n"
    "Grid-Y-Size:\t6 um\n"
    "Grid-Z-Size:\t6 um\n"
    "\nEnter number (1, ..., 11) to change parameter or press (n) to continue: ";

} // namespace vdm::test
