// Card formatting: the frame around the card type's layout writer that writes
// the fixed files of a new or re-initialised token.
#include <cstring>

#include "CardCapabilities.h"
#include "CredentialAuthenticator.h"
#include "EFAOPDF.h"
#include "EFDF.h"
#include "P15Application.h"
#include "P15Generators.h"
#include "P15Layout.h"
#include "P15LayoutWriter.h"
#include "Prynn23Smartcard.h"

using TarskCard::BlockPath;
using TarskCard::RV;

namespace
{
// Status words after which the card gets TokenInfo without the issuer text.
bool RefusesLongTokenInfo(Prynn23Card::CPrynn23Smartcard* card)
{
    // The answer comes from the last command the transport ran, so this has to be asked right
    // after the refused write, before another command replaces that result.
    const CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    const CIntrusivePtr<CTransportRetVal> last = transport ? transport->GetLastResult() : nullptr;
    if (!last)
        return false;
    switch (last->GetStatusWord())
    {
    case 0x6700:
    case 0x6B00:
    case 0x6A86:
    case 0x6A87:
        return true;
    default:
        return false;
    }
}

BlockPath FileAt(const CP15Application::FileId& file)
{
    return BlockPath(file.fid, file.block);
}

// PIN failures keep codes of their own, so the caller can tell a wrong SO PIN from a locked one;
// the rest, a missing card or an unsupported type included, becomes CKR_DEVICE_ERROR.
CK_RV LayoutResult(RV rv)
{
    switch (rv)
    {
    case TarskCard::RV_PIN_WRONG_LENGTH:
        return CKR_PIN_LEN_RANGE;
    case TarskCard::RV_AUTH_BLOCKED:
        return CKR_PIN_LOCKED;
    case TarskCard::RV_PIN_INCORRECT:
        return CKR_PIN_INCORRECT;
    default:
        return CKR_DEVICE_ERROR;
    }
}
} // namespace

RV CP15Layout::UpdateBinary(Prynn23Card::CPrynn23Smartcard* card, const BlockPath& path,
                            const CBinString& data, bool alreadySelected)
{
    const CIntrusivePtr<CP15LayoutWriter> writer = CP15LayoutWriter::Create(card);
    if (!writer)
        return TarskCard::RV_NOT_SUPPORTED;
    return writer->UpdateBinary(path, data, alreadySelected);
}

// Last step of a new layout: CP15Application::Format calls it once the fixed files have their
// contents.
RV CP15Layout::WriteStructureEnd(Prynn23Card::CPrynn23Smartcard* card)
{
    const CIntrusivePtr<CP15LayoutWriter> writer = CP15LayoutWriter::Create(card);
    if (!writer)
        return TarskCard::RV_NOT_SUPPORTED;
    return writer->ActivateLayout();
}

