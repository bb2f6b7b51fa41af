#include "app/RunFile.h"

#include "app/RunFileReaders.h"
#include "app/RunFileTable.h"
#include "model/Lattice.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <string_view>

namespace vdm
{

namespace fs = std::filesystem;
using namespace runfile;

namespace
{

std::string ReadAll(const fs::path& path, const std::string& source)
{
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found)
    {
        Fail(source, "cannot read the run file: no such file");
    }
    if (ec)
    {
        Fail(source, "cannot read the run file: " + ec.message());
    }
    if (fs::is_directory(status))
    {
        Fail(source, "is a folder, not a run file");
    }
    if (!fs::is_regular_file(status))
    {
        // A FIFO or a device could block the reader or never end.
        Fail(source, "is not a regular file (a FIFO, a device or a socket); a run file is a "
                     "text file");
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > MaxRunFileBytes)
    {
        Fail(source, "is " + std::to_string(size) + " bytes long; a run file has at most " +
                         std::to_string(MaxRunFileBytes) + " bytes");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        Fail(source, "cannot be opened");
    }
    std::string text;
    text.resize(static_cast<std::size_t>(MaxRunFileBytes) + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad())
    {
        Fail(source, "cannot be read");
    }
    if (text.size() > MaxRunFileBytes)
    {
        Fail(source, "is longer than " + std::to_string(MaxRunFileBytes) +
                         " bytes; a run file has at most that");
    }
    if (text.find('\0') != std::string::npos)
    {
        Fail(source, "holds a NUL byte: it is not a text file");
    }
    return text;
}

// Once every key is read: what a run cannot do without, and the clock
// given without the time tags it is for.
void CheckRequired(const CRunSettings& settings, bool haveCycles, const toml::node* clock,
                   const std::string& source)
{
    if (!haveCycles)
    {
        Fail(source + ": cycles", std::string("missing (") + CyclesValue.Help + ")");
    }
    if (settings.Species.empty())
    {
        Fail(source + ": species",
             "missing: at least one [[species]] table with the keys molecules, "
             "diffusion_um2_per_s, brightness_photons_per_s, saturation_photons_per_s, "
             "bleach_limit_photons");
    }
    if (clock != nullptr && !settings.TimeTags)
    {
        Fail(Where(source, clock, ClockKey), "the tick of the time tags needs time_tags = true");
    }
}

} // namespace

CRunSettings::CRunSettings() : Clock(DefaultClock)
{
    // The defaults are those of a lattice as the program creates it.
    CLattice lattice(CRunSeed{0});
    for (std::size_t i = 0; i < MenuItems.size(); ++i)
    {
        std::visit([this, i](const auto* field) { Menu[i] = *field; }, MenuItems[i].Field(lattice));
    }
}

CRunSettings ReadRunTable(const toml::table& table, const std::string& source)
{
    CRunSettings settings;
    const auto known = TopKeys();
    bool haveCycles = false;
    const toml::node* clock = nullptr;
    const toml::node* excitation = nullptr;
    std::vector<const toml::table*> speciesTables;
    const toml::node* detectors = nullptr;
    std::vector<std::pair<std::string, const toml::node*>> menuDetectorKeys;
    for (const auto& [name, node] : table)
    {
        const std::string key(name.str());
        const std::string where = Where(source, &node, key);
        const auto item = std::find_if(MenuItems.begin(), MenuItems.end(),
                                       [&key](const CMenuItem& i) { return key == i.Key; });
        if (item != MenuItems.end())
        {
            const auto index = static_cast<std::size_t>(item - MenuItems.begin());
            settings.Menu[index] =
                ReadValue(node, KindOf(settings.Menu[index]), item->Range, where);
            if (std::find(MenuDetectorKeys.begin(), MenuDetectorKeys.end(), key) !=
                MenuDetectorKeys.end())
            {
                menuDetectorKeys.emplace_back(key, &node);
            }
        }
        else if (key == GridScalingZKey)
        {
            settings.GridScalingZ =
                std::get<double>(ReadValue(node, EValueKind::Real, GridScalingZValue.Range, where));
        }
        else if (key == CyclesValue.Key)
        {
            settings.Cycles = static_cast<std::uint32_t>(std::get<std::uint64_t>(
                ReadValue(node, CyclesValue.Kind, CyclesValue.Range, where)));
            haveCycles = true;
        }
        else if (key == SeedKey)
        {
            settings.Seed = ReadSeed(node, where);
        }
        else if (key == TimeTagsKey)
        {
            settings.TimeTags = std::get<bool>(ReadValue(node, EValueKind::Switch, {}, where));
        }
        else if (key == ClockKey)
        {
            settings.Clock =
                std::get<double>(ReadValue(node, EValueKind::Real, ClockValue.Range, where));
            clock = &node;
        }
        else if (key == ExcitationKey)
        {
            excitation = &node;
        }
        else if (key == DetectorsKey)
        {
            settings.Detectors = ReadDetectors(node, source);
            detectors = &node;
        }
        else if (key == SpeciesKey)
        {
            speciesTables = ReadSpeciesTables(node, source, where, settings);
        }
        else
        {
            FailUnknown(where, key, known);
        }
    }
    CheckRequired(settings, haveCycles, clock, source);
    if (excitation != nullptr)
    {
        settings.Excitation = ReadExcitation(*excitation, source, settings);
    }
    if (detectors != nullptr && !menuDetectorKeys.empty())
    {
        const auto& [key, node] = menuDetectorKeys.front();
        Fail(Where(source, node, key),
             "with [[detectors]] each detector has its own settings (dead_time_s, "
             "background_kcps, afterpulse_fraction_percent, afterpulse_decay_s); the menu's "
             "detector settings are not given");
    }
    const std::vector<std::string> channels = DetectorChannels(settings);
    for (std::size_t k = 0; k < speciesTables.size(); ++k)
    {
        settings.Emission.push_back(ReadEmission(
            *speciesTables[k], source, "species[" + std::to_string(k + 1) + "]", channels));
    }
    if (settings.Detectors.empty())
    {
        settings.Emission.clear();
    }
    return settings;
}

