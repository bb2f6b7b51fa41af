#pragma once

#include <iosfwd>

namespace vdm
{

// The dialogue as data, for the tools that write a run's answers: one JSON
// object with the program and its version, the menu's items with their keys,
// kinds, defaults and prompts, the values of a species and the cycles.
void WriteMenuDescription(std::ostream& out);

// What the analysis and the sweep read of the program's files, as one JSON
// object: the report's rows, headings and lines with their labels, units and
// fields, the file names as patterns, the menu's defaults and the clock's.
void WriteFactsDescription(std::ostream& out);

} // namespace vdm
