/*
 * Holds reader names with their PC/SC states and moves those states to and from plain arrays. A
 * state carries a bare pointer to its reader's name, so renaming an entry or replacing its state
 * must leave that pointer on the entry's own text. States go out by CopyAvailableStatesTo and come
 * back by CopyChangedStatesFrom, which matches by name because skipped unavailable entries shift
 * the positions.
 */
#include "SmartcardReader.h"

#include <cstring>
#include <new>

namespace
{
const char PristinePrefix[] = "UNAVAILABLE";
}

CSmartcardReader::CSmartcardReader() : mName(""), mState{}
{
    mState.szReader = mName.c_str();
}

void CSmartcardReader::SetName(const CBinString& text)
{
    // A private block, so that the state's name pointer never moves under us.
    mName = CBinString(static_cast<const unsigned char*>(text), text.Length());
    mState.szReader = mName.c_str();
}

CBinString CSmartcardReader::GetATR() const
{
    // The length is capped so that a larger cbAtr cannot make the copy run past rgbAtr.
    const DWORD length = mState.cbAtr <= MAX_ATR_SIZE ? mState.cbAtr : MAX_ATR_SIZE;
    if (length == 0)
        return CBinString();
    return CBinString(mState.rgbAtr, length);
}

bool CSmartcardReader::isPristine() const
{
    return IsUnavailable() && mName.BeginsWith(CBinString(PristinePrefix));
}

void CSmartcardReader::ForcePristine(unsigned long index)
{
    CBinString name;
    name.sprintf("UNAVAILABLE %lu", index);
    SetName(name);
    // Wiping the state wipes the name pointer as well, so it is kept aside and put back.
    const char* reader = mState.szReader;
    mState = SCARD_READERSTATE{};
    mState.szReader = reader;
    mState.dwCurrentState = SCARD_STATE_UNAVAILABLE;
    mState.dwEventState = SCARD_STATE_UNAVAILABLE;
}

void CSmartcardReader::CopyStateFrom(const SCARD_READERSTATE& state)
{
    const char* reader = mState.szReader;
    mState = state;
    mState.szReader = reader;
}

unsigned long CSmartcardReaderList::Count(unsigned long limit) const
{
    // A limit of 0 wraps to the largest value; a limit of 5 with ten entries counts 4.
    const unsigned long bound = limit - 1;
    return Size() < bound ? Size() : bound;
}

bool CSmartcardReaderList::AddSmartcardReader(unsigned long& index)
{
    try
    {
        // Room is reserved first so that emplace_back need not allocate; if it threw there, the
        // new entry would be lost.
        if (mReaders.size() == mReaders.capacity())
            mReaders.reserve(mReaders.size() + GrowBy);
        mReaders.emplace_back(new CSmartcardReader);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    index = Size() - 1;
    return true;
}

bool CSmartcardReaderList::FindSmartcardReader(const char* text, unsigned long& index) const
{
    const size_t length = std::strlen(text);
    for (unsigned long i = 0; i < Size(); ++i)
    {
        const CBinString& name = mReaders[i]->GetName();
        // The length check keeps memcmp inside a shorter name. An empty text matches the first
        // entry.
        if (name.Length() >= length &&
            std::memcmp(static_cast<const unsigned char*>(name), text, length) == 0)
        {
            index = i;
            return true;
        }
    }
    return false;
}

bool CSmartcardReaderList::FindPristineReader(unsigned long& index) const
{
    return FindSmartcardReader(PristinePrefix, index);
}

bool CSmartcardReaderList::FindReaderNamed(const char* name, unsigned long& index) const
{
    for (unsigned long i = 0; i < Size(); ++i)
    {
        if (std::strcmp(mReaders[i]->State().szReader, name) == 0)
        {
            index = i;
            return true;
        }
    }
    return false;
}

unsigned long CSmartcardReaderList::AvailableCount() const
{
    unsigned long count = 0;
    for (const auto& reader : mReaders)
        if (!reader->IsUnavailable())
            ++count;
    return count;
}

unsigned long CSmartcardReaderList::CopyAvailableStatesTo(SCARD_READERSTATE* states, unsigned long n) const
{
    unsigned long copied = 0;
    for (const auto& reader : mReaders)
    {
        if (copied == n)
            break;
        // The copied state still points at this entry's name, so it is good only until the entry
        // is renamed or cleared.
        if (!reader->IsUnavailable())
            states[copied++] = reader->State();
    }
    return copied;
}

void CSmartcardReaderList::CopyChangedStatesFrom(const SCARD_READERSTATE* states, unsigned long n)
{
    for (unsigned long i = 0; i < n; ++i)
    {
        unsigned long index = 0;
        if ((states[i].dwEventState & SCARD_STATE_CHANGED) != 0 && FindReaderNamed(states[i].szReader, index))
            mReaders[index]->CopyStateFrom(states[i]);
    }
}

void CSmartcardReaderList::Clear()
{
    mReaders.clear();
}
