/*
 * Answers questions about a card from facts kept in memory: the card type, the card information,
 * the serial number and a block of flags. None of the getters talks to the card. Some answers are
 * constants, some follow from the card type, and the rest read one flag or member. The serial
 * number and card information are given out only while mDetectionResult is 0, and
 * ApplyCapabilityBits turns a capability answer into flags. The pointer to the command set is the
 * one member guarded by a mutex.
 */
#include "DefaultCardCapabilities.h"

#include "CardCommands.h"
#include "DerCodec.h"
#include "DerString.h"

CDefaultCardCapabilities::CDefaultCardCapabilities(uint32_t cardType) : mCardType(cardType) {}

TarskCard::RV CDefaultCardCapabilities::GetSerialNumber(CBinString& serial)
{
    // After a failed detection the caller's string is emptied, so bytes from an earlier call
    // cannot pass for this card's serial.
    serial = mDetectionResult == 0 ? mSerialNumber : CBinString();
    return mDetectionResult;
}

// Leaves mDetectionResult alone, so a serial stored while that is non-zero stays hidden from
// GetSerialNumber.
void CDefaultCardCapabilities::OverwriteSerialNumber(const CBinString& serial)
{
    mSerialNumber = serial;
}

TarskCard::RV CDefaultCardCapabilities::GetCardInfo(CBinString& info)
{
    info = mDetectionResult == 0 ? mCardInfo : CBinString();
    return mDetectionResult;
}

// Goes through the raw overload, so the same detection result decides whether there is anything to
// parse.
TarskCard::RV CDefaultCardCapabilities::GetCardInfo(CardInfo* info)
{
    CBinString bytes;
    const TarskCard::RV rv = GetCardInfo(bytes);
    if (rv != 0)
        return rv;
    // The length must be exactly 10 before b[9] is read. Empty information with a detection result
    // of 0 ends here as RV_CARD_ERROR.
    if (bytes.Length() != CardInfoLength)
        return TarskCard::RV_CARD_ERROR;
    // With a null pointer the call only tells whether valid card information is present.
    if (info)
    {
        // Bytes 0 and 1 are skipped and the rest fill CardInfo in declaration order, so b[7] lands
        // in chipFeatures. Reordering the struct's fields would change their meaning here.
        const unsigned char* b = bytes;
        *info = CardInfo{b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9]};
    }
    return 0;
}

CBinString CDefaultCardCapabilities::GetMultiFactorInfo()
{
    return mMultiFactorInfo;
}

void CDefaultCardCapabilities::SetMultiFactorInfo(const CBinString& info)
{
    mMultiFactorInfo = info;
}

CBinString CDefaultCardCapabilities::GetGlobalDataObject()
{
    return mGlobalDataObject;
}

unsigned char CDefaultCardCapabilities::GetCardType()
{
    return static_cast<unsigned char>(mCardType);
}

bool CDefaultCardCapabilities::IsAppletBasedCard()
{
    return false;
}

bool CDefaultCardCapabilities::HasGlobalPin()
{
    return false;
}

bool CDefaultCardCapabilities::IsBioCard()
{
    return mBioCard;
}

bool CDefaultCardCapabilities::HasBrokenMerger()
{
    return mBrokenMerger;
}

// printScanMOC starts as true, so mBioCard is what keeps a card without biometrics from answering
// yes.
bool CDefaultCardCapabilities::HasPrintScanMOC()
{
    return mBioCard && mFlags.printScanMOC;
}

bool CDefaultCardCapabilities::HasHybrid2MOC()
{
    return mBioCard && mFlags.hybrid2MOC;
}

bool CDefaultCardCapabilities::HasChallengeResponseAuth()
{
    return mFlags.challengeResponseAuth;
}

bool CDefaultCardCapabilities::HasDefaultPIN()
{
    return false;
}

// Decided from the card information, not from mCardType. Byte 7 is compared as a whole value and
// not as a mask: 0x0D counts, 0x0F does not. Unreadable information means no.
bool CDefaultCardCapabilities::HasRawCipher()
{
    CardInfo info;
    if (GetCardInfo(&info) != 0)
        return false;
    const bool applet = info.cardType == 0x18 || info.cardType == 0x19 || info.cardType == 0x23;
    return applet && info.chipFeatures == CardInfo::ChipRawCipher;
}

bool CDefaultCardCapabilities::HasPublicKeyOperations()
{
    return false;
}

bool CDefaultCardCapabilities::HasLogicalChannels()
{
    return mFlags.logicalChannels;
}

// True for card types 23, 24 and 25, while the questions below that use IsJavaCardV2 hold for 25
// alone.
bool CDefaultCardCapabilities::HasKeyUpdateRSACRT()
{
    return IsJavaCard();
}

bool CDefaultCardCapabilities::HasKeyUpdateRSA()
{
    return false;
}

bool CDefaultCardCapabilities::HasOnCardKeyUnwrap()
{
    return mFlags.onCardKeyUnwrap;
}

bool CDefaultCardCapabilities::HasOnCardKeyWrap()
{
    return IsJavaCardV2();
}

bool CDefaultCardCapabilities::HasDynamicKeyAllocation()
{
    return IsJavaCardV2();
}

bool CDefaultCardCapabilities::HasOnCardKeyPairing()
{
    return IsJavaCardV2();
}

bool CDefaultCardCapabilities::HasDynamicSpaceAllocation()
{
    return IsJavaCardV2();
}

bool CDefaultCardCapabilities::HasPublicKeySizeMax1024()
{
    return mFlags.publicKeySizeMax1024;
}

bool CDefaultCardCapabilities::HasPublicKeySizeMin1024()
{
    return mFlags.publicKeySizeMin1024;
}

bool CDefaultCardCapabilities::HasAuthenticationObjectsInMF()
{
    return IsJavaCardV2();
}

