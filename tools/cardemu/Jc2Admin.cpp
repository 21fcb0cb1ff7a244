// The Java Card v2 applet's administration commands and its contents in the card's state file.
#include "cardemu/DerBytes.h"
#include "cardemu/Jc2Applet.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <istream>
#include <ostream>

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint8_t kInsInitialize = 0xAE;
constexpr std::uint8_t kInsCreatePin = 0x30;
constexpr std::uint8_t kInsCreateFingerprint = 0x31;
constexpr std::uint8_t kInsCreateFingerprintEven = 0x18;
constexpr std::uint8_t kInsCreateAuthKey = 0x36;
constexpr std::uint8_t kInsDeleteAuthObject = 0x33;
constexpr std::uint8_t kInsDeleteAuthObjectEven = 0x06;
constexpr std::uint8_t kInsCreateKey = 0x38;
constexpr std::uint8_t kInsDeleteKey = 0x39;
constexpr std::uint8_t kInsDeleteKeyEven = 0x1E;
constexpr std::uint8_t kInsKeyTransfer = 0x3C;
constexpr std::uint8_t kInsReadPublic = 0x3A;
constexpr std::uint8_t kInsSecureMessaging = 0x3F;
constexpr std::uint8_t kInsGenerate = 0x46;
constexpr std::uint16_t kImportFile = 0xAE09;
constexpr std::uint16_t kReferencedDataNotFound = 0x6A88;
constexpr std::uint16_t kIncorrectP1P2 = 0x6A86;
// Kinds of authentication objects (Pin::kind).
constexpr std::uint8_t kPinKind = 0;
constexpr std::uint8_t kFingerprintKind = 1;
constexpr std::uint8_t kHybridFingerprintKind = 2;
constexpr std::uint8_t kAuthKeyKind = 3;
// Key references the applet hands out for PIN-like objects.
constexpr int kLastPinReference = 15;
constexpr int kDefaultKeySlots = 32;

Bytes Unsigned(const Bytes& integerContent)
{
    std::size_t i = 0;
    while (i + 1 < integerContent.size() && integerContent[i] == 0x00)
        ++i;
    return Bytes(integerContent.begin() + static_cast<std::ptrdiff_t>(i), integerContent.end());
}

// Modulus and exponent from an RSAPublicKey, a SubjectPublicKeyInfo or a PKCS #8 PrivateKeyInfo
// (whose RSAPrivateKey carries them after its version).
bool ReadPublicParts(const Bytes& der, Bytes& modulus, Bytes& exponent)
{
    auto top = Der::Read(der);
    if (!top || top->tag != 0x30 || top->whole.size() != der.size())
        return false;
    auto items = Der::Children(top->content);
    auto pair = [&](const Der::Element& n, const Der::Element& e)
    {
        if (n.tag != 0x02 || e.tag != 0x02)
            return false;
        modulus = Unsigned(n.content);
        exponent = Unsigned(e.content);
        return !modulus.empty() && modulus != Bytes{0x00};
    };
    if (items.size() == 2 && items[0].tag == 0x02)
        return pair(items[0], items[1]);
    if (items.size() == 2 && items[1].tag == 0x03 && items[1].content.size() > 1)
        return ReadPublicParts(Bytes(items[1].content.begin() + 1, items[1].content.end()), modulus,
                               exponent);
    if (items.size() >= 3 && items[2].tag == 0x04)
    {
        auto inner = Der::Read(items[2].content);
        if (!inner || inner->tag != 0x30)
            return false;
        auto fields = Der::Children(inner->content);
        return fields.size() >= 3 && pair(fields[1], fields[2]);
    }
    return false;
}

