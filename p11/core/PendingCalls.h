// Bodies whose work is still to come run the frame and their check only: a call
// that passes the check is answered CKR_FUNCTION_NOT_SUPPORTED.
#ifndef DUNVALE_PENDINGCALLS_H
#define DUNVALE_PENDINGCALLS_H

#include "CallFrame.h"

// What a body answers should a check ever pass before its work exists.
constexpr CK_RV NoWorkYet = CKR_FUNCTION_NOT_SUPPORTED;

inline CK_RV PendingSessionCall(CK_SESSION_HANDLE hSession)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    return NoWorkYet;
}

inline CK_RV PendingSlotCall(CK_SLOT_ID slotID, CK_RV (CCallFrame::*check)() const)
{
    CCallFrame frame(slotID, 0);
    if (CK_RV rv = (frame.*check)())
        return rv;
    return NoWorkYet;
}

#endif