CRunSettings ReadRunText(std::string_view text, const std::string& source)
{
    toml::table table;
    try
    {
        table = toml::parse(text, source);
    }
    catch (const toml::parse_error& e)
    {
        std::string where = source;
        if (e.source().begin.line != 0)
        {
            where += ":" + std::to_string(e.source().begin.line);
        }
        Fail(where, "not a valid TOML file: " + std::string(e.description()));
    }
    return ReadRunTable(table, source);
}

CRunSettings ReadRunFile(const fs::path& path)
{
    const std::string source = path.string();
    const std::string text = ReadAll(path, source);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    {
        Fail(source, "is empty; a run file needs at least cycles and one [[species]] table");
    }
    return ReadRunText(text, source);
}

void ApplyRunSettings(const CRunSettings& settings, CLattice& lattice)
{
    for (std::size_t i = 0; i < MenuItems.size(); ++i)
    {
        std::visit([&settings, i](auto* field)
                   { *field = std::get<std::remove_pointer_t<decltype(field)>>(settings.Menu[i]); },
                   MenuItems[i].Field(lattice));
    }
    // The box and the focus follow the geometry's last values, as after the menu.
    lattice.GridScalingZ = settings.GridScalingZ.value_or(0.0);
    lattice.UpdateGrid();
    for (std::size_t k = 0; k < settings.Species.size(); ++k)
    {
        const auto& species = settings.Species[k];
        const auto count = [&species](ESpeciesValue v)
        { return static_cast<std::uint32_t>(std::get<std::uint64_t>(species[v])); };
        const auto real = [&species](ESpeciesValue v) { return std::get<double>(species[v]); };
        lattice.AddSpecies(count(SpeciesMolecules), real(SpeciesDiffusion), real(SpeciesBrightness),
                           count(SpeciesBleachLimit), real(SpeciesSaturation));
        if (k < settings.DarkStates.size() && !settings.DarkStates[k].empty())
        {
            lattice.SetDarkStates(k, settings.DarkStates[k]);
        }
    }
    for (std::size_t s = 0; s < settings.Lifetimes.size(); ++s)
    {
        lattice.SpeciesLifetime[s] = settings.Lifetimes[s].value_or(0.0);
    }
    lattice.Excitation = settings.Excitation;
    lattice.Cycles = settings.Cycles;
    if (!settings.Detectors.empty())
    {
        std::vector<CNamedDetector> detectors(settings.Detectors.size());
        for (std::size_t d = 0; d < detectors.size(); ++d)
        {
            const CDetectorSettings& given = settings.Detectors[d];
            CNamedDetector& detector = detectors[d];
            detector.Name = given.Name;
            detector.Channel = given.Channel;
            detector.Split = given.Split;
            detector.Detector.DeadTime = given.DeadTime;
            detector.Detector.ShotNoise = given.Background;
            detector.Detector.ApFraction = given.ApFraction;
            detector.Detector.ApDecay = given.ApDecay;
        }
        std::vector<CSpeciesEmission> emission;
        for (std::size_t s = 0; s < settings.Species.size(); ++s)
        {
            emission.push_back({ResolvedEmission(settings, s), s < settings.Emission.size()
                                                                   ? settings.Emission[s].Fret
                                                                   : std::nullopt});
        }
        lattice.SetDetectors(std::move(detectors), DetectorChannels(settings), std::move(emission));
    }
    if (settings.TimeTags)
    {
        lattice.TimeTagMode = true;
        lattice.TimeTags.Clock = settings.Clock;
    }
}

std::uint64_t DrawRunSeed()
{
    std::random_device device;
    const auto high = static_cast<std::uint64_t>(device());
    const auto low = static_cast<std::uint64_t>(device());
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // A system whose entropy source is a fixed sequence still gets the clock.
    return ((high << 32) | (low & 0xFFFFFFFFu)) ^ (now * 0x9E3779B97F4A7C15u);
}

} // namespace vdm
