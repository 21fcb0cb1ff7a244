/*
 * Tracks which byte ranges of the card's object files are free and places values in them.
 * ReloadEntries parses the records into one CFID per file id, each holding a sorted ring of CFSB
 * blocks; Allocate and Free change only that copy, and UpdateEntries writes it back whole. A new
 * value follows a fixed order: reload, allocate, write the value, write the map. A failed write
 * drops the copy, so the next reload starts from the card.
 */
#include "EFUnusedSpace.h"

#include "DerString.h"
#include "schemas/P15.h"
#include "P15FileRules.h"

using TarskCard::BlockPath;

namespace
{
// A record's offset or length: a non-negative INTEGER that fits 31 bits, as
// every path on the card does; anything else counts as 0, so a damaged record
// frees nothing.
uint64_t ReadCount(const CBinString& der)
{
    const CDerString element(der);
    const CBinString content = element.Val();
    const unsigned char* p = content;
    size_t n = content.Length();
    if (n == 0 || (p[0] & 0x80))
        return 0;
    // A positive INTEGER whose top bit is set carries a leading zero byte: 00 80 passes the sign
    // check above, loses its zero here and reads as 128.
    while (n > 1 && p[0] == 0)
    {
        ++p;
        --n;
    }
    if (n > 4)
        return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i)
        value = value << 8 | p[i];
    return value;
}
} // namespace

// Blocks.

CEFUnusedSpace::CFSB::CFSB(uint64_t offset, uint64_t size)
    : mOffset(offset), mSize(size), mNext(this), mPrev(this)
{
}

CEFUnusedSpace::CFSB::~CFSB()
{
    Unlink();
}

void CEFUnusedSpace::CFSB::Unlink()
{
    // A lone block points at itself both ways, so unlinking it changes nothing and no null checks
    // are needed.
    mPrev->mNext = mNext;
    mNext->mPrev = mPrev;
    mNext = this;
    mPrev = this;
}

void CEFUnusedSpace::CFSB::LinkBefore(CFSB* block)
{
    Unlink();
    mNext = block;
    mPrev = block->mPrev;
    block->mPrev->mNext = this;
    block->mPrev = this;
}

void CEFUnusedSpace::CFSB::LinkBehind(CFSB* block)
{
    Unlink();
    mPrev = block;
    mNext = block->mNext;
    block->mNext->mPrev = this;
    block->mNext = this;
}

// File records.

CEFUnusedSpace::CFID::CFID(unsigned short fid, const CBinString& authId)
    : mFid(fid), mAuthId(authId), mFirst(nullptr)
{
}

CEFUnusedSpace::CFID::~CFID()
{
    while (mFirst)
        RemoveFSB(mFirst);
}

void CEFUnusedSpace::CFID::RemoveFSB(CFSB* block)
{
    // mFirst has to move on before the delete, or it would point at freed memory. A block that is
    // its own successor is the last one, so the list becomes empty.
    if (block == mFirst)
        mFirst = block->GetNext() == block ? nullptr : block->GetNext();
    delete block;
}

void CEFUnusedSpace::CFID::MergeForward(CFSB* block)
{
    // Reaching mFirst again means the end of the sorted ring. Example: with 100 to 120 and 130 to
    // 140 free, AddFSB(115, 20) grows the first block to 135; that reaches 130, so the block takes
    // over the end 140 and the second one goes.
    while (block->GetNext() != mFirst && block->GetNext()->GetOffset() <= block->GetEnd())
    {
        CFSB* next = block->GetNext();
        if (next->GetEnd() > block->GetEnd())
            block->SetSize(next->GetEnd() - block->GetOffset());
        RemoveFSB(next);
    }
}

