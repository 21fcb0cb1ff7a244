/*
 * Puts further credentials on the demo token. MakeJc2CredentialToken alters the token's
 * description through a callback, then builds a KeyCredentials with one Secret per key reference
 * and registers its handlers with the applet. A key is proven with a challenge that GetChallenge
 * stores and ExternalAuthenticate consumes; a fingerprint is enrolled and compared in pieces. Both
 * report success or failure to the applet per channel, and that verified status is what permits
 * later changes to a secret. Tries and state bits sit in the Secret, shared between the channels.
 */
#include "cardemu/Jc2Credentials.h"

#include "cardemu/DerBytes.h"

#include <algorithm>
#include <map>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <stdexcept>

namespace CardEmu
{

namespace
{
using namespace Der;

constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsGetChallenge = 0x84;
constexpr std::uint8_t kInsExternalAuthenticate = 0x82;
constexpr std::uint8_t kInsPinState = 0x34;
constexpr std::uint8_t kInsDisableChange = 0x3E;
constexpr std::uint8_t kInsPutKey = 0xF4;
constexpr std::uint8_t kInsEnrolFingerprint = 0x24;
constexpr std::uint8_t kInsVerifyFingerprint = 0x20;
constexpr std::uint8_t kInsPublicTemplate = 0x2F;
constexpr std::uint16_t kBlocked = 0x6983;
constexpr std::uint16_t kMoreData = 0x6200;
constexpr std::size_t kChallengeLength = 8;
constexpr std::size_t kWitnessChallengeLength = 0x1C;
constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kPublicPart = 8;
constexpr int kTries = 3;
const char* const kTransportDate = "00000000000000Z";

Bytes Random(std::size_t n)
{
    Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("Jc2 credentials: no random bytes");
    return out;
}

// The low nibble carries the tries left: 2 gives 0x63C2, 0 gives 0x63C0.
std::uint16_t TriesStatus(int tries)
{
    return static_cast<std::uint16_t>(0x63C0 | (tries & 0x0F));
}

Bytes Label(const char* text)
{
    return Utf8String(text);
}

// [1] authKey { CommonObjectAttributes { label }, { authId }, [1] { { authKeyId } } }.
Bytes AuthKeyEntry(const char* label, std::uint8_t keyRef)
{
    return Tlv(0xA1, Cat({Sequence({Label(label)}), Sequence({OctetString({keyRef})}),
                          Tlv(0xA1, Sequence({OctetString({keyRef})}))}));
}

// [0] biometricTemplate of a right index finger, not enrolled.
Bytes FingerprintEntry(std::uint8_t keyRef)
{
    const Bytes attributes = Sequence({BitString(3, {0x00}), Tlv(0x06, {0x2A, 0x03, 0x04}),
                                       Sequence({Tlv(0x0A, {0x01}), Tlv(0x0A, {0x01})}), Integer(keyRef)});
    return Tlv(0xA0, Cat({Sequence({Label("Fingerprint"), BitString(7, {0x80})}),
                          Sequence({OctetString({keyRef})}), Tlv(0xA1, attributes)}));
}

// What the applet holds for one key or fingerprint beside its PINs.
struct Secret
{
    // Exactly 16 bytes for a key, which PutKey and Jc2Proof rely on; empty for a fingerprint until
    // it is enrolled.
    Bytes value; // the DES3 key, or the enrolled template
    bool fingerprint = false;
    int triesLeft = kTries;
    // The low nibble is 1 once a value is set and 0 before; a high nibble of 8 locks the value
    // against change.
    std::uint8_t state = 0x01; // as 80 34 reports it
    Bytes admin;               // who may put a new value or lock it
};

// Owned by the commands it adds to the card; the applet lives as long as the card that holds it.
class KeyCredentials : public std::enable_shared_from_this<KeyCredentials>
{
  public:
    explicit KeyCredentials(Jc2Applet* applet) : applet_(applet) {}

