// The command set of a card family: every card command the card object sends.
// Made per card type by the factory registered for it; the default ISO 7816
// set implements every operation and the families override single ones.
#pragma once

#include "BinString.h"
#include "BlockPath.h"
#include "CardCapabilities.h"
#include "CardRegistry.h"
#include "TransportRetVal.h"
#include "IntrusivePtr.h"
#include "TransportAPDU.h"

namespace TarskCard
{
// Named here without its definition, because this header only passes and stores pointers to it.
// Code that calls into the card has to include the card's own header.
class CSmartcard;
}

// Templates of MANAGE SECURITY ENVIRONMENT.
enum EMseTemplate
{
    // The values are consecutive indices, not the tags: MSE_DIGITAL_SIGNATURE is 1 while its tag
    // is B6, so a value cannot be put into a command as if it were the tag.
    MSE_AUTHENTICATION = 0,    // tag A4
    MSE_DIGITAL_SIGNATURE = 1, // tag B6
    MSE_CONFIDENTIALITY = 2,   // tag B8
    MSE_HASH = 3,              // tag AA
};

// Ownership runs one way. The set holds its transport and capabilities by counted pointer, but the
// capabilities get the set back through AttachCommands as a plain pointer. That avoids a cycle of
// counts, and it is why the card must detach the set from the capabilities before letting go of
// it.
class CCardCommands : public CAtomicRefCounted
{
  public:
    // These two aliases let the signatures below, and those of the families that override them, go
    // without the namespace.
    typedef TarskCard::RV RV;
    typedef TarskCard::BlockPath BlockPath;
    // A plain function pointer, so a factory can carry no state of its own: what it needs comes in
    // through the three arguments. The card comes as a bare pointer, the other two as counted
    // ones.
    typedef CIntrusivePtr<CCardCommands> (*FactoryFunction)(TarskCard::CSmartcard* card,
                                                            CIntrusivePtr<CTransportAPDU> transport,
                                                            CIntrusivePtr<CCardCapabilities> capabilities);
    // Used differently from the registry of the capabilities: that one is walked in registration
    // order until a recogniser answers, this one is looked up by card type, so the order of
    // registration plays no part in Create.
    typedef CCardRegistry<FactoryFunction, 32> RegistryType;

    // Can be called while static objects are still being initialised, since Registry() builds the
    // table on its first use.
    static bool Register(unsigned char cardType, FactoryFunction factory)
    {
        return Registry().Register(cardType, factory);
    }
    // The command set of the capabilities' card type, or none.
    static CIntrusivePtr<CCardCommands> Create(TarskCard::CSmartcard* card,
                                               CIntrusivePtr<CTransportAPDU> transport,
                                               CIntrusivePtr<CCardCapabilities> capabilities)
    {
        // Without capabilities there is no card type to look up, and the next step would call
        // through an empty pointer.
        if (!capabilities)
            return CIntrusivePtr<CCardCommands>();
        // The type is asked for at this moment, so the card has to be recognised first.
        // Capabilities that answer type 5 lead to the factory registered under 5, and a type
        // nobody registered ends in the empty answer below.
        const FactoryFunction factory = Registry().Find(capabilities->GetCardType());
        if (!factory)
            return CIntrusivePtr<CCardCommands>();
        // The factory's answer is passed on unchecked. An empty one looks to the caller just like
        // an unregistered card type, so the caller tests a single case.
        return factory(card, transport, capabilities);
    }
    static RegistryType& Registry()
    {
        // A local static is built on the first call, and only once even when threads race for it.
        // As a namespace-level object it might not exist yet when another source file registers
        // its factory during start-up.
        static RegistryType registry;
        return registry;
    }

    // The card type is copied here and stays as it was, which IsBetterImplementationAvailable
    // relies on. It is read from the parameter, not from mCapabilities: members are initialised in
    // the order of their declaration, and mCapabilities comes last. Empty capabilities are
    // accepted and give type 0.
    CCardCommands(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                  CIntrusivePtr<CCardCapabilities> capabilities)
        : mCardType(capabilities ? capabilities->GetCardType() : 0), mCard(card), mTransport(transport),
          mCapabilities(capabilities)
    {
    }

    // The capabilities now name another card type than this set was made for.
    bool IsBetterImplementationAvailable(const CIntrusivePtr<CCardCapabilities>& capabilities) const
    {
        // Compares with the type noted at construction, so a change shows even when it is the same
        // capabilities object that now answers differently. A set made for type 3 answers true for
        // capabilities of type 7, and false for type 3 or for an empty pointer.
        return capabilities && capabilities->GetCardType() != mCardType;
    }
    // The type the set was made for. GetCapabilities()->GetCardType() may answer another one
    // later.
    unsigned char GetCardType() const { return mCardType; }
    // A reference to the member, valid only as long as the set. Copy the pointer to keep the
    // transport for longer.
    const CIntrusivePtr<CTransportAPDU>& GetTransport() const { return mTransport; }
    // Empty when the set was constructed without capabilities, so test it before use.
    const CIntrusivePtr<CCardCapabilities>& GetCapabilities() const { return mCapabilities; }

