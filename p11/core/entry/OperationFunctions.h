// The mechanism clones of a session's operations: made through the slot held
// in the session handle, stored in the session and destroyed through the slot.
// The handle has passed the frame's session check.
#pragma once

#include "pkcs11.h"

class CMechanism;

// False when the session's slot has no prototype of the mechanism's type.
bool P11CreateMechanismClone(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism, CMechanism** out);
// A clone that was never stored in the session.
void P11DestroyMechanismClone(CK_SESSION_HANDLE hSession, CMechanism* clone);
// Take the session's main, digest or wrap clone and destroy it, if there is one.
void P11ReleaseMechanism(CK_SESSION_HANDLE hSession);
void P11ReleaseDigestMechanism(CK_SESSION_HANDLE hSession);
void P11ReleaseWrapMechanism(CK_SESSION_HANDLE hSession);
// Whether a call that produces output has ended its operation: a too-small
// buffer and a length query (CKR_OK, no buffer, a length other than 0) keep
// it for the call that fetches the output.
bool P11OperationDone(const CK_BYTE* pOutput, const CK_ULONG* pulOutputLen, CK_RV rv);
