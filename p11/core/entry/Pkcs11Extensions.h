/* The token library's two extension functions and the function list that carries
   them: a PKCS#11 v2.20 CK_FUNCTION_LIST followed by two more entries. An
   application that knows only the standard list sees a normal list. */
#ifndef DUNVALE_PKCS11_EXTENSIONS_H
#define DUNVALE_PKCS11_EXTENSIONS_H

#include "pkcs11.h"

#ifdef __cplusplus
extern "C"
{
#endif

    /* pReader: 4 bytes the library skips, then the reader name, ended by a zero or a backslash. */
    extern CK_DECLARE_FUNCTION(CK_RV, C_CreateSlot)(CK_BYTE_PTR pReader, CK_SLOT_ID_PTR pSlotID);
    extern CK_DECLARE_FUNCTION(CK_RV, C_DestroySlot)(CK_SLOT_ID slotID);

    typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_C_CreateSlot)(CK_BYTE_PTR pReader, CK_SLOT_ID_PTR pSlotID);
    typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_C_DestroySlot)(CK_SLOT_ID slotID);

    typedef struct CK_DUNVALE_FUNCTION_LIST
    {
        CK_FUNCTION_LIST standard;
        CK_C_CreateSlot C_CreateSlot;
        CK_C_DestroySlot C_DestroySlot;
    } CK_DUNVALE_FUNCTION_LIST;

#ifdef __cplusplus
}

#include <cstddef>
// An application that knows the extension reads the two pointers right after C_WaitForSlotEvent.
static_assert(offsetof(CK_DUNVALE_FUNCTION_LIST, C_CreateSlot) == sizeof(CK_FUNCTION_LIST), "");
static_assert(sizeof(CK_FUNCTION_LIST) == offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) + sizeof(void*), "");
#endif
#endif
