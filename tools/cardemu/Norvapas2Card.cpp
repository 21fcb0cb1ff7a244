/*
 * Builds one customer card by adjusting the generic token that MakeJc2Token makes. Some settings
 * go in through the options, the contents through a callback that edits the PKCS#15 description,
 * and the rest, DF access lists, the secret key and one refused command, is set on the finished
 * applet under the card's lock.
 */
#include "cardemu/Norvapas2Card.h"

#include "cardemu/CardImage.h"
#include "cardemu/DerBytes.h"

namespace CardEmu
{

namespace
{
constexpr std::uint16_t kObjectDf = 0x4302;
constexpr std::uint16_t kImportDf = 0xAE09;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsInitializeUpdate = 0x50;

// A des3Key entry "3DES", private, guarded by the user PIN, iD 10, 192 bits, on the key reference.
Bytes SecretKeyEntry()
{
    return FromHex("A430 300D 0C0433444553 030206C0 040103 300F 040110 030306C000 03020380 020120"
                   "A006 3004 020200C0 A106 3004 30020400");
}

// Works on a filled description: at(0) throws if there is no key or certificate to copy the second
// ones from.
void Describe(Pkcs15::Description& d)
{
    d.historical = Norvapas2Historical();
    d.label = "norvapas2";
    d.manufacturer = "Norvapas";
    d.serial = {0x4E, 0x50, 0x32, 0x00, 0x00, 0x00, 0x00, 0x01};
    d.multiFactorInfo.clear();
    for (Pkcs15::Pin& pin : d.pins)
    {
        pin.reference = pin.so ? kNorvapas2SoPin : kNorvapas2UserPin;
        // The user PIN names the SO PIN as its guard; the SO PIN has none.
        pin.authId = pin.so ? 0 : kNorvapas2SoPin;
    }
    Pkcs15::KeyPair second = d.keys.at(0);
    second.label = "Norvapas2 Second Key";
    second.id = {0x46};
    second.keyReference = 1;
    second.key = TestKeys::MakeRsaKey(2048);
    Pkcs15::Certificate certificate = d.certificates.at(0);
    certificate.label = "Norvapas2 Second Certificate";
    certificate.id = second.id;
    certificate.der = TestKeys::MakeCertificate(second.key, "Norvapas2 Second User", 2);
    // Taken from the certificate so that the key's subject matches it byte for byte.
    second.subject = Der::ReadCertificate(certificate.der)->subject;
    d.keys.push_back(second);
    d.certificates.push_back(certificate);
    // Runs after the second key is added, so it covers that one too.
    for (Pkcs15::KeyPair& key : d.keys)
        key.authId = kNorvapas2UserPin;
    d.secretKeyEntries = {SecretKeyEntry()};
    d.userPin = kNorvapas2UserPin;
}
} // namespace

Bytes Norvapas2Historical()
{
    return FromHex("06082A841001876E0807");
}

FamilyCard MakeNorvapas2Card(const FamilyInput& input)
{
    return MakeNorvapas2Card(input, 1);
}

FamilyCard MakeNorvapas2Card(const FamilyInput& input, std::size_t dataObjects)
{
    Jc2Options options = input.options;
    options.pinLength = 15;
    options.pinPad = 0x00;
    options.soPin = kNorvapas2SoPin;
    options.keySlotsInUse = true;
    // Offered, required and DES by the bits; the applet has none of them.
    options.capabilityBits.insert(options.capabilityBits.end(), {21, 22, 23});
    FamilyCard made;
    made.token =
        MakeJc2Token(input.appletStatement, input.hostStatement, options, input.t0, &made.applet, 2048,
                     [dataObjects](Pkcs15::Description& d)
                     {
                         Describe(d);
                         // A copy, because assign overwrites the list it came from. With three
                         // objects and a first label X, the labels become X, X 1 and X 2; with
                         // none the list ends up empty.
                         const Pkcs15::DataObject first = d.dataObjects.at(0);
                         d.dataObjects.assign(dataObjects, first);
                         for (std::size_t i = 1; i < dataObjects; ++i)
                             d.dataObjects[i].label = first.label + " " + std::to_string(i);
                     });
    made.card = made.token;
    Jc2Applet& host = *made.applet;
    auto lock = made.card->Lock();
    const Bytes soOrUser = Jc2Acl::Either(kNorvapas2UserPin, kNorvapas2SoPin);
    File& app = host.Maker()->Df();
    // Both DFs must already exist under the applet's DF, since the result of Child is
    // dereferenced.
    host.SetDfList(*app.Child(kObjectDf), soOrUser);
    host.SetDfList(*app.Child(kImportDf), soOrUser);
    host.Crypto().SetSecretKey(kNorvapas2SecretKeyRef, Jc2Applet::DesKeyValue(),
                               Jc2Acl::Only(kNorvapas2UserPin));
    made.card->AddCommand(kClaProprietary, 0xFF, kInsInitializeUpdate,
                          [](CommandContext&) { return Response(Sw::kInsNotSupported); });
    return made;
}

} // namespace CardEmu
