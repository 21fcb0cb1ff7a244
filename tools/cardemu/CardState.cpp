/*
 * Turns a card's file tree and its PIN, key or applet contents into lines of text and rebuilds
 * them from such lines. Saving walks the tree depth first, so a DF's line comes before those of
 * the files in it. Loading reads the whole image before it touches the card, removes files the
 * image does not name, applies the df and ef statements, and last the rest, which may refer to
 * files by path. PathOf and FileAt are the two directions of one path notation and must stay in
 * step.
 */
#include "cardemu/CardState.h"

#include "cardemu/Jc2Applet.h"
#include "cardemu/Pkcs15Image.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace CardEmu
{

namespace
{

std::string FidText(std::uint16_t fid)
{
    // Four hex digits and the terminating zero; a 16-bit FID cannot need more.
    char text[5];
    std::snprintf(text, sizeof text, "%04X", fid);
    return text;
}

std::string PathOf(const File& file)
{
    // The MF's own FID is written just for the MF itself: file 4101 in DF 4100 gives "4100/4101",
    // with no leading 3F00.
    if (file.parent() == nullptr)
        return "3F00";
    const std::string own = file.fid() != kNoFid ? FidText(file.fid()) : "@" + ToHex(file.name(), '\0');
    return file.parent()->parent() == nullptr ? own : PathOf(*file.parent()) + "/" + own;
}

File* Step(const File& parent, const std::string& element)
{
    // An '@' element is matched by name among the children without a FID, the same split PathOf
    // makes when it writes one.
    if (!element.empty() && element[0] == '@')
    {
        const Bytes name = FromHex(element.substr(1));
        for (const auto& child : parent.children())
            if (child->fid() == kNoFid && child->name() == name)
                return child.get();
        return nullptr;
    }
    return parent.Child(static_cast<std::uint16_t>(std::stoul(element, nullptr, 16)));
}

std::vector<std::string> Split(const std::string& path)
{
    std::vector<std::string> parts;
    std::stringstream in(path);
    for (std::string part; std::getline(in, part, '/');)
        parts.push_back(part);
    return parts;
}

File* FileAt(Card& card, const std::string& path)
{
    File* f = &card.Fs().Mf();
    try
    {
        // A leading 3F00 is skipped while still at the MF, and an empty path yields the MF. Once a
        // step finds nothing, f stays null through the remaining elements; an element that is not
        // hex makes stoul throw and ends as null too.
        for (const std::string& element : Split(path))
            if (f != nullptr && !(f == &card.Fs().Mf() && element == "3F00"))
                f = Step(*f, element);
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
    return f;
}

std::string RuleText(const AccessRule& rule)
{
    switch (rule.kind)
    {
    case AccessRule::Kind::Always:
        return "always";
    case AccessRule::Kind::Never:
        return "never";
    case AccessRule::Kind::Verified:
        // The reference is written in decimal, so 0x81 becomes "pin:129", which ReadRule reads
        // back in base 10.
        return "pin:" + std::to_string(rule.ref);
    }
    return "never";
}

// False for an unknown word or a bare "pin:". A reference that is not a number, as in "pin:x",
// throws std::invalid_argument instead, which LoadCardState reports with the line.
bool ReadRule(const std::string& text, AccessRule& rule)
{
    if (text == "always")
        rule = AccessRule::Always();
    else if (text == "never")
        rule = AccessRule::Never();
    else if (text.rfind("pin:", 0) == 0 && text.size() > 4)
        rule = AccessRule::Pin(static_cast<std::uint8_t>(std::stoul(text.substr(4))));
    else
        return false;
    return true;
}

void SaveFiles(const File& dir, std::ostream& out)
{
    for (const auto& child : dir.children())
    {
        const File& f = *child;
        if (f.IsDf())
        {
            out << "df " << PathOf(f);
            if (!f.name().empty())
                out << " aid " << ToHex(f.name(), '\0');
            out << '\n';
            SaveFiles(f, out);
            continue;
        }
        // The "-" for an empty EF keeps the data field present, since the loader demands four
        // fields after the path.
        out << "ef " << PathOf(f) << ' ' << unsigned(f.sfi()) << ' ' << RuleText(f.read) << ' '
            << RuleText(f.update) << ' ' << (f.data().empty() ? "-" : ToHex(f.data(), '\0')) << '\n';
    }
}

// Files below dir whose paths the image does not name; a removed DF takes its files with it.
void Unlisted(File& dir, const std::set<std::string>& listed, std::vector<File*>& out)
{
    // Paths are compared as text, so a listed path must be spelled as PathOf writes it. Files
    // inside an unlisted DF are not collected, or the caller would go on to remove files that went
    // with their DF.
    for (const auto& child : dir.children())
    {
        if (listed.count(PathOf(*child)) == 0)
            out.push_back(child.get());
        else if (child->IsDf())
            Unlisted(*child, listed, out);
    }
}

// A token without the Java Card v2 applet (the v1 cards) keeps its PINs and keys in the card's own
// ISO commands: they are its contents as much as its files.
Pkcs15::Pkcs15Card* OwnKeysToken(Card& card, const Jc2Applet* applet)
{
    // Null whenever there is an applet, so the contents beyond the files come from one of the two,
    // not both.
    return applet == nullptr ? dynamic_cast<Pkcs15::Pkcs15Card*>(&card) : nullptr;
}

struct Statement
{
    int line;
    std::string keyword;
    // Text after the keyword, leading blank included; the stream extraction that reads it skips
    // that blank.
    std::string rest;
};

} // namespace

void SaveCardState(Card& card, const Jc2Applet* applet, std::ostream& out)
{
    auto lock = card.Lock();
    SaveFiles(card.Fs().Mf(), out);
    if (applet != nullptr)
        applet->SaveState(out, PathOf);
    if (Pkcs15::Pkcs15Card* token = OwnKeysToken(card, applet))
    {
        token->Pins().SaveState(out);
        token->Crypto().SaveState(out);
    }
}

bool SaveCardState(Card& card, const Jc2Applet* applet, const std::string& file)
{
    const std::string temporary = file + ".tmp";
    {
        // The inner block closes the stream before the rename, and the flush precedes the test so
        // that errors in buffered output show up. Until the rename the previous file is untouched.
        std::ofstream out(temporary, std::ios::trunc);
        SaveCardState(card, applet, out);
        out.flush();
        if (!out)
            return false;
    }
    return std::rename(temporary.c_str(), file.c_str()) == 0;
}

void LoadCardState(Card& card, Jc2Applet* applet, std::istream& in, const std::string& source)
{
    std::vector<Statement> files;
    std::vector<Statement> others;
    std::set<std::string> listed;
    int number = 0;
    for (std::string text; std::getline(in, text);)
    {
        ++number;
        std::istringstream words(text);
        Statement s{number, {}, {}};
        // Blank lines and comments are skipped but still counted, so errors name the real line.
        if (!(words >> s.keyword) || s.keyword[0] == '#')
            continue;
        std::getline(words, s.rest);
        if (s.keyword == "df" || s.keyword == "ef")
        {
            std::istringstream r(s.rest);
            std::string path;
            r >> path;
            listed.insert(path);
            files.push_back(s);
        }
        else
        {
            others.push_back(s);
        }
    }
    auto fail = [&](int line, const std::string& what)
    { throw std::runtime_error(source + ":" + std::to_string(line) + ": " + what); };

    auto lock = card.Lock();
    // Selections point at the MF before any file goes away.
    card.Reset();
    if (applet != nullptr)
        applet->ClearState();
    Pkcs15::Pkcs15Card* token = OwnKeysToken(card, applet);
    // An image of an older build names no keys: the card keeps the ones it was made with.
    const bool keys =
        std::any_of(others.begin(), others.end(), [](const Statement& s) { return s.keyword == "ikey"; });
    if (token != nullptr && keys)
        token->Crypto().ClearKeys();
    // Collected first and removed afterwards, because a removal during the walk would change the
    // child list being iterated.
    std::vector<File*> gone;
    Unlisted(card.Fs().Mf(), listed, gone);
    for (File* f : gone)
        card.Fs().Remove(*f);

    for (const Statement& s : files)
    {
        std::istringstream r(s.rest);
        std::string path;
        r >> path;
        const std::vector<std::string> parts = Split(path);
        // For "4100/4101" this leaves "4100/", whose slash the next statement cuts off; for "4100"
        // it is empty and the parent is the MF.
        const std::string parentPath = path.substr(0, path.size() - parts.back().size());
        File* parent =
            parentPath.empty() ? &card.Fs().Mf() : FileAt(card, parentPath.substr(0, parentPath.size() - 1));
        File* file = FileAt(card, path);
        if (parent == nullptr || !parent->IsDf())
            fail(s.line, "no parent DF for " + path);
        try
        {
            const std::string& last = parts.back();
            const std::uint16_t fid =
                last[0] == '@' ? kNoFid : static_cast<std::uint16_t>(std::stoul(last, nullptr, 16));
            if (s.keyword == "df")
            {
                std::string word;
                std::string aid;
                if (r >> word && word == "aid")
                    r >> aid;
                // A DF that exists already is left as it is, name included.
                if (file == nullptr)
                    card.Fs().AddDf(*parent, fid, aid.empty() ? Bytes{} : FromHex(aid));
                continue;
            }
            unsigned sfi = 0;
            std::string read;
            std::string update;
            std::string data;
            AccessRule readRule;
            AccessRule updateRule;
            if (!(r >> sfi >> read >> update >> data) || !ReadRule(read, readRule) ||
                !ReadRule(update, updateRule))
                fail(s.line, "bad ef statement");
            const Bytes contents = data == "-" ? Bytes{} : FromHex(data);
            // The SFI counts just for an EF made here; an existing one keeps its own and takes the
            // image's data and rules.
            if (file == nullptr)
                file = &card.Fs().AddEf(*parent, fid, contents, static_cast<std::uint8_t>(sfi));
            file->data() = contents;
            file->read = readRule;
            file->update = updateRule;
        }
        catch (const std::invalid_argument& e)
        {
            // A malformed number ends up here and gains source and line. The std::runtime_error
            // thrown by fail is of another type and passes through unchanged.
            fail(s.line, e.what());
        }
    }
    for (const Statement& s : others)
    {
        std::istringstream r(s.rest);
        // With a token, its PINs are offered the statement first and its keys if they decline;
        // otherwise the applet gets it. With neither, any further statement is an error.
        const bool read =
            token != nullptr
                ? token->Pins().LoadStatement(s.keyword, r) || token->Crypto().LoadStatement(s.keyword, r)
                : applet != nullptr &&
                      applet->LoadStatement(s.keyword, r,
                                            [&](const std::string& p) { return FileAt(card, p); });
        if (!read)
            fail(s.line, "cannot read '" + s.keyword + "'");
    }
}

void LoadCardState(Card& card, Jc2Applet* applet, const std::string& file)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    LoadCardState(card, applet, in, file);
}

} // namespace CardEmu
