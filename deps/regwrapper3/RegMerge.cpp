#include "RegMerge.h"

#include "RegFormat.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

namespace RegMerge
{
namespace
{
// A line of a key with its continuation lines: [begin, end) of the text, end past its line break.
struct Entry
{
    bool named = false; // a value line ("@" or a quoted name), not a comment or other text
    std::string_view name;
    size_t begin = 0;
    size_t end = 0;
};

struct Key
{
    std::string_view path;
    size_t begin = 0; // its key line
    size_t end = 0;   // past its last line that is not blank
    std::vector<Entry> entries;
};

bool IsBlank(std::string_view line)
{
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The keys of a text, split as the reader splits them; false when it would refuse a line.
bool Outline(std::string_view text, std::vector<Key>& keys)
{
    if (text.substr(0, RegFormat::kHeader.size()) != RegFormat::kHeader)
        return false;
    size_t pos = 0;
    RegFormat::NextLine(text, pos);
    while (pos < text.size())
    {
        const size_t at = pos;
        const std::string_view line = RegFormat::NextLine(text, pos);
        if (IsBlank(line))
            continue;
        if (line[0] == '[')
        {
            const size_t close = line.find(']');
            if (close == std::string_view::npos)
                return false;
            keys.push_back({line.substr(1, close - 1), at, pos, {}});
            continue;
        }
        if (keys.empty())
            continue; // between the header and the first key: no key's
        Key& key = keys.back();
        key.end = pos;
        if ((line[0] == ' ' || line[0] == '\t') && !key.entries.empty())
        {
            key.entries.back().end = pos;
            continue;
        }
        RegFormat::ValueLine value;
        if (RegFormat::SplitValueLine(line, value) != 0)
            return false;
        key.entries.push_back({line[0] == '@' || line[0] == '"', value.name, at, pos});
    }
    return true;
}

// The lines of [begin, end) of the text, each ended with CR LF.
std::string CrlfLines(std::string_view text, size_t begin, size_t end)
{
    std::string out;
    std::string_view part = text.substr(begin, end - begin);
    for (size_t pos = 0; pos < part.size();)
    {
        out.append(RegFormat::NextLine(part, pos));
        out += "\r\n";
    }
    return out;
}

bool HasValue(const Key& key, std::string_view name)
{
    return std::any_of(key.entries.begin(), key.entries.end(),
                       [&](const Entry& e) { return e.named && RegFormat::EqualNoCase(e.name, name); });
}

bool EndsWithBlankLine(const std::string& text)
{
    if (text.empty() || text.back() != '\n')
        return false;
    const size_t start = text.rfind('\n', text.size() - 2);
    return start != std::string::npos && IsBlank(std::string_view(text).substr(start + 1));
}

// Text put at a place of the user's text (replacing `replace` bytes there): the version line
// first, then values added to a key, then whole keys, each kind in the system copy's order.
struct Edit
{
    size_t at;
    size_t replace;
    int rank;
    size_t sequence;
    std::string text;
};

enum Rank
{
    kVersion,
    kValue,
    kKey,
};

// The user's text with what the system copy adds; with takeVersion the system copy's version line
// replaces the user's, and both must have one.
Result Merge(const std::string& user, const std::string& system, bool takeVersion, std::string& merged)
{
    std::vector<Key> userKeys, systemKeys;
    std::string_view userVersion, systemVersion;
    if (!Outline(user, userKeys) || (takeVersion && !RegFormat::ProductVersionLine(user, userVersion)))
        return Result::UserUnreadable;
    if (!Outline(system, systemKeys) ||
        (takeVersion && !RegFormat::ProductVersionLine(system, systemVersion)))
        return Result::SystemUnreadable;

    std::vector<Edit> edits;
    if (takeVersion)
        edits.push_back({static_cast<size_t>(userVersion.data() - user.data()), userVersion.size(), kVersion,
                         edits.size(), std::string(systemVersion)});
    for (const Key& key : systemKeys)
    {
        auto same = std::find_if(userKeys.begin(), userKeys.end(),
                                 [&](const Key& k) { return RegFormat::EqualNoCase(k.path, key.path); });
        if (same != userKeys.end())
        {
            for (const Entry& entry : key.entries)
                if (entry.named && !HasValue(*same, entry.name))
                    edits.push_back(
                        {same->end, 0, kValue, edits.size(), CrlfLines(system, entry.begin, entry.end)});
            continue;
        }
        // The user's keys are in key order, as the reader needs them; a key that only deeper
        // keys imply has no line and gets one before them.
        auto after = std::find_if(userKeys.begin(), userKeys.end(),
                                  [&](const Key& k) { return RegFormat::ComparePath(k.path, key.path) > 0; });
        std::string block = "[" + std::string(key.path) + "]\r\n";
        for (const Entry& entry : key.entries)
            block += CrlfLines(system, entry.begin, entry.end);
        block += "\r\n";
        edits.push_back({after != userKeys.end() ? after->begin : user.size(), 0, kKey, edits.size(), block});
    }
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b)
              { return std::tie(a.at, a.rank, a.sequence) < std::tie(b.at, b.rank, b.sequence); });

    std::string out;
    out.reserve(user.size() + system.size());
    size_t done = 0;
    for (const Edit& edit : edits)
    {
        out.append(user, done, edit.at - done);
        done = edit.at + edit.replace;
        if (edit.rank != kVersion && !out.empty() && out.back() != '\n')
            out += "\r\n"; // the user's last line had no line break
        if (edit.rank == kKey && !EndsWithBlankLine(out))
            out += "\r\n";
        out += edit.text;
    }
    out.append(user, done, std::string::npos);
    merged.swap(out);
    return Result::Merged;
}
} // namespace

Result MergeSystemCopy(const std::string& user, const std::string& system, std::string& merged)
{
    return Merge(user, system, true, merged);
}

Result MergeLayers(const std::string& upper, const std::string& lower, std::string& merged)
{
    return Merge(upper, lower, false, merged);
}
} // namespace RegMerge