    virtual RV SelectMF() = 0;
    virtual RV SelectFID(unsigned short fid) = 0;
    // size: all bits set when the card does not tell.
    virtual RV SelectEF(unsigned short fid, unsigned long& size) = 0;
    virtual RV SelectAID(const CBinString& aid) = 0;
    // The application's files selected again below the applet that stays selected, so that what
    // the card verified stays: for a family whose files live in a DF of the applet's own. Nothing
    // to do for the others.
    virtual RV SelectApplicationFiles() { return 0; }
    // The path's length may be BlockPath::All, which is no byte count: adding it to an offset
    // wraps around, so 16 + All gives 15. An implementation has to test for it before working out
    // an end position.
    virtual RV ReadBinary(const BlockPath& path, CBinString& out, bool alreadySelected) = 0;
    virtual RV BlessReadBinaryError(RV rv, unsigned short sw) = 0;
    virtual RV UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected) = 0;
    // False for a file whose updates this set answers as done without writing it.
    virtual bool WritesFile(const BlockPath&) { return true; }
    virtual RV ReadCounter(const BlockPath& path, unsigned long& value) = 0;
    virtual RV DecreaseCounter(const BlockPath& path) = 0;
    virtual RV GetChallenge(CBinString& out) = 0;
    // padByte is a plain char, which is signed on some platforms: FF then reads as -1. Cast it to
    // unsigned char before comparing or widening it.
    virtual RV VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin,
                         char padByte) = 0;
    // Each PIN comes with its own pad byte, but both share the one padLength.
    virtual RV ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin, char oldPad,
                         const CBinString& newPin, char newPad, bool option) = 0;
    // extra: the reference of the PIN to set (the default set ignores it).
    virtual RV SetPIN(unsigned char keyRef, unsigned char padLength, const CBinString& puk, char pukPad,
                      unsigned char extra, const CBinString& newPin, char newPad, bool cache) = 0;
    virtual RV InstallPIN(unsigned char keyRef, unsigned char padLength, const CBinString& header,
                          const CBinString& pin, char padByte) = 0;
    // A family that overrides only one of the two InstallKey overloads hides the other from calls
    // made through the family's own type, unless it adds a using declaration. The same goes for
    // GeneratePublicKeyPair.
    virtual RV InstallKey(unsigned char keyRef, const CBinString& key) = 0;
    virtual RV InstallKey(unsigned char keyRef, const CBinString& key, const CBinString& key2) = 0;
    virtual RV UpdateKey(unsigned char keyRef, const CBinString& key) = 0;
    virtual RV UpdatePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte,
                         int extra) = 0;
    virtual RV ExpirePIN(unsigned char keyRef) = 0;
    virtual RV ReadPublicKey(unsigned char keyRef, CBinString& out) = 0;
    virtual RV GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits) = 0;
    virtual RV GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits, CBinString& out) = 0;
    virtual RV GetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, CBinString& out) = 0;
    virtual RV SetPINPolicyParameter(unsigned char keyRef, unsigned char parameter,
                                     const CBinString& value) = 0;
    // Belongs before the operations that take no key reference, such as ComputeSignature and
    // VerifySignature: in ISO 7816 they work with the key and algorithm set in the card's current
    // security environment. Decipher differs in being given a keyRef itself.
    virtual RV ManageSecurityEnvironment(EMseTemplate mseTemplate, const CBinString& data,
                                         bool forVerifyOrEncipher) = 0;
    virtual RV PutHash(const CBinString& hash) = 0;
    // Takes no input, so what is to be signed must already be on the card, for instance through
    // PutHash.
    virtual RV ComputeSignature(CBinString& out) = 0;
    // firstByte, when given, receives the first byte of the answer.
    virtual RV Encipher(const CBinString& in, CBinString& out, unsigned char* firstByte = nullptr) = 0;
    virtual RV InternalAuthenticate(const CBinString& in, CBinString& out) = 0;
    virtual RV Decipher(unsigned char keyRef, const CBinString& in, CBinString& out, unsigned char mode) = 0;
    virtual RV VerifySignature(const CBinString& signature) = 0;

    // From here to DESEncrypt the operations name their key and answer a bool, so a caller that
    // needs the reason for a failure does not get an RV from them.
    virtual bool SignRaw(unsigned char keyRef, const CBinString& in, CBinString& out) = 0;
    virtual bool SignPKCS(unsigned char keyRef, const CBinString& in, CBinString& out) = 0;
    // hashMechanism: the PKCS#11 digest mechanism.
    virtual bool SignPSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                         unsigned long hashMechanism, unsigned long saltLength) = 0;
    // The NoData forms have no digest parameter: the hash has to be on the card before the call.
    virtual bool SignRawPKCSNoData(unsigned char keyRef, CBinString& out) = 0;
    virtual bool SignSHA1PKCSNoData(unsigned char keyRef, CBinString& out) = 0;
    virtual bool SignSHA224PKCSNoData(unsigned char keyRef, CBinString& out) = 0;
    virtual bool SignSHA256PKCSNoData(unsigned char keyRef, CBinString& out) = 0;
    virtual bool SignSHA384PKCSNoData(unsigned char keyRef, CBinString& out) = 0;
    virtual bool SignSHA512PKCSNoData(unsigned char keyRef, CBinString& out) = 0;
    virtual bool SignRIPEMD160PKCSNoData(unsigned char keyRef, CBinString& out) = 0;
    // digest is the finished hash, not the message, so its length follows from the algorithm: 20
    // bytes for SHA-1, 32 for SHA-256, 64 for SHA-512.
    virtual bool SignSHA1PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) = 0;
    virtual bool SignSHA224PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) = 0;
    virtual bool SignSHA256PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) = 0;
    virtual bool SignSHA384PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) = 0;
    virtual bool SignSHA512PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) = 0;
    virtual bool SignMD5PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) = 0;
    virtual bool SignRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) = 0;
    virtual bool SignRIPEMD160ISO9796DINSIG(unsigned char keyRef, const CBinString& digest,
                                            CBinString& out) = 0;
    // Unlike SignPSS, these need no hash mechanism, as each method fixes its own.
    virtual bool SignSHA1PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                             unsigned long saltLength) = 0;
    virtual bool SignSHA224PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                               unsigned long saltLength) = 0;
    virtual bool SignSHA256PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                               unsigned long saltLength) = 0;
    virtual bool SignSHA384PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                               unsigned long saltLength) = 0;
    // The salt has to fit beside the hash. With a 1024-bit key the encoded block has 128 bytes, of
    // which SHA-512 takes 64 and the format 2 more, leaving at most 62: a salt as long as the hash
    // does not fit.
    virtual bool SignSHA512PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                               unsigned long saltLength) = 0;
    // Raw RSA knows no padding, so the caller gets the whole block and has to deal with any
    // padding in it.
    virtual bool RSARawDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out) = 0;
    virtual bool RSADecryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out) = 0;
    virtual bool RSADecryptOAEP(unsigned char keyRef, const CBinString& in, CBinString& out) = 0;
    // iv is absent in ECB.
    virtual bool DESDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                            const CBinString* iv) = 0;
    // The one bool has to cover both a signature that does not match and a card that could not do
    // the check.
    virtual bool VerifyRawRSA(unsigned char keyRef, const CBinString& data, const CBinString& signature) = 0;
    virtual bool VerifySHA1PKCS(unsigned char keyRef, const CBinString& digest,
                                const CBinString& signature) = 0;
    virtual bool VerifySHA224PKCS(unsigned char keyRef, const CBinString& digest,
                                  const CBinString& signature) = 0;
    virtual bool VerifySHA256PKCS(unsigned char keyRef, const CBinString& digest,
                                  const CBinString& signature) = 0;
    virtual bool VerifySHA384PKCS(unsigned char keyRef, const CBinString& digest,
                                  const CBinString& signature) = 0;
    virtual bool VerifySHA512PKCS(unsigned char keyRef, const CBinString& digest,
                                  const CBinString& signature) = 0;
    virtual bool VerifyMD5PKCS(unsigned char keyRef, const CBinString& digest,
                               const CBinString& signature) = 0;
    virtual bool VerifyRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest,
                                     const CBinString& signature) = 0;
    virtual bool VerifyRIPEMD160ISO9796DINSIG(unsigned char keyRef, const CBinString& digest,
                                              const CBinString& signature) = 0;
    // The salt length has to be the one used for signing, otherwise a genuine signature does not
    // verify.
    virtual bool VerifySHA1PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                               unsigned long saltLength) = 0;
    virtual bool VerifySHA224PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                                 unsigned long saltLength) = 0;
    virtual bool VerifySHA256PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                                 unsigned long saltLength) = 0;
    virtual bool VerifySHA384PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                                 unsigned long saltLength) = 0;
    virtual bool VerifySHA512PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                                 unsigned long saltLength) = 0;
    virtual bool RSARawEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out) = 0;
    virtual bool RSAEncryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out) = 0;
    virtual bool RSAEncryptOAEP(unsigned char keyRef, const CBinString& in, CBinString& out) = 0;
    // As for DESDecrypt, look at ecb before reading iv. DES works on blocks of 8 bytes: an input
    // of 20 bytes is two blocks and 4 bytes over, and no parameter here says how to pad them.
    virtual bool DESEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                            const CBinString* iv) = 0;
    virtual RV WriteCryptoInputBuffer(const CBinString& data) = 0;
    // Neither unwrap operation has an output for the key, so the caller learns only the result.
    virtual RV UnwrapSecretKey(unsigned char keyRef, const CBinString& wrapped) = 0;
    virtual RV UnwrapAuthKey(unsigned char keyRef, const CBinString& wrapped) = 0;
    // 0 when the applet offers the numbered capability.
    virtual RV GetAppletCapability(unsigned char capability) = 0;

  protected:
    unsigned char mCardType;
    // Not counted and never cleared here: the card has to outlive the set, even where someone else
    // still holds a counted pointer to the set.
    TarskCard::CSmartcard* mCard;
    // Declared in this order so that the capabilities go first, then the transport.
    CIntrusivePtr<CTransportAPDU> mTransport;
    CIntrusivePtr<CCardCapabilities> mCapabilities;
};
