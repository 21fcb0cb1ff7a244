// What a card is and can do. The capabilities object of a card is found by
// asking the registered recognisers, in registration order, about the card's
// historical bytes; its card type then selects every other per-card factory.
#pragma once

#include "BinString.h"
#include "CardRegistry.h"
#include "TransportRetVal.h"
#include "IntrusivePtr.h"
#include "TransportAPDU.h"

namespace Prynn23Card
{
class CPrynn23Smartcard;
}

// Card information bytes 2 to 9, field by field (the default capabilities define it).
struct CardInfo;
class CCardCommands;

class CCardCapabilities : public CAtomicRefCounted
{
  public:
    typedef CIntrusivePtr<CCardCapabilities> (*FactoryFunction)(const CBinString& historicalBytes,
                                                                CIntrusivePtr<CTransportAPDU> transport);
    typedef CCardRegistry<FactoryFunction, 30> RegistryType;

    static bool Register(unsigned char cardType, FactoryFunction factory)
    {
        return Registry().Register(cardType, factory);
    }
    // The first recogniser, in registration order, that answers an object.
    static CIntrusivePtr<CCardCapabilities> Create(const CBinString& historicalBytes,
                                                   CIntrusivePtr<CTransportAPDU> transport)
    {
        const RegistryType& registry = Registry();
        for (unsigned i = 0; i < registry.Count(); ++i)
        {
            CIntrusivePtr<CCardCapabilities> capabilities = registry.FactoryAt(i)(historicalBytes, transport);
            if (capabilities)
                return capabilities;
        }
        return CIntrusivePtr<CCardCapabilities>();
    }
    static RegistryType& Registry()
    {
        static RegistryType registry;
        return registry;
    }

    // Examines the card in the reader; the capabilities to use for it, or none.
    // The card is not kept: it may go while others still hold its capabilities.
    virtual CIntrusivePtr<CCardCapabilities> Detect(Prynn23Card::CPrynn23Smartcard* card, bool exclusive) = 0;
    // A reset closed the logical channel the application had: a channel opened again with the
    // application selected on it, inside the caller's transaction. False when the card type has none.
    virtual bool ReopenApplicationChannel(Prynn23Card::CPrynn23Smartcard*, bool) { return false; }
    // The card's command set, for questions the command set answers; the card
    // attaches it once recognised and detaches it (null) before it lets go.
    virtual void AttachCommands(CCardCommands*) {}
    virtual bool IsCardRecognized() = 0;
    virtual TarskCard::RV GetSerialNumber(CBinString& serial) = 0;
    virtual void OverwriteSerialNumber(const CBinString& serial) = 0;
    virtual TarskCard::RV GetCardInfo(CBinString& info) = 0;
    virtual TarskCard::RV GetCardInfo(CardInfo* info) = 0;
    virtual CBinString GetMultiFactorInfo() = 0;
    virtual void SetMultiFactorInfo(const CBinString& info) = 0;
    virtual CBinString GetGlobalDataObject() = 0;
    virtual unsigned char GetCardType() = 0;
    virtual bool IsAppletBasedCard() = 0;
    virtual bool HasGlobalPin() = 0;
    virtual bool IsBioCard() = 0;
    virtual bool HasBrokenMerger() = 0;
    virtual bool HasPrintScanMOC() = 0;
    virtual bool HasHybrid2MOC() = 0;
    virtual bool HasChallengeResponseAuth() = 0;
    virtual bool HasDefaultPIN() = 0;
    virtual bool HasRawCipher() = 0;
    virtual bool HasPublicKeyOperations() = 0;
    virtual bool HasLogicalChannels() = 0;
    virtual bool HasKeyUpdateRSACRT() = 0;
    virtual bool HasKeyUpdateRSA() = 0;
    virtual bool HasOnCardKeyUnwrap() = 0;
    virtual bool HasOnCardKeyWrap() = 0;
    virtual bool HasDynamicKeyAllocation() = 0;
    virtual bool HasOnCardKeyPairing() = 0;
    virtual bool HasDynamicSpaceAllocation() = 0;
    virtual bool HasPublicKeySizeMax1024() = 0;
    virtual bool HasPublicKeySizeMin1024() = 0;
    virtual bool HasAuthenticationObjectsInMF() = 0;
    virtual bool CanSignRipemd160Rsa9796Dinsig() = 0;
    virtual bool CanSignRsaPkcsPss() = 0;
    virtual bool CanSignSha1RsaPkcsPss() = 0;
    virtual bool CanSignSha224RsaPkcsPss() = 0;
    virtual bool CanSignSha256RsaPkcsPss() = 0;
    virtual bool CanSignSha384RsaPkcsPss() = 0;
    virtual bool CanSignSha512RsaPkcsPss() = 0;
    virtual bool MarksPublicCertificatesAsPrivate() = 0;
    virtual bool UseEvenInsBytesExclusively() = 0;
    virtual bool NeedsDataObjectDirectoryFileReloadAfterSuccesfulAuthentication() = 0;
    virtual bool RequiresSecureChannelForFileCreation() = 0;
    virtual bool HasPinPolicy() = 0;
    virtual bool HasPinExpiration() = 0;
    virtual bool HasVascoOTP() = 0;
    virtual bool HasSHA2() = 0;
    virtual bool HasDigestLastRoundOnCard() = 0;
    virtual bool CardIsReadOnly() = 0;
    virtual bool HasExtendedSigningAPDU() = 0;
    virtual bool HasFormat2PINblock() = 0;
    virtual bool IsSMOptional() = 0;
    virtual bool IsSMMandantory() = 0;
    virtual bool HasRawDESSupport() = 0;
};
