/*
 * Builds and searches the emulated card's file tree, and encodes the control parameters of each
 * file. Each File owns its children through unique_ptr and points back to its parent; the root MF
 * has no parent, which is how Remove and Renumber recognise it. AddDf and AddEf check everything
 * before they create a file, using the same Child, ChildBySfi and FindByName lookups that serve
 * searches, so a refused call leaves the tree unchanged.
 */
#include "cardemu/FileSystem.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace CardEmu
{

namespace
{
// The length takes a single byte. Fcp stays far below 128 bytes, since a DF name has at most 16,
// so the short form is enough there.
void AppendTlv(Bytes& out, std::uint8_t tag, const Bytes& value)
{
    out.push_back(tag);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

Bytes Be16(std::size_t v)
{
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
}

bool StartsWith(const Bytes& whole, const Bytes& prefix)
{
    return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}
} // namespace

File* File::Child(std::uint16_t fid) const
{
    // kNoFid marks a DF without an identifier, so it must never match; this also lets several such
    // DFs share one parent.
    if (fid == kNoFid)
        return nullptr;
    for (const auto& c : children_)
        if (c->fid_ == fid)
            return c.get();
    return nullptr;
}

File* File::ChildBySfi(std::uint8_t sfi) const
{
    // Zero means that the EF has no short identifier. Returning null here lets AddEf create many
    // EFs without one in the same DF.
    if (sfi == 0)
        return nullptr;
    for (const auto& c : children_)
        if (c->IsEf() && c->sfi_ == sfi)
            return c.get();
    return nullptr;
}

Bytes File::Fcp() const
{
    Bytes body;
    if (IsEf())
    {
        AppendTlv(body, 0x80, Be16(data_.size()));
        AppendTlv(body, 0x82, {0x01}); // working EF, transparent
    }
    else
    {
        AppendTlv(body, 0x82, {0x38}); // DF
    }
    if (fid_ != kNoFid)
        AppendTlv(body, 0x83, Be16(fid_));
    if (!name_.empty())
        AppendTlv(body, 0x84, name_);
    // The short identifier sits in the upper five bits: SFI 1 is written as 08, SFI 30 as F0.
    if (sfi_ != 0)
        AppendTlv(body, 0x88, {static_cast<std::uint8_t>(sfi_ << 3)});
    AppendTlv(body, 0x8A, {0x05}); // operational state, activated
    Bytes out;
    AppendTlv(out, 0x62, body);
    return out;
}

FileSystem::FileSystem() : mf_(new File(File::Type::Df, kMfFid, nullptr)) {}

File& FileSystem::AddDf(File& parent, std::uint16_t fid, const Bytes& name)
{
    if (!parent.IsDf())
        throw std::invalid_argument("cardemu: a DF can only be created inside a DF");
    if (fid == kMfFid || fid == 0xFFFF)
        throw std::invalid_argument("cardemu: reserved file identifier");
    if (parent.Child(fid) != nullptr)
        throw std::invalid_argument("cardemu: file identifier already used in this DF");
    if (fid == kNoFid && name.empty())
        throw std::invalid_argument("cardemu: a DF needs a file identifier or a name");
    if (name.size() > 16)
        throw std::invalid_argument("cardemu: DF name longer than 16 bytes");
    // FindByName may also return a DF whose name merely begins with this one, so the names are
    // compared in full before the call is refused.
    if (!name.empty())
    {
        File* same = FindByName(name);
        if (same != nullptr && same->name() == name)
            throw std::invalid_argument("cardemu: DF name already used");
    }
    std::unique_ptr<File> df(new File(File::Type::Df, fid, &parent));
    df->name_ = name;
    parent.children_.push_back(std::move(df));
    return *parent.children_.back();
}

File& FileSystem::AddEf(File& parent, std::uint16_t fid, const Bytes& contents, std::uint8_t sfi)
{
    if (!parent.IsDf())
        throw std::invalid_argument("cardemu: an EF can only be created inside a DF");
    if (fid == kMfFid || fid == 0xFFFF || fid == kNoFid)
        throw std::invalid_argument("cardemu: reserved file identifier");
    if (parent.Child(fid) != nullptr)
        throw std::invalid_argument("cardemu: file identifier already used in this DF");
    if (sfi > 30)
        throw std::invalid_argument("cardemu: short file identifier outside 1..30");
    if (parent.ChildBySfi(sfi) != nullptr)
        throw std::invalid_argument("cardemu: short file identifier already used in this DF");
    std::unique_ptr<File> ef(new File(File::Type::Ef, fid, &parent));
    ef->data_ = contents;
    ef->sfi_ = sfi;
    parent.children_.push_back(std::move(ef));
    return *parent.children_.back();
}

void FileSystem::Remove(File& file)
{
    File* parent = file.parent();
    if (parent == nullptr)
        throw std::invalid_argument("cardemu: the MF cannot be removed");
    // Erasing the unique_ptr destroys the file and its whole subtree, so references and pointers
    // to any of them are invalid afterwards.
    auto& siblings = parent->children_;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [&file](const std::unique_ptr<File>& f) { return f.get() == &file; }),
                   siblings.end());
}

void FileSystem::Renumber(File& file, std::uint16_t fid)
{
    File* parent = file.parent();
    if (parent == nullptr || (parent->Child(fid) != nullptr && parent->Child(fid) != &file))
        throw std::invalid_argument("cardemu: FID taken");
    file.fid_ = fid;
}

File* FileSystem::Find(const std::vector<std::uint16_t>& path) const
{
    File* at = mf_.get();
    auto it = path.begin();
    // Both an empty path and {3F00} end at the MF; {3F00, 5015} and {5015} reach the same file.
    if (it != path.end() && *it == kMfFid)
        ++it;
    for (; it != path.end(); ++it)
    {
        if (!at->IsDf())
            return nullptr;
        at = at->Child(*it);
        if (at == nullptr)
            return nullptr;
    }
    return at;
}

File* FileSystem::FindByName(const Bytes& name) const
{
    if (name.empty())
        return nullptr;
    File* prefixMatch = nullptr;
    // Visits a DF before its children. An exact match ends the walk, while a prefix match is only
    // remembered, because an exact one may still follow: with A0 00 01 first and A0 00 later, a
    // search for A0 00 returns the later DF.
    std::function<File*(File*)> walk = [&](File* f) -> File*
    {
        if (f->IsDf() && !f->name().empty())
        {
            if (f->name() == name)
                return f;
            if (prefixMatch == nullptr && StartsWith(f->name(), name))
                prefixMatch = f;
        }
        for (const auto& c : f->children())
            if (File* hit = walk(c.get()))
                return hit;
        return nullptr;
    };
    if (File* exact = walk(mf_.get()))
        return exact;
    return prefixMatch;
}

} // namespace CardEmu