void CEFUnusedSpace::CFID::AddFSB(uint64_t a, uint64_t b)
{
    // A range past the end of the offsets names no place in a file.
    if (b == 0 || b > UINT64_MAX - a)
        return;
    if (!mFirst)
    {
        mFirst = new CFSB(a, b);
        return;
    }
    CFSB* block = mFirst;
    do
    {
        const uint64_t o = block->GetOffset();
        const uint64_t end = block->GetEnd();
        if (a < o)
        {
            // Strictly less, so that touching ranges are joined: with a block at 50 to 60, adding
            // 40 with size 5 makes a separate block, with size 10 one block from 40 to 60.
            if (a + b < o)
            {
                CFSB* fresh = new CFSB(a, b);
                fresh->LinkBefore(block);
                if (block == mFirst)
                    mFirst = fresh;
                return;
            }
            block->SetOffset(a);
            block->SetSize((a + b < end ? end : a + b) - a);
            MergeForward(block);
            return;
        }
        if (a <= end)
        {
            if (a + b > end)
            {
                block->SetSize(a + b - o);
                MergeForward(block);
            }
            return;
        }
        // Leaving the loop means the range lies above every block; linking it before mFirst then
        // puts it at the tail of the ring, and mFirst stays.
        block = block->GetNext();
    } while (block != mFirst);
    (new CFSB(a, b))->LinkBefore(mFirst);
}

bool CEFUnusedSpace::CFID::Allocate(BlockPath& path)
{
    if (path.count == 0 || path.fids[0] != mFid || !mFirst)
        return false;
    CFSB* block = mFirst;
    do
    {
        if (block->GetSize() >= path.length)
        {
            // Cutting from the front keeps the ascending order: 20 bytes from a block at 200 of
            // size 50 give offset 200 and leave 30 bytes at 220.
            path.offset = block->GetOffset();
            block->SetOffset(block->GetOffset() + path.length);
            block->SetSize(block->GetSize() - path.length);
            if (block->GetSize() == 0)
                RemoveFSB(block);
            return true;
        }
        block = block->GetNext();
    } while (block != mFirst);
    return false;
}

uint64_t CEFUnusedSpace::CFID::AvailableMemory() const
{
    // The sum covers separate blocks, so a value of this length may still fit in none of them.
    uint64_t total = 0;
    if (CFSB* block = mFirst)
    {
        do
        {
            total += block->GetSize();
            block = block->GetNext();
        } while (block != mFirst);
    }
    return total;
}

// The file.

CEFUnusedSpace::CEFUnusedSpace(TarskCard::CSmartcard* card)
    : CSmartcardFile(card, FileId, BlockNumber), mFiles{}, mCount(0), mLoaded(false)
{
    mBlockSize = 128;
}

CEFUnusedSpace::~CEFUnusedSpace()
{
    ClearEntries();
}

bool CEFUnusedSpace::IgnoreRemainingData(const CBinString& dataSoFar)
{
    return P15::EndMarkerReached(dataSoFar);
}

void CEFUnusedSpace::Invalidate()
{
    CSmartcardFile::Invalidate();
    ClearEntries();
    mLoaded = false;
}

void CEFUnusedSpace::ClearEntries()
{
    while (mCount)
    {
        --mCount;
        delete mFiles[mCount];
        mFiles[mCount] = nullptr;
    }
}

CEFUnusedSpace::CFID* CEFUnusedSpace::GetFID(unsigned short fid) const
{
    for (unsigned i = 0; i < mCount; ++i)
        if (mFiles[i]->GetFID() == fid)
            return mFiles[i];
    return nullptr;
}

bool CEFUnusedSpace::ReloadEntries()
{
    // Inside a lock for update the card's map counts: another process may have taken or freed
    // blocks since it was read.
    const unsigned long scope = mCard ? mCard->UpdateScope() : 0;
    if (mLoaded && (scope == 0 || scope == mCheckedScope))
        return true;
    mCheckedScope = scope;
    // Reset before the read, so that any failure below leaves the map unloaded and the next call
    // reads again.
    mLoaded = false;
    ClearEntries();
    ClearCache();
    CBinString data;
    if (!ReadBinary(data))
        return false;

    const CDerIterator records(data);
    size_t pos = 0;
    for (CDerString record = records.GetNextDer(pos); !record.IsEmpty(); record = records.GetNextDer(pos))
    {
        const CDerIterator one(record);
        const CBinString path = one.SliceValue(P15::UnusedSpace_path_path);
        const unsigned char* id = path;
        const unsigned short fid = path.Length() == 2 ? static_cast<unsigned short>(id[0] << 8 | id[1]) : 0;
        const uint64_t offset = ReadCount(one.Slice(P15::UnusedSpace_path_index));
        const uint64_t length = ReadCount(one.Slice(P15::UnusedSpace_path_length));

        CFID* file = GetFID(fid);
        if (!file)
        {
            if (mCount == MaxFiles)
            {
                ClearEntries();
                return false;
            }
            // The authId is taken from the first record of a file; later records only add ranges,
            // and UpdateEntries writes this one authId into each record of the file.
            file = new CFID(fid, one.Slice(P15::UnusedSpace_authID));
            mFiles[mCount++] = file;
        }
        file->AddFSB(offset, length);
    }
    mLoaded = true;
    return true;
}

