// The token's user-PIN credential object, found by its class and role; the PIN
// dialogs and the window's PIN check look for it the same way.
#pragma once

#include "pkcs11.h"

#include <QtGlobal>

class QPKCSManager;

// The search's result; `object` gets the first object found, 0 when there is none.
quint32 findUserPinObject(QPKCSManager* manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* object);
