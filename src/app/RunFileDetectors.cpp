// Several detectors in a run file: the [[detectors]] tables, each species'
// emission into their channels or its FRET pair, and the routing they give.

#include "app/RunFileReaders.h"

#include <algorithm>

namespace vdm
{

namespace runfile
{

namespace
{

// A channel name of the detectors, or a message naming them.
void CheckChannel(const std::string& channel, const std::vector<std::string>& channels,
                  const std::string& where)
{
    // Names are compared character by character, so "Red" does not match "red". A match returns
    // silently and falls through to nothing; the rest of the function builds the refusal.
    if (std::find(channels.begin(), channels.end(), channel) != channels.end())
    {
        return;
    }
    // The message lists the channels in the order given, as in "green, red", so that a mistyped
    // name can be compared with them.
    std::string list;
    for (const std::string& c : channels)
    {
        list += (list.empty() ? "" : ", ") + c;
    }
    Fail(where, "no detector sits behind channel " + channel + " (channels: " + list + ")");
}

// Reads the pair in stages: unknown keys are refused first, then the numbers are read by walking
// FretKeys, then the two channel names. The names are checked against the detectors' channels
// here, because ResolvedEmission later looks them up without a check of its own.
CFret ReadFret(const toml::node& node, const std::string& source, const std::string& prefix,
               const std::vector<std::string>& channels)
{
    const toml::table& table =
        TableAt(node, Where(source, &node, prefix), "a table of the FRET pair's values");
    // donor and acceptor are texts and so have no entry in FretKeys; without them here CheckKeys
    // would not know them. The views point at string constants, which outlive the vector.
    std::vector<std::string_view> known = {DonorKey, AcceptorKey};
    for (const CFretKey& key : FretKeys)
    {
        known.emplace_back(key.Value.Key);
    }
    CheckKeys(table, known, source, prefix);
    CFret fret;
    for (const CFretKey& key : FretKeys)
    {
        const toml::node* value = table.get(key.Value.Key);
        const std::string name = prefix + "." + key.Value.Key;
        // An empty Default marks a required key. This check must come before the assignment below,
        // which dereferences Default whenever the value is left out.
        if (value == nullptr && !key.Default)
        {
            Fail(Where(source, &node, name), std::string("missing (") + key.Value.Help + ")");
        }
        // The member pointer in the key's entry picks the field of fret to fill. std::get<double>
        // fits because each entry of FretKeys is of kind Real.
        fret.*key.Field = value == nullptr
                              ? *key.Default
                              : std::get<double>(ReadValue(*value, key.Value.Kind, key.Value.Range,
                                                           Where(source, value, name)));
    }
    // The three arrays run in parallel: index 0 is the donor and index 1 the acceptor in each of
    // them.
    std::string* ends[] = {&fret.Donor, &fret.Acceptor};
    const char* keys[] = {DonorKey, AcceptorKey};
    const char* helps[] = {DonorHelp, AcceptorHelp};
    for (std::size_t i = 0; i < 2; ++i)
    {
        *ends[i] = ReadName(table, keys[i], helps[i], source, prefix);
        CheckChannel(*ends[i], channels, Where(source, table.get(keys[i]), prefix + "." + keys[i]));
    }
    // ResolvedEmission assigns the donor's share to its channel and then the acceptor's to its
    // own. With one channel for both, the second assignment would overwrite the first.
    if (fret.Donor == fret.Acceptor)
    {
        Fail(Where(source, table.get(AcceptorKey), prefix + "." + AcceptorKey),
             "the acceptor's channel is the donor's; a FRET pair needs two channels");
    }
    return fret;
}

} // namespace

// Returns the detectors in file order, which carries meaning: the first one's channel takes the
// photons of a species without emission or fret, and the columns of RoutingTable follow the same
// order.
std::vector<CDetectorSettings> ReadDetectors(const toml::node& node, const std::string& source)
{
    const std::string where = Where(source, &node, DetectorsKey);
    const toml::array* array = node.as_array();
    // as_array gives null for a node of another type, so a plain value or a single [detectors]
    // table is refused here.
    if (array == nullptr)
    {
        FailType(where, "[[detectors]] tables are expected, not " + Described(node));
    }
    // An array that is present but empty is an error, unlike a missing one, which leaves the
    // menu's detector settings in force.
    if (array->empty())
    {
        Fail(where, "no detector: at least one [[detectors]] table is expected");
    }
    if (array->size() > MaxDetectors)
    {
        Fail(where, std::to_string(array->size()) + " detectors: at most " +
                        std::to_string(MaxDetectors) + " are allowed");
    }
    std::vector<std::string_view> known = {NameKey, ChannelKey};
    for (const CDetectorKey& key : DetectorKeys)
    {
        known.emplace_back(key.Value.Key);
    }
    // Filled one table at a time, so that each new name can be compared with those already
    // accepted.
    std::vector<CDetectorSettings> detectors;
    std::vector<std::pair<std::string, double>> splits; // per channel, so far
    for (std::size_t d = 0; d < array->size(); ++d)
    {
        // Messages count from 1: the table at index 0 is named "detectors[1]".
        const std::string prefix = std::string(DetectorsKey) + "[" + std::to_string(d + 1) + "]";
        const toml::node& element = *array->get(d);
        const toml::table& table =
            TableAt(element, Where(source, &element, prefix), "a table of the detector's values");
        CheckKeys(table, known, source, prefix);
        CDetectorSettings detector;
        detector.Name = ReadName(table, NameKey, NameHelp, source, prefix);
        // Comparing with the earlier detectors is enough to find each duplicate, and the message
        // then points at the later of the two names.
        for (const CDetectorSettings& before : detectors)
        {
            if (before.Name == detector.Name)
            {
                Fail(Where(source, table.get(NameKey), prefix + "." + NameKey),
                     "a second detector named \"" + detector.Name + "\"; names are unique");
            }
        }
        detector.Channel = ReadName(table, ChannelKey, ChannelHelp, source, prefix);
        // Left-out keys take the defaults of DetectorKeys. As split defaults to 1, two detectors
        // on one channel that both leave it out sum to 2 and are refused below.
        for (const CDetectorKey& key : DetectorKeys)
        {
            const toml::node* value = table.get(key.Value.Key);
            detector.*key.Field = value == nullptr
                                      ? key.Default
                                      : std::get<double>(ReadValue(
                                            *value, key.Value.Kind, key.Value.Range,
                                            Where(source, value, prefix + "." + key.Value.Key)));
        }
        auto channel =
            std::find_if(splits.begin(), splits.end(),
                         [&detector](const auto& c) { return c.first == detector.Channel; });
        if (channel == splits.end())
        {
            splits.emplace_back(detector.Channel, 0.0);
            // emplace_back may move the vector's storage, so the iterator is taken anew instead of
            // reusing the one from find_if.
            channel = splits.end() - 1;
        }
        channel->second += detector.Split;
        // Checked after each detector, so the message points at the one that goes over: splits of
        // 0.5, 0.5 and 0.2 on one channel fail at the third, with 1.2. A sum below 1 is accepted.
        // The slack lets a rounded sum such as 1.0000000000000002 pass.
        if (channel->second > 1.0 + SumSlack)
        {
            // Relies on split being the first entry of DetectorKeys. When the key was left out
            // there is no node for it, and the message points at the whole table.
            const toml::node* split = table.get(DetectorKeys[0].Value.Key);
            Fail(Where(source, split != nullptr ? split : &element, prefix + ".split"),
                 "the splits of channel " + detector.Channel + " sum to " +
                     RealText(channel->second) + ", more than 1");
        }
        // Moved last, because the checks above still read the detector's name and channel.
        detectors.push_back(std::move(detector));
    }
    return detectors;
}

// With neither key present the settings come back empty, which ResolvedEmission reads as all
// photons in the first detector's channel.
CEmissionSettings ReadEmission(const toml::table& species, const std::string& source,
                               const std::string& name, const std::vector<std::string>& channels)
{
    CEmissionSettings settings;
    const toml::node* emission = species.get(EmissionKey);
    const toml::node* fret = species.get(FretKey);
    // Runs before either key is read, so that without detectors the message says so, rather than
    // CheckChannel refusing a name against an empty list.
    for (const toml::node* given : {emission, fret})
    {
        if (given != nullptr && channels.empty())
        {
            Fail(Where(source, given, name + "." + (given == emission ? EmissionKey : FretKey)),
                 "there are no [[detectors]] whose channels it could name");
        }
    }
    if (emission != nullptr && fret != nullptr)
    {
        Fail(Where(source, fret, name + "." + FretKey),
             "a species has emission or fret, not both (fret gives its emission)");
    }
    if (fret != nullptr)
    {
        settings.Fret = ReadFret(*fret, source, name + "." + FretKey, channels);
    }
    if (emission != nullptr)
    {
        const std::string prefix = name + "." + EmissionKey;
        const toml::table& table =
            TableAt(*emission, Where(source, emission, prefix), "a table of fractions per channel");
        double sum = 0.0;
        // The keys of this table are themselves channel names, so CheckChannel takes the place of
        // CheckKeys. TOML forbids repeated keys, hence a channel occurs at most once.
        for (const auto& [key, value] : table)
        {
            const std::string channel(key.str());
            const std::string where = Where(source, &value, prefix + "." + channel);
            CheckChannel(channel, channels, where);
            const double fraction =
                std::get<double>(ReadValue(value, EValueKind::Real, {0.0, false, 1.0}, where));
            settings.Emission.emplace_back(channel, fraction);
            sum += fraction;
        }
        // Fractions of 0.6 and 0.3 pass and are kept as they are, not scaled up to 1; 0.8 and 0.3
        // are refused.
        if (sum > 1.0 + SumSlack)
        {
            Fail(Where(source, emission, prefix),
                 "the fractions sum to " + RealText(sum) + ", more than 1");
        }
    }
    return settings;
}

} // namespace runfile

// Lists each channel once, in order of first appearance: detectors on green, red, green give
// green, red. Positions in this list are the channel indices that ResolvedEmission and
// RoutingTable share.
std::vector<std::string> DetectorChannels(const CRunSettings& settings)
{
    std::vector<std::string> channels;
    for (const CDetectorSettings& detector : settings.Detectors)
    {
        if (std::find(channels.begin(), channels.end(), detector.Channel) == channels.end())
        {
            channels.push_back(detector.Channel);
        }
    }
    return channels;
}

// Gives one fraction per entry of DetectorChannels. A FRET pair takes precedence over emission,
// and emission over the default; channels that are not named stay at 0.
std::vector<double> ResolvedEmission(const CRunSettings& settings, std::size_t species)
{
    const std::vector<std::string> channels = DetectorChannels(settings);
    std::vector<double> perChannel(channels.size(), 0.0);
    // An unknown channel would give channels.size(), one past the end of perChannel. The names
    // must therefore belong to settings.Detectors, as ReadEmission ensures for a run file.
    const auto at = [&channels](const std::string& channel)
    {
        return static_cast<std::size_t>(std::find(channels.begin(), channels.end(), channel) -
                                        channels.begin());
    };
    // settings.Emission may be shorter than the list of species; a species beyond its end gets the
    // default.
    const CEmissionSettings* given =
        species < settings.Emission.size() ? &settings.Emission[species] : nullptr;
    if (given != nullptr && given->Fret)
    {
        const CFretShares shares = FretShares(*given->Fret);
        perChannel[at(given->Fret->Donor)] = shares.Donor;
        perChannel[at(given->Fret->Acceptor)] = shares.Acceptor;
    }
    else if (given != nullptr && !given->Emission.empty())
    {
        for (const auto& [channel, fraction] : given->Emission)
        {
            perChannel[at(channel)] = fraction;
        }
    }
    else if (!perChannel.empty())
    {
        // Without detectors there are no channels, and the result stays empty.
        perChannel[0] = 1.0;
    }
    return perChannel;
}

// One row per species and one column per detector, in the order of settings.Detectors. Without
// detectors each row is empty.
std::vector<std::vector<double>> RoutingTable(const CRunSettings& settings)
{
    const std::vector<std::string> channels = DetectorChannels(settings);
    std::vector<std::vector<double>> table;
    for (std::size_t s = 0; s < settings.Species.size(); ++s)
    {
        const std::vector<double> emission = ResolvedEmission(settings, s);
        std::vector<double> row;
        for (const CDetectorSettings& detector : settings.Detectors)
        {
            // The search always succeeds, since channels was built from these same detectors.
            const auto c = static_cast<std::size_t>(
                std::find(channels.begin(), channels.end(), detector.Channel) - channels.begin());
            // A species with 0.8 of its photons in green, seen by two green detectors of split
            // 0.5, gets 0.4 in each of their columns.
            row.push_back(emission[c] * detector.Split);
        }
        table.push_back(std::move(row));
    }
    return table;
}

} // namespace vdm
