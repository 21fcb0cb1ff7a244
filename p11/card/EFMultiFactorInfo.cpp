/*
 * Keeps only the first DER element of the file, cleared before the read so that a failure leaves
 * nothing stale.
 */
#include "EFMultiFactorInfo.h"

#include "DerString.h"

CEFMultiFactorInfo::CEFMultiFactorInfo(TarskCard::CSmartcard* card)
    : CSmartcardFile(card, FileId, BlockNumber)
{
}

bool CEFMultiFactorInfo::GetMultiFactorInfo()
{
    mInfo = CBinString();
    CBinString contents;
    if (!ReadBinary(contents))
        return false;
    mInfo = CDerIterator(contents).GetDer(0);
    return true;
}
