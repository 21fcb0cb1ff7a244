// Card type 78, Telmarpas2: a customer card whose applet speaks the Java Card
// v2 commands but keeps its PKCS#15 files below DF 5015 under identifiers of
// its own, takes no writes from us, wants PINs of at least 5 characters and
// asks for its signature PIN (reference 3) before every use of key 2.
#pragma once

#include <map>

#include "CardAuthenticationJavaCardV2.h"
#include "ProfileCapabilities.h"
#include "JavaCardV2Commands.h"

class CTelmarpas2CardCapabilities : public CProfileCardCapabilities
{
  public:
    static constexpr unsigned char CardType = 78;

    CTelmarpas2CardCapabilities() : CProfileCardCapabilities(CardType) {}

    // Serial, card information and capability bits 0 to 20; never fails.
    CIntrusivePtr<CCardCapabilities> Detect(Prynn23Card::CPrynn23Smartcard* card, bool exclusive) override;
    bool IsCardRecognized() override { return true; }
    bool HasDynamicSpaceAllocation() override { return true; }
    bool MarksPublicCertificatesAsPrivate() override { return true; }
    // Its command set writes no file and there is no layout writer: whatever the capability bits
    // say, the token is write-protected.
    bool CardIsReadOnly() override { return true; }
};

class CTelmarpas2Commands : public CJavaCardV2Commands
{
  public:
    // The key a signature PIN guards, and that PIN's reference and length.
    static constexpr unsigned char GuardedKey = 2;
    static constexpr unsigned char SignaturePinRef = 3;
    static constexpr unsigned long SignaturePinLength = 15;

    using CJavaCardV2Commands::CJavaCardV2Commands;

    // The standard directory identifiers mapped to the card's own.
    RV SelectEF(unsigned short fid, unsigned long& size) override;
    // The applet, then 3F00 and DF 5015.
    RV SelectAID(const CBinString& aid) override;
    // 3F00 and DF 5015 of the applet selected.
    RV SelectApplicationFiles() override;
    // The certificate files 4501 to 450C and 45FF hold their certificate from their start,
    // whatever index the directory entry names: each read of one is placed relative to the
    // lowest offset asked of that file, so the first block comes from offset 0 and the blocks
    // after it follow on.
    RV ReadBinary(const BlockPath& path, CBinString& out, bool alreadySelected) override;
    // Nothing is written: 0 for the one-identifier paths 4300 and 4408, else 2.
    RV UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected) override;
    // Every private-key use of key 2 (signing of any kind, decryption) passes
    // here first: the signature PIN is entered, and a refusal sends nothing.
    RV ManageSecurityEnvironment(EMseTemplate mseTemplate, const CBinString& data,
                                 bool forVerifyOrEncipher) override;
    // TokenInfo's label; empty when it cannot be read.
    virtual CBinString GetTokenLabel();

    static unsigned short CardFid(unsigned short fid);

  private:
    // The signature PIN entered through the credential manager; asked again only after a wrong PIN.
    // An entry that ends without the PIN verified leaves why on the transport's last result (a
    // cancelled entry, a PIN of the wrong length, a blocked PIN), for the caller's answer.
    RV EnterSignaturePin();

    // The lowest offset asked of each certificate file.
    std::map<unsigned short, uint64_t> mCertificateStart;
};

class CCardAuthenticationTelmarpas2 : public CCardAuthenticationJavaCardV2
{
  public:
    static constexpr unsigned char MinPinLength = 5;

    using CCardAuthenticationJavaCardV2::CCardAuthenticationJavaCardV2;

  protected:
    unsigned char VerifyMinLength() const override { return MinPinLength; }
};

// "952850131" or "952850132" exactly.
CIntrusivePtr<CCardCapabilities>
CTelmarpas2CardCapabilitiesFactoryFunction(const CBinString& historicalBytes,
                                           CIntrusivePtr<CTransportAPDU> transport);
CIntrusivePtr<CCardCommands>
CTelmarpas2CommandsFactoryFunction(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                                   CIntrusivePtr<CCardCapabilities> capabilities);
CIntrusivePtr<CCardAuthentication>
CCardAuthenticationTelmarpas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