// Either builds a new file structure or keeps the present one and retires its user PIN. newLayout
// tells the caller which of the two happened, and keyRefs brings back the PIN references from
// which UnusedSpace and the AODF are generated. File contents are left to the caller.
RV CP15Layout::Format(TarskCard::CCredentialAuthenticator* authenticator,
                      Prynn23Card::CPrynn23Smartcard* card, const CBinString& soPin, bool& newLayout,
                      KeyRefCollection& keyRefs, bool keepProfile)
{
    newLayout = false;
    const CIntrusivePtr<CCardCapabilities> capabilities = card ? card->GetCapabilities() : nullptr;
    if (!capabilities)
        return TarskCard::RV_NO_CARD;
    const bool appletBased = capabilities->IsAppletBasedCard();
    // The active profile comes first and the model's default stands in when there is none. With
    // keepProfile the values already in this object are used.
    if (!keepProfile && !LoadSelectedProfile(card))
        LoadDefaultProfile(card);
    const CBinString aid = CP15Application::GetAID();
    if (appletBased)
        card->SelectAID(aid, CP15Application::ODF.fid);

    const CIntrusivePtr<CP15LayoutWriter> writer = CP15LayoutWriter::Create(card);
    if (!writer)
        return TarskCard::RV_NOT_SUPPORTED;
    // Without a selectable MF there is no structure to remove, so a layout is created straight
    // away. Otherwise DestroyLayout reports through newLayout whether one has to be built again.
    if (card->SelectMF() != TarskCard::RV_OK)
        newLayout = true;
    else
    {
        const RV rv = writer->DestroyLayout(authenticator, *this, soPin, keyRefs, newLayout);
        if (rv != TarskCard::RV_OK)
            return rv;
    }
    if (newLayout)
    {
        card->Invalidate(card->GetReaderName());
        return writer->CreateLayout(authenticator, *this, soPin, keyRefs);
    }

    // The structure stays: only the SO may re-initialise it.
    RV rv = card->SelectAID(aid, 0);
    if (rv != TarskCard::RV_OK)
        return rv;
    // An authenticator, when given, carries out the SO check in place of a direct VerifyPIN.
    rv = authenticator ? authenticator->AuthenticateCredential(keyRefs.soPinRef, soPin.Length(),
                                                               static_cast<const unsigned char*>(soPin))
                       : card->VerifyPIN(keyRefs.soPinRef, keyRefs.padLength, soPin, 0, false);
    // A user reference of 0 means there is no user PIN to retire, so the accepted SO PIN completes
    // the work.
    if (rv != TarskCard::RV_OK || keyRefs.userPinRef == 0)
        return rv;
    if (capabilities->HasPinExpiration())
        return card->ExpirePIN(keyRefs.userPinRef);
    // The old holder's PIN must not open the token again: it gets one nobody knows.
    const size_t length = keyRefs.userPinMaxLength != 0 ? keyRefs.userPinMaxLength : keyRefs.padLength;
    CBinString pin;
    // The length is userPinMaxLength, or padLength when that is 0: with 0 and 8 the new PIN is 8
    // long.
    if (!CP15LayoutWriter::GenerateRandomPin(length, pin))
        return TarskCard::RV_CARD_ERROR;
    rv = card->UpdatePIN(keyRefs.userPinRef, static_cast<unsigned char>(length), pin, 0, MaxPinRetries);
    // Wiped before returning, whether or not the card took it, so that the value does not stay in
    // this buffer.
    pin.Wipe(pin.Length(), 0);
    return rv;
}

