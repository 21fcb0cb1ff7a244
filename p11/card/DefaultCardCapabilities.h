// The capabilities every card family builds on: the card type, the card
// information and serial number read by detection, and the feature flags that
// detection sets; every question of CCardCapabilities is answered from them.
#pragma once

#include <cstdint>
#include <mutex>

#include "CardCapabilities.h"

// Bytes 2 to 9 of the 10-byte card information.
struct CardInfo
{
    unsigned char cardType; // byte 2: the card type again
    unsigned char byte3;
    unsigned char byte4;
    unsigned char byte5;
    unsigned char byte6;
    unsigned char chipFeatures; // byte 7: ChipFingerprint, ChipRawCipher
    unsigned char byte8;
    unsigned char byte9;

    static const unsigned char ChipFingerprint = 0x04;
    static const unsigned char ChipRawCipher = 0x0D;
};

class CDefaultCardCapabilities : public CCardCapabilities
{
  public:
    static const size_t CardInfoLength = 10;
    static const size_t SerialNumberLength = 8;

    explicit CDefaultCardCapabilities(uint32_t cardType);

    bool IsJavaCard() const { return IsJavaCardV1() || IsJavaCardV2(); }
    bool IsJavaCardV1() const { return mCardType == 23 || mCardType == 24; }
    bool IsJavaCardV2() const { return mCardType == 25; }

    TarskCard::RV GetSerialNumber(CBinString& serial) override;
    void OverwriteSerialNumber(const CBinString& serial) override;
    TarskCard::RV GetCardInfo(CBinString& info) override;
    TarskCard::RV GetCardInfo(CardInfo* info) override;
    CBinString GetMultiFactorInfo() override;
    void SetMultiFactorInfo(const CBinString& info) override;
    CBinString GetGlobalDataObject() override;
    unsigned char GetCardType() override;
    bool IsAppletBasedCard() override;
    bool HasGlobalPin() override;
    bool IsBioCard() override;
    bool HasBrokenMerger() override;
    bool HasPrintScanMOC() override;
    bool HasHybrid2MOC() override;
    bool HasChallengeResponseAuth() override;
    bool HasDefaultPIN() override;
    bool HasRawCipher() override;
    bool HasPublicKeyOperations() override;
    bool HasLogicalChannels() override;
    bool HasKeyUpdateRSACRT() override;
    bool HasKeyUpdateRSA() override;
    bool HasOnCardKeyUnwrap() override;
    bool HasOnCardKeyWrap() override;
    bool HasDynamicKeyAllocation() override;
    bool HasOnCardKeyPairing() override;
    bool HasDynamicSpaceAllocation() override;
    bool HasPublicKeySizeMax1024() override;
    bool HasPublicKeySizeMin1024() override;
    bool HasAuthenticationObjectsInMF() override;
    bool CanSignRipemd160Rsa9796Dinsig() override;
    bool CanSignRsaPkcsPss() override;
    bool CanSignSha1RsaPkcsPss() override;
    bool CanSignSha224RsaPkcsPss() override;
    bool CanSignSha256RsaPkcsPss() override;
    bool CanSignSha384RsaPkcsPss() override;
    bool CanSignSha512RsaPkcsPss() override;
    bool MarksPublicCertificatesAsPrivate() override;
    bool UseEvenInsBytesExclusively() override;
    bool NeedsDataObjectDirectoryFileReloadAfterSuccesfulAuthentication() override;
    bool RequiresSecureChannelForFileCreation() override;
    bool HasPinPolicy() override;
    bool HasPinExpiration() override;
    bool HasVascoOTP() override;
    bool HasSHA2() override;
    bool HasDigestLastRoundOnCard() override;
    bool CardIsReadOnly() override;
    bool HasExtendedSigningAPDU() override;
    bool HasFormat2PINblock() override;
    bool IsSMOptional() override;
    bool IsSMMandantory() override;
    bool HasRawDESSupport() override;
    void AttachCommands(CCardCommands* commands) override;

  protected:
    // The card's command set while the card uses these capabilities, else none.
    CIntrusivePtr<CCardCommands> CardCommands();
    // Applies the first namedBits (at most 24) capability bits of GET DATA 01 05, a DER
    // BIT STRING; false for an answer that is not a complete one, which changes nothing.
    bool ApplyCapabilityBits(const CBinString& bitString, int namedBits);

    // Feature flags, set by the families' detection.
    struct Flags
    {
        bool onCardKeyUnwrap = false;
        bool printScanMOC = true;
        bool hybrid2MOC = false;
        bool challengeResponseAuth = false;
        bool logicalChannels = false;
        bool publicKeySizeMax1024 = false;
        bool publicKeySizeMin1024 = false;
        bool evenInsBytesOnly = false;
        bool secureChannelForFileCreation = false;
        bool pinPolicy = false;
        bool pinExpiration = false;
        bool vascoOTP = false;
        bool sha2 = false;
        bool digestLastRoundOnCard = false;
        bool readOnly = false;
        bool extendedSigningAPDU = false;
        bool format2PINblock = false;
        bool rsaPkcsPss = false;
        bool smOptional = false;
        bool smMandatory = false;
        bool rawDES = false;
    };

    uint32_t mCardType;
    bool mBioCard = false;
    bool mBrokenMerger = false;
    CBinString mCardInfo;
    CBinString mSerialNumber;
    // Result of the last detection step; the card information and the serial
    // are answered only while it is 0.
    TarskCard::RV mDetectionResult = 0;
    Flags mFlags;
    CBinString mMultiFactorInfo;
    CBinString mGlobalDataObject;

  private:
    // Held while the card uses these capabilities (the card breaks the cycle
    // with its command set when it detaches it); any thread may ask.
    std::mutex mCommandsMutex;
    CIntrusivePtr<CCardCommands> mCommands;
};
