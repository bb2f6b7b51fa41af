#pragma once

// The run file's reader for a TOML table built elsewhere (the Python
// module's dictionaries); apart because the TOML library is large.

#include "app/RunFile.h"

#include <toml++/toml.h>

namespace vdm
{

// Checks the table as a run file; the messages name source, the key, and the
// line where the table came from a text.
CRunSettings ReadRunTable(const toml::table& table, const std::string& source);

} // namespace vdm
