#include "P15LayoutWriterNorvapas2.h"

#include "EFDF.h"
#include "Entry.h"
#include "JavaCardV2Layout.h"
#include "P15Application.h"
#include "P15CardProfile.h"

using TarskCard::RV;

namespace
{
const unsigned char PinBlock = 15;
const unsigned char SoPinRef = 2;
const unsigned char UserPinRef = 3;
const unsigned short ObjectDf = 0x4302;

// A deletion's result, where a file or key that is not there counts as deleted.
RV Deleted(RV rv)
{
    return rv == TarskCard::RV_FILE_NOT_FOUND || rv == TarskCard::RV_DATA_NOT_FOUND ||
                   rv == TarskCard::RV_WRONG_PARAMETERS
               ? TarskCard::RV_OK
               : rv;
}

void AppendObjectFiles(CEFDF* directory, std::vector<unsigned short>& files)
{
    if (!directory)
        return;
    // What it could read counts; the entries read before a failure are kept.
    directory->ReloadEntries();
    for (unsigned i = 0; i < directory->NumEntries(); ++i)
    {
        const CEntry* entry = directory->GetEntryAtIndex(i);
        // 3FFF/4302/file: the value's own EF in the object DF.
        if (entry && entry->GetPath().count >= 3)
            files.push_back(entry->GetPath().fids[2]);
    }
}
} // namespace

RV CP15LayoutWriterNorvapas2::CreateLayout(TarskCard::CCredentialAuthenticator*, const CP15CardProfile&,
                                           const CBinString&, KeyRefCollection&)
{
    return TarskCard::RV_OK;
}

std::vector<unsigned short> CP15LayoutWriterNorvapas2::ObjectFiles(Prynn23Card::CPrynn23Smartcard* card)
{
    std::vector<unsigned short> files;
    CP15Application application(card);
    AppendObjectFiles(application.GetCertificatesDF(), files);
    AppendObjectFiles(application.GetDataObjectsDF(), files);
    return files;
}

RV CP15LayoutWriterNorvapas2::DestroyLayout(TarskCard::CCredentialAuthenticator*,
                                            const CP15CardProfile& profile, const CBinString& soPin,
                                            KeyRefCollection& refs, bool& rebuild)
{
    refs = KeyRefCollection();
    refs.padLength = PinBlock;
    refs.soPinRef = SoPinRef;
    refs.userPinRef = UserPinRef;
    rebuild = false;
    if (!mCard)
        return TarskCard::RV_NO_CARD;

    CJavaCardV2Layout layout(mCard);
    unsigned long free = 0;
    unsigned char keyPairs = 0, unused = 0, authObjects = 0, authObjectsToo = 0;
    RV rv = layout.GetMemoryStatus(free, keyPairs, unused, authObjects, authObjectsToo);
    if (rv != TarskCard::RV_OK)
        return rv;
    // One pad length only: a second attempt would spend another try.
    rv = mCard->VerifyPIN(SoPinRef, PinBlock, soPin, 0, true);
    if (rv != TarskCard::RV_OK)
        return rv;

    const std::vector<unsigned short> files = ObjectFiles(mCard);
    rv = mCard->SelectFID(ObjectDf);
    if (rv != TarskCard::RV_OK)
        return rv;

    // The old holder's PIN must not open the card again; the SO sets the next one.
    CBinString pin;
    if (!GenerateRandomPin(PinBlock, pin))
        return TarskCard::RV_CARD_ERROR;
    rv = mCard->UpdatePIN(UserPinRef, PinBlock, pin, 0, profile.MaxPinRetries);
    pin.Wipe(pin.Length(), 0);
    if (rv != TarskCard::RV_OK)
        return rv;

    // A file or key pair that stays would serve the next holder: every deletion is tried, and the
    // first one the card did not make is the answer; the next formatting deletes again.
    RV failed = TarskCard::RV_OK;
    auto keepFirst = [&failed](RV deleted)
    {
        if (failed == TarskCard::RV_OK)
            failed = Deleted(deleted);
    };
    for (unsigned short fid : files)
        keepFirst(layout.DeleteEF(fid));
    for (unsigned key = 0; key < keyPairs; ++key)
        keepFirst(layout.DeleteKeyPair(static_cast<unsigned char>(key)));
    refs.padLength = PinBlock;
    return failed;
}

CIntrusivePtr<CP15LayoutWriter> CP15LayoutWriterNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CP15LayoutWriter>(new CP15LayoutWriterNorvapas2(card));
}
