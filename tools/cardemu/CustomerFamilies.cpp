/*
 * Builds ready-made tokens whose PKCS#15 files sit in a DF 5015 below the applet's own DF. A
 * family function fills in options and a layout, and MakeJc2FamilyToken turns them into a
 * description, an applet host and a card, in that order, because the card is constructed from a
 * description that already carries the host. Steps that need existing files, such as DF lists and
 * renumbering, come after the card is made.
 */
#include "cardemu/CustomerFamilies.h"

#include <utility>

namespace CardEmu
{
namespace
{
constexpr std::uint16_t kApplicationDf = 0x5015;
constexpr std::uint16_t kObjectDf = 0x4302;
constexpr std::uint16_t kImportDf = 0xAE09;
constexpr std::uint8_t kInsInitializeUpdate = 0x50;

// The applet whose PKCS#15 files live in the DF 5015 below its own DF.
class Df5015Applet : public Jc2Applet
{
  public:
    using Jc2Applet::Jc2Applet;
    // The base class makes the applet's DF; returning the new DF 5015 in its place is what puts
    // the application's files one level deeper.
    File& MakeApplication(Card& card) override
    {
        File& applet = Jc2Applet::MakeApplication(card);
        auto lock = card.Lock();
        return card.Fs().AddDf(applet, kApplicationDf);
    }
};

} // namespace

FamilyCard MakeJc2FamilyToken(const FamilyInput& input, const Jc2FamilyLayout& layout,
                              const Jc2Options& options)
{
    Pkcs15::Description d = Pkcs15::Demo(2048);
    d.historical = layout.historical;
    d.t0 = input.t0;
    d.label = layout.label;
    d.manufacturer = "Dunvale";
    d.serial = layout.serial;
    d.objectDf = kObjectDf;
    for (Pkcs15::Pin& pin : d.pins)
    {
        // The SO PIN depends on no other PIN, and the user PIN names the SO PIN as its authority.
        // With soRef 2 and userRef 3 the SO PIN gets reference 2 and authId 0, the user PIN
        // reference 3 and authId 2.
        pin.reference = pin.so ? layout.soRef : layout.userRef;
        pin.authId = pin.so ? 0 : layout.soRef;
        pin.storedLength = static_cast<std::uint8_t>(options.pinLength);
        pin.padChar = options.pinPad;
    }
    for (Pkcs15::KeyPair& key : d.keys)
    {
        // Key reference 0 goes to each key pair of the description, so the description must hold
        // one pair unless the describe hook gives out other references.
        key.keyReference = 0;
        key.authId = layout.userRef;
    }
    // The entries are flagged private, yet anyone may read the certificates themselves.
    for (Pkcs15::Certificate& certificate : d.certificates)
    {
        certificate.flags |= Pkcs15::kPrivate;
        certificate.valueReadable = true;
    }
    d.userPin = layout.userRef;
    // Runs after the layout's values are in, so the hook can override them, and before the host
    // and card are built, which would miss later changes.
    if (layout.describe)
        layout.describe(d);
    auto host = std::make_shared<Df5015Applet>(layout.appletStatement, input.hostStatement, options);
    d.host = host;
    auto card = std::make_shared<Pkcs15::Pkcs15Card>(d);
    {
        auto lock = card->Lock();
        const Bytes soOrUser = Jc2Acl::Either(layout.soRef, layout.userRef);
        // The DF 5015 and the object DF in it must exist by now, as the results of both lookups
        // are dereferenced directly.
        File& app = *host->Maker()->Df().Child(kApplicationDf);
        host->SetDfList(*app.Child(kObjectDf), soOrUser);
        if (layout.importDf)
            host->SetDfList(card->Fs().AddDf(app, kImportDf), soOrUser);
        for (const Pkcs15::KeyPair& key : d.keys)
        {
            // The applet and its crypto part receive the same private key under the same
            // reference; the access rule given to the latter names the key's own authId, normally
            // the user PIN.
            host->SetPrivateKey(key.keyReference, key.key.privateKey);
            host->Crypto().SetKey(key.keyReference, key.key.privateKey, Jc2Acl::Only(key.authId));
        }
    }
    host->SetMemoryStatus({0x40, 0x00, 0x20, 0x00, 0x02, 0x02});
    FamilyCard made;
    // Both members share the one card object, seen once as a card and once as a PKCS#15 token.
    made.card = card;
    made.token = card;
    made.applet = host;
    return made;
}

void UseCardDirectoryIds(FamilyCard& made)
{
    // The card's own identifiers for the directory files, in an order that frees each before it is taken.
    const std::pair<std::uint16_t, std::uint16_t> renames[] = {
        {Pkcs15::kPrKdf, 0x4000},     {Pkcs15::kPuKdf, 0x4400}, {Pkcs15::kCdf, 0x4100},
        {Pkcs15::kSecondCdf, 0x4200}, {Pkcs15::kDodf, 0x4500},  {Pkcs15::kAodf, 0x4300}};
    auto lock = made.card->Lock();
    File& app = *made.applet->Maker()->Df().Child(kApplicationDf);
    // A directory file the token does not have is skipped, so the table may name more files than a
    // given card holds.
    for (const auto& rename : renames)
        if (File* file = app.Child(rename.first))
            made.card->Fs().Renumber(*file, rename.second);
}

FamilyCard MakeNorvapasFamily(const FamilyInput& input)
{
    Jc2Options options = input.options;
    // Has to agree with the SO reference in the layout below, which is also 2.
    options.soPin = 2;
    options.pinLength = 15;
    options.pinPad = 0x00;
    options.policyVersion = 0;
    options.capabilityBits = {21, 22, 23};
    options.cardInfo = {0x00, 0x00, 0x19, 0x63, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    options.serial = {0x4E, 0x56, 0x50, 0x41, 0x00, 0x00, 0x00, 0x01};
    options.applicationDf = kApplicationDf;
    // Filled by position: SO reference 2, user reference 3, an empty applet statement, no import
    // DF and no describe hook. The serial is taken from the options, so it must be set before this
    // point.
    const Jc2FamilyLayout layout{"norvapas",
                                 {0x06, 0x08, 0x2A, 0x84, 0x10, 0x01, 0x87, 0x6E, 0x08, 0x05},
                                 options.serial,
                                 2,
                                 3,
                                 Bytes(),
                                 false,
                                 {}};
    FamilyCard made = MakeJc2FamilyToken(input, layout, options);
    // Capability bits 21 to 23 are set, yet the applet has no secure channel.
    made.card->AddCommand(0x80, 0xFF, kInsInitializeUpdate,
                          [](CommandContext&) { return Response(Sw::kInsNotSupported); });
    return made;
}

FamilyCard MakeOstrumpasFamily(const FamilyInput& input)
{
    Jc2Options options = input.options;
    options.pinLength = 8;
    options.pinPad = 0xFF;
    options.cardInfo = {0x00, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    options.serial = {0x4F, 0x53, 0x54, 0x52, 0x00, 0x00, 0x00, 0x01};
    // Unlike the norvapas layout, this one passes on the caller's applet statement and has the
    // import DF made at once; the SO and user references are 1 and 2.
    const Jc2FamilyLayout layout{"ostrumpas",
                                 {0x06, 0x08, 0x60, 0x84, 0x10, 0x01, 0x87, 0x6F, 0x06, 0x02},
                                 options.serial,
                                 1,
                                 2,
                                 input.appletStatement,
                                 true,
                                 {}};
    FamilyCard made = MakeJc2FamilyToken(input, layout, options);
    // Done last, because the directory files are looked up in the finished card.
    UseCardDirectoryIds(made);
    return made;
}
} // namespace CardEmu
