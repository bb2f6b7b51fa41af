#pragma once

#include "ProcessSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vdm::test
{

// Every test in a fresh folder of its own as the current directory, removed
// afterwards; the process's directory is restored even if the test changed it.
class CTempDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Home = std::filesystem::current_path();
        Dir = MakeTempDir("vdm-test-");
        std::filesystem::current_path(Dir);
    }
    void TearDown() override
    {
        std::filesystem::current_path(Home);
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }

    std::filesystem::path Home;
    std::filesystem::path Dir;
};

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A photon count file read back as little-endian signed 32-bit values.
inline std::vector<std::int32_t> ReadCounts(const std::filesystem::path& path)
{
    const std::string bytes = ReadFile(path);
    std::vector<std::int32_t> counts(bytes.size() / 4);
    for (std::size_t i = 0; i < counts.size(); ++i)
    {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b)
        {
            v = (v << 8) | static_cast<unsigned char>(bytes[4 * i + static_cast<std::size_t>(b)]);
        }
        counts[i] = static_cast<std::int32_t>(v);
    }
    return counts;
}

inline std::size_t CountLines(const std::string& text)
{
    std::size_t n = 0;
    for (const char c : text)
    {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

} // namespace vdm::test
