/*
 * Lays out and clears a card whose applet builds its file system from one block of data.
 * DestroyLayout reports through rebuild whether the old structure went, and CreateLayout turns the
 * profile into the block, sends it and then resets the user PIN under the new SO PIN. Both fill in
 * the key references before they talk to the card, so the caller has them even after an error.
 * CJavaCardV1Layout only borrows the card pointer for the length of a call.
 */
#include "P15LayoutWriterJavaCardV1.h"

#include <cstring>
#include <vector>

#include "AppletInstaller.h"
#include "CardCapabilities.h"
#include "DefaultCardCapabilities.h"
#include "P15CardProfile.h"

using TarskCard::RV;

namespace
{
const unsigned int InitializeCardHeader = 0x80AE0000;
const unsigned int DeleteFileHeader = 0x80E40000;
const unsigned short OdfFid = 0x5031;
const unsigned char ReInstallMark = 0xC0;
const size_t PinBlock = 8;
const size_t RecordLength = 155;

// One file of the installation block, sent as six bytes with the high byte first in both numbers:
// 5031, block 01, access 08 and size 0100 go out as 50 31 01 08 01 00.
struct FileEntry
{
    unsigned short fid;
    unsigned char block;
    unsigned char access;
    uint16_t size;
};

// The PIN padded with 00 to 8 bytes, or cut to them.
void AppendPinBlock(std::vector<unsigned char>& out, const unsigned char* pin, size_t length)
{
    // Eight bytes come out whatever the length, so the fields behind a PIN keep their places; the
    // test on i keeps the read inside the PIN.
    for (size_t i = 0; i < PinBlock; ++i)
        out.push_back(i < length ? pin[i] : 0x00);
}

void SetKeyRefs(KeyRefCollection& refs)
{
    // Starting from an empty collection keeps references of an earlier layout from staying behind.
    refs = KeyRefCollection();
    refs.padLength = CP15LayoutWriterJavaCardV1::PinLength;
    refs.soPinRef = CP15LayoutWriterJavaCardV1::SoPinRef;
    refs.userPinRef = CP15LayoutWriterJavaCardV1::UserPinRef;
}

CBinString Pkcs15Aid()
{
    // The PKCS#15 application identifier: A0 00 00 00 63 followed by the ASCII characters PKCS-15.
    static const unsigned char aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50,
                                        0x4B, 0x43, 0x53, 0x2D, 0x31, 0x35};
    return CBinString(aid, sizeof aid);
}
} // namespace

CIntrusivePtr<CP15LayoutWriter>
CP15LayoutWriterJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CP15LayoutWriter>(new CP15LayoutWriterJavaCardV1(card));
}

RV CJavaCardV1Layout::InitializeCard(const CBinString& block)
{
    // The card pointer is used unchecked: CreateLayout and DestroyLayout test it before they come
    // here.
    return mCard->GetTransport()->TransmitChannel(InitializeCardHeader, block);
}

RV CJavaCardV1Layout::DeleteMF()
{
    static const unsigned char mf[] = {0x3F, 0x00};
    return mCard->GetTransport()->TransmitChannel(DeleteFileHeader, CBinString(mf, sizeof mf));
}

uint32_t CP15LayoutWriterJavaCardV1::LenPkcs15Ipf(const CP15CardProfile& profile)
{
    // One key needs 156 bytes and gets 160, two need 311 and get 312, none gives 4. At 255 keys
    // the result is 39528, which still fits the 16-bit size field of the block.
    return ((static_cast<uint32_t>(profile.NumRsaKeys) * RecordLength + 1) >> 2) * 4 + 4;
}

