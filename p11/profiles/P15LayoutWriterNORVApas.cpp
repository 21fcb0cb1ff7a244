/*
 * Configures the Java Card v2 layout writer for one card family and leaves the layout work to that
 * base class. The family's policy is read at construction, for settings the base keeps const, and
 * again in CreateLayout, which resets the card's key-reference map before the base lays out the
 * card.
 */
#include "P15LayoutWriterNORVApas.h"

#include "ACList.h"
#include "FamilyPolicy.h"
#include "NORVApas.h"

namespace
{
CP15LayoutWriterJavaCardV2::Family NORVApasFamily()
{
    const jc2::FamilyPolicy policy = NORVApas::Policy();
    CP15LayoutWriterJavaCardV2::Family family;
    // Both references come from the same policy CreateLayout hands to the key-reference map, so
    // writer and map agree on them; literals here could drift apart.
    family.soRef = policy.soRef;
    family.userRef = policy.userRef;
    family.onePinLength = true;
    family.pinPolicies = false;
    family.secretKeys = false;
    // Key reference 1 guards the ODF, as on the maker's applet; the user is in neither SO list.
    family.odfList = HexToBin(CBinString("0103020101"));
    family.soList = HexToBin(CBinString("0103020102"));
    family.besideAuthKeyList = HexToBin(CBinString("0106020102020102"));
    return family;
}
} // namespace

namespace NORVApas
{
jc2::KeyRefMap* NORVApasmap(Prynn23Card::CPrynn23Smartcard* card)
{
    return jc2::jc2map(card);
}
} // namespace NORVApas

CP15LayoutWriterNORVApas::CP15LayoutWriterNORVApas(Prynn23Card::CPrynn23Smartcard* card)
    : CP15LayoutWriterJavaCardV2(card, NORVApasFamily())
{
}

TarskCard::RV CP15LayoutWriterNORVApas::CreateLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                                     const CP15CardProfile& profile, const CBinString& soPin,
                                                     KeyRefCollection& refs)
{
    // Without a map the reset is skipped and the layout still runs.
    if (jc2::KeyRefMap* map = NORVApas::NORVApasmap(mCard))
    {
        const jc2::FamilyPolicy policy = NORVApas::Policy();
        *map = jc2::KeyRefMap(policy.soRef, policy.userRef);
    }
    return CP15LayoutWriterJavaCardV2::CreateLayout(authenticator, profile, soPin, refs);
}

CIntrusivePtr<CP15LayoutWriter> CP15LayoutWriterNORVApasFactoryFunction(Prynn23Card::CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CP15LayoutWriter>(new CP15LayoutWriterNORVApas(card));
}
