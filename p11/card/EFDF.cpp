#include "EFDF.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "AuthenticationObjectEntry.h"
#include "DefaultCommands.h"
#include "DerCodec.h"
#include "P15Application.h"
#include "P15FileRules.h"
#include "Prynn23Smartcard.h"
#include "TransportAPDU.h"

namespace
{
const unsigned char EndMarker = 0x00;

// An identifier 00 or FF at an element boundary ends the entries, whatever follows it (a half-written
// entry after the marker included).
bool IsEndMarker(const CDerString& element)
{
    const unsigned char first = static_cast<const unsigned char*>(element)[0];
    return first == 0x00 || first == 0xFF;
}

// Every directory's entries are a SEQUENCE or context-tagged (the other kinds of their choice): any
// other tag is no entry of any kind, only what a cut write left.
bool IsEntryTag(unsigned char tag)
{
    return tag == 0x30 || (tag & 0xC0) == 0x80;
}

// Whether every element inside a constructed element ends within it, all the way down. A write cut
// between its pieces can join one entry's start to another's end under a length that fits: the
// inner lengths of the join run past their parents. An entry's subclass attributes ([0]) are only
// measured, not entered: a key's subject name there may be free text.
bool InnerLengthsFit(const CBinString& der, bool entry = true)
{
    const unsigned char* p = der;
    size_t header = 0;
    size_t length = 0;
    if (!DerHeader(p, der.Length(), header, length) || header + length != der.Length())
        return false;
    if ((p[0] & 0x20) == 0)
        return true;
    for (size_t at = header; at < der.Length();)
    {
        size_t innerHeader = 0;
        size_t innerLength = 0;
        if (!DerHeader(p + at, der.Length() - at, innerHeader, innerLength) ||
            innerHeader + innerLength > der.Length() - at)
            return false;
        if (!(entry && p[at] == 0xA0) && !InnerLengthsFit(der.SubStr(at, innerHeader + innerLength), false))
            return false;
        at += innerHeader + innerLength;
    }
    return true;
}

// What a rewrite's filler begins with, so that a reader tells it from what an older cut left.
const unsigned char FillerMark[] = {0x44, 0x56, 0x46, 0x4C};

bool IsFiller(const CDerString& element)
{
    const CBinString value = element.Val();
    return element.RawTag() == 0x04 && element.IsValConsistent() && value.Length() >= sizeof FillerMark &&
           std::equal(FillerMark, FillerMark + sizeof FillerMark, static_cast<const unsigned char*>(value));
}

// The header of an element of size total that no directory holds as an entry (an OCTET STRING):
// what a rewrite puts over the entries it replaces. Sizes 130 and 259, which no shortest length
// form gives, take the next longer one.
CBinString FillerHeader(size_t total)
{
    unsigned char header[4] = {0x04};
    if (total >= 2 && total - 2 < 0x80)
    {
        header[1] = static_cast<unsigned char>(total - 2);
        return CBinString(header, 2);
    }
    if (total >= 3 && total - 3 <= 0xFF)
    {
        header[1] = 0x81;
        header[2] = static_cast<unsigned char>(total - 3);
        return CBinString(header, 3);
    }
    if (total >= 4 && total - 4 <= 0xFFFF)
    {
        header[1] = 0x82;
        header[2] = static_cast<unsigned char>((total - 4) >> 8);
        header[3] = static_cast<unsigned char>(total - 4);
        return CBinString(header, 4);
    }
    return CBinString();
}

// A filler of size total as its first command writes it: header and mark; empty when it does not
// fit in total.
CBinString Filler(size_t total)
{
    const CBinString header = FillerHeader(total);
    if (header.IsEmpty() || header.Length() + sizeof FillerMark > total)
        return CBinString();
    return header + CBinString(FillerMark, sizeof FillerMark);
}

// The most bytes a filler's first command writes.
const size_t FillerHead = 4 + sizeof FillerMark;
} // namespace

CEFDF::CEFDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card, unsigned short fid,
             unsigned char block)
    : TarskCard::CSmartcardFile(card, fid, block), mApplication(application), mCardObject(card)
{
    mBlockSize = ReadBlockSize;
}

CEFDF::~CEFDF()
{
    ClearEntries();
}

bool CEFDF::IgnoreRemainingData(const CBinString& data)
{
    return !mReadWhole && P15::EndMarkerReached(data);
}

void CEFDF::Invalidate()
{
    mLoaded = false;
    mAbsent = false;
    TarskCard::CSmartcardFile::Invalidate();
}

bool CEFDF::ReloadEntries()
{
    // Inside a lock for update the card's copy counts: another process may have written it.
    if (mLoaded && (mCardObject == nullptr || mCardObject->UpdateScope() == 0 ||
                    mCardObject->UpdateScope() == mCheckedScope))
        return true;
    bool changed = false;
    return ReadAgain(changed);
}

