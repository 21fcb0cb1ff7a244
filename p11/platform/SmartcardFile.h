// A transparent card file with a cache of what was read or written, so that
// each byte is read once and only changed bytes are written.
#pragma once

#include "Smartcard.h"

namespace TarskCard
{
class CSmartcardFile
{
  public:
    // Block size or file size not known; as a read offset or length: from the
    // start, up to the end.
    static constexpr unsigned long Unknown = ~0UL;

    CSmartcardFile(CSmartcard* card, unsigned short fid, unsigned char block);
    // Block 0; more than BlockPath::MaxFileIds ids are cut.
    CSmartcardFile(CSmartcard* card, const unsigned short* fids, unsigned count);
    virtual ~CSmartcardFile();
    CSmartcardFile(const CSmartcardFile&) = delete;
    CSmartcardFile& operator=(const CSmartcardFile&) = delete;

    // Selects the file at most once until Invalidate.
    virtual bool IsPresent();
    virtual void GetPath(BlockPath& path);
    // Asked after each block of a block-wise read: true ends the read early.
    virtual bool IgnoreRemainingData(const CBinString& dataSoFar);
    // Brings the file to newSize where the card allows it; size gets the size
    // the file has afterwards.
    virtual void ResizeFile(unsigned long newSize, unsigned long& size);
    virtual void Invalidate();

    bool IsInvalid() const { return mUnchecked; }
    void ClearCache() { mCache = CBinString(); }

    // data gets the cached contents from the offset on (shared, not copied).
    bool ReadBinary(CBinString& data, unsigned long offset = Unknown, unsigned long length = Unknown);
    // Writes only the range that differs from the cache. rv gets the card's
    // result when something was written.
    bool UpdateBinary(const CBinString& data, RV& rv, unsigned long offset = 0);
    bool ReadCounter(unsigned long& value);
    bool DecreaseCounter();

    unsigned long GetFileSize() const { return mFileSize; }
    unsigned long GetCacheOffset() const { return mCacheOffset; }
    const CBinString& GetCache() const { return mCache; }

  protected:
    BlockPath PathFrom(unsigned long offset, unsigned long length) const;
    void SelectMFAfterPath();
    // Where the folder of a file in a folder of the master file (or of the current DF) sits in
    // the path; mCount for any other path.
    unsigned FolderIndex() const;

    CSmartcard* mCard;
    unsigned long mBlockSize;
    bool mUnchecked;
    unsigned short mFids[BlockPath::MaxFileIds];
    unsigned mCount;
    unsigned char mBlock;
    unsigned long mFileSize;
    bool mPresent;
    unsigned long mCacheOffset;
    CBinString mCache;
};
} // namespace TarskCard