CBinString CP15LayoutWriterJavaCardV1::InstallationBlock(const CP15CardProfile& profile,
                                                         const CBinString& soPin)
{
    // These thirteen files are in the block for every profile. With them alone it is 90 bytes
    // long: 1 for the count, 78 for the files, 1 for the keys, 8 for the SO PIN and 2 for the
    // limits.
    std::vector<FileEntry> files = {
        {0x3F00, 0xFF, 0x00, 0},
        {0x5031, 0x01, 0x08, profile.ODF},
        {0x5032, 0x02, 0x08, profile.TokenInfo},
        {0x5033, 0x03, 0x0C, profile.UnusedSpace},
        {0x4400, 0x10, 0x0C, profile.PrKDF},
        {0x4401, 0x11, 0x0C, profile.PuKDF},
        {0x4403, 0x13, 0x0C, profile.SKDF},
        {0x4404, 0x14, 0x0C, profile.CDF},
        {0x4407, 0x17, 0x0C, profile.DODF},
        {0x4408, 0x18, 0x0C, profile.AODF},
        {0x4601, 0x19, 0x0C, static_cast<uint16_t>(LenPkcs15Ipf(profile))},
        {0x4300, 0x04, 0x0C, profile.PublicSpace},
        {0x4301, 0x05, 0x0D, profile.PrivateSpace},
    };
    // A size of 0 leaves an optional file out instead of creating it empty.
    if (profile.SafeBootPublicSpace != 0)
        files.push_back({0x5362, 0x00, 0x00, profile.SafeBootPublicSpace});
    if (profile.SafeBootPrivateSpace != 0)
        files.push_back({0x5342, 0x00, 0x0F, profile.SafeBootPrivateSpace});
    if (profile.IgelClientPublicSpace != 0)
        files.push_back({0x4947, 0x00, 0x04, profile.IgelClientPublicSpace});

    std::vector<unsigned char> out;
    // Taken once the optional files are in the list, so the count matches the entries that follow:
    // 13 to 16.
    out.push_back(static_cast<unsigned char>(files.size()));
    for (const FileEntry& f : files)
    {
        out.insert(out.end(),
                   {static_cast<unsigned char>(f.fid >> 8), static_cast<unsigned char>(f.fid), f.block,
                    f.access, static_cast<unsigned char>(f.size >> 8), static_cast<unsigned char>(f.size)});
    }
    out.push_back(static_cast<unsigned char>(profile.NumRsaKeys));
    AppendPinBlock(out, soPin, soPin.Length());
    // Two values share a byte, the PIN's in the high half and the PUK's in the low: 3 and 5 give
    // 35 hex. Each has to stay at 15 or below to fit its half.
    out.push_back(static_cast<unsigned char>(profile.MaxPinRetries << 4 | (profile.MaxPukRetries & 0x0F)));
    out.push_back(static_cast<unsigned char>(profile.MinPinLen << 4 | (profile.MinPukLen & 0x0F)));
    // The search stops at the end of the field, so a transport PIN that fills it needs no closing
    // zero. An empty one adds nothing and the block ends 8 bytes earlier.
    const size_t transport = strnlen(profile.TransportPin, sizeof profile.TransportPin);
    if (transport != 0)
        AppendPinBlock(out, reinterpret_cast<const unsigned char*>(profile.TransportPin), transport);
    return CBinString(out.data(), out.size());
}

RV CP15LayoutWriterJavaCardV1::LoadJavaCardPrynnApplet(unsigned int appletType)
{
    return applet::LoadPrynnApplet(mCard, appletType);
}

RV CP15LayoutWriterJavaCardV1::CreateLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                            const CP15CardProfile& profile, const CBinString& soPin,
                                            KeyRefCollection& refs)
{
    SetKeyRefs(refs);
    if (!mCard)
        return TarskCard::RV_CARD_ERROR;
    if (mCard->SelectAID(Pkcs15Aid(), OdfFid) != TarskCard::RV_OK)
    {
        const RV rv = applet::Renew(mCard, authenticator, profile.JavaAppletType);
        if (rv != TarskCard::RV_OK)
            return rv;
    }
    const RV rv = CJavaCardV1Layout(mCard).InitializeCard(InstallationBlock(profile, soPin));
    if (rv != TarskCard::RV_OK)
        return rv;
    // The applet keeps the user PIN's tries through a new structure: one blocked before would stay
    // blocked under a value nobody knows. Its reset under the new SO PIN gives them back.
    CBinString pin;
    if (!GenerateRandomPin(PinLength, pin))
        return TarskCard::RV_CARD_ERROR;
    // The SO PIN authorises the change. The random value is not handed to the caller, and an error
    // here is reported although the structure already exists.
    return mCard->SetPIN(UserPinRef, PinLength, soPin, 0x00, UserPinRef, pin, 0x00, false);
}

RV CP15LayoutWriterJavaCardV1::DestroyLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                             const CP15CardProfile& profile, const CBinString& soPin,
                                             KeyRefCollection& refs, bool& rebuild)
{
    SetKeyRefs(refs);
    rebuild = false;
    const CIntrusivePtr<CCardCapabilities> capabilities = mCard ? mCard->GetCapabilities() : nullptr;
    if (!capabilities)
        return TarskCard::RV_CARD_ERROR;
    CardInfo info;
    RV rv = capabilities->GetCardInfo(&info);
    if (rv != TarskCard::RV_OK)
        return rv;
    // The order of the two tests counts: only a card with the mark has its applet renewed. A
    // failed renewal is not reported; the SO PIN then decides below.
    if (info.byte9 == ReInstallMark &&
        applet::Renew(mCard, authenticator, profile.JavaAppletType) == TarskCard::RV_OK)
    {
        rebuild = true;
        return TarskCard::RV_OK;
    }
    // A wrong SO PIN ends the call with rebuild still false and the files untouched.
    rv = mCard->VerifyPIN(SoPinRef, PinLength, soPin, 0x00, true);
    if (rv != TarskCard::RV_OK)
        return rv;
    // A master file that stays keeps the structure: the caller then formats what is there.
    rebuild = CJavaCardV1Layout(mCard).DeleteMF() == TarskCard::RV_OK;
    return TarskCard::RV_OK;
}