bool CEFDF::ReadAgain(bool& changed)
{
    changed = false;
    // A file the card said it does not have is not asked for again until the card changes.
    if (mAbsent && (mCardObject == nullptr || mCardObject->UpdateScope() == 0))
        return false;
    mCheckedScope = mCardObject ? mCardObject->UpdateScope() : 0;
    const CBinString before = mLoaded ? GetCache().SubStr(0, EntriesEnd(GetCache())) : CBinString();
    const bool wasLoaded = mLoaded;
    const bool held = mLoaded || mNumEntries > 0;
    CBinString heldEntries;
    EncodeEntries(heldEntries);
    // A failed earlier read leaves part of the file in the cache: read it all again.
    ClearCache();
    CBinString data;
    if (!ReadBinary(data, 0, Unknown))
    {
        mLoaded = false;
        const CIntrusivePtr<CTransportAPDU> transport = mCardObject ? mCardObject->GetTransport() : nullptr;
        const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
        mAbsent = mNumEntries == 0 && last && last->GetStatusWord() == 0x6A82;
        return false;
    }
    // Walked from a cut, the read may have taken a byte 00 inside an entry for the end marker: the
    // entries further on are looked for in the whole file.
    if (ShowsCut(data) && GetFileSize() != Unknown && data.Length() < GetFileSize())
    {
        ClearCache();
        mReadWhole = true;
        const bool read = ReadBinary(data, 0, Unknown);
        mReadWhole = false;
        if (!read)
        {
            mLoaded = false;
            return false;
        }
    }
    mReadInLock = mCardObject ? mCardObject->LockSerial() : 0;
    // The entries as they are: the table stays, and so do the entries' handles.
    if (wasLoaded && data.SubStr(0, EntriesEnd(data)) == before)
        return true;
    mLoaded = false;
    // Entries read again stay the objects they were, with the handles their objects know them by;
    // the others are kept aside, not deleted, since credentials point at the AODF's entries.
    std::vector<std::pair<CBinString, CEntry*>> known;
    for (unsigned i = 0; i < mNumEntries; ++i)
    {
        known.emplace_back(mEntries[i]->Encode(), mEntries[i]);
        mEntries[i] = nullptr;
    }
    mNumEntries = 0;
    mOverflow = false;
    const auto retire = [&]
    {
        for (auto& held : known)
            mRetired.emplace_back(held.second);
    };

    const CDerIterator elements(data);
    size_t pos = 0;
    size_t at = 0;
    mHalfWritten = false;
    // Past what a cut left, only whole entries that no entry before names are taken.
    bool cut = false;
    // The elements taken as entries: past a filler, one read again is the copy that a rewrite
    // shows before it covers the other.
    std::vector<CBinString> taken;
    bool filler = false;
    // What a write cut between its pieces left, from at on: the old bytes from any offset, whose
    // entries stand whole further on, though not where the element before says the next begins.
    // The list goes on at the first byte from which whole entries run to the end marker.
    const auto skipCut = [&]
    {
        mHalfWritten = cut = true;
        pos = data.Length();
        for (size_t next = at + 1; next < data.Length(); ++next)
            if (EntriesRunToEnd(data, next))
            {
                pos = next;
                break;
            }
    };
    const auto next = [&]
    {
        at = pos;
        return elements.GetNextDer(pos);
    };
    for (CDerString element = next(); element.Length() > 1 && !IsEndMarker(element); element = next())
    {
        // A rewrite's filler stands for entries that went: the ones after it are the new ones.
        if (IsFiller(element))
        {
            mHalfWritten = filler = true;
            continue;
        }
        // An element no directory holds (a tag of no entry's kind), one that runs past the file, or
        // two entries joined by a cut: whatever its fields say, no object is there. Past a cut, what
        // does not decode whole or repeats an entry read before is none either. The next write
        // goes whole.
        const bool joined =
            element.IsValConsistent() && IsEntryTag(element.RawTag()) && !InnerLengthsFit(element);
        if (!element.IsValConsistent() || joined)
        {
            skipCut();
            continue;
        }
        if (filler && std::find(taken.begin(), taken.end(), element) != taken.end())
        {
            mHalfWritten = true;
            continue;
        }
        const bool left = mNumEntries < MaxEntries && (cut || !IsEntryTag(element.RawTag()));
        CEntry* entry =
            mNumEntries < MaxEntries && IsEntryTag(element.RawTag()) ? NewEntry(element) : nullptr;
        if (left && (!entry || !IsWholeEntry(*entry) || HoldsSameObject(*entry)))
        {
            delete entry;
            skipCut();
            continue;
        }
        if (!entry)
        {
            mOverflow = mNumEntries >= MaxEntries;
            retire();
            return false;
        }
        // A change made where no room was left to stage it shows the new entry after the others
        // before the old one goes, and a move into a hole of its length shows an entry next to its
        // old copy: the later entry of an object is the object as it is now.
        if (IsWholeEntry(*entry) && NamesReplaceableObject(*entry))
        {
            for (unsigned i = 0; i < mNumEntries; ++i)
            {
                if (SameObject(*mEntries[i], *entry))
                {
                    mRetired.emplace_back(RemoveEntryAtIndex(i));
                    mHalfWritten = true;
                    break;
                }
            }
        }
        const CBinString encoded = entry->Encode();
        for (auto it = known.begin(); it != known.end(); ++it)
        {
            if (it->first == encoded)
            {
                delete entry;
                entry = it->second;
                known.erase(it);
                break;
            }
        }
        mEntries[mNumEntries++] = entry;
        taken.push_back(element);
    }
    retire();
    mLoaded = true;
    CBinString now;
    EncodeEntries(now);
    changed = !(now == heldEntries);
    // Someone else changed the entries: whoever shows objects of them must follow.
    if (held && changed)
        mChangedBehind = true;
    return true;
}

