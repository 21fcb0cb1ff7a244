// The map of free space in the object files of the PKCS#15 application: per
// object file the blocks that no object value occupies. Space for a new value
// is taken from it and freed space returns to it; the file on the card is
// rewritten whole after each change.
#pragma once

#include <cstdint>

#include "BinString.h"
#include "BlockPath.h"
#include "SmartcardFile.h"
#include "pkcs11.h"

class CEFUnusedSpace : public TarskCard::CSmartcardFile
{
  public:
    static constexpr unsigned short FileId = 0x5033;
    static constexpr unsigned char BlockNumber = 3;
    // Object files the map can name; a file that names more is refused whole.
    static constexpr unsigned MaxFiles = 64;

    // One free block of an object file, in a circular list kept in ascending
    // offset order. A block unlinks itself when destroyed.
    class CFSB
    {
      public:
        CFSB(uint64_t offset, uint64_t size);
        ~CFSB();
        CFSB(const CFSB&) = delete;
        CFSB& operator=(const CFSB&) = delete;

        // Both unlink the block first.
        void LinkBefore(CFSB* block);
        void LinkBehind(CFSB* block);
        void Unlink();

        uint64_t GetOffset() const { return mOffset; }
        uint64_t GetSize() const { return mSize; }
        uint64_t GetEnd() const { return mOffset + mSize; }
        void SetOffset(uint64_t offset) { mOffset = offset; }
        void SetSize(uint64_t size) { mSize = size; }
        CFSB* GetNext() const { return mNext; }
        CFSB* GetPrev() const { return mPrev; }

      private:
        uint64_t mOffset;
        uint64_t mSize;
        CFSB* mNext;
        CFSB* mPrev;
    };

    // The free blocks of one object file and the authId its records carry.
    class CFID
    {
      public:
        CFID(unsigned short fid, const CBinString& authId);
        ~CFID();
        CFID(const CFID&) = delete;
        CFID& operator=(const CFID&) = delete;

        // Returns the range to the free list; ranges that touch or overlap a
        // free block are joined with it, so free space is never split.
        void AddFSB(uint64_t offset, uint64_t size);
        void RemoveFSB(CFSB* block);
        // First fit: path gets the offset of a range of its length. False
        // when path names another file or no block is large enough.
        bool Allocate(TarskCard::BlockPath& path);
        void Free(const TarskCard::BlockPath& path) { AddFSB(path.offset, path.length); }
        uint64_t AvailableMemory() const;
        bool IsAuthenticationRequiredForUpdate() const { return !mAuthId.IsEmpty(); }

        unsigned short GetFID() const { return mFid; }
        const CBinString& GetAuthId() const { return mAuthId; }
        CFSB* GetFirstFSB() const { return mFirst; }
        void SetFirstFSB(CFSB* block) { mFirst = block; }

      private:
        // Joins the blocks after block that it now reaches.
        void MergeForward(CFSB* block);

        unsigned short mFid;
        CBinString mAuthId;
        CFSB* mFirst;
    };

    explicit CEFUnusedSpace(TarskCard::CSmartcard* card);
    ~CEFUnusedSpace() override;

    bool IgnoreRemainingData(const CBinString& dataSoFar) override;
    // Also drops the file records, so that nothing is handed out from a map
    // the card may no longer hold.
    void Invalidate() override;

    // Reads the map from the card unless it is already held; inside a card
    // lock for update it is read again once. False when the file cannot be
    // read or names more than MaxFiles object files.
    bool ReloadEntries();
    // Writes the map back; a refused write invalidates it, so the next reload
    // reads the card again instead of trusting allocations made in memory.
    CK_RV UpdateEntries();

    bool Allocate(TarskCard::BlockPath& path);
    void Free(const TarskCard::BlockPath& path);
    bool HasFID(unsigned short fid) const { return GetFID(fid) != nullptr; }
    // The record stays valid until the next reload, invalidation or refused write.
    CFID* GetFID(unsigned short fid) const;
    unsigned GetFileCount() const { return mCount; }
    CFID* GetFileAt(unsigned i) const { return i < mCount ? mFiles[i] : nullptr; }
    void ClearEntries();

    // Values in the object files, with the map kept in step. path names the
    // object file (ids and block number); its offset and length are the
    // value's place. Each reloads the map first (failure: CKR_DEVICE_ERROR)
    // and invalidates it when any write fails.
    //
    // Puts a new value into a free block; no block large enough:
    // CKR_DEVICE_MEMORY, with nothing written.
    CK_RV InstallValue(TarskCard::BlockPath& path, const CBinString& value);
    // Writes value in place of the value at path: over it when the length is
    // the same, else into a new block taken before the old one is freed, so
    // that the old value stays whole until the new one is written.
    CK_RV ReplaceValue(TarskCard::BlockPath& path, const CBinString& value);
    // Returns the value's block to the map and writes the map.
    CK_RV ReleaseValue(const TarskCard::BlockPath& path);

  private:
    CK_RV WriteValue(const TarskCard::BlockPath& path, const CBinString& value);
    // Takes a block for value in path's file and writes value there.
    CK_RV WriteToNewBlock(const TarskCard::BlockPath& path, const CBinString& value,
                          TarskCard::BlockPath& place);

    CFID* mFiles[MaxFiles];
    unsigned mCount;
    bool mLoaded;
    // The card lock for update in which the map was last read (0: outside one).
    unsigned long mCheckedScope = 0;
};
