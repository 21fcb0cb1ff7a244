/*
 * Gives one card family its command set, its PIN reference policy and a factory for each of its
 * role objects, all resting on the Java Card v2 classes. A write enters through UpdateBinary,
 * which asks IsIssuerFile and hands on to the base class only what that test lets through.
 * WritesFile in the header asks the same test, so a caller can learn beforehand whether a write
 * would reach the card.
 */
#include "Norvapas2Family.h"

namespace
{
const unsigned short TokenInfoFid = 0x5032;
const unsigned short AodfFid = 0x4408;
const unsigned short SkdfFid = 0x4403;
const unsigned char SoRef = 2;
const unsigned char UserRef = 3;

// Family has to derive from Role and be constructible from the card pointer; the caller receives
// the new object as a Role.
template <class Role, class Family> CIntrusivePtr<Role> Make(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<Role>(new Family(card));
}
} // namespace

jc2::FamilyPolicy norvapas2::Policy()
{
    jc2::FamilyPolicy policy;
    policy.soRef = SoRef;
    policy.userRef = UserRef;
    // The second byte equals the number of bytes after it, 3 here and 6 in the next list, so
    // another reference of three bytes has to raise it by 3.
    const unsigned char user[] = {0x01, 0x03, 0x02, 0x01, UserRef};
    const unsigned char soOrUser[] = {0x01, 0x06, 0x02, 0x01, UserRef, 0x02, 0x01, SoRef};
    policy.userList = CBinString(user, sizeof user);
    policy.soOrUserList = CBinString(soOrUser, sizeof soOrUser);
    policy.secureMessaging = false;
    return policy;
}

bool CNorvapas2Commands::IsIssuerFile(const BlockPath& path)
{
    // An empty path has no first identifier to read. Only that first one decides: 4408 alone
    // matches, 3F00 followed by 4408 does not.
    if (path.count == 0)
        return false;
    const unsigned short fid = path.fids[0];
    return fid == TokenInfoFid || fid == AodfFid || fid == SkdfFid;
}

TarskCard::RV CNorvapas2Commands::UpdateBinary(const BlockPath& path, const CBinString& data,
                                               bool alreadySelected)
{
    // Returns before the base class runs, so the result alone does not tell the caller that the
    // data was dropped.
    if (IsIssuerFile(path))
        return 0;
    return CJavaCardV2Commands::UpdateBinary(path, data, alreadySelected);
}

CIntrusivePtr<CCardCommands> CNorvapas2CommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                               CIntrusivePtr<CTransportAPDU> transport,
                                                               CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CCardCommands>(new CNorvapas2Commands(card, transport, capabilities));
}

CIntrusivePtr<CCardAuthentication>
CCardAuthenticationNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return Make<CCardAuthentication, CCardAuthenticationNorvapas2>(card);
}

CIntrusivePtr<CCardStatus> CCardStatusNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return Make<CCardStatus, CCardStatusNorvapas2>(card);
}

CIntrusivePtr<CCardDynamicMemory>
CCardDynamicMemoryNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return Make<CCardDynamicMemory, CCardDynamicMemoryNorvapas2>(card);
}

CIntrusivePtr<CRsaPrK> PrKNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return Make<CRsaPrK, CPrKNorvapas2>(card);
}

CIntrusivePtr<CRsaPuK> PuKNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return Make<CRsaPuK, CPuKNorvapas2>(card);
}

CIntrusivePtr<CSKey> SKNorvapas2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return Make<CSKey, CSKNorvapas2>(card);
}