bool CEFDF::ShowsCut(const CBinString& data)
{
    const CDerIterator elements(data);
    size_t pos = 0;
    for (CDerString element = elements.GetNextDer(pos); element.Length() > 1 && !IsEndMarker(element);
         element = elements.GetNextDer(pos))
        if (!IsFiller(element) &&
            (!element.IsValConsistent() || !IsEntryTag(element.RawTag()) || !InnerLengthsFit(element)))
            return true;
    return false;
}

bool CEFDF::IsWholeEntry(CEntry& entry)
{
    // A data object of this library always points at its value.
    return entry.IsWhole() && (entry.whatTypeAmI() != CEntry::TypeDataObject || entry.GetPath().count != 0);
}

bool CEFDF::EntriesRunToEnd(const CBinString& data, size_t at)
{
    const CDerIterator elements(data);
    const unsigned char* bytes = data;
    unsigned count = 0;
    // A file full to its last byte has no end marker.
    for (size_t pos = at; pos < data.Length();)
    {
        if (bytes[pos] == 0x00 || bytes[pos] == 0xFF)
            return count > 0;
        const CDerString element = elements.GetNextDer(pos);
        if (element.Length() <= 1)
            return false;
        if (IsFiller(element))
            continue;
        if (!element.IsValConsistent() || !IsEntryTag(element.RawTag()) || !InnerLengthsFit(element))
            return false;
        const std::unique_ptr<CEntry> entry(NewEntry(element));
        if (!entry || !IsWholeEntry(*entry))
            return false;
        ++count;
    }
    return count > 0;
}

bool CEFDF::SameObject(const CEntry& a, const CEntry& b)
{
    const TarskCard::BlockPath& path = a.GetPath();
    const TarskCard::BlockPath& at = b.GetPath();
    return a.GetID() == b.GetID() && a.GetKeyReference() == b.GetKeyReference() && at.count == path.count &&
           std::equal(at.fids, at.fids + at.count, path.fids) && at.offset == path.offset;
}

bool CEFDF::HoldsSameObject(const CEntry& entry) const
{
    for (unsigned i = 0; i < mNumEntries; ++i)
        if (SameObject(*mEntries[i], entry))
            return true;
    return false;
}

bool CEFDF::NamesReplaceableObject(const CEntry& entry) const
{
    // Credentials are held by address and several may share what names them.
    return !dynamic_cast<const CEFAuthenticationObjectsDF*>(this) &&
           (entry.GetID().Length() != 0 || entry.GetPath().count != 0);
}

CK_RV CEFDF::RewriteIfHalfWritten()
{
    if (!mHalfWritten)
        return CKR_OK;
    // Another process may have put it back whole meanwhile.
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    return mHalfWritten ? UpdateEntries() : CKR_OK;
}

bool CEFDF::TakeChangedBehind()
{
    const bool changed = mChangedBehind;
    mChangedBehind = false;
    return changed;
}

bool CEFDF::EncodeEntries(CBinString& out) const
{
    out = CBinString();
    for (unsigned i = 0; i < mNumEntries; ++i)
    {
        const CDerString der = mEntries[i]->Encode();
        if (der.Length() == 0)
            return false;
        out += der;
    }
    return true;
}

CK_RV CEFDF::UpdateEntries()
{
    CBinString bytes;
    // Writing the others without it would drop the entry from the card.
    if (!EncodeEntries(bytes))
        return CKR_DEVICE_ERROR;
    return UpdateEntries(bytes);
}

// Where the entries of the bytes end (the end marker, or the end of the bytes).
size_t CEFDF::EntriesEnd(const CBinString& bytes)
{
    const CDerIterator elements(bytes);
    size_t pos = 0;
    size_t end = 0;
    for (CDerString element = elements.GetNextDer(pos);
         element.Length() > 1 && !IsEndMarker(element) && element.IsValConsistent();
         element = elements.GetNextDer(pos))
        end = pos;
    return end;
}

