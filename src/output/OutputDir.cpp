#include "output/OutputDir.h"
#include "output/OutputErrors.h"
#include "output/RunFiles.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <system_error>

namespace vdm
{

namespace fs = std::filesystem;

std::string DrawFolderName()
{
    std::string name;
    name.reserve(FolderNameLength);
    for (std::size_t i = 0; i < FolderNameLength; ++i)
    {
        name += FolderAlphabet[static_cast<std::size_t>(std::rand() % 62)];
    }
    return name;
}

std::string CreateOutputDirSeeded(unsigned seed, std::ostream& out, const fs::path& base)
{
    std::error_code ec;
    const fs::path cwd = base.empty() ? fs::current_path(ec) : fs::absolute(base, ec);
    if (ec)
    {
        throw COutputDirError((base.empty() ? "current_path(): " : "absolute(): ") + ec.message());
    }
    std::srand(seed);
    // Two runs started in the same second draw the same names; a name that is
    // taken (by a folder or anything else) is passed over for the next one of
    // the sequence, so no run writes into another run's folder. mkdir itself
    // decides, so a folder created between two runs' checks is never shared.
    // The path stays a path: a narrow string of a non-ASCII folder would not
    // convert back to the same folder on Windows.
    std::string name;
    fs::path outputDir;
    for (int attempt = 0; attempt < MaxFolderNameAttempts; ++attempt)
    {
        name = DrawFolderName();
        // One separator always appended, whatever the path ends with.
        outputDir = cwd;
        outputDir += fs::path::preferred_separator;
        outputDir += name;
        const bool created = fs::create_directory(outputDir, ec);
        if (created)
        {
            out << "create_directory() = " << std::quoted(outputDir.string()) << "\n";
            return name;
        }
        // No error and not created: an existing folder. EEXIST: any other entry.
        if (ec && ec != std::errc::file_exists)
        {
            break;
        }
        if (!ec)
        {
            ec = std::make_error_code(std::errc::file_exists);
        }
    }
    out << "create_directory() = " << std::quoted(outputDir.string()) << "\n" << std::flush;
    throw COutputDirError("create_directory(\"" + outputDir.string() + "\"): " + ec.message());
}

std::string CRunFiles::CreateOutputDir(std::ostream& out)
{
    return CreateOutputDirSeeded(static_cast<std::uint32_t>(std::time(nullptr)), out, BaseDir);
}

} // namespace vdm