Bytes BigEndian(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return {};
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// A PKCS #8 PrivateKeyInfo or PKCS #1 RSAPrivateKey as the PKCS #1 form; empty when neither.
Bytes RsaPrivateKey(const Bytes& der, Bytes& modulus, Bytes& exponent)
{
    const unsigned char* p = der.data();
    EVP_PKEY* key = nullptr;
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())))
    {
        key = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (key == nullptr)
    {
        p = der.data();
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    }
    if (key == nullptr)
        return {};
    Bytes out;
    unsigned char* encoded = nullptr;
    const int n = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? i2d_PrivateKey(key, &encoded) : -1;
    if (n > 0)
    {
        out.assign(encoded, encoded + n);
        modulus = BigEndian(key, OSSL_PKEY_PARAM_RSA_N);
        exponent = BigEndian(key, OSSL_PKEY_PARAM_RSA_E);
    }
    OPENSSL_free(encoded);
    EVP_PKEY_free(key);
    return out;
}

std::string Hex(const Bytes& b)
{
    return b.empty() ? "-" : ToHex(b, '\0');
}

bool ReadHex(std::istream& in, Bytes& out)
{
    std::string word;
    if (!(in >> word))
        return false;
    if (word == "-")
    {
        out.clear();
        return true;
    }
    try
    {
        out = FromHex(word);
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

template <typename T> bool ReadNumber(std::istream& in, T& out)
{
    unsigned long v = 0;
    if (!(in >> v))
        return false;
    out = static_cast<T>(v);
    return true;
}
} // namespace

void Jc2Applet::AddAdminCommands(MakerApplet& a)
{
    using H = std::optional<Response> (Jc2Applet::*)(CommandContext&);
    auto add = [this, &a](std::uint8_t cla, std::uint8_t ins, H handler)
    { a.AddCommand(cla, 0xFF, ins, [this, handler](CommandContext& c) { return (this->*handler)(c); }); };
    const bool even = options_.evenInsOnly;
    add(kClaProprietary, kInsInitialize, &Jc2Applet::InitializeCard);
    a.AddCommand(kClaProprietary, 0xFF, kInsCreatePin,
                 [this](CommandContext& c) { return CreateAuthObject(c, kPinKind); });
    a.AddCommand(kClaProprietary, 0xFF, even ? kInsCreateFingerprintEven : kInsCreateFingerprint,
                 [this](CommandContext& c) { return CreateAuthObject(c, kFingerprintKind); });
    a.AddCommand(kClaProprietary, 0xFF, kInsCreateAuthKey,
                 [this](CommandContext& c) { return CreateAuthObject(c, kAuthKeyKind); });
    add(kClaProprietary, even ? kInsDeleteAuthObjectEven : kInsDeleteAuthObject,
        &Jc2Applet::DeleteAuthObject);
    add(kClaProprietary, kInsCreateKey, &Jc2Applet::CreateKeyObject);
    add(kClaIso, kInsGenerate, &Jc2Applet::Generate);
    add(kClaProprietary, kInsReadPublic, &Jc2Applet::ReadPublic);
    add(kClaProprietary, even ? kInsDeleteKeyEven : kInsDeleteKey, &Jc2Applet::DeleteKey);
    add(kClaProprietary, kInsKeyTransfer, &Jc2Applet::KeyTransfer);
    add(kClaProprietary, kInsSecureMessaging, &Jc2Applet::SwitchSecureMessaging);
}

void Jc2Applet::SetCrypto(IsoCrypto* crypto)
{
    crypto_ = crypto;
}

void Jc2Applet::SetPrivateKey(std::uint8_t keyRef, const Bytes& rsaPrivateKey)
{
    auto lock = card_->Lock();
    Key key;
    key.privateKey = RsaPrivateKey(rsaPrivateKey, key.modulus, key.exponent);
    if (key.privateKey.empty())
        throw std::invalid_argument("cardemu: not an RSA private key");
    key.bits = static_cast<unsigned>(key.modulus.size() * 8);
    key.usage = 0x0F;
    key.useList = Jc2Acl::Only(kUserPin);
    key.adminList = Jc2Acl::Only(kUserPin);
    keys_[keyRef] = key;
    PublishKey(keyRef);
}

bool Jc2Applet::StructureAllowed(std::uint8_t channel) const
{
    return Allows(channel, Jc2Acl::Either(kUserPin, kSoPin));
}

void Jc2Applet::PublishKey(std::uint8_t keyRef)
{
    if (crypto_ == nullptr)
        return;
    auto it = keys_.find(keyRef);
    if (it == keys_.end() || it->second.secret || it->second.privateKey.empty())
    {
        crypto_->RemoveKey(keyRef);
        return;
    }
    crypto_->SetKey(keyRef, it->second.privateKey);
    const Bytes& use = it->second.useList;
    // A list of one PIN is what the ISO set can demand; a free list demands nothing.
    if (use.size() == 5 && use[2] == 0x02 && use[3] == 0x01)
        crypto_->RequirePin(keyRef, use[4]);
}

void Jc2Applet::CountAuthObjects()
{
    if (memoryStatus_.size() >= 6)
        memoryStatus_[4] = memoryStatus_[5] = static_cast<std::uint8_t>(pins_.size());
}

int Jc2Applet::FreePinReference() const
{
    for (int ref = 1; ref <= kLastPinReference; ++ref)
        if (pins_.count(static_cast<std::uint8_t>(ref)) == 0)
            return ref;
    return -1;
}

int Jc2Applet::FreeKeyReference() const
{
    const int slots = memoryStatus_.size() >= 3 ? memoryStatus_[2] : kDefaultKeySlots;
    for (int ref = 0; ref < slots; ++ref)
        if (keys_.count(static_cast<std::uint8_t>(ref)) == 0)
            return ref;
    return -1;
}

std::optional<Response> Jc2Applet::InitializeCard(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (RefusedPlain())
        return Response(Sw::kSecurityNotSatisfied);
    if (Find(kSoPin) != nullptr)
        return Response(Sw::kConditionsNotSatisfied);
    const std::size_t pinLength = c.data.empty() ? 0 : (c.data[0] & 0x0F);
    if (pinLength == 0 || c.data.size() != 2 + pinLength + 3 || c.data[1] == 0)
        return Response(Sw::kWrongData);
    Pin so;
    so.lengths = c.data[0];
    so.value.assign(c.data.begin() + 2, c.data.begin() + 2 + static_cast<std::ptrdiff_t>(pinLength));
    so.value.resize(options_.pinLength, 0x00);
    so.maxTries = so.triesLeft = c.data[1];
    so.admin = Jc2Acl::Only(kSoPin);
    so.policy[0] = {static_cast<std::uint8_t>(options_.policyVersion != 0 ? 1 : 0)};
    so.policy[1] = {options_.policyVersion};
    pins_[kSoPin] = so;
    const std::uint8_t rsaSlots = c.data[2 + pinLength + 1];
    if (memoryStatus_.size() < 6)
        memoryStatus_ = {0x40, 0x00, rsaSlots, 0x00, 0x00, 0x00};
    memoryStatus_[2] = rsaSlots;
    CountAuthObjects();
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Applet::CreateAuthObject(CommandContext& ctx, std::uint8_t kind)
{
    const Command& c = ctx.apdu;
    if (!Allows(c.channel, Jc2Acl::Only(kSoPin)))
        return Response(Sw::kSecurityNotSatisfied);
    const std::uint8_t tag = kind == kPinKind ? 0x03 : kind == kFingerprintKind ? 0x09 : 0x0A;
    std::map<std::uint8_t, Bytes> fields;
    if (!ParseJc2Tlvs(c.data, fields) || fields.count(tag) == 0 || (c.p1 & 0x7F) == 0)
        return Response(Sw::kWrongData);
    if (kind != kPinKind && c.p2 != 0x01 && !(kind == kFingerprintKind && c.p2 == 0x02))
        return Response(kIncorrectP1P2);
    const int ref = FreePinReference();
    if (ref < 0)
        return Response(Sw::kNotEnoughMemory);
    Pin pin;
    pin.kind = kind == kFingerprintKind && c.p2 == 0x02 ? kHybridFingerprintKind : kind;
    pin.flags = static_cast<std::uint8_t>(c.p1 & 0x80);
    pin.lengths = kind == kPinKind ? c.p2 : 0;
    pin.maxTries = pin.triesLeft = c.p1 & 0x7F;
    pin.admin = fields[tag];
    pin.state = 0x00; // no value yet: its administrators set one (00 24 01)
    pin.policy[0] = {static_cast<std::uint8_t>(options_.policyVersion != 0 ? 1 : 0)};
    pin.policy[1] = {options_.policyVersion};
    pins_[static_cast<std::uint8_t>(ref)] = pin;
    CountAuthObjects();
    return Response(Bytes{static_cast<std::uint8_t>(ref)}, Sw::kOk);
}

std::optional<Response> Jc2Applet::DeleteAuthObject(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    const Pin* pin = Find(c.p2);
    if (c.p1 != 0x00)
        return Response(kIncorrectP1P2);
    if (pin == nullptr)
        return Response(kReferencedDataNotFound);
    if (!Allows(c.channel, pin->admin) && !Allows(c.channel, Jc2Acl::Only(kSoPin)))
        return Response(Sw::kSecurityNotSatisfied);
    for (std::uint8_t n = 0; n < Card::kChannels; ++n)
        SetVerified(n, c.p2, false);
    pins_.erase(c.p2);
    CountAuthObjects();
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Applet::CreateKeyObject(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 > 0x01 || c.p2 != 0x00)
        return Response(kIncorrectP1P2);
    if (!StructureAllowed(c.channel))
        return Response(Sw::kSecurityNotSatisfied);
    const bool secret = c.p1 == 0x01;
    std::map<std::uint8_t, Bytes> fields;
    if (!ParseJc2Tlvs(c.data, fields) || fields[0x20].size() != (secret ? 1u : 2u) ||
        fields[0x21].size() != 1 || fields.count(0x06) == 0 || fields.count(0x07) == 0)
        return Response(Sw::kWrongData);
    Key key;
    key.secret = secret;
    key.bits = secret ? fields[0x20][0] : static_cast<unsigned>(fields[0x20][0] << 8 | fields[0x20][1]);
    if (!secret && (key.bits < 512 || key.bits > 4096 || key.bits % 8 != 0))
        return Response(Sw::kWrongData);
    key.usage = fields[0x21][0];
    key.useList = fields[0x06];
    key.adminList = fields[0x07];
    const int ref = FreeKeyReference();
    if (ref < 0)
        return Response(Sw::kNotEnoughMemory);
    keys_[static_cast<std::uint8_t>(ref)] = key;
    return Response(Bytes{static_cast<std::uint8_t>(ref)}, Sw::kOk);
}

std::optional<Response> Jc2Applet::Generate(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 != 0x00)
        return std::nullopt; // the card's own GENERATE
    auto it = keys_.find(c.p2);
    if (it == keys_.end() || it->second.secret)
        return Response(kReferencedDataNotFound);
    Key& key = it->second;
    if (!Allows(c.channel, key.adminList))
        return Response(Sw::kSecurityNotSatisfied);
    TestKeys::RsaKey made = TestKeys::MakeRsaKey(key.bits);
    key.privateKey = made.privateKey;
    key.modulus = made.modulus;
    key.exponent = made.publicExponent;
    PublishKey(c.p2);
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Applet::ReadPublic(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    auto it = keys_.find(c.p1);
    if (it == keys_.end() || it->second.modulus.empty())
        return Response(kReferencedDataNotFound);
    if (c.p2 != 0x01 && c.p2 != 0x02)
        return Response(kIncorrectP1P2);
    return Response(c.p2 == 0x01 ? it->second.modulus : it->second.exponent, Sw::kOk);
}

std::optional<Response> Jc2Applet::DeleteKey(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 > 0x03)
        return Response(kIncorrectP1P2);
    auto it = keys_.find(c.p2);
    if (it == keys_.end() || it->second.secret != (c.p1 == 0x03))
        return Response(kReferencedDataNotFound);
    Key& key = it->second;
    if (!Allows(c.channel, key.adminList))
        return Response(Sw::kSecurityNotSatisfied);
    if (c.p1 == 0x01)
    {
        key.modulus.clear();
        key.exponent.clear();
    }
    if (c.p1 == 0x02)
        key.privateKey.clear();
    if (c.p1 == 0x00 || c.p1 == 0x03 || (key.modulus.empty() && key.privateKey.empty()))
        keys_.erase(it);
    PublishKey(c.p2);
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Applet::KeyTransfer(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    switch (c.p1)
    {
    case 0x03:
    case 0x04:
        return Import(ctx, c.p1 == 0x03);
    case 0x05:
    case 0x06:
    {
        auto it = keys_.find(c.p2);
        if (it == keys_.end() || it->second.secret != (c.p1 == 0x06))
            return Response(kReferencedDataNotFound);
        if (!Allows(c.channel, it->second.adminList))
            return Response(Sw::kSecurityNotSatisfied);
        if (c.p1 == 0x05)
        {
            it->second.wrapDisabled = true;
            return Response(Sw::kOk);
        }
        // The slot's size was sent in one byte: a 24-byte value comes as 192 bits, 32 as 0.
        if (c.data.empty() || ((c.data.size() * 8) & 0xFF) != it->second.bits)
            return Response(Sw::kWrongData);
        it->second.privateKey = c.data;
        return Response(Sw::kOk);
    }
    case 0x00:
        return std::nullopt; // the card's own unwrap into a reference
    default:
        // Key wrapping and unwrapping have no wrapped form in this emulator.
        return Response(Sw::kFunctionNotSupported);
    }
}

std::optional<Response> Jc2Applet::Import(CommandContext& ctx, bool isPrivate)
{
    const Command& c = ctx.apdu;
    if (!StructureAllowed(c.channel))
        return Response(Sw::kSecurityNotSatisfied);
    std::map<std::uint8_t, Bytes> fields;
    if (!ParseJc2Tlvs(c.data, fields) || fields[0x21].size() != 1 || fields.count(0x06) == 0 ||
        fields.count(0x07) == 0)
        return Response(Sw::kWrongData);
    const File* df = maker_->Df().Child(kImportFile);
    const File* buffer = df != nullptr ? df->Child(kImportFile) : nullptr;
    if (buffer == nullptr || !buffer->IsEf())
        return Response(Sw::kFileNotFound);
    Key key;
    key.usage = fields[0x21][0];
    key.useList = fields[0x06];
    key.adminList = fields[0x07];
    if (isPrivate)
        key.privateKey = RsaPrivateKey(buffer->data(), key.modulus, key.exponent);
    else if (!ReadPublicParts(buffer->data(), key.modulus, key.exponent))
        key.modulus.clear();
    if (key.modulus.empty() || (isPrivate && key.privateKey.empty()))
        return Response(Sw::kWrongData);
    key.bits = static_cast<unsigned>(key.modulus.size() * 8);
    const int ref = FreeKeyReference();
    if (ref < 0)
        return Response(Sw::kNotEnoughMemory);
    keys_[static_cast<std::uint8_t>(ref)] = key;
    PublishKey(static_cast<std::uint8_t>(ref));
    return Response(Bytes{static_cast<std::uint8_t>(ref)}, Sw::kOk);
}

std::optional<Response> Jc2Applet::SwitchSecureMessaging(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 > 0x01 || c.p2 != 0x00)
        return Response(kIncorrectP1P2);
    if (!Allows(c.channel, Jc2Acl::Only(kSoPin)))
        return Response(Sw::kSecurityNotSatisfied);
    smOff_ = c.p1 == 0x00;
    return Response(Sw::kOk);
}

void Jc2Applet::SaveState(std::ostream& out, const std::function<std::string(const File&)>& pathOf) const
{
    for (const auto& [ref, pin] : pins_)
    {
        out << "pin " << unsigned(ref) << ' ' << unsigned(pin.kind) << ' ' << unsigned(pin.flags) << ' '
            << unsigned(pin.lengths) << ' ' << pin.maxTries << ' ' << pin.triesLeft << ' '
            << unsigned(pin.state) << ' ' << Hex(pin.value) << ' ' << Hex(pin.admin) << '\n';
        for (const auto& [parameter, value] : pin.policy)
            out << "policy " << unsigned(ref) << ' ' << unsigned(parameter) << ' ' << Hex(value) << '\n';
        for (const auto& [parameter, value] : pin.written)
            out << "written " << unsigned(ref) << ' ' << unsigned(parameter) << ' ' << Hex(value) << '\n';
    }
    for (const auto& [ref, key] : keys_)
        out << "key " << unsigned(ref) << ' ' << (key.secret ? 1 : 0) << ' ' << key.bits << ' '
            << unsigned(key.usage) << ' ' << (key.wrapDisabled ? 1 : 0) << ' ' << Hex(key.useList) << ' '
            << Hex(key.adminList) << ' ' << Hex(key.privateKey) << ' ' << Hex(key.modulus) << ' '
            << Hex(key.exponent) << '\n';
    // By path, so that equal contents give equal text.
    std::vector<std::string> lines;
    for (const auto& [file, rights] : rights_)
        lines.push_back("rights " + pathOf(*file) + ' ' + Hex(rights.read) + ' ' + Hex(rights.update));
    for (const auto& [file, list] : dfLists_)
        lines.push_back("dflist " + pathOf(*file) + ' ' + Hex(list));
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines)
        out << line << '\n';
    out << "memory " << Hex(memoryStatus_) << '\n';
    out << "sm " << (smOff_ ? "off" : "on") << '\n';
}

