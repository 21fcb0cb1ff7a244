/*
 * Builds the PKCS#11 info structures from stored versions, flags and texts; the text fields are
 * blank-padded because the standard gives them no terminating null.
 */
#include "Info.h"

CInfo::CInfo() : cryptokiVersion(2, 20) {}

CK_INFO CInfo::INFO() const
{
    CK_INFO info{};
    info.cryptokiVersion = cryptokiVersion.VERSION();
    manufacturer.CopyInto(info.manufacturerID, sizeof info.manufacturerID, ' ');
    info.flags = 0;
    libraryDescription.CopyInto(info.libraryDescription, sizeof info.libraryDescription, ' ');
    info.libraryVersion = libraryVersion.VERSION();
    return info;
}

CK_SLOT_INFO CSlotInfo::SLOT_INFO() const
{
    // Zeroed first, then filled field by field; the caller gets a copy that later changes here do
    // not reach.
    CK_SLOT_INFO info{};
    description.CopyInto(info.slotDescription, sizeof info.slotDescription, ' ');
    manufacturer.CopyInto(info.manufacturerID, sizeof info.manufacturerID, ' ');
    info.flags = flags;
    info.hardwareVersion = hardwareVersion.VERSION();
    info.firmwareVersion = firmwareVersion.VERSION();
    return info;
}
