/*
 * Keeps one process-wide table of policies by card type and answers from it what a card's family
 * does differently. Lookups narrow from card to capabilities to type byte, and a null or an
 * unregistered type on the way ends in a default-built policy. Table access goes through one mutex
 * and hands out copies, so the list builders and the master file selection work without holding
 * it.
 */
#include "FamilyPolicy.h"

#include <map>
#include <mutex>

#include "ACList.h"
#include "CardCapabilities.h"
#include "Prynn23Smartcard.h"
#include "TransportAPDU.h"

namespace jc2
{
namespace
{
std::mutex& PoliciesLock()
{
    // Built on first use, so a registrar running during static initialisation finds it ready
    // whatever the link order.
    static std::mutex lock;
    return lock;
}

std::map<unsigned char, FamilyPolicy>& Policies()
{
    static std::map<unsigned char, FamilyPolicy> policies;
    return policies;
}

const unsigned int kSelectFid = 0x00A4000C;

CBinString One(unsigned char ref)
{
    CACList list;
    list.AddACE(ref);
    CBinString out;
    list.EncodeJC2ACL(out);
    return out;
}
// The family's fixed list, else the one built from the card's multi-factor information.
CBinString FixedOrBuilt(Prynn23Card::CPrynn23Smartcard* card, CBinString FamilyPolicy::*fixed,
                        CBinString (*built)(const CBinString&))
{
    // The copy has already released the lock, so the card is read for its multi-factor information
    // without blocking other lookups. A non-empty fixed list spares that read.
    const FamilyPolicy policy = PolicyFor(card);
    if ((policy.*fixed).Length() != 0)
        return policy.*fixed;
    CBinString multiFactor;
    GetMultiFactorInfo(card, multiFactor);
    return built(multiFactor);
}
} // namespace

void RegisterFamilyPolicy(unsigned char cardType, const FamilyPolicy& policy)
{
    std::lock_guard<std::mutex> hold(PoliciesLock());
    Policies()[cardType] = policy;
}

void DeregisterFamilyPolicy(unsigned char cardType)
{
    std::lock_guard<std::mutex> hold(PoliciesLock());
    Policies().erase(cardType);
}

FamilyPolicy PolicyFor(unsigned char cardType)
{
    std::lock_guard<std::mutex> hold(PoliciesLock());
    const auto found = Policies().find(cardType);
    return found != Policies().end() ? found->second : FamilyPolicy();
}

FamilyPolicy PolicyFor(CCardCapabilities* capabilities)
{
    return capabilities ? PolicyFor(capabilities->GetCardType()) : FamilyPolicy();
}

FamilyPolicy PolicyFor(Prynn23Card::CPrynn23Smartcard* card)
{
    CIntrusivePtr<CCardCapabilities> capabilities = card ? card->GetCapabilities() : nullptr;
    return PolicyFor(capabilities.get());
}

CBinString SoList(Prynn23Card::CPrynn23Smartcard* card)
{
    return One(PolicyFor(card).soRef);
}

CBinString UserList(Prynn23Card::CPrynn23Smartcard* card)
{
    return FixedOrBuilt(card, &FamilyPolicy::userList, CACList::USER);
}

CBinString SoOrUserList(Prynn23Card::CPrynn23Smartcard* card)
{
    return FixedOrBuilt(card, &FamilyPolicy::soOrUserList, CACList::SO_OR_USER);
}

TarskCard::RV SelectMasterFile(CTransportAPDU& transport, const FamilyPolicy& policy)
{
    TarskCard::RV rv = TarskCard::RV_OK;
    // An empty masterFile sends nothing and gives RV_OK.
    for (unsigned short fid : policy.masterFile)
        rv = transport.TransmitChannel(kSelectFid, UShortToBin(fid));
    return rv;
}
} // namespace jc2
