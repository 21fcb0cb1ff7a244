/*
 * Reads and writes one card file through the card object, with a cache holding one run of bytes
 * that starts at mCacheOffset. ReadBinary extends that run at its end and UpdateBinary compares
 * new contents with it, so both drop it when asked for another offset. Invalidate forgets
 * contents, size and presence, so that the card is asked again. A longer path leaves a folder
 * current, so a finished read goes back to the master file or hands that return to the card
 * object.
 */
#include "SmartcardFile.h"

#include <algorithm>

namespace TarskCard
{
namespace
{
// offset + length without wrapping; Unknown stays Unknown.
unsigned long EndOf(unsigned long offset, unsigned long length)
{
    // The length is compared with the room above offset because the sum itself could wrap to a
    // small number; with offset 10, a length of Unknown - 9 already gives Unknown.
    if (length == CSmartcardFile::Unknown || length > CSmartcardFile::Unknown - offset)
        return CSmartcardFile::Unknown;
    return offset + length;
}
} // namespace

CSmartcardFile::CSmartcardFile(CSmartcard* card, unsigned short fid, unsigned char block)
    : CSmartcardFile(card, &fid, 1)
{
    mBlock = block;
}

CSmartcardFile::CSmartcardFile(CSmartcard* card, const unsigned short* fids, unsigned count)
    : mCard(card), mBlockSize(Unknown), mUnchecked(true), mFids{},
      mCount(std::min<unsigned>(count, BlockPath::MaxFileIds)), mBlock(0), mFileSize(Unknown),
      mPresent(false), mCacheOffset(0)
{
    std::copy(fids, fids + mCount, mFids);
}

CSmartcardFile::~CSmartcardFile() = default;

BlockPath CSmartcardFile::PathFrom(unsigned long offset, unsigned long length) const
{
    return BlockPath(mFids, mCount, mBlock, offset, length);
}

unsigned CSmartcardFile::FolderIndex() const
{
    // A leading CurrentDF is skipped: {folder, file} gives 0, {CurrentDF, folder, file} gives 1,
    // and a single id gives mCount.
    const unsigned first = mCount > 0 && mFids[0] == BlockPath::CurrentDF ? 1 : 0;
    return mCount == first + 2 ? first : mCount;
}

void CSmartcardFile::SelectMFAfterPath()
{
    // A path of one id enters no folder, so there is nothing to return from.
    if (mCount > 1)
        mCard->SelectMF();
}

bool CSmartcardFile::IsPresent()
{
    if (mUnchecked && !mPresent)
    {
        unsigned long size = Unknown;
        if (mCard->SelectEF(PathFrom(0, Unknown), size) == 0)
        {
            mPresent = true;
            mFileSize = size;
        }
        else
        {
            // The failure is remembered: with mUnchecked off and mPresent still false, later calls
            // answer false without asking the card.
            mUnchecked = false;
        }
    }
    return mPresent;
}

void CSmartcardFile::GetPath(BlockPath& path)
{
    path = PathFrom(0, mFileSize);
}

bool CSmartcardFile::IgnoreRemainingData(const CBinString&)
{
    return false;
}

void CSmartcardFile::ResizeFile(unsigned long, unsigned long& size)
{
    size = mFileSize;
}

void CSmartcardFile::Invalidate()
{
    ClearCache();
    mPresent = false;
    mUnchecked = true;
    // The next card in the reader may hold a file of another size.
    mFileSize = Unknown;
}

bool CSmartcardFile::ReadBinary(CBinString& data, unsigned long offset, unsigned long length)
{
    if (offset == Unknown)
        offset = 0;
    // The cache is one unbroken run from mCacheOffset, so bytes from another start cannot be
    // joined to it.
    if (offset != mCacheOffset)
    {
        ClearCache();
        mCacheOffset = offset;
    }
    // Reading goes on where the cache ends: offset 0 with 100 cached bytes starts at 100, and if
    // end is 100 or less no further bytes are read.
    unsigned long position = offset + mCache.Length();

    unsigned long size = Unknown;
    BlockPath path = PathFrom(position, Unknown);
    // The folder the read before left current is selected no second time.
    const unsigned folder = FolderIndex();
    const bool inFolder = folder < mCount;
    if (inFolder && mCard->ResumeInFolder(mFids[folder]))
    {
        // With the folder still current, the path names the file relative to it instead of walking
        // down from the top.
        const unsigned short file[] = {BlockPath::CurrentDF, mFids[folder + 1]};
        path = BlockPath(file, 2, mBlock, position, Unknown);
    }
    if (mCard->SelectEF(path, size) != 0)
        return false;
    mFileSize = size;
    unsigned long end = size;
    if (length != Unknown)
        end = std::min(size, EndOf(offset, length));

    if (mBlockSize == Unknown)
    {
        if (end == Unknown || position < end)
        {
            CBinString piece;
            const unsigned long wanted = end == Unknown ? Unknown : end - position;
            if (mCard->ReadBinary(PathFrom(position, wanted), piece, true) != 0)
            {
                SelectMFAfterPath();
                return false;
            }
            mCache += piece;
        }
    }
    else
    {
        while (end == Unknown || position < end)
        {
            const unsigned long wanted = end == Unknown ? mBlockSize : std::min(end - position, mBlockSize);
            CBinString piece;
            // A failed block counts as an empty piece; being shorter than wanted, it ends the
            // loop, and what was read before stays.
            if (mCard->ReadBinary(PathFrom(position, wanted), piece, true) != 0)
                piece = CBinString();
            mCache += piece;
            if (piece.Length() < wanted || IgnoreRemainingData(mCache))
                break;
            position += mBlockSize;
        }
    }

    data = mCache;
    mPresent = true;
    // A read of the next file of this folder may follow: the return waits for the next command.
    if (inFolder)
        mCard->SelectMFFromFolder(mFids[folder]);
    else
        SelectMFAfterPath();
    return true;
}

bool CSmartcardFile::UpdateBinary(const CBinString& data, RV& rv, unsigned long offset)
{
    if (offset != mCacheOffset)
    {
        ClearCache();
        mCacheOffset = offset;
    }
    const unsigned char* next = data;
    const unsigned char* cached = mCache;
    const size_t newLength = data.Length();
    const size_t cacheLength = mCache.Length();

    size_t start = 0;
    size_t stop = newLength;
    if (newLength > cacheLength)
    {
        const size_t first = std::mismatch(next, next + cacheLength, cached).first - next;
        start = first < cacheLength ? first : 0;
    }
    else
    {
        // Trimming equal bytes from both ends leaves the changed range: cache 1 2 3 4 against new
        // 1 9 3 4 gives last 2 and start 1, so one byte is written.
        size_t last = newLength;
        while (last > 0 && next[last - 1] == cached[last - 1])
            --last;
        // Nothing differs, so neither the card nor rv is touched.
        if (last == 0)
            return true;
        start = std::mismatch(next, next + last, cached).first - next;
        stop = last;
    }

    const unsigned long total = EndOf(offset, newLength);
    // The base ResizeFile only reports the known size; an override can change mFileSize through
    // the reference, so this comes before room is worked out.
    if (total != mFileSize)
        ResizeFile(total, mFileSize);

    // The room left in the file from the write position; none when the file
    // is too small, so that the card layer refuses the write as too long.
    unsigned long room = Unknown;
    if (mFileSize != Unknown)
    {
        const unsigned long before = EndOf(offset, start);
        // A 100-byte file written at offset 10 with start 5 has 100 - 15 = 85 bytes of room.
        room = mFileSize > before ? mFileSize - before : 0;
    }
    rv = mCard->UpdateBinary(PathFrom(EndOf(offset, start), room), data.SubStr(start, stop - start), false);
    if (rv != 0)
        return false;

    mCache = CBinString(next, newLength);
    mPresent = true;
    return true;
}

bool CSmartcardFile::ReadCounter(unsigned long& value)
{
    BlockPath path;
    GetPath(path);
    return mCard->ReadCounter(path, value) == 0;
}

bool CSmartcardFile::DecreaseCounter()
{
    BlockPath path;
    GetPath(path);
    return mCard->DecreaseCounter(path) == 0;
}
} // namespace TarskCard
