/*
 * Turns the token's information record into the fixed-layout CK_TOKEN_INFO that PKCS #11 callers
 * expect, building a fresh copy on each call.
 */
#include "TokenInfo.h"

CTokenInfo::CTokenInfo() : label("Blank Token") {}

CK_TOKEN_INFO CTokenInfo::TOKEN_INFO() const
{
    CK_TOKEN_INFO info{};
    // The text fields have a fixed width and no terminating zero. "Blank Token" has 11 characters,
    // so the 32-byte label ends in 21 blanks.
    label.CopyInto(info.label, sizeof info.label, ' ');
    manufacturer.CopyInto(info.manufacturerID, sizeof info.manufacturerID, ' ');
    model.CopyInto(info.model, sizeof info.model, ' ');
    serialNumber.CopyInto(info.serialNumber, sizeof info.serialNumber, ' ');
    info.flags = flags;
    info.ulMaxSessionCount = maxSessionCount;
    info.ulSessionCount = sessionCount;
    info.ulMaxRwSessionCount = maxRwSessionCount;
    info.ulRwSessionCount = rwSessionCount;
    info.ulMaxPinLen = maxPinLen;
    info.ulMinPinLen = minPinLen;
    info.ulTotalPublicMemory = totalPublicMemory;
    info.ulFreePublicMemory = freePublicMemory;
    info.ulTotalPrivateMemory = totalPrivateMemory;
    info.ulFreePrivateMemory = freePrivateMemory;
    info.hardwareVersion = hardwareVersion.VERSION();
    info.firmwareVersion = firmwareVersion.VERSION();
    // Empty until someone sets it, which gives a field of blanks.
    utcTime.CopyInto(info.utcTime, sizeof info.utcTime, ' ');
    return info;
}
