#pragma once

#include "ProcessSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

namespace vdm::test
{

// A new folder of its own under the system's temporary folder, removed when
// it goes: two builds, or two people, running the same test at once never
// share it.
class CScratchDir
{
public:
    explicit CScratchDir(const std::string& prefix) : Path(MakeTempDir(prefix)) {}
    ~CScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(Path, ec);
    }
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    const std::filesystem::path Path;
};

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

// A device that takes nothing: every write fails as on a full disk.
class CFullDevice : public std::streambuf
{
protected:
    int_type overflow(int_type) override
    {
        errno = ENOSPC;
        return traits_type::eof();
    }
    std::streamsize xsputn(const char*, std::streamsize) override
    {
        errno = ENOSPC;
        return 0;
    }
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

// Raw little-endian values of type T, as the count and time-tag files hold them.
template <typename T> std::vector<T> LittleEndian(const std::string& bytes)
{
    std::vector<T> values(bytes.size() / sizeof(T));
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        std::uint64_t v = 0;
        for (std::size_t b = sizeof(T); b-- > 0;)
        {
            v = v << 8 | static_cast<unsigned char>(bytes[i * sizeof(T) + b]);
        }
        values[i] = static_cast<T>(v);
    }
    return values;
}

// A photon count file read back as little-endian signed 32-bit values.
inline std::vector<std::int32_t> ReadCounts(const std::filesystem::path& path)
{
    return LittleEndian<std::int32_t>(ReadFile(path));
}

// The names of the entries of a folder.
inline std::set<std::string> FileNames(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
    {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Every file below dir, by its path relative to dir.
inline std::map<std::string, std::string> ReadFiles(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    {
        if (entry.is_regular_file())
        {
            files[std::filesystem::relative(entry.path(), dir).string()] = ReadFile(entry.path());
        }
    }
    return files;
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
