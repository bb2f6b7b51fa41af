#pragma once

#include <iostream>
#include <span>
#include <string_view>

namespace vdm
{

// The whole program for the arguments after its name: usage errors (status
// 2), help and version (status 1 when they cannot be written), or one run,
// seeded from the clock or from --seed. Returns the exit status; an exception
// of a standard facility (memory exhaustion, a length limit) ends the run with
// "error: " and its reason. A closed pipe fails writes instead of killing.
int RunProgram(std::span<const std::string_view> args, std::istream& in = std::cin,
               std::ostream& out = std::cout, std::ostream& err = std::cerr);

} // namespace vdm
