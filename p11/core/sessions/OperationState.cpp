#include "OperationState.h"

#include "BinString.h"
#include "OSLayer.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

namespace
{
struct SavedState
{
    CBinString identifier;
    CK_MECHANISM_TYPE type;
    CBinString state; // wiped when freed
};

// Created slots with their own mutexes reach the table too. The mutex has no
// destructor to run at exit; the states are freed by finalisation.
std::mutex tableLock;

CBinString Copy(const CBinString& from)
{
    return CBinString(static_cast<const unsigned char*>(from), from.Length());
}
std::deque<SavedState>* table = nullptr;
} // namespace

bool OperationStates::Save(CK_MECHANISM_TYPE type, const CBinString& state, CK_BYTE* saved)
{
    CBinString identifier;
    unsigned char* id = identifier.SetLength(IdentifierLength);
    if (!id || OSGenerateRandom(id, IdentifierLength) != CKR_OK)
        return false;
    {
        std::lock_guard<std::mutex> lock(tableLock);
        if (!table)
            table = new std::deque<SavedState>;
        if (table->size() >= Kept)
            table->pop_front();
        // Copies of the bytes: counted buffers are not shared across the
        // mutexes of created slots.
        table->push_back(SavedState{Copy(identifier), type, Copy(state)});
    }
    saved[0] = 1;
    const uint64_t type64 = type;
    std::memcpy(saved + 1, &type64, 8);
    std::memcpy(saved + 9, id, IdentifierLength);
    return true;
}

bool OperationStates::Find(const CK_BYTE* saved, CK_ULONG length, CK_MECHANISM_TYPE* type, CBinString* state)
{
    if (!saved || length != SavedLength || saved[0] != 1)
        return false;
    uint64_t type64 = 0;
    std::memcpy(&type64, saved + 1, 8);
    const CBinString identifier(saved + 9, IdentifierLength);
    std::lock_guard<std::mutex> lock(tableLock);
    if (!table)
        return false;
    for (const SavedState& entry : *table)
    {
        if (entry.identifier == identifier && entry.type == type64)
        {
            *type = entry.type;
            *state = Copy(entry.state);
            return true;
        }
    }
    return false;
}

void OperationStates::Clear()
{
    std::lock_guard<std::mutex> lock(tableLock);
    delete table;
    table = nullptr;
}
