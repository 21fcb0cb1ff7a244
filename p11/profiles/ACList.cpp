/*
 * Builds security conditions as lists of entries and flattens them into the applet's byte string.
 * SO, USER and SO_OR_USER each assemble a list and pass it to Encoded; the two that take
 * multi-factor information get their entries from UserCondition, which decides on the fallback.
 * The two free functions fetch that information and the key-reference map from a card object that
 * may be null.
 */
#include "ACList.h"

namespace jc2
{
namespace
{
const unsigned char kDefaultMultiFactorInfo[] = {0x04, 0x01, 0x02};
const size_t kMaxListBody = 255;
} // namespace

bool CACList::EncodeJC2ACL(CBinString& out) const
{
    CBinString body;
    // One entry holding the single reference 2 adds 02 01 02 to the body, and the finished list is
    // then 01 03 02 01 02.
    for (uint32_t a = 0; a < mNumACEs; ++a)
    {
        const unsigned char head[] = {EntryTag, static_cast<unsigned char>(mACEs[a].count)};
        body += CBinString(head, sizeof head) + CBinString(mACEs[a].refs, mACEs[a].count);
    }
    // The length field is a single byte, so a body of 256 bytes would be written as length 0.
    if (body.Length() > kMaxListBody)
        return false;
    const unsigned char head[] = {ListTag, static_cast<unsigned char>(body.Length())};
    out = CBinString(head, sizeof head) + body;
    return true;
}

CBinString CACList::Encoded(const CACList& list)
{
    CBinString out;
    list.EncodeJC2ACL(out);
    return out;
}

CACList CACList::UserCondition(const CBinString& multiFactorInfo)
{
    CACList list;
    bool usable = list.AddACE(multiFactorInfo) && list.GetNumACEs() != 0;
    // An entry that names nobody would hold without any login.
    for (uint32_t a = 0; usable && a < list.GetNumACEs(); ++a)
        usable = list.GetNumReferences(a) != 0;
    // Information that names no one would leave the free list: the user PIN instead.
    if (!usable)
    {
        list = CACList();
        list.AddACE(User);
    }
    return list;
}

CBinString CACList::SO()
{
    CACList list;
    list.AddACE(SecurityOfficer);
    return Encoded(list);
}

CBinString CACList::USER(const CBinString& multiFactorInfo)
{
    return Encoded(UserCondition(multiFactorInfo));
}

CBinString CACList::SO_OR_USER(const CBinString& multiFactorInfo)
{
    CACList list = UserCondition(multiFactorInfo);
    // Added after the user part is settled, so the officer's entry cannot hide an empty user list
    // from the fallback test.
    list.AddACE(SecurityOfficer);
    return Encoded(list);
}

void GetMultiFactorInfo(Prynn23Card::CPrynn23Smartcard* card, CBinString& out)
{
    CIntrusivePtr<CCardCapabilities> capabilities = card ? card->GetCapabilities() : nullptr;
    out = capabilities ? capabilities->GetMultiFactorInfo() : CBinString();
    if (out.Length() == 0)
        out = CBinString(kDefaultMultiFactorInfo, sizeof kDefaultMultiFactorInfo);
}

KeyRefMap* jc2map(Prynn23Card::CPrynn23Smartcard* card)
{
    if (card == nullptr)
        return nullptr;
    CIntrusivePtr<CCardCommands> commands = card->GetCommands();
    // The cast gives null for a missing command set as well as for one of another type.
    CJavaCardV2Commands* jc2 = dynamic_cast<CJavaCardV2Commands*>(commands.get());
    return jc2 ? &jc2->KeyRefs() : nullptr;
}
} // namespace jc2
