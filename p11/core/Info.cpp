/*
 * Builds the library's CK_INFO record, reporting Cryptoki version 2.20 and no flags.
 */
#include "Info.h"

CInfo::CInfo() : cryptokiVersion(2, 20) {}

CK_INFO CInfo::INFO() const
{
    CK_INFO info{};
    info.cryptokiVersion = cryptokiVersion.VERSION();
    // PKCS #11 wants blank padding without a terminating null, hence the ' '.
    manufacturer.CopyInto(info.manufacturerID, sizeof info.manufacturerID, ' ');
    info.flags = 0;
    libraryDescription.CopyInto(info.libraryDescription, sizeof info.libraryDescription, ' ');
    info.libraryVersion = libraryVersion.VERSION();
    return info;
}