TarskCard::RV CEFDF::WritePieces(const CBinString& data, size_t start, size_t stop, const CBinString& old)
{
    const unsigned long room = mFileSize == Unknown ? Unknown : (mFileSize > start ? mFileSize - start : 0);
    // Data the file cannot hold is refused by the card layer, unsent.
    if (room != Unknown && stop - start > room)
        return mCard->UpdateBinary(PathFrom(start, room), data.SubStr(start, stop - start), false);
    const size_t piece = CDefaultCommands::ChunkSize;
    for (size_t at = start; at < stop; at += piece)
    {
        const size_t n = std::min(piece, stop - at);
        const TarskCard::RV rv = mCard->UpdateBinary(
            PathFrom(at, mFileSize == Unknown ? Unknown : mFileSize - at), data.SubStr(at, n), false);
        if (rv == TarskCard::RV_OK)
            continue;
        // What went out before the refusal goes back as the card held it.
        const size_t known = std::min(at, old.Length());
        for (size_t back = start; back < known; back += piece)
            mCard->UpdateBinary(PathFrom(back, Unknown), old.SubStr(back, std::min(piece, known - back)),
                                false);
        return rv;
    }
    return TarskCard::RV_OK;
}

size_t CEFDF::ElementStart(const CBinString& bytes, size_t at)
{
    const CDerIterator elements(bytes);
    size_t pos = 0;
    size_t begin = 0;
    for (CDerString element = elements.GetNextDer(pos);
         element.Length() > 1 && !IsEndMarker(element) && element.IsValConsistent() && pos <= at;
         element = elements.GetNextDer(pos))
        begin = pos;
    return begin;
}

TarskCard::RV CEFDF::WriteAt(size_t offset, const CBinString& bytes, bool firstPieceLast)
{
    const size_t piece = CDefaultCommands::ChunkSize;
    const size_t pieces = (bytes.Length() + piece - 1) / piece;
    for (size_t k = 0; k < pieces; ++k)
    {
        // Back to front, the first piece last: what it covers is what a reader sees first.
        const size_t i = firstPieceLast ? (k + 1) % pieces : k;
        const size_t at = i * piece;
        const size_t n = std::min(piece, bytes.Length() - at);
        const TarskCard::RV rv = mCard->UpdateBinary(
            PathFrom(offset + at, mFileSize == Unknown ? Unknown : mFileSize - offset - at),
            bytes.SubStr(at, n), false);
        if (rv != TarskCard::RV_OK)
            return rv;
    }
    return TarskCard::RV_OK;
}

bool CEFDF::RoomToStage(const CBinString& data, size_t from, size_t oldEnd)
{
    const size_t tail = data.Length() - from;
    const size_t staged = std::max(oldEnd + 1, from + tail);
    if (Filler(staged - from).IsEmpty())
        return false;
    const size_t need = staged + tail;
    if (mFileSize == Unknown || need > mFileSize)
        ResizeFile(need, mFileSize);
    return mFileSize != Unknown && need <= mFileSize;
}

CEFDF::Staged CEFDF::RewriteStaged(const CBinString& data, size_t from, size_t oldEnd)
{
    if (!RoomToStage(data, from, oldEnd))
        return Staged::NotMade;
    // The new entries from the first changed one, with the end marker: staged past the old end
    // marker, where no reader looks and the place they go to later does not reach.
    const CBinString tail = data.SubStr(from, data.Length() - from);
    const size_t staged = std::max(oldEnd + 1, from + tail.Length());
    const CBinString filler = Filler(staged - from);
    mLastWrite = WriteAt(staged, tail, false);
    // One command turns the old entries from there on into a filler the readers skip, which ends
    // where the staged ones begin: before it the card lists the old entries, after it the new.
    if (mLastWrite == TarskCard::RV_OK)
        mLastWrite = WriteAt(from, filler, false);
    if (mLastWrite != TarskCard::RV_OK)
        return Staged::Refused;
    // In place behind the filler, its header last: the write that covers it shows them there and
    // ends the list.
    if (WriteAt(from, tail, true) == TarskCard::RV_OK || WriteAt(from, tail, true) == TarskCard::RV_OK)
        return Staged::Done;
    return Staged::Untidy;
}

bool CEFDF::RemovableInPlace(const CBinString& old, const CBinString& data, size_t from, size_t oldEnd) const
{
    // Only whole elements removed: the old bytes after them are the new ones.
    if (mFileSize == Unknown || data.Length() < from + 1)
        return false;
    const size_t kept = data.Length() - from - 1;
    if (oldEnd < from + kept + FillerHead || !(old.SubStr(oldEnd - kept, kept) == data.SubStr(from, kept)))
        return false;
    const CDerIterator elements(data.SubStr(from, kept));
    size_t pos = 0;
    for (CDerString element = elements.GetNextDer(pos); element.Length() > 1;
         element = elements.GetNextDer(pos))
        if (element.Length() < FillerHead)
            return false;
    return true;
}