CK_RV CEFUnusedSpace::UpdateEntries()
{
    CBinString content;
    for (unsigned i = 0; i < mCount; ++i)
    {
        const CFID* file = mFiles[i];
        CFSB* block = file->GetFirstFSB();
        if (!block)
        {
            // A file without free blocks still gets a record, with offset and length 0, to keep
            // its id and authId. On reading, AddFSB ignores the zero length and the CFID stays
            // empty.
            content += CDerString(0x30, P15::PathEncode(file->GetFID(), 0, 0) + file->GetAuthId());
            continue;
        }
        do
        {
            content += CDerString(0x30, P15::PathEncode(file->GetFID(), static_cast<long>(block->GetOffset()),
                                                        static_cast<long>(block->GetSize())) +
                                            file->GetAuthId());
            block = block->GetNext();
        } while (block != file->GetFirstFSB());
    }
    // The zero byte closes the records, so that older bytes behind a map that has become shorter
    // are not taken for records.
    const unsigned char end = 0;
    content += CBinString(&end, 1);

    TarskCard::RV rv = TarskCard::RV_OK;
    if (UpdateBinary(content, rv, 0))
        return CKR_OK;
    Invalidate();
    // A refusal that reached no card command still is a refusal.
    return P15::ConvertWriteResult(rv == TarskCard::RV_OK ? TarskCard::RV_CARD_ERROR : rv);
}

bool CEFUnusedSpace::Allocate(BlockPath& path)
{
    CFID* file = path.count ? GetFID(path.fids[0]) : nullptr;
    return file && file->Allocate(path);
}

void CEFUnusedSpace::Free(const BlockPath& path)
{
    if (CFID* file = path.count ? GetFID(path.fids[0]) : nullptr)
        file->Free(path);
}

CK_RV CEFUnusedSpace::WriteValue(const BlockPath& path, const CBinString& value)
{
    const TarskCard::RV rv = mCard->UpdateBinary(path, value, false);
    if (rv == TarskCard::RV_OK)
        return CKR_OK;
    // Dropping the map also takes back a block that WriteToNewBlock has just reserved, as the
    // card's own map is not rewritten yet.
    Invalidate();
    return rv == TarskCard::RV_SECURITY_STATUS ? CKR_USER_NOT_LOGGED_IN : CKR_DEVICE_ERROR;
}

CK_RV CEFUnusedSpace::WriteToNewBlock(const BlockPath& path, const CBinString& value, BlockPath& place)
{
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    place = path;
    // Allocate searches by length, so this comes first. Working on a copy leaves the caller's path
    // untouched when space or the write fails.
    place.length = value.Length();
    if (!Allocate(place))
        return CKR_DEVICE_MEMORY;
    return WriteValue(place, value);
}

CK_RV CEFUnusedSpace::InstallValue(BlockPath& path, const CBinString& value)
{
    BlockPath place;
    const CK_RV rv = WriteToNewBlock(path, value, place);
    if (rv != CKR_OK)
        return rv;
    path = place;
    return UpdateEntries();
}

CK_RV CEFUnusedSpace::ReplaceValue(BlockPath& path, const CBinString& value)
{
    if (value.Length() == path.length)
        return WriteValue(path, value);
    BlockPath place;
    const CK_RV rv = WriteToNewBlock(path, value, place);
    if (rv != CKR_OK)
        return rv;
    // Freed only now: earlier, Allocate could have handed out the old value's own range. Both
    // changes then reach the card in one map write.
    Free(path);
    path = place;
    return UpdateEntries();
}

CK_RV CEFUnusedSpace::ReleaseValue(const BlockPath& path)
{
    if (!ReloadEntries())
        return CKR_DEVICE_ERROR;
    Free(path);
    return UpdateEntries();
}