    void Add(std::uint8_t keyRef, Secret secret) { secrets_[keyRef] = std::move(secret); }
    bool Empty() const { return secrets_.empty(); }

    // Needs an object owned by a shared_ptr, as shared_from_this demands. The handlers and the
    // reset hook hold self, which keeps the object alive after the caller's pointer is gone.
    void Attach(Card& card)
    {
        MakerApplet& a = *applet_->Maker();
        auto self = shared_from_this();
        auto add = [&a, self](std::uint8_t cla, std::uint8_t ins,
                              std::optional<Response> (KeyCredentials::*handler)(CommandContext&)) {
            a.AddCommand(cla, 0xFF, ins,
                         [self, handler](CommandContext& c) { return ((*self).*handler)(c); });
        };
        add(kClaIso, kInsGetChallenge, &KeyCredentials::GetChallenge);
        add(kClaIso, kInsExternalAuthenticate, &KeyCredentials::ExternalAuthenticate);
        add(kClaProprietary, kInsPinState, &KeyCredentials::State);
        add(kClaProprietary, kInsDisableChange, &KeyCredentials::DisableChange);
        add(kClaProprietary, kInsPutKey, &KeyCredentials::PutKey);
        add(kClaProprietary, kInsEnrolFingerprint, &KeyCredentials::Enrol);
        add(kClaProprietary, kInsVerifyFingerprint, &KeyCredentials::Verify);
        add(kClaProprietary, kInsPublicTemplate, &KeyCredentials::PublicTemplate);
        // A challenge answers one EXTERNAL AUTHENTICATE, and none after a reset.
        card.AddResetHook([self](Card&) { self->challenges_.clear(); });
    }

  private:
    // Returns null for an unknown reference and also for one of the other kind, so the key
    // commands that use it do not see a fingerprint, nor the fingerprint commands a key.
    Secret* Find(std::uint8_t keyRef, bool fingerprint)
    {
        auto it = secrets_.find(keyRef);
        return it == secrets_.end() || it->second.fingerprint != fingerprint ? nullptr : &it->second;
    }
    // The admin list is read in groups of three bytes after a two-byte start, the third byte being
    // a credential's reference: in a list of 8 bytes those are at offsets 4 and 7. One of them
    // verified on this channel is enough; an empty list allows nobody.
    bool Allowed(const Command& c, const Secret& s) const
    {
        for (std::size_t i = 2; i + 2 < s.admin.size(); i += 3)
            if (applet_->Verified(c.channel, s.admin[i + 2]))
                return true;
        return false;
    }
    // A value set anew: tries back, initialised, a change lock kept.
    static void Renewed(Secret& s)
    {
        s.triesLeft = kTries;
        s.state = static_cast<std::uint8_t>((s.state & 0xF0) | 0x01);
    }
    // A template in pieces: P1 00 starts it, the others add to it.
    static Bytes& Collect(Bytes& pending, const Command& c)
    {
        if (c.p1 == 0x00)
            pending.clear();
        pending.insert(pending.end(), c.data.begin(), c.data.end());
        return pending;
    }
    // Withdraws a verification the channel may have had, then takes one try. From three tries the
    // first failure answers 0x63C2 and the third 0x63C0; from then on the callers answer 0x6983
    // without comparing.
    std::optional<Response> Failed(const Command& c, Secret& s)
    {
        applet_->SetKeyVerified(c.channel, c.p2, false);
        if (s.triesLeft > 0)
            --s.triesLeft;
        return Response(TriesStatus(s.triesLeft));
    }

    std::optional<Response> GetChallenge(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        // P1 01 for the key's own challenge, 02 for a witness; the card's plain challenge is not ours.
        if ((c.p1 != 0x01 && c.p1 != 0x02) || Find(c.p2, false) == nullptr)
            return std::nullopt;
        const Bytes challenge = Random(c.p1 == 0x01 ? kChallengeLength : kWitnessChallengeLength);
        // Just the key's own challenge is kept, and a newer one replaces it. The 28-byte witness
        // challenge is returned without being stored, so ExternalAuthenticate has nothing to check
        // against it.
        if (c.p1 == 0x01)
            challenges_[{c.channel, c.p2}] = challenge;
        return Response(challenge, Sw::kOk);
    }