CEFDF::Staged CEFDF::RemoveInPlace(const CBinString& old, const CBinString& data, size_t from, size_t oldEnd)
{
    if (!RemovableInPlace(old, data, from, oldEnd))
        return Staged::NotMade;
    const size_t kept = data.Length() - from - 1;
    std::deque<CBinString> queue;
    const CDerIterator elements(data.SubStr(from, kept));
    size_t pos = 0;
    for (CDerString element = elements.GetNextDer(pos); element.Length() > 1;
         element = elements.GetNextDer(pos))
        queue.push_back(element);
    size_t at = from;
    size_t hole = oldEnd - from - kept;
    size_t end = oldEnd;
    // The filler over what goes: before this command the card lists the old entries, after it the
    // new ones.
    mLastWrite = WriteAt(at, Filler(hole), false);
    if (mLastWrite != TarskCard::RV_OK)
        return Staged::Refused;
    const auto write = [this](size_t offset, const CBinString& bytes)
    { return WriteAt(offset, bytes, false) == TarskCard::RV_OK; };
    while (!queue.empty())
    {
        const CBinString entry = queue.front();
        queue.pop_front();
        const size_t n = entry.Length();
        if (n + FillerHead <= hole)
        {
            // Its body and a filler after it inside the hole, then its head: shown here, and its
            // old copy, a repeat past that filler, goes under the filler.
            const size_t head = Filler(hole).Length();
            if (!write(at + head, entry.SubStr(head, n - head)) || !write(at + n, Filler(hole - n)) ||
                !write(at, entry.SubStr(0, head)) || !write(at + n, Filler(hole)))
                return Staged::Untidy;
            at += n;
            continue;
        }
        // Just as long as the hole, and of an object a reader takes once from two entries: its body
        // inside the hole, then its head, which shows it next to its old copy; that goes under the
        // filler.
        const std::unique_ptr<CEntry> named(n == hole ? NewEntry(entry) : nullptr);
        if (named && IsWholeEntry(*named) && NamesReplaceableObject(*named))
        {
            const size_t head = Filler(hole).Length();
            if (!write(at + head, entry.SubStr(head, n - head)) || !write(at, entry.SubStr(0, head)) ||
                !write(at + n, Filler(hole)))
                return Staged::Untidy;
            at += n;
            continue;
        }
        // Too long for the hole: shown again at the end of the list first, then the hole takes its
        // old place as well.
        if (end + n + 1 > mFileSize)
            return Staged::Untidy;
        if (!write(end + 1, entry.SubStr(1, n - 1) + CBinString(&EndMarker, 1)) ||
            !write(end, entry.SubStr(0, 1)) || !write(at, Filler(hole + n)))
            return Staged::Untidy;
        end += n;
        hole += n;
        queue.push_back(entry);
    }
    return write(at, CBinString(&EndMarker, 1)) ? Staged::Done : Staged::Untidy;
}

bool CEFDF::ReplaceableInPlace(const CBinString& old, const CBinString& data, size_t from, size_t oldEnd,
                               CBinString& grown, CBinString& tidy)
{
    if (data.Length() < from + 1)
        return false;
    size_t pos = from;
    const CDerString was = CDerIterator(old).GetNextDer(pos);
    const size_t oldLength = pos - from;
    pos = from;
    const CDerString now = CDerIterator(data).GetNextDer(pos);
    const size_t newLength = pos - from;
    if (was.Length() <= 1 || now.Length() <= 1 || !was.IsValConsistent() || !now.IsValConsistent() ||
        !IsEntryTag(now.RawTag()) || from + oldLength > oldEnd)
        return false;
    // Only that element changed: the ones after it are the same.
    const size_t after = oldEnd - from - oldLength;
    if (data.Length() != from + newLength + after + 1 ||
        !(old.SubStr(from + oldLength, after) == data.SubStr(from + newLength, after)))
        return false;
    // Two entries of different objects side by side would show both.
    const std::unique_ptr<CEntry> before(NewEntry(was.SubStr(0, oldLength)));
    const std::unique_ptr<CEntry> changed(NewEntry(now.SubStr(0, newLength)));
    if (!before || !changed || !IsWholeEntry(*changed) || !NamesReplaceableObject(*changed) ||
        !SameObject(*before, *changed))
        return false;
    const size_t need = oldEnd + newLength + 1;
    if (mFileSize == Unknown || need > mFileSize)
        ResizeFile(need, mFileSize);
    if (mFileSize == Unknown || need > mFileSize)
        return false;
    const CBinString entry = data.SubStr(from, newLength);
    const CBinString end(&EndMarker, 1);
    grown = old.SubStr(0, oldEnd) + entry + end;
    tidy = old.SubStr(0, from) + old.SubStr(from + oldLength, after) + entry + end;
    return RemovableInPlace(grown, tidy, from, oldEnd + newLength);
}

