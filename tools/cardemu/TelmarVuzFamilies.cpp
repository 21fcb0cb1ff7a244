/*
 * Builds two card families on the shared JC2 token builders: each public function copies the
 * caller's options, overrides some, and passes a callback that edits the PKCS#15 description
 * before the token is made. Further changes are then made on the finished card through its applet,
 * files and access lists. The first family also gets command handlers that share per-channel
 * state, noting which key is selected and acting on it when a private-key operation succeeds.
 */
#include "cardemu/TelmarVuzFamilies.h"

#include "cardemu/CustomerFamilies.h"
#include "cardemu/DerBytes.h"

#include <array>
#include <memory>
#include <string>

namespace CardEmu
{
namespace
{
constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsMse = 0x22;
constexpr std::uint8_t kInsPso = 0x2A;
constexpr std::uint16_t kApplicationDf = 0x5015;
constexpr std::uint16_t kObjectDf = 0x4302;
constexpr std::uint16_t kImportDf = 0xAE09;
constexpr std::uint16_t kFirstCertificateFile = 0x4501;

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A serial that follows the key, so no certificate cache mixes up two runs' certificates.
std::uint64_t SerialOf(const TestKeys::RsaKey& key)
{
    std::uint64_t serial = 0;
    // Bytes 1 to 7 make at most 56 bits, so nothing is shifted out of the 64-bit value; the low
    // bit set below keeps the serial from being 0.
    for (std::size_t i = 1; i < 8 && i < key.modulus.size(); ++i)
        serial = (serial << 8) | key.modulus[i];
    return serial | 1;
}

void DescribeTelmarpas2(Pkcs15::Description& d)
{
    Pkcs15::Pin user = d.pins.at(0);
    user.label = "User Pin";
    user.reference = kTelmarpas2UserPin;
    user.value = "12345";
    user.authId = 0;
    user.minLength = 5;
    Pkcs15::Pin signer = user;
    signer.label = "Signer Pin";
    signer.reference = kTelmarpas2SignerPin;
    signer.value = "54321";
    d.pins = {user, signer};

    Pkcs15::KeyPair& first = d.keys.at(0);
    first.keyReference = 1;
    // A copy, not a reference: it inherits the fields not set below and stays valid when push_back
    // moves the vector's storage.
    Pkcs15::KeyPair second = first;
    second.label = "Telmarpas2 Signing Key";
    second.id = {0x46};
    second.keyReference = kTelmarpas2SigningKey;
    second.authId = kTelmarpas2SignerPin;
    second.key = TestKeys::MakeRsaKey(2048);
    Pkcs15::Certificate certificate = d.certificates.at(0);
    certificate.label = "Telmarpas2 Signing Certificate";
    certificate.id = second.id;
    certificate.der = TestKeys::MakeCertificate(second.key, "Telmarpas2 Signer", SerialOf(second.key));
    second.subject = Der::ReadCertificate(certificate.der)->subject;
    d.keys.push_back(second);
    d.certificates.push_back(certificate);
    d.dataObjects.clear();
}

// The certificates move to EFs 4501, 4502, ... of the application, each from offset 0, named by
// CDF paths with index 0 and the length.
void MoveCertificates(FamilyCard& made)
{
    Pkcs15::Pkcs15Card& token = *made.token;
    const Pkcs15::Description& d = token.Describe();
    auto lock = made.card->Lock();
    File& app = *made.applet->Maker()->Df().Child(kApplicationDf);
    Bytes cdf;
    for (std::size_t i = 0; i < d.certificates.size(); ++i)
    {
        const Pkcs15::Certificate& certificate = d.certificates[i];
        const auto fid = static_cast<std::uint16_t>(kFirstCertificateFile + i);
        File& ef = made.card->Fs().AddEf(app, fid, certificate.der);
        made.applet->SetRights(ef, Jc2Acl::Free(), Jc2Acl::Only(kTelmarpas2UserPin));
        cdf =
            cdf + Pkcs15::CertificateEntry(certificate, Pkcs15::Placement{fid, 0, certificate.der.size(), 0});
    }
    File& cdfFile = *app.Child(Pkcs15::kCdf);
    cdf.push_back(0x00);
    // Pads to the old size but never cuts: with a 1024-byte file, 700 bytes of entries are filled
    // up to 1024, while 1100 bytes make the file grow.
    cdf.resize(std::max(cdf.size(), cdfFile.data().size()), 0x00);
    cdfFile.data() = cdf;
}

// One private-key operation with the signing key for each verification of the signer PIN: a
// successful signature or decryption with it ends the PIN's verified state on that channel.
void GuardSigningKey(FamilyCard& made)
{
    struct Guard
    {
        std::array<bool, Card::kChannels> signingKeySet{};
        bool dispatching = false;
    };
    auto guard = std::make_shared<Guard>();
    // Weak, because the applet's maker is given the handler: a shared pointer there could keep the
    // applet alive through its own command table.
    std::weak_ptr<Jc2Applet> applet = made.applet;
    MakerApplet& maker = *made.applet->Maker();
    maker.AddCommand(kClaIso, 0xFF, kInsMse,
                     [guard](CommandContext& ctx) -> std::optional<Response>
                     {
                         const Bytes& data = ctx.apdu.data;
                         // Walks tag, length, value items that have at least one value byte. In 84
                         // 01 05 80 01 02 it tests offset 0, then steps 2 + 1 to offset 3. A
                         // reference to another key clears the flag; data without a one-byte 83 or
                         // 84 leaves it unchanged.
                         for (std::size_t at = 0; at + 2 < data.size(); at += 2 + data[at + 1])
                             if ((data[at] == 0x84 || data[at] == 0x83) && data[at + 1] == 1)
                                 guard->signingKeySet[ctx.apdu.channel] =
                                     data[at + 2] == kTelmarpas2SigningKey;
                         return std::nullopt;
                     });
    const Handler pso = [guard, applet](CommandContext& ctx) -> std::optional<Response>
    {
        // 9E 9A computes a signature and 80 86 deciphers; in the proprietary class P1 00 alone is
        // enough.
        const bool privateOperation = (ctx.apdu.p1 == 0x9E && ctx.apdu.p2 == 0x9A) ||
                                      (ctx.apdu.p1 == 0x80 && ctx.apdu.p2 == 0x86) ||
                                      (ctx.apdu.claBase == kClaProprietary && ctx.apdu.p1 == 0x00);
        auto held = applet.lock();
        if (guard->dispatching || !privateOperation || !guard->signingKeySet[ctx.apdu.channel] || !held)
            return std::nullopt;
        // Dispatch sends the same APDU through the card again and re-enters this handler. The flag
        // makes the inner call return nullopt, so the ordinary PSO handling answers instead of
        // endless recursion.
        guard->dispatching = true;
        Response answer = ctx.card.Dispatch(ctx.apdu, ctx.channel);
        guard->dispatching = false;
        // Any other status leaves the PIN verified, so a failed attempt doesn't use up the
        // verification.
        if (answer.sw == Sw::kOk)
            held->SetKeyVerified(ctx.apdu.channel, kTelmarpas2SignerPin, false);
        return answer;
    };
    maker.AddCommand(kClaIso, 0xFF, kInsPso, pso);
    maker.AddCommand(kClaProprietary, 0xFF, kInsPso, pso);
}
} // namespace

FamilyCard MakeTelmarpas2Family(const FamilyInput& input)
{
    Jc2Options options = input.options;
    options.pinLength = 15;
    options.pinPad = 0x00;
    options.policyVersion = 0;
    options.serial = {0x54, 0x4D, 0x50, 0x32, 0x00, 0x00, 0x00, 0x01};
    const Jc2FamilyLayout layout{"telmarpas2",       Text("952850131"), options.serial, kTelmarpas2SignerPin,
                                 kTelmarpas2UserPin, Bytes(),           false,          DescribeTelmarpas2};
    FamilyCard made = MakeJc2FamilyToken(input, layout, options);
    // Looks the CDF up at 4404, so it must run while the directory still has that identifier.
    MoveCertificates(made);
    UseCardDirectoryIds(made);
    GuardSigningKey(made);
    return made;
}

FamilyCard MakeVuzCardFamily(const FamilyInput& input)
{
    constexpr std::uint8_t kSoPin = 2;
    constexpr std::uint8_t kUserPin = 3;
    Jc2Options options = input.options;
    options.soPin = kSoPin;
    options.pinLength = 15;
    options.pinPad = 0x00;
    options.keySlotsInUse = true;
    FamilyCard made;
    made.token =
        MakeJc2Token(input.appletStatement, input.hostStatement, options, input.t0, &made.applet, 2048,
                     [](Pkcs15::Description& d)
                     {
                         d.historical = Text("ABCDVuz1");
                         d.label = "vuzcard";
                         d.serial = {0x56, 0x55, 0x5A, 0x31, 0x00, 0x00, 0x00, 0x01};
                         // The user's scenario row names PIN 3, so the lists follow it.
                         d.multiFactorInfo = {0x04, 0x01, kUserPin};
                         // The new numbers must reach each place that names a PIN: user PIN 3 gets
                         // SO PIN 2 as its authId, the SO PIN gets none, and the keys and the file
                         // rules follow to 3.
                         for (Pkcs15::Pin& pin : d.pins)
                         {
                             pin.reference = pin.so ? kSoPin : kUserPin;
                             pin.authId = pin.so ? 0 : kSoPin;
                         }
                         for (Pkcs15::KeyPair& key : d.keys)
                             key.authId = kUserPin;
                         d.userPin = kUserPin;
                     });
    made.card = made.token;
    auto lock = made.card->Lock();
    // The object DF and the import buffer's DF name the card's own PINs, as its issuer made them.
    File& app = made.applet->Maker()->Df();
    // Done after the build, since both DFs must exist before their lists can be set.
    for (std::uint16_t df : {kObjectDf, kImportDf})
        made.applet->SetDfList(*app.Child(df), Jc2Acl::Either(kUserPin, kSoPin));
    return made;
}
} // namespace CardEmu
