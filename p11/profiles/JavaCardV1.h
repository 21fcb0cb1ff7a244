// Card types 23 and 24: the maker's first applet. The default command set
// with its own application selection and internal authentication, PIN blocks
// of a fixed 8 bytes with try counters read through 80 F2, RSA keys in
// numbered slots from 84 written least significant byte first, and the
// public keys kept by the host as 155-byte records in EF 4601.
#pragma once

#include "CardAuthentication.h"
#include "CardKeyFiles.h"
#include "CardStatus.h"
#include "CredentialRecords.h"
#include "DefaultCommands.h"

namespace jc1
{
// The first key slot; slot n is record n - FirstKeySlot of EF 4601.
constexpr unsigned char FirstKeySlot = 0x84;
constexpr unsigned char SoPinRef = 0x83;
constexpr unsigned char UserPinRef = 0x82;
constexpr unsigned short PublicKeyFile = 0x4601;
constexpr unsigned char PublicKeyFileBlock = 25;
constexpr size_t RecordLength = 155;
constexpr size_t PinBlockLength = 8;
constexpr size_t PrivateKeyBlockLength = 366;
constexpr unsigned long MinModulusBits = 720;
constexpr unsigned long MaxModulusBits = 1024;

// Offset of a key slot's record in EF 4601 (byte 0 holds the slot count).
uint64_t RecordOffset(unsigned char keyRef);
// The key block of the applet's key-update command: CRT or plain components,
// least significant byte first, padded to PrivateKeyBlockLength. Empty when
// the components do not fit.
CBinString PrivateKeyBlock(const CRsaPrK& key, bool crt);
} // namespace jc1

class CJavaCardV1Commands : public CDefaultCommands
{
  public:
    using CDefaultCommands::CDefaultCommands;

    // P2 00: the applet answers with its FCI, which nothing reads.
    RV SelectAID(const CBinString& aid) override;
    // Le is the length out holds on entry; 6985 is reported as 6700.
    RV InternalAuthenticate(const CBinString& in, CBinString& out) override;
    // With the SO PIN the card object keeps (the SO logged in) the applet's reset: 00 2C with the SO
    // PIN and the new one, which gives a blocked PIN its tries back too. Without it the key update,
    // which writes the value only: a blocked PIN answers 14 and nothing is written.
    RV UpdatePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte,
                 int maxTries) override;
    // A blocked PIN answers 14 with nothing sent that would change what the card stores.
    RV ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin, char oldPad,
                 const CBinString& newPin, char newPad, bool option) override;

  private:
    // 80 F2 answers 63C0 once the PIN is blocked.
    bool PinBlocked(unsigned char keyRef);
};

class CCardAuthenticationJavaCardV1 : public CCardAuthentication
{
  public:
    explicit CCardAuthenticationJavaCardV1(Prynn23Card::CPrynn23Smartcard* card) : CCardAuthentication(card)
    {
    }

    // 80 F2: maximum tries in the high nibble, tries left in the low one.
    Result GetStatus(unsigned char keyRef, CredentialStatus& status) override;
    Result Expire(unsigned char keyRef) override;
    Result UnExpire(unsigned char keyRef) override;
    Result DisableChange(unsigned char keyRef) override;
    // The length arguments are not used: the applet's PIN blocks are always 8 bytes.
    Result InitPin(Device device, unsigned char keyRef, unsigned char length, char padByte) override;
    Result ChangePin(Device device, unsigned char keyRef, unsigned char length, char oldPad,
                     char newPad) override;
    Result VerifyPin(Device device, unsigned char keyRef, unsigned char length, char padByte) override;
    Result VerifyPin(Device device, unsigned char keyRef, unsigned char length, char padByte,
                     const unsigned char* pin, unsigned long pinLength) override;
    Result GetPublicTemplate(unsigned char keyRef, CBinString& out) override;
    unsigned long EnrollMergeCount() override;
    Result EnrollFingerprintInit(Device device, unsigned char keyRef) override;
    Result EnrollFingerprintUpdate(Device device, unsigned char keyRef) override;
    Result EnrollFingerprintFinal(Device device, unsigned char keyRef) override;
    Result VerifyFingerprint(Device device, unsigned char keyRef) override;
    Result EnrollFingerprint(Device device, unsigned char keyRef, const unsigned char* templ,
                             unsigned long length) override;
    Result VerifyFingerprint(Device device, unsigned char keyRef, const unsigned char* templ,
                             unsigned long length) override;
    Result GetChallenge(unsigned char keyRef, CBinString& out) override;
    Result GetWitnessChallenge(unsigned char keyRef, CBinString& out) override;
    Result VerifyResponse(unsigned char keyRef, const unsigned char* response, unsigned long length) override;
};