CEFDF::Staged CEFDF::ReplaceInPlace(const CBinString& old, const CBinString& data, size_t from, size_t oldEnd)
{
    CBinString grown;
    CBinString tidy;
    if (!ReplaceableInPlace(old, data, from, oldEnd, grown, tidy))
        return Staged::NotMade;
    const size_t added = grown.Length() - oldEnd - 1;
    // The new entry after the others, its first byte over the end marker last: the command that
    // writes it shows the change.
    mLastWrite = WriteAt(oldEnd + 1, grown.SubStr(oldEnd + 1, added), false);
    if (mLastWrite == TarskCard::RV_OK)
        mLastWrite = WriteAt(oldEnd, grown.SubStr(oldEnd, 1), false);
    if (mLastWrite != TarskCard::RV_OK)
        return Staged::Refused;
    // Made: what follows only takes the old entry out, and whatever stops it leaves the change
    // for the next write to tidy.
    RemoveInPlace(grown, tidy, from, oldEnd + added);
    return Staged::Untidy;
}

CK_RV CEFDF::UpdateEntries(const CBinString& bytes)
{
    const CBinString data = bytes + CBinString(&EndMarker, 1);
    // The card's bytes as last read or written from the start of the file.
    const CBinString old = GetCacheOffset() == 0 ? GetCache() : CBinString();
    const unsigned char* next = data;
    const unsigned char* before = old;
    const size_t length = data.Length();
    const size_t common = std::min(length, old.Length());
    const size_t start = std::mismatch(next, next + common, before).first - next;
    size_t stop = length;
    if (length <= old.Length())
    {
        while (stop > start && next[stop - 1] == before[stop - 1])
            --stop;
        if (stop == start)
            return CKR_OK;
    }
    const size_t oldEnd = EntriesEnd(old);
    const bool markedEnd = oldEnd < old.Length() && (start == oldEnd || before[oldEnd] == EndMarker);
    // The changed bytes a reader of the card sees: in more than one command, a cut between them
    // would join one entry's start to another's end.
    const size_t shown = std::min(stop, oldEnd + 1);
    const bool endMarker = oldEnd < old.Length() && (before[oldEnd] == 0x00 || before[oldEnd] == 0xFF);
    const bool spread = start < oldEnd && shown - start > CDefaultCommands::ChunkSize;
    const size_t from = spread ? ElementStart(old, start) : 0;
    // Such a change is staged, or whole entries are taken out in place; without room for either
    // it is refused before anything goes out. Only a file read half written is put back whole in
    // place: until then it is neither list anyway.
    CBinString grown;
    CBinString tidy;
    if (spread && !mHalfWritten &&
        !(endMarker && (RoomToStage(data, from, oldEnd) || RemovableInPlace(old, data, from, oldEnd) ||
                        ReplaceableInPlace(old, data, from, oldEnd, grown, tidy))))
        return CKR_DEVICE_MEMORY;
    // Others re-read the directories only when the stamp moved, so it moves before the card
    // changes. A PIN record's own write leaves it: no object others show comes from the AODF, and
    // its SO PIN date is the SO PIN's.
    if (mApplication && !dynamic_cast<CEFAuthenticationObjectsDF*>(this))
    {
        const CK_RV stamped = mApplication->StampChange();
        if (stamped != CKR_OK)
            return stamped;
    }
    // The file grows before the write and shrinks only after it, so that no entry is cut.
    if (mFileSize == Unknown || length > mFileSize)
        ResizeFile(length, mFileSize);

    TarskCard::RV rv = TarskCard::RV_OK;
    if (spread && endMarker)
    {
        Staged staged = RewriteStaged(data, from, oldEnd);
        if (staged == Staged::NotMade)
        {
            staged = RemoveInPlace(old, data, from, oldEnd);
            // The entries may stand in another order: read them again next time.
            if (staged == Staged::Done)
                staged = Staged::Untidy;
        }
        if (staged == Staged::NotMade)
            staged = ReplaceInPlace(old, data, from, oldEnd);
        switch (staged)
        {
        case Staged::NotMade:
            break;
        case Staged::Refused:
            ClearCache();
            mLoaded = false;
            return P15::ConvertWriteResult(mLastWrite);
        case Staged::Untidy:
            // The card lists the new entries behind a filler, or in another order: the next read
            // finds them so, and the next write puts the file in order.
            ClearCache();
            mLoaded = false;
            return CKR_OK;
        case Staged::Done:
            mCache = data;
            mHalfWritten = false;
            if (mFileSize != Unknown && length < mFileSize)
                ResizeFile(length, mFileSize);
            return CKR_OK;
        }
    }
    if (start < old.Length() && start <= oldEnd && markedEnd && stop > oldEnd + 1)
    {
        // What lies past the old end marker goes first: the card still decodes the old entries
        // while it is written. The rest, up to and over the marker, goes last (in one command when
        // it fits, so that a card pulled in between holds the old file or the new one). An appended
        // entry is the case where that rest is its first byte alone.
        rv = WritePieces(data, oldEnd + 1, stop, old);
        if (rv == TarskCard::RV_OK)
            rv = WritePieces(data, start, oldEnd + 1, old);
    }
    else
    {
        rv = WritePieces(data, start, stop, old);
    }
    if (rv != TarskCard::RV_OK)
    {
        // What the card holds now is not known for sure: read it again next time.
        ClearCache();
        mLoaded = false;
        return P15::ConvertWriteResult(rv);
    }
    mCache = data;
    mHalfWritten = false;
    if (mFileSize != Unknown && length < mFileSize)
        ResizeFile(length, mFileSize);
    return CKR_OK;
}

