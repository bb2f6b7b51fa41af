#pragma once

#include <iosfwd>

namespace vdm
{

// The dialogue as data, for the tools that write a run's answers: one JSON
// object with the program and its version, the menu's items with their keys,
// kinds, defaults and prompts, the values of a species and the cycles.
void WriteMenuDescription(std::ostream& out);

} // namespace vdm