    std::optional<Response> ExternalAuthenticate(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        Secret* s = Find(c.p2, false);
        if (c.p1 != 0x00 || s == nullptr)
            return std::nullopt;
        auto pending = challenges_.find({c.channel, c.p2});
        if (pending == challenges_.end())
            return Response(Sw::kConditionsNotSatisfied);
        // Copied before the erase, which ends the iterator. The challenge goes before the tries
        // and the proof are looked at, so it allows one attempt whatever the outcome.
        const Bytes challenge = pending->second;
        challenges_.erase(pending);
        if (s->triesLeft == 0)
            return Response(kBlocked);
        if (c.data != Jc2Proof(s->value, challenge))
            return Failed(c, *s);
        s->triesLeft = kTries;
        applet_->SetKeyVerified(c.channel, c.p2, true);
        return Response(Sw::kOk);
    }

    std::optional<Response> State(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        // Looked up without Find, as keys and fingerprints both report here. A new key answers 03
        // 03 01, a fingerprint not yet enrolled 03 03 00.
        auto it = secrets_.find(c.p2);
        if (c.p1 != 0x00 || it == secrets_.end())
            return std::nullopt;
        const Secret& s = it->second;
        return Response(
            Bytes{static_cast<std::uint8_t>(kTries), static_cast<std::uint8_t>(s.triesLeft), s.state},
            Sw::kOk);
    }

    std::optional<Response> DisableChange(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        auto it = secrets_.find(c.p2);
        if (c.p1 != 0x00 || it == secrets_.end())
            return std::nullopt;
        if (!Allowed(c, it->second))
            return Response(Sw::kSecurityNotSatisfied);
        // No command here clears this bit: 0x01 becomes 0x81, and a fingerprint locked at 0x80 can
        // no longer be enrolled.
        it->second.state |= 0x80;
        return Response(Sw::kOk);
    }

    // 80 F4 01 00: C2 L keyRef offset(2) piece.
    std::optional<Response> PutKey(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if (c.p1 != 0x01 || c.data.size() < 5 || c.data[0] != 0xC2)
            return std::nullopt;
        Secret* s = Find(c.data[2], false);
        if (s == nullptr)
            return std::nullopt;
        // L counts the reference, the offset and the piece. A whole key in one command has L = 1 +
        // 2 + 16 = 19 and 21 data bytes.
        if (c.data[1] != c.data.size() - 2)
            return Response(Sw::kWrongLength);
        if (!Allowed(c, *s))
            return Response(Sw::kSecurityNotSatisfied);
        if ((s->state & 0xF0) == 0x80)
            return Response(Sw::kConditionsNotSatisfied);
        const std::size_t offset = static_cast<std::size_t>(c.data[3]) << 8 | c.data[4];
        const Bytes piece(c.data.begin() + 5, c.data.end());
        // The piece overwrites part of the 16 bytes in place, so it has to end within them: 8
        // bytes fit at offset 8 but not at 9.
        if (offset + piece.size() > kKeyLength)
            return Response(Sw::kWrongData);
        std::copy(piece.begin(), piece.end(), s->value.begin() + static_cast<std::ptrdiff_t>(offset));
        Renewed(*s);
        return Response(Sw::kOk);
    }

    std::optional<Response> Enrol(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        Secret* s = Find(c.p2, true);
        if (s == nullptr)
            return std::nullopt;
        if (c.p1 > 0x02)
            return Response(Sw::kIncorrectP1P2);
        if (!Allowed(c, *s))
            return Response(Sw::kSecurityNotSatisfied);
        if ((s->state & 0xF0) == 0x80)
            return Response(Sw::kConditionsNotSatisfied);
        // The piece is added for each P1, the last included, and the old template stays in force
        // until P1 02 replaces it. A template can come whole as 02 alone when no pieces are
        // waiting.
        Bytes& pending = Collect(enrolling_[c.p2], c);
        if (c.p1 == 0x02)
        {
            s->value = pending;
            Renewed(*s);
            pending.clear();
        }
        return Response(Sw::kOk);
    }