CK_RV CEFDF::AddEntryAndUpdate(CEntry* entry)
{
    if (!entry)
        return CKR_ARGUMENTS_BAD;
    CK_RV result = CKR_OK;
    CBinString bytes;
    // The file is written whole: without its entries read, the ones on the card would be lost.
    if (!ReloadEntries())
        result = mOverflow ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
    else if (mNumEntries >= MaxEntries)
        result = CKR_DEVICE_MEMORY;
    else if (!EncodeEntries(bytes))
        result = CKR_DEVICE_ERROR;
    else
    {
        const CDerString der = entry->Encode();
        result = der.Length() == 0 ? CKR_DEVICE_ERROR : UpdateEntries(bytes + der);
    }
    if (result != CKR_OK)
    {
        delete entry;
        return result;
    }
    mEntries[mNumEntries++] = entry;
    return CKR_OK;
}

bool CEFDF::AddEntry(CEntry* entry)
{
    return InsertEntryAtIndex(mNumEntries, entry);
}

bool CEFDF::InsertEntryAtIndex(unsigned index, CEntry* entry)
{
    if (!entry)
        return false;
    if (mNumEntries >= MaxEntries || index > mNumEntries)
    {
        delete entry;
        return false;
    }
    for (unsigned i = mNumEntries; i > index; --i)
        mEntries[i] = mEntries[i - 1];
    mEntries[index] = entry;
    ++mNumEntries;
    return true;
}

void CEFDF::DeleteLastEntry()
{
    if (mNumEntries == 0)
        return;
    delete mEntries[--mNumEntries];
    mEntries[mNumEntries] = nullptr;
}

bool CEFDF::DeleteEntryByHandle(uint32_t handle)
{
    for (unsigned i = 0; i < mNumEntries; ++i)
    {
        if (mEntries[i]->GetHandle() == handle)
        {
            delete RemoveEntryAtIndex(i);
            return true;
        }
    }
    return false;
}

CEntry* CEFDF::RemoveEntryAtIndex(unsigned index)
{
    if (index >= mNumEntries)
        return nullptr;
    CEntry* entry = mEntries[index];
    for (unsigned i = index + 1; i < mNumEntries; ++i)
        mEntries[i - 1] = mEntries[i];
    mEntries[--mNumEntries] = nullptr;
    return entry;
}

void CEFDF::ClearEntries()
{
    while (mNumEntries > 0)
        DeleteLastEntry();
}

bool CEFDF::FindEntryIndex(const CEntry* entry, unsigned& index) const
{
    for (unsigned i = 0; i < mNumEntries; ++i)
    {
        if (mEntries[i] == entry)
        {
            index = i;
            return true;
        }
    }
    return false;
}

CEntry* CEFDF::GetEntryByHandle(uint32_t handle) const
{
    for (unsigned i = 0; i < mNumEntries; ++i)
        if (mEntries[i]->GetHandle() == handle)
            return mEntries[i];
    return nullptr;
}

CEntry* CEFDF::GetEntryByKeyRef(int32_t keyRef) const
{
    for (unsigned i = 0; i < mNumEntries; ++i)
        if (mEntries[i]->GetKeyReference() == keyRef)
            return mEntries[i];
    return nullptr;
}

CBinString CEFDF::UserAuthId() const
{
    return mAuthIdSource ? mAuthIdSource->GetUserAuthId() : CBinString();
}

CEFPrivateKeysDF::CEFPrivateKeysDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card,
                                   bool second)
    : CEFDF(application, card, second ? 0x8400 : 0x4400, second ? 0 : 16)
{
}

CEntry* CEFPrivateKeysDF::NewEntry(const CDerString& der)
{
    return DecodedEntry<CPrKEntry>(der);
}

CEFPublicKeysDF::CEFPublicKeysDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card)
    : CEFDF(application, card, 0x4401, 17)
{
}

CEntry* CEFPublicKeysDF::NewEntry(const CDerString& der)
{
    return DecodedEntry<CPuKEntry>(der);
}

CEFSecretKeysDF::CEFSecretKeysDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card)
    : CEFDF(application, card, 0x4403, 19)
{
}