void Jc2Applet::ClearState()
{
    pins_.clear();
    keys_.clear();
    rights_.clear();
    dfLists_.clear();
    memoryStatus_.clear();
    smOff_ = false;
    for (auto& v : verified_)
        v.clear();
}

bool Jc2Applet::LoadStatement(const std::string& keyword, std::istream& in,
                              const std::function<File*(const std::string&)>& fileAt)
{
    if (keyword == "pin")
    {
        std::uint8_t ref = 0;
        Pin pin;
        if (!ReadNumber(in, ref) || !ReadNumber(in, pin.kind) || !ReadNumber(in, pin.flags) ||
            !ReadNumber(in, pin.lengths) || !(in >> pin.maxTries >> pin.triesLeft) ||
            !ReadNumber(in, pin.state) || !ReadHex(in, pin.value) || !ReadHex(in, pin.admin))
            return false;
        pins_[ref] = pin;
        return true;
    }
    if (keyword == "policy" || keyword == "written")
    {
        std::uint8_t ref = 0;
        std::uint8_t parameter = 0;
        Bytes value;
        Pin* pin = nullptr;
        if (!ReadNumber(in, ref) || !ReadNumber(in, parameter) || !ReadHex(in, value) || !(pin = Find(ref)))
            return false;
        (keyword == "policy" ? pin->policy : pin->written)[parameter] = value;
        return true;
    }
    if (keyword == "key")
    {
        std::uint8_t ref = 0;
        int secret = 0;
        int wrapDisabled = 0;
        Key key;
        if (!ReadNumber(in, ref) || !(in >> secret >> key.bits) || !ReadNumber(in, key.usage) ||
            !(in >> wrapDisabled) || !ReadHex(in, key.useList) || !ReadHex(in, key.adminList) ||
            !ReadHex(in, key.privateKey) || !ReadHex(in, key.modulus) || !ReadHex(in, key.exponent))
            return false;
        key.secret = secret != 0;
        key.wrapDisabled = wrapDisabled != 0;
        keys_[ref] = key;
        PublishKey(ref);
        return true;
    }
    if (keyword == "rights")
    {
        std::string path;
        Rights rights;
        File* file = nullptr;
        if (!(in >> path) || !ReadHex(in, rights.read) || !ReadHex(in, rights.update) ||
            !(file = fileAt(path)))
            return false;
        SetRights(*file, rights.read, rights.update);
        return true;
    }
    if (keyword == "dflist")
    {
        std::string path;
        Bytes list;
        File* file = nullptr;
        if (!(in >> path) || !ReadHex(in, list) || !(file = fileAt(path)))
            return false;
        dfLists_[file] = list;
        return true;
    }
    if (keyword == "memory")
        return ReadHex(in, memoryStatus_);
    if (keyword == "sm")
    {
        std::string word;
        if (!(in >> word) || (word != "on" && word != "off"))
            return false;
        smOff_ = word == "off";
        return true;
    }
    return false;
}

} // namespace CardEmu
