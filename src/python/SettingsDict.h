#pragma once

// A run's settings from Python: a dictionary read as the TOML table a run
// file gives, or a run file's path; and the Python exceptions of the
// refusals.

#include "app/RunFile.h"

#include <pybind11/pybind11.h>

#include <string>

namespace vdm::module
{

namespace py = pybind11;

// The source name of a dictionary's settings in the messages.
inline constexpr const char* DictSource = "settings";

[[noreturn]] void Raise(PyObject* type, const std::string& what);

// The settings of a dictionary (source: DictSource) or of the run file a path
// names (source: the path), checked as the program checks a run file; a
// refusal raises TypeError for a value of the wrong kind, else ValueError.
CRunSettings ReadSettings(const py::object& settings, std::string& source);

} // namespace vdm::module
