// The bodies of the PKCS#11 functions. The exported C symbols forward to them and
// the function list points straight at them.
#ifndef DUNVALE_PKCS11API_H
#define DUNVALE_PKCS11API_H

#include "Pkcs11Extensions.h"

namespace pkcs11api
{
#define DUNVALE_DECLARE_BODY(name, args) CK_RV name args;
CK_PKCS11_FUNCTIONS(DUNVALE_DECLARE_BODY)
#undef DUNVALE_DECLARE_BODY

CK_RV C_CreateSlot(CK_BYTE_PTR pReader, CK_SLOT_ID_PTR pSlotID);
CK_RV C_DestroySlot(CK_SLOT_ID slotID);

// Finalises an initialised library whatever its nesting count; only the unload
// routine calls it.
CK_RV C_ForcedFinalize();
} // namespace pkcs11api

#endif
