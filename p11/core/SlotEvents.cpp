// C_WaitForSlotEvent: the global API mutex is released only around the
// blocking wait, inside the slot manager.
#include "CallFrame.h"
#include "Pkcs11Api.h"
#include "SlotManager.h"

CK_RV pkcs11api::C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR)
{
    CCallFrame frame(0, 0);
    if (frame.Status() != CKR_OK)
        return frame.Status();
    if (!pSlot)
        return CKR_ARGUMENTS_BAD;
    if (!globalSlotManager)
        return CKR_FUNCTION_FAILED;
    return globalSlotManager->WaitForSlotEvent(flags, pSlot);
}