CEntry* CEFSecretKeysDF::NewEntry(const CDerString& der)
{
    return DecodedEntry<CSKEntry>(der);
}

CEFCertificatesDF::CEFCertificatesDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card,
                                     bool second)
    : CEFDF(application, card, second ? 0x8404 : 0x4404, second ? 0 : 20)
{
}

CEntry* CEFCertificatesDF::NewEntry(const CDerString& der)
{
    const unsigned char tag = der.RawTag();
    if (tag == 0x30)
        return DecodedEntry<CCertEntry>(der);
    const unsigned number = tag & 0x1F;
    if (((tag & 0xC0) == 0x80 || (tag & 0x20) != 0) && (number == 0 || number == 16))
        return DecodedEntry<CAttrCertEntry>(der);
    return nullptr;
}

CEFDataObjectsDF::CEFDataObjectsDF(CP15Application* application, Prynn23Card::CPrynn23Smartcard* card)
    : CEFDF(application, card, 0x4407, 23)
{
}

CEntry* CEFDataObjectsDF::NewEntry(const CDerString& der)
{
    return DecodedEntry<CDataObjectEntry>(der);
}

bool CEFDataObjectsDF::ReloadEntries()
{
    const CIntrusivePtr<CCardCapabilities> capabilities =
        mCardObject ? mCardObject->GetCapabilities() : CIntrusivePtr<CCardCapabilities>();
    if (capabilities && capabilities->NeedsDataObjectDirectoryFileReloadAfterSuccesfulAuthentication())
        Invalidate();
    return CEFDF::ReloadEntries();
}

CEFAuthenticationObjectsDF::CEFAuthenticationObjectsDF(CP15Application* application,
                                                       Prynn23Card::CPrynn23Smartcard* card)
    : CEFDF(application, card, 0x4408, 24), mUserAuthId(DefaultUserAuthId())
{
    mAuthIdSource = this;
}

CBinString CEFAuthenticationObjectsDF::DefaultUserAuthId()
{
    static const unsigned char bytes[] = {0x04, 0x01, 0x82};
    return CBinString(bytes, sizeof bytes);
}

CEntry* CEFAuthenticationObjectsDF::NewEntry(const CDerString& der)
{
    CAuthenticationObjectEntry* entry = new CAuthenticationObjectEntry(mCardObject, UserAuthId(), this);
    if (!entry->Decode(der))
    {
        delete entry;
        return nullptr;
    }
    return entry;
}

bool CEFAuthenticationObjectsDF::ReloadEntries()
{
    if (mLoaded)
        return true;
    std::vector<CEntry*> before(mEntries.begin(), mEntries.begin() + mNumEntries);
    std::fill_n(mEntries.begin(), mNumEntries, nullptr);
    mNumEntries = 0;
    const bool read = CEFDF::ReloadEntries();
    for (unsigned i = 0; i < mNumEntries; ++i)
    {
        const CBinString encoded = mEntries[i]->Encode();
        for (auto it = before.begin(); it != before.end(); ++it)
        {
            if ((*it)->Encode() == encoded)
            {
                delete mEntries[i];
                mEntries[i] = *it;
                before.erase(it);
                break;
            }
        }
    }
    for (CEntry* gone : before)
        mSetAside.emplace_back(gone);
    return read;
}

CAuthenticationObjectEntry* CEFAuthenticationObjectsDF::GetAuthenticationEntry(unsigned index) const
{
    return static_cast<CAuthenticationObjectEntry*>(GetEntryAtIndex(index));
}

CAuthenticationObjectEntry* CEFAuthenticationObjectsDF::GetCredentialEntry(unsigned char keyRef) const
{
    for (unsigned i = 0; i < mNumEntries; ++i)
    {
        CAuthenticationObjectEntry* entry = GetAuthenticationEntry(i);
        // Key references are one byte on the card, whatever sign the INTEGER was written with.
        const bool credential = entry->IsPin() || entry->IsBiometricTemplate() || entry->IsAuthKey();
        if (credential && static_cast<unsigned char>(entry->GetKeyReference()) == keyRef)
            return entry;
    }
    return nullptr;
}

CK_RV CEFAuthenticationObjectsDF::UpdateObject(unsigned char keyRef, bool initialized)
{
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    CAuthenticationObjectEntry* entry = GetCredentialEntry(keyRef);
    if (!entry)
        return CKR_TOKEN_WRITE_PROTECTED;
    const bool wasInitialized = entry->IsInitialized();
    const CBinString lastChange = entry->GetLastChange();
    entry->SetInitialized(initialized);
    entry->SetLastChange(GeneralizedTimeEncodeValueNow());
    const CK_RV result = UpdateEntries();
    if (result != CKR_OK)
    {
        entry->SetInitialized(wasInitialized);
        entry->SetLastChange(lastChange);
    }
    return result;
}
