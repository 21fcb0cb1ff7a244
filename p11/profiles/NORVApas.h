// Card type 77, NORVApas: a customer card with its PKCS#15 structure in the DF
// 5015 and an applet that takes the Java Card v2 applet's administration and
// cryptographic commands. The family runs over the Java Card v2 code with its
// own policy: security officer on key reference 2, user on 3, fixed lists,
// nothing secured, the master file 3F00 then 5015. No PIN policies, DES,
// stored-hash signatures or on-card verification of the applet's own.
#pragma once

#include "CardStatusJavaCardV2.h"
#include "CustomerCardCapabilities.h"
#include "FamilyPolicy.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2KeyFiles.h"
#include "JavaCardV2Layout.h"

namespace NORVApas
{
const unsigned char CardType = 77;
// The DER object identifier 1.2.528.1.1006.8.5.
extern const char* const HistoricalBytes;
jc2::FamilyPolicy Policy();
} // namespace NORVApas

class CNORVApasCardCapabilities : public CCustomerCardCapabilities
{
  public:
    CNORVApasCardCapabilities();
    bool HasOnCardKeyWrap() override { return true; }
    bool HasDynamicKeyAllocation() override { return true; }
};

class CNORVApasCommands : public CJavaCardV2Commands
{
  public:
    using CJavaCardV2Commands::CJavaCardV2Commands;

    // SELECT by AID without the statement exchange, its answer ignored; then 3F00 and 5015.
    RV SelectAID(const CBinString& aid) override;
    // The ISO commands, never secured.
    RV UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected) override;
    RV VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte) override;
    RV ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin, char oldPad,
                 const CBinString& newPin, char newPad, bool option) override;
    // Not on this applet: 23 or false, nothing sent.
    RV GetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, CBinString& out) override;
    RV SetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, const CBinString& value) override;
    RV GetAppletCapability(unsigned char capability) override;
    bool SignRawPKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA1PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA224PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA256PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA384PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA512PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignRIPEMD160PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool DESEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                    const CBinString* iv) override;
    bool DESDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                    const CBinString* iv) override;
    bool VerifyRawRSA(unsigned char keyRef, const CBinString& data, const CBinString& signature) override;
    bool VerifySHA224PKCS(unsigned char keyRef, const CBinString& digest,
                          const CBinString& signature) override;
    bool VerifySHA256PKCS(unsigned char keyRef, const CBinString& digest,
                          const CBinString& signature) override;
    bool VerifySHA384PKCS(unsigned char keyRef, const CBinString& digest,
                          const CBinString& signature) override;
    bool VerifySHA512PKCS(unsigned char keyRef, const CBinString& digest,
                          const CBinString& signature) override;
    // The ISO verification on the card.
    bool VerifySHA1PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature) override;
    bool VerifyRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest,
                             const CBinString& signature) override;
    bool VerifyMD5PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature) override;
};

class CNORVApasLayout : public CJavaCardV2Layout
{
  public:
    using CJavaCardV2Layout::CJavaCardV2Layout;
    // From the master file (3F00, 5015) first: the current DF may have moved.
    TarskCard::RV CreateCertificateObject(const CBinString& data, TarskCard::BlockPath& path, bool isPrivate,
                                          const std::vector<unsigned short>& named = {}) override;
    // The DF AE09 is made when the card lacks it.
    TarskCard::RV EnterImportDf() override;
};

class CPrKNORVApas : public CPrKJavaCardV2
{
  public:
    using CPrKJavaCardV2::CPrKJavaCardV2;
    // Four usage flags: the vendor flag does not exist here.
    void CopyFrom(CPkcs11Object& privateKey) override;
    // Usage 0F, or 4F when extractable, whatever the flags.
    bool NewKeyPairForGenerating(unsigned char owner, unsigned short modulusBits, bool extractable,
                                 unsigned char& keyRef) override;
    bool ImportPrivateKey(unsigned char& keyRef) override;
    bool UnwrapPrivateKey(const CBinString& wrapped, unsigned char& keyRef) override;
    // Formatting deletes every key pair: each one the card shows is the library's.
    bool IsLeftOverWhenUnnamed(unsigned char) override { return true; }
};

class CPuKNORVApas : public CPuKJavaCardV2
{
  public:
    using CPuKJavaCardV2::CPuKJavaCardV2;
    bool ImportPublicKey(unsigned char& keyRef) override;
};

class CCardDynamicMemoryNORVApas : public CCardDynamicMemoryJavaCardV2
{
  public:
    using CCardDynamicMemoryJavaCardV2::CCardDynamicMemoryJavaCardV2;
    TarskCard::RV CreateCertificateObjectEF(const CBinString& content, bool isPrivate,
                                            TarskCard::BlockPath& path) override;
};

CIntrusivePtr<CCardCapabilities>
CNORVApasCardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                         CIntrusivePtr<CTransportAPDU> transport);
CIntrusivePtr<CCardCommands> CNORVApasCommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                              CIntrusivePtr<CTransportAPDU> transport,
                                                              CIntrusivePtr<CCardCapabilities> capabilities);
CIntrusivePtr<CRsaPrK> PrKNORVApasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CRsaPuK> PuKNORVApasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CCardDynamicMemory>
CCardDynamicMemoryNORVApasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
