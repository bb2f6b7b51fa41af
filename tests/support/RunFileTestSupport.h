#pragma once

// Run files as text: read under the name the messages show, written back, and
// refused; what the run file and several-detector tests share.

#include "app/RunFile.h"

#include <optional>
#include <sstream>
#include <string>

namespace vdm::test
{

// One species of five molecules, as a run file's table.
inline const std::string OneSpecies =
    "[[species]]\nmolecules = 5\ndiffusion_um2_per_s = 10\n"
    "brightness_photons_per_s = 1e5\nsaturation_photons_per_s = 0\n"
    "bleach_limit_photons = 0\n";

// The text read as the run file t.toml.
inline CRunSettings ReadText(const std::string& text)
{
    return ReadRunText(text, "t.toml");
}

// The settings as run.toml.
inline std::string Written(const CRunSettings& settings)
{
    std::ostringstream out;
    WriteRunToml(out, settings);
    return out.str();
}

// The refusal of the text as t.toml; none where it is read.
inline std::optional<CRunFileError> RefusalOf(const std::string& text)
{
    try
    {
        ReadText(text);
    }
    catch (const CRunFileError& e)
    {
        return e;
    }
    return std::nullopt;
}

// The refusal's message, or "accepted".
inline std::string RefusalText(const std::string& text)
{
    const std::optional<CRunFileError> refusal = RefusalOf(text);
    return refusal ? refusal->what() : "accepted";
}

} // namespace vdm::test
