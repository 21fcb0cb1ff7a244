// The Norvapas2 family's classes (card type 80): each is the Java Card v2 class
// of its role under the family's name. The family's own rules (PIN key
// references, lists, files never written) sit in the command set and in the
// policy its registrar records for the card type.
#pragma once

#include "CardAuthenticationJavaCardV2.h"
#include "CardStatusJavaCardV2.h"
#include "FamilyPolicy.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2KeyFiles.h"

namespace norvapas2
{
// PIN key references 2 (SO) and 3 (user), lists from those references alone, nothing under
// secure messaging.
jc2::FamilyPolicy Policy();
} // namespace norvapas2

class CNorvapas2Commands : public CJavaCardV2Commands
{
  public:
    using CJavaCardV2Commands::CJavaCardV2Commands;

    // TokenInfo, the AODF and the SKDF belong to the card's issuer: an update of
    // any of them answers success and sends nothing.
    RV UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected) override;

    // Whether UpdateBinary leaves the file of this path alone.
    static bool IsIssuerFile(const BlockPath& path);
    bool WritesFile(const BlockPath& path) override { return !IsIssuerFile(path); }
};

class CCardAuthenticationNorvapas2 : public CCardAuthenticationJavaCardV2
{
  public:
    using CCardAuthenticationJavaCardV2::CCardAuthenticationJavaCardV2;
};

class CCardStatusNorvapas2 : public CCardStatusJavaCardV2
{
  public:
    using CCardStatusJavaCardV2::CCardStatusJavaCardV2;
};

class CCardDynamicMemoryNorvapas2 : public CCardDynamicMemoryJavaCardV2
{
  public:
    using CCardDynamicMemoryJavaCardV2::CCardDynamicMemoryJavaCardV2;
};

class CPrKNorvapas2 : public CPrKJavaCardV2
{
  public:
    using CPrKJavaCardV2::CPrKJavaCardV2;
    // Formatting deletes every key pair (the issuer's secret keys stay, and show no public key):
    // a pair the card shows is the library's.
    bool IsLeftOverWhenUnnamed(unsigned char) override { return true; }
};

class CPuKNorvapas2 : public CPuKJavaCardV2
{
  public:
    using CPuKJavaCardV2::CPuKJavaCardV2;
};

class CSKNorvapas2 : public CSKJavaCardV2
{
  public:
    using CSKJavaCardV2::CSKJavaCardV2;
};

CIntrusivePtr<CCardCommands> CNorvapas2CommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                               CIntrusivePtr<CTransportAPDU> transport,
                                                               CIntrusivePtr<CCardCapabilities> capabilities);
CIntrusivePtr<CCardAuthentication>
CCardAuthenticationNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CCardStatus> CCardStatusNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CCardDynamicMemory>
CCardDynamicMemoryNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CRsaPrK> PrKNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CRsaPuK> PuKNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
CIntrusivePtr<CSKey> SKNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