class CCardStatusJavaCardV1 : public CCardStatus
{
  public:
    using CCardStatus::CCardStatus;

    // 1024 to 1024, whatever the key files accept.
    bool GetKeyRange(unsigned long& minBits, unsigned long& maxBits) override;
    // The applet tells no memory figures: false, the outputs untouched.
    bool GetMemoryStatus(unsigned long& totalPublic, unsigned long& freePublic, unsigned long& totalPrivate,
                         unsigned long& freePrivate) override;
    // Byte 0 of EF 4601.
    bool GetNumRsaKeys(unsigned long& count) override;
    bool GetCurrentProfileInformation(CP15CardProfile& profile, unsigned char cardProfileInfo[13]) override;
};

class CPrKJavaCardV1 : public CRsaPrK
{
  public:
    explicit CPrKJavaCardV1(Prynn23Card::CPrynn23Smartcard* card);

    unsigned char DefaultKID() override { return jc1::FirstKeySlot; }
    bool NewKeyPairForGenerating(unsigned char, unsigned short, bool, unsigned char&) override
    {
        return false;
    }
    bool DeleteKeyPair(unsigned char) override { return false; }
    // The key block through 80 F4 01 00 in pieces of 123 bytes.
    bool ImportPrivateKey(unsigned char& keyRef) override;
    bool DeletePrivateKey(unsigned char) override { return false; }
    bool DisablePrivateKeyWrapping(unsigned char) override { return false; }
    // The applet unwraps the crypto buffer into the slot (80 3C 02); the
    // slot's record in EF 4601 follows the key read back.
    bool UnwrapPrivateKey(const CBinString& wrapped, unsigned char& keyRef) override;
    bool WrapPrivateKey(unsigned char, CBinString&) override { return false; }
};

class CPuKJavaCardV1 : public CRsaPuK
{
  public:
    // Header bytes h1 to h5 of a record; h4 = 9: components least significant byte first.
    static constexpr unsigned char LsbFirst = 0x09;

    explicit CPuKJavaCardV1(Prynn23Card::CPrynn23Smartcard* card);

    unsigned char DefaultKID() override { return jc1::FirstKeySlot; }
    // Writes the slot's record head, generates, reads the key back and writes the
    // whole record; a failed generation leaves the record with the placeholder key.
    bool GenerateKeyPair(unsigned long modulusBits, unsigned char keyRef) override;
    bool DeleteKeyPair(unsigned char) override { return true; }
    // The slot's record of EF 4601; with on-card unwrapping, the key slot itself.
    bool ReadPublicKey(unsigned char keyRef) override;
    bool ImportPublicKey(unsigned char&) override { return false; }
    bool UpdatePublicKey(unsigned char keyRef) override;
    bool DeletePublicKey(unsigned char) override { return true; }
    // The slot's record in EF 4601 is not the whole one a finished generation, import or unwrapping
    // writes last (a record head, the placeholder key, a slot never written), whatever the slot holds.
    bool IsUnfinished(unsigned char keyRef) override;
    // 80 F0 9C 00: the key as the slot holds it.
    bool ReadPublicKeyDirect(unsigned char keyRef);

    // FF modulus of bits / 8 bytes, exponent 00 01 00 01.
    void Clear(unsigned long modulusBits);
    CBinString Encode(unsigned char keyRef, bool padded, bool withData) const;
    // False (the object untouched) for a record too short for what it describes.
    bool Decode(const CBinString& record, unsigned char& keyRef);
    bool WriteKeyInstall(unsigned char keyRef, unsigned short fileId, unsigned char block, bool padded,
                         bool withData) const;

    unsigned char mHeader[5] = {0x00, 0x00, 0x00, LsbFirst, 0x00};
};

CIntrusivePtr<CCardCommands>
CJavaCardV1CommandsFactoryFunction(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                                   CIntrusivePtr<CCardCapabilities> capabilities);
CIntrusivePtr<CCardAuthentication>
CCardAuthenticationJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CCardStatus> CCardStatusJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CRsaPrK> CPrKJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CRsaPuK> CPuKJavaCardV1FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
