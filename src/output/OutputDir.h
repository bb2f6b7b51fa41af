#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace vdm
{

// Characters of the output folder's name, indexed by rand() % 62.
inline constexpr std::string_view FolderAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::size_t FolderNameLength = 15;
// Names drawn before giving up when every one names an existing entry.
inline constexpr int MaxFolderNameAttempts = 100;

// One folder name: FolderNameLength draws of rand() % 62 from the runtime's
// generator, as it stands (not seeded here).
std::string DrawFolderName();

// Seeds the runtime's generator with seed, then creates the first drawn name
// that names no existing entry of the base folder (empty: the current
// directory), announces its absolute path on out and returns the name.
// Throws COutputDirError.
std::string CreateOutputDirSeeded(unsigned seed, std::ostream& out,
                                  const std::filesystem::path& base = {});

} // namespace vdm