// Lays out the card first and then fills its fixed files, because the PIN references and the
// choice between a new and a kept structure are known only after the layout step. A failing step
// returns at once and undoes nothing, so files written before it keep their new contents.
CK_RV CP15Application::Format(TarskCard::CCredentialAuthenticator* authenticator, const CK_UTF8CHAR* soPin,
                              CK_ULONG soPinLength, const CK_UTF8CHAR* label32)
{
    Prynn23Card::CPrynn23Smartcard* const card = mSmartcard;
    if (!card || !label32)
        return CKR_DEVICE_ERROR;
    // Without a PIN the pad types the SO PIN into the writer's commands; a writer whose commands
    // it cannot fill would verify it and then lay out the card with pad bytes as its SO PIN.
    if (!soPin)
    {
        const CIntrusivePtr<CP15LayoutWriter> writer = CP15LayoutWriter::Create(card);
        // Without a writer the call goes on, and the layout step then refuses the card with
        // CKR_DEVICE_ERROR.
        if (writer && !writer->TakesPadEnteredSoPin())
            return CKR_FUNCTION_NOT_SUPPORTED;
    }
    // A null soPin gives an empty PIN whatever soPinLength says, so that length is never applied
    // to a null pointer.
    CBinString pin(soPin, soPin ? soPinLength : 0);
    KeyRefCollection refs;
    bool newLayout = false;
    const RV layout = mLayout.Format(authenticator, card, pin, newLayout, refs, false);
    // Wiped before the result is examined, so the failure return leaves no copy in this buffer
    // either.
    pin.Wipe(pin.Length(), 0);
    if (layout != TarskCard::RV_OK)
        return LayoutResult(layout);
    // Taken only now: installing the applet recognises the card anew.
    const CIntrusivePtr<CCardCapabilities> capabilities = card->GetCapabilities();
    if (!capabilities)
        return CKR_DEVICE_ERROR;

    auto write = [&](const FileId& file, const CBinString& data)
    { return mLayout.UpdateBinary(card, FileAt(file), data, false) == TarskCard::RV_OK; };

    if (newLayout)
    {
        if (!write(ODF, GenerateODF()))
            return CKR_DEVICE_ERROR;
        const CBinString multiFactor = capabilities->GetMultiFactorInfo();
        const BlockPath multiFactorFile(MultiFactorInfo.fid, MultiFactorInfo.block, 0, 64);
        unsigned long size = 0;
        // This file is optional: a card without such information, or on which the file cannot be
        // selected, is passed over, and only a failed write to a file that was found ends
        // formatting. The selection made here is why alreadySelected is true.
        if (multiFactor.Length() != 0 && card->SelectEF(multiFactorFile, size) == TarskCard::RV_OK &&
            mLayout.UpdateBinary(card, multiFactorFile, multiFactor, true) != TarskCard::RV_OK)
            return CKR_DEVICE_ERROR;
    }

    CBinString serial;
    if (capabilities->GetSerialNumber(serial) != TarskCard::RV_OK)
        return CKR_DEVICE_ERROR;
    // Takes exactly 32 bytes, with no search for a terminator, so the caller must pass a full
    // PKCS#11 label field.
    const CBinString label(label32, 32);
    // The form with the issuer text is tried first. The shorter one follows only when the status
    // word is one of those in RefusesLongTokenInfo, such as 6700; after another failure a retry
    // would not help.
    if (mLayout.UpdateBinary(card, FileAt(TokenInfo), GenerateTokenInfo(serial, label, true), false) !=
        TarskCard::RV_OK)
    {
        if (!RefusesLongTokenInfo(card) || !write(TokenInfo, GenerateTokenInfo(serial, label, false)))
            return CKR_DEVICE_ERROR;
    }

    unsigned long size = 0;
    if (card->SelectEF(FileAt(UnusedSpace), size) == TarskCard::RV_OK)
    {
        unsigned long publicSize = 0, privateSize = 0;
        // The UnusedSpace records need the sizes of both object files, so once that file exists,
        // both of these must be selectable too.
        if (card->SelectEF(FileAt(PublicObjects), publicSize) != TarskCard::RV_OK ||
            card->SelectEF(FileAt(PrivateObjects), privateSize) != TarskCard::RV_OK ||
            !write(UnusedSpace, GenerateUnusedSpace(static_cast<int32_t>(publicSize),
                                                    static_cast<int32_t>(privateSize), refs.userPinRef)))
            return CKR_DEVICE_ERROR;
    }

    // A single 00 makes a directory read as empty: EndMarkerReached is true at its first byte, and
    // old records behind it count as padding.
    const unsigned char endMarker = 0;
    for (const FileId& directory : {PrKDF, PuKDF, SKDF, CDF, DODF})
        if (!write(directory, CBinString(&endMarker, 1)))
            return CKR_DEVICE_ERROR;

    CBinString cardInfo;
    if (capabilities->GetCardInfo(cardInfo) != TarskCard::RV_OK)
        return CKR_DEVICE_ERROR;

    const unsigned char mf[] = {0x3F, 0x00}, application[] = {0x50, 0x15};
    CBinString path(mf, sizeof mf);
    if (!capabilities->HasAuthenticationObjectsInMF())
        path += CBinString(application, sizeof application);
    mAODF->Invalidate();
    if (!mAODF->ReloadEntries())
        return CKR_DEVICE_ERROR;
    mAODF->ClearEntries();
    // A non-empty TransportPin marks the user PIN as initialised, with an all-zero change time;
    // otherwise the PIN is announced as uninitialised and has no change time.
    const CBinString aodf =
        GenerateAODF(refs, mLayout.MinPinLen, mLayout.TransportPin[0] != 0, true, mLayout.MinPukLen,
                     mLayout.MinSignerPinLen, 0x00, mLayout.ArePinAnAuthKey, path);
    if (refs.userPinRef != 0)
        mAODF->SetUserAuthId(CDerString(0x04, CBinString(&refs.userPinRef, 1)));
    // GenerateAODF returns bare objects, so the end marker is added here.
    if (!write(AODF, aodf + CBinString(&endMarker, 1)))
        return CKR_DEVICE_ERROR;
    // The written AODF is read again when the token is recognised anew.
    mAODF->Invalidate();

    if (mLayout.PinTimeout != 0xFFFF &&
        !write(AuthObjectPolicy, CEFAOPDF::GenerateContent(mLayout.PinTimeout)))
        return CKR_DEVICE_ERROR;
    if (!capabilities->HasDynamicKeyAllocation())
    {
        // One byte holds the count, 6 being written as 06, so NumRsaKeys must stay below 256 to be
        // stored whole.
        const unsigned char keys = static_cast<unsigned char>(mLayout.NumRsaKeys & 0xFF);
        if (!write(PublicKeyFile, CBinString(&keys, 1)))
            return CKR_DEVICE_ERROR;
    }
    // Comes after all the writes above. A failed activation is tolerated only on cards that
    // require a secure channel to create files.
    if (newLayout && mLayout.WriteStructureEnd(card) != TarskCard::RV_OK &&
        !capabilities->RequiresSecureChannelForFileCreation())
        return CKR_DEVICE_ERROR;
    return CKR_OK;
}
