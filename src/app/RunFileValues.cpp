// The run file's values: a TOML node read as its key's kind and range, and
// the messages that name where and why a value is refused.

#include "app/RunFileReaders.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

namespace vdm::runfile
{

namespace
{

// The largest count that fits 32 bits, 4294967295, which a double holds exactly.
constexpr auto UInt32Max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// Words the range for a refusal. Whole numbers are written without a point: a minimum of 1 without
// a maximum gives "1 or more", while a real range from 0 to an open 1 gives "from 0.0 to below
// 1.0".
std::string RangeText(const CRange& range, bool whole)
{
    std::ostringstream text;
    const auto number = [whole](double v)
    { return whole ? std::to_string(static_cast<std::uint64_t>(v)) : RealText(v); };
    // An infinite maximum is handled apart, since converting it to an integer in number() would be
    // undefined.
    if (std::isinf(range.Max))
    {
        text << (range.MinOpen ? "more than " : "") << number(range.Min)
             << (range.MinOpen ? "" : " or more");
    }
    else
    {
        text << "from " << number(range.Min) << (range.MaxOpen ? " to below " : " to ")
             << number(range.Max);
    }
    return text.str();
}

// Levenshtein distance: the fewest insertions, deletions and replacements that turn a into b, so
// "sed" to "seed" is 1. One row is enough, as each cell needs just its left, upper and upper-left
// neighbours.
std::size_t EditDistance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
    {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        // Holds the upper-left cell, which the single row has already overwritten by the time the
        // next column needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Plain ASCII ranges do not depend on the locale, and a name of these characters can stand in TOML
// as a bare key or between quotes without escapes.
bool IsName(std::string_view text)
{
    return !text.empty() && text.size() <= 32 &&
           std::all_of(text.begin(), text.end(),
                       [](char c)
                       {
                           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                  (c >= '0' && c <= '9') || c == '_' || c == '-';
                       });
}

} // namespace

// A line of 0 means that the node did not come from a text, and the number is left out:
// "run.toml:12: seed" against "run.toml: seed".
std::string Where(const std::string& source, const toml::node* node, const std::string& key)
{
    std::string where = source;
    if (node != nullptr && node->source().begin.line != 0)
    {
        // Appended piece by piece: GCC 12 warns (-Wrestrict) on ":" + a temporary string.
        where += ':';
        where += std::to_string(node->source().begin.line);
    }
    return where + ": " + key;
}

// For a value of the right type that is refused, and for missing or unknown keys; FailType sets
// the error's flag for a wrong type.
[[noreturn]] void Fail(const std::string& where, const std::string& why)
{
    throw CRunFileError(where + ": " + why);
}

[[noreturn]] void FailType(const std::string& where, const std::string& why)
{
    throw CRunFileError(where + ": " + why, true);
}

std::string Described(const toml::node& node)
{
    std::ostringstream text;
    if (const auto* v = node.as_integer())
    {
        text << "the whole number " << v->get();
    }
    else if (const auto* f = node.as_floating_point())
    {
        text << "the real number " << RealText(f->get());
    }
    else if (const auto* b = node.as_boolean())
    {
        text << (b->get() ? "true" : "false");
    }
    else if (const auto* s = node.as_string())
    {
        text << "the text \"" << s->get() << "\"";
    }
    else if (node.is_array())
    {
        text << "an array";
    }
    else if (node.is_table())
    {
        text << "a table";
    }
    else
    {
        // What remains of TOML's types at this point are dates, times and the two together.
        text << "a date or time";
    }
    return text.str();
}

// The kind decides which type the result holds: bool for Switch, std::uint64_t for Steps and
// Count, double for Real. Callers unpack it with std::get on that basis, so a changed kind in a
// table needs its reader changed too.
CSettingValue ReadValue(const toml::node& node, EValueKind kind, const CRange& range,
                        const std::string& where)
{
    switch (kind)
    {
    case EValueKind::Switch:
        if (const auto* b = node.as_boolean())
        {
            return b->get();
        }
        FailType(where, "true or false is expected, not " + Described(node));
    case EValueKind::Steps:
    case EValueKind::Count:
    {
        // Strict on purpose of type: 5.0 is a real number in TOML and is refused for a whole one.
        const auto* v = node.as_integer();
        if (v == nullptr)
        {
            FailType(where, "a whole number is expected, not " + Described(node));
        }
        const std::int64_t value = v->get();
        // A Count is held to 32 bits even where its range allows more; Steps has just its range.
        const double max = kind == EValueKind::Count ? std::min(range.Max, UInt32Max) : range.Max;
        // The sign is tested by itself because the cast below would turn -1 into
        // 18446744073709551615.
        if (value < 0 || static_cast<double>(value) < range.Min || static_cast<double>(value) > max)
        {
            // States the capped maximum, so 5000000000 for a Count from 1 upwards is answered with
            // "from 1 to 4294967295".
            Fail(where, std::to_string(value) + " is out of range: " +
                            RangeText(CRange{range.Min, false, max}, true) + " is expected");
        }
        return static_cast<std::uint64_t>(value);
    }
    case EValueKind::Real:
    {
        double value = 0.0;
        if (const auto* f = node.as_floating_point())
        {
            value = f->get();
        }
        else if (const auto* i = node.as_integer())
        {
            // A whole number will do for a real one: 5 is read as 5.0.
            value = static_cast<double>(i->get());
        }
        else
        {
            FailType(where, "a number is expected, not " + Described(node));
        }
        // TOML can write inf and nan. This test comes before the range because nan compares false
        // with both limits and would pass.
        if (!std::isfinite(value))
        {
            Fail(where, "a finite number is expected, not " + RealText(value));
        }
        if (value < range.Min || (range.MinOpen && value == range.Min) || value > range.Max ||
            (range.MaxOpen && value == range.Max))
        {
            Fail(where,
                 RealText(value) + " is out of range: " + RangeText(range, false) + " is expected");
        }
        return value;
    }
    }
    Fail(where, "unknown kind");
}

// Suggests the nearest known key if it is near enough, else lists what is known.
[[noreturn]] void FailUnknown(const std::string& where, std::string_view key,
                              const std::vector<std::string_view>& known)
{
    std::string_view nearest;
    std::size_t best = std::numeric_limits<std::size_t>::max();
    for (const std::string_view k : known)
    {
        // A key without its unit (wxy for wxy_um) is as near as a typo.
        const std::size_t d = k.starts_with(key) && key.size() >= 3 ? 1 : EditDistance(key, k);
        // Strictly less, so the first of several equally near keys stays.
        if (d < best)
        {
            best = d;
            nearest = k;
        }
    }
    // Longer keys may be further off: 2 edits for a key of 3 letters, 4 for one of 8. With no
    // known keys best keeps its huge start value and the list is given.
    if (best <= 2 + key.size() / 4)
    {
        Fail(where, "unknown key; did you mean " + std::string(nearest) + "?");
    }
    std::string list;
    for (const std::string_view k : known)
    {
        list += (list.empty() ? "" : ", ") + std::string(k);
    }
    Fail(where, "unknown key (known here: " + list + ")");
}

// Looks at one level and stops at the first unknown key; the keys of a nested table have to be
// checked by a call of their own.
void CheckKeys(const toml::table& table, const std::vector<std::string_view>& known,
               const std::string& source, const std::string& prefix)
{
    for (const auto& [key, value] : table)
    {
        if (std::find(known.begin(), known.end(), key.str()) == known.end())
        {
            FailUnknown(Where(source, &value, prefix + "." + std::string(key.str())), key.str(),
                        known);
        }
    }
}

// The reference points into the node's tree and is good as long as that lives.
const toml::table& TableAt(const toml::node& node, const std::string& where, const char* what)
{
    const toml::table* table = node.as_table();
    if (table == nullptr)
    {
        FailType(where, std::string(what) + " is expected, not " + Described(node));
    }
    return *table;
}

std::string ReadName(const toml::table& table, const char* key, const char* help,
                     const std::string& source, const std::string& prefix)
{
    // Used for a missing key, which has only its table's line to point at; once the value is
    // found, its own line is named.
    const std::string where = Where(source, &table, prefix + "." + key);
    const toml::node* node = table.get(key);
    if (node == nullptr)
    {
        Fail(where, std::string("missing (") + help + ")");
    }
    const auto* text = node->as_string();
    const std::string at = Where(source, node, prefix + "." + key);
    if (text == nullptr)
    {
        FailType(at, "a text is expected, not " + Described(*node));
    }
    if (!IsName(text->get()))
    {
        Fail(at,
             "\"" + text->get() + "\" is not a name: 1 to 32 letters, digits, _ or - are expected");
    }
    return text->get();
}

} // namespace vdm::runfile