bool CDefaultCardCapabilities::CanSignRipemd160Rsa9796Dinsig()
{
    return true;
}

// One flag, set by capability bit 20, answers for PSS with each of the hashes below as well.
bool CDefaultCardCapabilities::CanSignRsaPkcsPss()
{
    return mFlags.rsaPkcsPss;
}

bool CDefaultCardCapabilities::CanSignSha1RsaPkcsPss()
{
    return mFlags.rsaPkcsPss;
}

bool CDefaultCardCapabilities::CanSignSha224RsaPkcsPss()
{
    return mFlags.rsaPkcsPss;
}

bool CDefaultCardCapabilities::CanSignSha256RsaPkcsPss()
{
    return mFlags.rsaPkcsPss;
}

bool CDefaultCardCapabilities::CanSignSha384RsaPkcsPss()
{
    return mFlags.rsaPkcsPss;
}

bool CDefaultCardCapabilities::CanSignSha512RsaPkcsPss()
{
    return mFlags.rsaPkcsPss;
}

bool CDefaultCardCapabilities::MarksPublicCertificatesAsPrivate()
{
    return false;
}

bool CDefaultCardCapabilities::UseEvenInsBytesExclusively()
{
    return mFlags.evenInsBytesOnly;
}

bool CDefaultCardCapabilities::NeedsDataObjectDirectoryFileReloadAfterSuccesfulAuthentication()
{
    return false;
}

bool CDefaultCardCapabilities::RequiresSecureChannelForFileCreation()
{
    return mFlags.secureChannelForFileCreation;
}

bool CDefaultCardCapabilities::HasPinPolicy()
{
    return mFlags.pinPolicy;
}

bool CDefaultCardCapabilities::HasPinExpiration()
{
    return mFlags.pinExpiration;
}

bool CDefaultCardCapabilities::HasVascoOTP()
{
    return mFlags.vascoOTP;
}

bool CDefaultCardCapabilities::HasSHA2()
{
    return mFlags.sha2;
}

bool CDefaultCardCapabilities::HasDigestLastRoundOnCard()
{
    return mFlags.digestLastRoundOnCard;
}

bool CDefaultCardCapabilities::CardIsReadOnly()
{
    return mFlags.readOnly;
}

bool CDefaultCardCapabilities::HasExtendedSigningAPDU()
{
    return mFlags.extendedSigningAPDU;
}

bool CDefaultCardCapabilities::HasFormat2PINblock()
{
    return mFlags.format2PINblock;
}

bool CDefaultCardCapabilities::IsSMOptional()
{
    return mFlags.smOptional;
}

bool CDefaultCardCapabilities::IsSMMandantory()
{
    return mFlags.smMandatory;
}

bool CDefaultCardCapabilities::HasRawDESSupport()
{
    return mFlags.rawDES;
}

void CDefaultCardCapabilities::AttachCommands(CCardCommands* commands)
{
    // Declared before the guard because locals are destroyed in reverse order: the mutex is
    // unlocked first, then the old set is released.
    CIntrusivePtr<CCardCommands> previous;
    std::lock_guard<std::mutex> guard(mCommandsMutex);
    // The previous set goes after the mutex: its last release may free these capabilities.
    previous = mCommands;
    mCommands = commands;
}

// The counted pointer is copied under the lock, so the caller's set stays alive even if another
// thread attaches a different one right afterwards.
CIntrusivePtr<CCardCommands> CDefaultCardCapabilities::CardCommands()
{
    std::lock_guard<std::mutex> guard(mCommandsMutex);
    return mCommands;
}

bool CDefaultCardCapabilities::ApplyCapabilityBits(const CBinString& bitString, int namedBits)
{
    static const int MaxBits = 24;
    const CDerString der(bitString);
    unsigned char bits[MaxBits] = {};
    // The range test comes first, so the decoder is never asked for more bits than the array
    // holds. No flag has been touched yet when this fails.
    if (namedBits < 1 || namedBits > MaxBits || der.RawTag() != 0x03 || !der.IsValComplete() ||
        !BitStringDecodeValue(der.Val(), namedBits, bits))
        return false;

    // Bits that switch a flag on; 1 and 6 below switch one off.
    static const struct
    {
        int bit;
        bool Flags::*flag;
    } setting[] = {
        {3, &Flags::hybrid2MOC},
        {5, &Flags::challengeResponseAuth},
        {7, &Flags::publicKeySizeMax1024},
        {8, &Flags::publicKeySizeMin1024},
        {13, &Flags::evenInsBytesOnly},
        {14, &Flags::pinPolicy},
        {15, &Flags::vascoOTP},
        {16, &Flags::sha2},
        {17, &Flags::digestLastRoundOnCard},
        {18, &Flags::readOnly},
        {19, &Flags::extendedSigningAPDU},
        {20, &Flags::rsaPkcsPss},
        {21, &Flags::smOptional},
        {22, &Flags::smMandatory},
        {23, &Flags::rawDES},
    };
    // Can only switch the member on; a 0 bit leaves an earlier true in place.
    if (bits[0])
        mBioCard = true;
    // An inverted case: the flag starts as true and a 0 bit takes it away.
    if (!bits[1])
        mFlags.printScanMOC = false;
    // Matters only where logicalChannels was switched on before this call, since its default is
    // already false.
    if (bits[6])
        mFlags.logicalChannels = false;
    // Bits at or beyond namedBits are skipped: with namedBits 16, bit 15 can still set vascoOTP,
    // but sha2 at bit 16 stays as it was. Bits 2, 4 and 9 to 12 have no effect.
    for (const auto& s : setting)
    {
        if (s.bit < namedBits && bits[s.bit])
            mFlags.*s.flag = true;
    }
    return true;
}
