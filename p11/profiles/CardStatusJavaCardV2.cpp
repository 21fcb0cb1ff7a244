/*
 * Answers questions about the card's resources and manages the files that hold single object
 * values. Both classes leave the applet commands to a CJavaCardV2Layout made for each call, so
 * what lasts between calls is the card's own file selection and the flag that a resize left a file
 * selected. Key count and memory figures come from one shared status read, whose failure makes the
 * asking method return false.
 */
#include "CardStatusJavaCardV2.h"

#include "JavaCardV2Layout.h"
#include "P15CardProfile.h"
#include "SecurityCondition.h"

using namespace TarskCard;

namespace
{
struct MemoryStatus
{
    unsigned long free = 0;
    unsigned char rsaKeys = 0;
    unsigned char unused = 0;
    unsigned char authObjects = 0;
    unsigned char authObjectsToo = 0;
};

bool ReadMemoryStatus(Prynn23Card::CPrynn23Smartcard* card, MemoryStatus& status)
{
    // Read into a local first, so a call that fails after filling some of the values leaves the
    // caller's status as it was.
    MemoryStatus read;
    if (CJavaCardV2Layout(card).GetMemoryStatus(read.free, read.rsaKeys, read.unused, read.authObjects,
                                                read.authObjectsToo) != RV_OK)
        return false;
    status = read;
    return true;
}
} // namespace

bool CCardStatusJavaCardV2::GetKeyRange(unsigned long& minBits, unsigned long& maxBits)
{
    const CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    // Each limit is narrowed only by its own capability bit. With no capabilities the range is 768
    // to 2048 bits; with both bits set it is exactly 1024.
    minBits = capabilities && capabilities->HasPublicKeySizeMin1024() ? 1024 : 768;
    maxBits = capabilities && capabilities->HasPublicKeySizeMax1024() ? 1024 : 2048;
    return true;
}

bool CCardStatusJavaCardV2::GetMemoryStatus(unsigned long& totalPublic, unsigned long& freePublic,
                                            unsigned long& totalPrivate, unsigned long& freePrivate)
{
    MemoryStatus status;
    if (!ReadMemoryStatus(mCard, status))
        return false;
    totalPublic = TotalMemory;
    totalPrivate = TotalMemory;
    // Public and private objects draw on the same free memory, so adding the two figures would
    // count it twice.
    freePublic = status.free;
    freePrivate = status.free;
    return true;
}

bool CCardStatusJavaCardV2::GetNumRsaKeys(unsigned long& count)
{
    MemoryStatus status;
    if (!ReadMemoryStatus(mCard, status))
        return false;
    count = status.rsaKeys;
    return true;
}

bool CCardStatusJavaCardV2::GetCurrentProfileInformation(CP15CardProfile& profile,
                                                         unsigned char cardProfileInfo[13])
{
    unsigned long rsaKeys = 0;
    if (!GetNumRsaKeys(rsaKeys))
        return false;
    // Stored before the credential scenarios are looked at, so the key count is updated even when
    // the method later returns false.
    profile.NumRsaKeys = static_cast<uint16_t>(rsaKeys);
    if (!cardProfileInfo)
        return true;
    const CIntrusivePtr<CCardCapabilities> capabilities = mCard->GetCapabilities();
    const CBinString multiFactor = capabilities ? capabilities->GetMultiFactorInfo() : CBinString();
    if (multiFactor.Length() == 0)
        return true;
    CSecurityCondition condition;
    CBinString canonical;
    // Decoding, canonical encoding and the size check all come before the profile's scenarios are
    // touched. The size check keeps the encoding within the profile's fixed field.
    if (!condition.AddACE(multiFactor) || !condition.EncodeCanonical(cardProfileInfo, canonical) ||
        canonical.Length() > sizeof profile.CredentialScenarios)
        return false;
    profile.SetCredentialScenarios(canonical);
    return true;
}

CCardDynamicMemoryJavaCardV2::~CCardDynamicMemoryJavaCardV2()
{
    // Ends the selection that a successful ResizeEF left behind; without a resize no command is
    // sent.
    if (mResizePending)
        mCard->SelectMF();
}

RV CCardDynamicMemoryJavaCardV2::CreateDataObjectEF(const CBinString& content, bool isPrivate,
                                                    BlockPath& path)
{
    return CJavaCardV2Layout(mCard).CreateDataObject(content, path, isPrivate, mNamed);
}

RV CCardDynamicMemoryJavaCardV2::CreateCertificateObjectEF(const CBinString& content, bool isPrivate,
                                                           BlockPath& path)
{
    return CJavaCardV2Layout(mCard).CreateCertificateObject(content, path, isPrivate, mNamed);
}

RV CCardDynamicMemoryJavaCardV2::ResizeEF(BlockPath& path, unsigned long newSize, bool)
{
    unsigned long size = 0;
    // The layout's ResizeEF is given a size but no file, so it works on the file selected here.
    RV rv = mCard->SelectEF(path, size);
    if (rv != RV_OK)
        return rv;
    // Checked before the cast to 16 bits, which would turn 10000 hex into a size of 0.
    if (newSize > 0xFFFF)
        rv = RV_WRONG_PARAMETERS;
    else
        rv = CJavaCardV2Layout(mCard).ResizeEF(static_cast<unsigned short>(newSize));
    if (rv != RV_OK)
    {
        // A failed resize gives up the selection at once, and path keeps its old length.
        mCard->SelectMF();
        return rv;
    }
    path.length = newSize;
    mResizePending = true;
    return RV_OK;
}

RV CCardDynamicMemoryJavaCardV2::RemoveUnnamedFiles()
{
    return CJavaCardV2Layout(mCard).RemoveUnnamedObjectFiles(mNamed);
}

RV CCardDynamicMemoryJavaCardV2::DeleteEF(unsigned short fid)
{
    // The deletion's result is kept across the selection of the master file, which happens whether
    // the deletion worked or not.
    const RV rv = CJavaCardV2Layout(mCard).DeleteEF(fid);
    mCard->SelectMF();
    return rv;
}

CIntrusivePtr<CCardStatus> CCardStatusJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CCardStatus>(new CCardStatusJavaCardV2(card));
}

CIntrusivePtr<CCardDynamicMemory>
CCardDynamicMemoryJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CCardDynamicMemory>(new CCardDynamicMemoryJavaCardV2(card));
}
