// What the program knows about one credential of a token (a PIN, the SO PIN,
// a signer PIN, an authentication key or a fingerprint), read through the
// token library's credential objects.
#pragma once

#include "dunvale_vendor.h"
#include "pkcs11.h"

#include <QtGlobal>

class QPKCSManager;

class Credentials
{
  public:
    explicit Credentials(QPKCSManager* manager);

    // Reads the credential of `role` on the slot's token; true when its object was
    // found and its main attributes read. Members change only with what was read.
    bool GetInfo(CK_SLOT_ID slotID, CK_ULONG role);

    QPKCSManager* manager = nullptr;
    CK_BBOOL notWritable = CK_FALSE;
    CK_BBOOL notUnlockable = CK_FALSE;
    CK_BBOOL countLow = CK_FALSE;
    CK_BBOOL finalTry = CK_FALSE;
    CK_BBOOL locked = CK_FALSE;
    CK_BBOOL expired = CK_FALSE;
    bool hasTimeout = false;
    CK_BBOOL protectedAuthenticationPath = CK_FALSE;
    CK_BBOOL initialized = CK_FALSE;
    CK_ULONG credentialKind = 0x10;
    CK_ULONG maxTries = 0;
    CK_ULONG triesRemaining = 0;
    CK_ULONG minPinLen = 0;
    CK_ULONG maxPinLen = 0;
    CK_ULONG timeout = 0;
    CK_DATE lastChange = {{'0', '0', '0', '0'}, {'0', '0'}, {'0', '0'}};
    bool validityKnown = false;
    qint64 daysValid = 0;
};
