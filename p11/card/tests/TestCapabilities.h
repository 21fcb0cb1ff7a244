// Capabilities for tests: a card type, a few switchable features and a Detect
// that may settle another card type, as the Java Card catch-all does.
#pragma once

#include "CardCapabilities.h"

// Answers capability queries from fixed values and a few public switches, without sending anything
// to a card. A test builds it with a starting card type, sets the switches, and hands it to the
// code under test, which may call Detect to move it to its second type. Detect, GetCardType and
// the switches share the object's state, so a change is seen by the next query. Most feature
// queries answer false, which keeps optional card functions out of a test's way.
class CTestCapabilities : public CCardCapabilities
{
  public:
    // 0xFF for detectedType means that detection keeps the starting type. With (3) the type is 3
    // before and after Detect; with (3, 5) it is 3 until Detect succeeds and 5 from then on.
    explicit CTestCapabilities(unsigned char cardType, unsigned char detectedType = 0xFF)
        : mCardType(cardType), mDetectedType(detectedType == 0xFF ? cardType : detectedType)
    {
    }

    // The switches are read at the time of each query, so a test can flip them after the object
    // has been handed over.
    bool rawDES = false;
    bool detectFails = false;
    bool reloadDataObjects = false;
    int detectCalls = 0;
    CBinString serial = CBinString("\x01\x02\x03\x04\x05\x06\x07\x08");

    CIntrusivePtr<CCardCapabilities> Detect(Prynn23Card::CPrynn23Smartcard*, bool) override
    {
        // Counted before the failure check, so refused detections are included in detectCalls.
        ++detectCalls;
        // A refused detection returns a null pointer and leaves the card type alone. Clearing
        // detectFails lets a later call still settle the second type.
        if (detectFails)
            return CIntrusivePtr<CCardCapabilities>();
        mCardType = mDetectedType;
        // Returns this same object rather than a new one, so switches and counters stay valid for
        // the test. As the result is an owning pointer, create the object with new and hold it in
        // a CIntrusivePtr, not on the stack.
        return CIntrusivePtr<CCardCapabilities>(this);
    }
    // Stays true whatever detectFails says; a failed detection shows only in Detect's null result.
    bool IsCardRecognized() override { return true; }
    TarskCard::RV GetSerialNumber(CBinString& out) override
    {
        out = serial;
        return 0;
    }
    void OverwriteSerialNumber(const CBinString& s) override { serial = s; }
    TarskCard::RV GetCardInfo(CBinString& out) override
    {
        // The output is emptied along with the nonzero result, so no old text is left for the
        // caller to take as card information.
        out = CBinString();
        return 2;
    }
    TarskCard::RV GetCardInfo(CardInfo*) override { return 2; }
    // Empty until SetMultiFactorInfo has been called, then exactly what was stored.
    CBinString GetMultiFactorInfo() override { return mMultiFactor; }
    void SetMultiFactorInfo(const CBinString& info) override { mMultiFactor = info; }
    CBinString GetGlobalDataObject() override { return CBinString(); }
    unsigned char GetCardType() override { return mCardType; }
    bool IsAppletBasedCard() override { return false; }
    bool HasGlobalPin() override { return false; }
    bool IsBioCard() override { return false; }
    bool HasBrokenMerger() override { return false; }
    bool HasPrintScanMOC() override { return false; }
    bool HasHybrid2MOC() override { return false; }
    bool HasChallengeResponseAuth() override { return false; }
    bool HasDefaultPIN() override { return false; }
    bool HasRawCipher() override { return false; }
    bool HasPublicKeyOperations() override { return false; }
    bool HasLogicalChannels() override { return false; }
    bool HasKeyUpdateRSACRT() override { return false; }
    bool HasKeyUpdateRSA() override { return false; }
    bool HasOnCardKeyUnwrap() override { return false; }
    bool HasOnCardKeyWrap() override { return false; }
    bool HasDynamicKeyAllocation() override { return false; }
    bool HasOnCardKeyPairing() override { return false; }
    bool HasDynamicSpaceAllocation() override { return false; }
    bool HasPublicKeySizeMax1024() override { return false; }
    bool HasPublicKeySizeMin1024() override { return false; }
    bool HasAuthenticationObjectsInMF() override { return false; }
    // The one feature query here that is fixed to true; a test that needs the signature type to be
    // missing has to override it.
    bool CanSignRipemd160Rsa9796Dinsig() override { return true; }
    bool CanSignRsaPkcsPss() override { return false; }
    bool CanSignSha1RsaPkcsPss() override { return false; }
    bool CanSignSha224RsaPkcsPss() override { return false; }
    bool CanSignSha256RsaPkcsPss() override { return false; }
    bool CanSignSha384RsaPkcsPss() override { return false; }
    bool CanSignSha512RsaPkcsPss() override { return false; }
    bool MarksPublicCertificatesAsPrivate() override { return false; }
    bool UseEvenInsBytesExclusively() override { return false; }
    bool NeedsDataObjectDirectoryFileReloadAfterSuccesfulAuthentication() override
    {
        return reloadDataObjects;
    }
    bool RequiresSecureChannelForFileCreation() override { return false; }
    bool HasPinPolicy() override { return false; }
    bool HasPinExpiration() override { return false; }
    bool HasVascoOTP() override { return false; }
    bool HasSHA2() override { return false; }
    bool HasDigestLastRoundOnCard() override { return false; }
    bool CardIsReadOnly() override { return false; }
    bool HasExtendedSigningAPDU() override { return false; }
    bool HasFormat2PINblock() override { return false; }
    bool IsSMOptional() override { return false; }
    bool IsSMMandantory() override { return false; }
    bool HasRawDESSupport() override { return rawDES; }

  private:
    unsigned char mCardType;
    unsigned char mDetectedType;
    CBinString mMultiFactor;
};
