// The token's information record, from which CK_TOKEN_INFO is produced.
#pragma once

#include "BinString.h"
#include "Info.h"
#include "pkcs11.h"

// A plain record whose fields are set directly, without checks. Nothing is cached, so a change
// shows in the next TOKEN_INFO call but not in copies already handed out.
class CTokenInfo
{
  public:
    CTokenInfo();

    // Texts blank-padded or cut to their fields.
    CK_TOKEN_INFO TOKEN_INFO() const;

    CBinString label;
    CBinString manufacturer;
    CBinString model;
    CBinString serialNumber;
    CK_FLAGS flags = 0;
    CK_ULONG maxSessionCount = 0;
    CK_ULONG sessionCount = 0;
    CK_ULONG maxRwSessionCount = 0;
    CK_ULONG rwSessionCount = 0;
    CK_ULONG maxPinLen = 0;
    CK_ULONG minPinLen = 0;
    // Sizes nobody has set are reported as unavailable, since 0 would claim that the memory is
    // full.
    CK_ULONG totalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    CK_ULONG freePublicMemory = CK_UNAVAILABLE_INFORMATION;
    CK_ULONG totalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    CK_ULONG freePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    CVersion hardwareVersion;
    CVersion firmwareVersion;
    CBinString utcTime;
};