    std::optional<Response> Verify(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        Secret* s = Find(c.p2, true);
        if (s == nullptr)
            return std::nullopt;
        if (c.p1 > 0x01)
            return Response(Sw::kIncorrectP1P2);
        // An unenrolled fingerprint has an empty value that no data could fall short of, so it has
        // to be refused before the sizes are compared.
        if ((s->state & 0x0F) == 0)
            return Response(Sw::kConditionsNotSatisfied);
        if (s->triesLeft == 0)
            return Response(kBlocked);
        // Missing bytes answer 0x6200 and cost no try: of a 40-byte template sent as 20 and 20,
        // the first piece gets 0x6200 and the second the comparison. Extra bytes make the
        // comparison fail.
        Bytes& pending = Collect(verifying_[{c.channel, c.p2}], c);
        if (pending.size() < s->value.size())
            return Response(kMoreData);
        const bool match = pending == s->value;
        // Emptied before the result is used, so that the next attempt does not start with these
        // bytes.
        pending.clear();
        if (!match)
            return Failed(c, *s);
        s->triesLeft = kTries;
        applet_->SetKeyVerified(c.channel, c.p2, true);
        return Response(Sw::kOk);
    }

    std::optional<Response> PublicTemplate(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        Secret* s = Find(c.p2, true);
        if (s == nullptr)
            return std::nullopt;
        if ((s->state & 0x0F) == 0)
            return Response(0x6A88);
        const std::size_t n = std::min(kPublicPart, s->value.size());
        return Response(Bytes(s->value.begin(), s->value.begin() + static_cast<std::ptrdiff_t>(n)), Sw::kOk);
    }

    Jc2Applet* applet_;
    std::map<std::uint8_t, Secret> secrets_;
    // By channel and key reference, so a challenge asked for on one channel cannot be answered on
    // another.
    std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> challenges_;
    std::map<std::uint8_t, Bytes> enrolling_;
    std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> verifying_;
};
} // namespace

// A --false-pin without a value, or with an empty one, gives false and leaves i on the option.
// When it is repeated, the last PIN counts.
bool ParseJc2CredentialOption(int argc, char** argv, int& i, Jc2Credentials& out)
{
    const std::string a = argv[i];
    if (a == "--false-pin")
    {
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
            return false;
        out.falsePin = argv[++i];
    }
    else if (a == "--auth-key")
        out.authKey = true;
    else if (a == "--transport-pin")
        out.transportPin = true;
    else if (a == "--fingerprint")
        out.fingerprint = true;
    else if (a == "--multi-factor")
        out.multiFactor = true;
    else if (a == "--pin-policy")
        out.pinPolicy = true;
    else
        return false;
    return true;
}

Bytes Jc2AuthKey()
{
    return {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
}

Bytes Jc2KeyFromPin(const std::string& pin)
{
    Bytes data(pin.begin(), pin.end());
    // The first round hashes the PIN, the other 299 the 20-byte digest before; the resize then
    // cuts 20 bytes to 16.
    for (int i = 0; i < 300; ++i)
    {
        Bytes digest(SHA_DIGEST_LENGTH);
        SHA1(data.data(), data.size(), digest.data());
        data = digest;
    }
    data.resize(kKeyLength);
    return data;
}

// Enciphers one block with EVP_des_ede_ecb, which takes the 16 bytes as two keys. With padding off
// that block comes out of the update, so no final call is needed. A key of another size, a
// challenge under 8 bytes or an OpenSSL failure gives an empty result.
Bytes Jc2Proof(const Bytes& key, const Bytes& challenge)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(challenge.size() + 16);
    int n = 0;
    if (key.size() != kKeyLength || challenge.size() < 8 || !ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, challenge.data(), 8) != 1)
        return {};
    out.resize(8);
    return out;
}

