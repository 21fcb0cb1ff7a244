// Object look-up, creation and destruction through the slot held in a session
// handle; the handle has passed the frame's session check.
#pragma once

#include "pkcs11.h"

class CPkcs11Object;

// True when the session's slot knows the object and the session may see it (a
// private object only for a logged-in session); stored through out when out is
// not null. Every look-up by handle goes through here, keys of operations too.
bool P11GetObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CPkcs11Object** out);
CK_RV P11CreateObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                      const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
CK_RV P11DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
