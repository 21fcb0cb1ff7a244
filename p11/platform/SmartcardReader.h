// The reader entries: each reader's name and its last known PC/SC state.
#pragma once

#include <memory>
#include <vector>

#include <winscard.h>

#include "BinString.h"

class CSmartcardReader
{
  public:
    CSmartcardReader();
    CSmartcardReader(const CSmartcardReader&) = delete;
    CSmartcardReader& operator=(const CSmartcardReader&) = delete;

    void SetName(const CBinString& text);
    const CBinString& GetName() const { return mName; }
    void SetCurrentState(DWORD state) { mState.dwCurrentState = state; }
    void SetEventState(DWORD state) { mState.dwEventState = state; }
    DWORD CurrentState() const { return mState.dwCurrentState; }
    DWORD EventState() const { return mState.dwEventState; }
    // All of the given bits are set in the event state.
    bool IsEventStateEqualTo(DWORD bits) const { return (mState.dwEventState & bits) == bits; }
    // Any of the given bits is set in the event state.
    bool IsEventStateMatching(DWORD bits) const { return (mState.dwEventState & bits) != 0; }
    bool IsUnavailable() const { return IsEventStateMatching(SCARD_STATE_UNAVAILABLE); }
    // A private copy of the ATR bytes; empty when there is none.
    CBinString GetATR() const;
    bool isPristine() const;
    // Turns the entry into the placeholder "UNAVAILABLE <index>".
    void ForcePristine(unsigned long index);

    SCARD_READERSTATE& State() { return mState; }
    const SCARD_READERSTATE& State() const { return mState; }
    // Takes the state of another copy of this reader; the name pointer stays ours.
    void CopyStateFrom(const SCARD_READERSTATE& state);

  private:
    CBinString mName;
    SCARD_READERSTATE mState;
};

class CSmartcardReaderList
{
  public:
    // Entries are added in blocks of this many.
    static constexpr unsigned long GrowBy = 16;

    // min(entries, limit - 1); a limit of 0 or 0xFFFFFFFF counts every entry.
    unsigned long Count(unsigned long limit) const;
    unsigned long Size() const { return static_cast<unsigned long>(mReaders.size()); }
    CSmartcardReader& operator[](unsigned long index) { return *mReaders[index]; }
    const CSmartcardReader& operator[](unsigned long index) const { return *mReaders[index]; }

    bool AddSmartcardReader(unsigned long& index);
    // The first entry whose name begins with the text.
    bool FindSmartcardReader(const char* text, unsigned long& index) const;
    bool FindPristineReader(unsigned long& index) const;
    // The entry with exactly this name.
    bool FindReaderNamed(const char* name, unsigned long& index) const;
    unsigned long AvailableCount() const;
    unsigned long CopyAvailableStatesTo(SCARD_READERSTATE* states, unsigned long n) const;
    void CopyChangedStatesFrom(const SCARD_READERSTATE* states, unsigned long n);
    void Clear();

  private:
    std::vector<std::unique_ptr<CSmartcardReader>> mReaders;
};
