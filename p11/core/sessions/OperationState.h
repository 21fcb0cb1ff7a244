// Saved operation states: C_GetOperationState hands out an identifier of a
// digest state kept in this process, never the state itself, so that
// C_SetOperationState restores only what this process saved and never builds
// memory from an application's bytes.
#pragma once

#include "pkcs11.h"

class CBinString;

namespace OperationStates
{
// Layout of a saved state: 1 (one operation), the mechanism type in 8 bytes of
// the machine's order, and the identifier.
constexpr CK_ULONG IdentifierLength = 16;
constexpr CK_ULONG SavedLength = 1 + 8 + IdentifierLength;
// States beyond this many push out the oldest.
constexpr unsigned long Kept = 64;

// Keeps a copy of the state and writes SavedLength bytes to saved; false when
// no random identifier could be had.
bool Save(CK_MECHANISM_TYPE type, const CBinString& state, CK_BYTE* saved);
// The state saved under these bytes; false for anything this process did not
// hand out.
bool Find(const CK_BYTE* saved, CK_ULONG length, CK_MECHANISM_TYPE* type, CBinString* state);
// Finalisation forgets every saved state.
void Clear();
} // namespace OperationStates