Bytes Jc2MultiFactorRows()
{
    // [2] either { [1] all of { user PIN, SO PIN }, user PIN }.
    const Bytes user = OctetString({Jc2Applet::kUserPin});
    const Bytes so = OctetString({Jc2Applet::kSoPin});
    // Each OCTET STRING takes 3 bytes, so the inner row is 2 + 6 = 8 bytes and the outer content 8
    // + 3 = 11.
    return Tlv(0xA2, Cat({Tlv(0xA1, Cat({user, so})), user}));
}

std::shared_ptr<Pkcs15::Pkcs15Card>
MakeJc2CredentialToken(const Bytes& appletStatement, const Bytes& hostStatement, const Jc2Options& options,
                       const Jc2Credentials& credentials, bool t0, std::shared_ptr<Jc2Applet>* applet,
                       unsigned modulusBits)
{
    // Holds credentials by reference, so it is valid only during this call.
    auto adjust = [&credentials](Pkcs15::Description& d)
    {
        for (auto it = d.pins.begin(); it != d.pins.end();)
        {
            if (it->so)
            {
                ++it;
                continue;
            }
            if (credentials.transportPin)
                it->lastChange = kTransportDate;
            // The false PIN stands in for the user PIN on its key reference.
            if (!credentials.falsePin.empty())
            {
                // erase returns the next entry, so the loop must not advance again.
                it = d.pins.erase(it);
                continue;
            }
            ++it;
        }
        if (!credentials.falsePin.empty())
            d.authenticationEntries.push_back(
                AuthKeyEntry("User Challenge Response Key", Jc2Applet::kUserPin));
        if (credentials.authKey)
            d.authenticationEntries.push_back(AuthKeyEntry("Authentication Key", kJc2AuthKeyRef));
        if (credentials.fingerprint)
            d.authenticationEntries.push_back(FingerprintEntry(kJc2FingerprintRef));
        if (credentials.multiFactor)
            d.multiFactorInfo = Jc2MultiFactorRows();
        d.certificates.insert(d.certificates.end(), credentials.certificates.begin(),
                              credentials.certificates.end());
    };
    std::shared_ptr<Jc2Applet> host;
    auto card = MakeJc2Token(appletStatement, hostStatement, options, t0, &host, modulusBits, adjust);

    auto keys = std::make_shared<KeyCredentials>(host.get());
    const Bytes soOrUser = Jc2Acl::Either(Jc2Applet::kSoPin, Jc2Applet::kUserPin);
    if (!credentials.falsePin.empty())
        keys->Add(Jc2Applet::kUserPin,
                  Secret{Jc2KeyFromPin(credentials.falsePin), false, kTries, 0x01, soOrUser});
    if (credentials.authKey)
        keys->Add(kJc2AuthKeyRef, Secret{Jc2AuthKey(), false, kTries, 0x01, Jc2Acl::Only(Jc2Applet::kSoPin)});
    // State 0x00 and no value: Verify and PublicTemplate refuse it until Enrol has run.
    if (credentials.fingerprint)
        keys->Add(kJc2FingerprintRef, Secret{Bytes{}, true, kTries, 0x00, soOrUser});
    // Without a secret the commands are not registered; otherwise the handlers own keys after this
    // function returns.
    if (!keys->Empty())
        keys->Attach(*card);
    if (credentials.pinPolicy)
    {
        const std::string characters = "0123456789";
        host->SetPolicyValue(Jc2Applet::kUserPin, 16, {3});
        host->SetPolicyValue(Jc2Applet::kUserPin, 64, Bytes(characters.begin(), characters.end()));
        host->SetPolicyValue(Jc2Applet::kUserPin, 65, {static_cast<std::uint8_t>(characters.size())});
    }
    if (applet)
        *applet = host;
    return card;
}

} // namespace CardEmu
