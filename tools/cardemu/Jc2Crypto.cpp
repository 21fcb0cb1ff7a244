/*
 * Holds the applet's RSA and DES keys and answers the commands that make, use, move and delete
 * them. Attach registers the handlers, which work on one shared State. Mse picks key and algorithm
 * for a channel, and Pso then signs, verifies, enciphers or deciphers with them, so Mse has to
 * come first and a hash to be signed after it. Access lists, long data, import files and wrapped
 * output go through the hooks. SaveState and LoadStatement write and read the keys and the
 * wrapping key as text lines.
 */
#include "cardemu/Jc2Crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <istream>
#include <ostream>
#include <stdexcept>

namespace CardEmu
{

namespace
{
constexpr std::uint8_t kClaIso = 0x00;
constexpr std::uint8_t kClaProprietary = 0x80;
constexpr std::uint16_t kReferencedDataNotFound = 0x6A88;

constexpr std::uint8_t kTemplateSignature = 0xB6;
constexpr std::uint8_t kTemplateConfidentiality = 0xB8;
constexpr std::uint8_t kAlgRaw = 0x00;
constexpr std::uint8_t kAlgPkcs1 = 0x02;
constexpr std::uint8_t kAlgDinsig = 0x21;
constexpr std::uint8_t kAlgDesEcb = 0x80;
constexpr std::uint8_t kAlgDesCbc = 0x70;

struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// DigestInfo prefixes by signature algorithm byte (RFC 8017, 9.2; RIPEMD-160 by its OID 1.3.36.3.2.1).
const std::map<std::uint8_t, Bytes>& Prefixes()
{
    // Each value ends with the OCTET STRING's tag and length, so the hash bytes just follow it.
    // For 0x12 the prefix is 15 bytes and the hash 20: the outer length 0x21 is 33, the 13 bytes
    // after it plus 20.
    static const std::map<std::uint8_t, Bytes> prefixes = {
        {0x12, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}},
        {0x22, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24, 0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14}},
        {0x32,
         {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04, 0x05,
          0x00, 0x04, 0x1C}},
        {0x42,
         {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05,
          0x00, 0x04, 0x20}},
        {0x52,
         {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05,
          0x00, 0x04, 0x30}},
        {0x62,
         {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05,
          0x00, 0x04, 0x40}},
    };
    return prefixes;
}

Bytes BigEndian(const BIGNUM* n)
{
    Bytes b(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, b.data());
    return b;
}

Bytes RsaPart(EVP_PKEY* key, const char* name)
{
    // Has to start as null: OpenSSL then allocates the number, and it is freed here.
    BIGNUM* n = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &n))
        return {};
    Bytes b = BigEndian(n);
    BN_free(n);
    return b;
}

std::size_t ModulusLength(EVP_PKEY* key)
{
    return static_cast<std::size_t>(EVP_PKEY_get_size(key));
}

// One RSA operation; none on any failure.
enum class Op
{
    Sign,
    Verify,
    Encrypt,
    Decrypt
};

// Adds no DigestInfo, as no digest is set on the context; signedBytes in Pso supplies it. A good
// Verify returns an empty value and a bad one none, so callers test for presence and not for
// content.
std::optional<Bytes> Rsa(Op op, EVP_PKEY* key, int padding, const Bytes& in, const Bytes& signature = {})
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx)
        return std::nullopt;
    const int init = op == Op::Sign      ? EVP_PKEY_sign_init(ctx.get())
                     : op == Op::Verify  ? EVP_PKEY_verify_init(ctx.get())
                     : op == Op::Encrypt ? EVP_PKEY_encrypt_init(ctx.get())
                                         : EVP_PKEY_decrypt_init(ctx.get());
    if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0)
        return std::nullopt;
    if (op == Op::Verify)
    {
        if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), in.data(), in.size()) != 1)
            return std::nullopt;
        return Bytes{};
    }
    // n goes in as the room and comes back as the length used, which is shorter than the modulus
    // after PKCS #1 decryption.
    Bytes out(ModulusLength(key));
    std::size_t n = out.size();
    const int r = op == Op::Sign      ? EVP_PKEY_sign(ctx.get(), out.data(), &n, in.data(), in.size())
                  : op == Op::Encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in.data(), in.size())
                                      : EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size());
    if (r <= 0)
        return std::nullopt;
    out.resize(n);
    return out;
}

// DES3 (or DES with an 8-byte key) without padding; the IV is the running chain value.
std::optional<Bytes> Des(bool encrypt, const Bytes& key, bool cbc, Bytes& iv, const Bytes& in)
{
    // The key's length picks the cipher: 24 bytes three-key, 16 bytes two-key, and other lengths
    // give none.
    const char* name = nullptr;
    if (key.size() == 24)
        name = cbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB";
    else if (key.size() == 16)
        name = cbc ? "DES-EDE-CBC" : "DES-EDE-ECB";
    if (name == nullptr || in.size() % 8 != 0)
        return std::nullopt;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 8);
    int n = 0;
    // The chain stops at the first failure, so a null cipher or an IV under 8 bytes does not reach
    // the init call. Empty input skips the update and gives an empty result.
    bool ok =
        cipher && ctx && iv.size() >= (cbc ? 8u : 0u) &&
        EVP_CipherInit_ex2(ctx, cipher, key.data(), cbc ? iv.data() : nullptr, encrypt ? 1 : 0, nullptr) &&
        EVP_CIPHER_CTX_set_padding(ctx, 0) &&
        (in.empty() || EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    // CBC chains on the last cipher block, which is the output when enciphering and the input when
    // deciphering. Two calls of 8 bytes thus give the same as one of 16. Empty input has no block
    // and leaves the IV alone.
    if (cbc && !in.empty())
    {
        const Bytes& last = encrypt ? out : in;
        iv.assign(last.end() - 8, last.end());
    }
    return out;
}

// The value of a tag in a flat TLV list of one-byte lengths; none when absent.
std::optional<Bytes> Tag(const Bytes& data, std::uint8_t tag)
{
    // In 80 01 02 84 01 05 a search for 84 steps over three bytes and returns 05. The first match
    // counts, a tag with length 0 gives an empty value, and an element running past the end stops
    // the search.
    for (std::size_t i = 0; i + 1 < data.size();)
    {
        const std::size_t len = data[i + 1];
        if (i + 2 + len > data.size())
            return std::nullopt;
        if (data[i] == tag)
            return Bytes(data.begin() + static_cast<long>(i + 2),
                         data.begin() + static_cast<long>(i + 2 + len));
        i += 2 + len;
    }
    return std::nullopt;
}
} // namespace

// Owned by Jc2Crypto and reached by the commands through weak pointers. Keys are shared between
// channels, while each channel has its own environment.
struct Jc2Crypto::State
{
    // One reference holds either an RSA key or a secret key, as isSecret says. Create makes the
    // entry without a value: rsa stays null until Generate, secret empty until KeyImport fills it.
    struct Key
    {
        Pkey rsa;
        unsigned bits = 0; // of a key pair object not generated yet
        Bytes secret;      // a secret key's value
        // The length that Create or SetSecretKey fixed; KeyImport takes a new value only of this
        // many bits.
        unsigned secretBits = 0;
        bool isSecret = false;
        bool noWrapping = false;
        std::uint8_t usage = 0;
        Bytes list;
        Bytes unwrapped;
    };
    // What Mse set for one channel. iv moves on with each CBC operation, and hash stays until
    // another hash or Mse replaces it.
    struct Environment
    {
        std::uint8_t tmpl = 0;
        std::uint8_t keyRef = 0;
        std::uint8_t algorithm = 0;
        Bytes iv;
        Bytes hash;
        bool set = false;
    };

    Hooks hooks;
    std::map<std::uint8_t, Key> keys;
    // The card's own wrapping key (triple DES), made when the card is.
    Bytes wrappingKey;
    std::array<Environment, Card::kChannels> env;

    std::optional<Response> Mse(CommandContext& ctx);
    std::optional<Response> Pso(CommandContext& ctx);
    std::optional<Response> ReadPublic(CommandContext& ctx);
    std::optional<Response> Create(CommandContext& ctx);
    std::optional<Response> Generate(CommandContext& ctx);
    std::optional<Response> KeyImport(CommandContext& ctx);
    std::optional<Response> UnwrapAuth(CommandContext& ctx);
    std::optional<Response> Delete(CommandContext& ctx);

    // The input of a PSO: the data (short form) or the buffer named by 00 00 Lh Ll (long form).
    std::optional<Bytes> Input(const Command& c);
    // The key of the environment, usable on the channel; else the status word to answer.
    Key* Usable(const Command& c, std::uint16_t& sw);
    std::uint8_t FreeRef() const;
    Response Unwrap(const Command& c, std::uint8_t keyRef);
    // 80 3C 02, 03, 04: a key from the import buffer.
    Response Import(CommandContext& ctx);
    Response Wrap(CommandContext& ctx);
};

// The wrapping key is random for each object, so a key wrapped here imports only where the same
// wrapping key is held, for instance after LoadStatement restored it. The constructor throws when
// OpenSSL gives no random bytes.
Jc2Crypto::Jc2Crypto(Hooks hooks) : s_(std::make_shared<State>())
{
    s_->hooks = std::move(hooks);
    s_->wrappingKey.resize(24);
    if (RAND_bytes(s_->wrappingKey.data(), static_cast<int>(s_->wrappingKey.size())) != 1)
        throw std::runtime_error("no random bytes for the wrapping key");
}

Jc2Crypto::~Jc2Crypto() = default;

void Jc2Crypto::Attach(Applet& applet)
{
    // The commands hold the state weakly, so they do not prolong its life; once it is gone they
    // answer none.
    std::weak_ptr<State> weak = s_;
    auto add = [&applet, weak](std::uint8_t cla, std::uint8_t ins,
                               std::optional<Response> (State::*handler)(CommandContext&))
    {
        applet.AddCommand(cla, 0xFF, ins,
                          [weak, handler](CommandContext& c) -> std::optional<Response>
                          {
                              auto s = weak.lock();
                              return s ? ((*s).*handler)(c) : std::nullopt;
                          });
    };
    add(kClaIso, 0x22, &State::Mse);
    add(kClaIso, 0x2A, &State::Pso);
    add(kClaProprietary, 0x2A, &State::Pso);
    add(kClaProprietary, 0x3A, &State::ReadPublic);
    add(kClaProprietary, 0x38, &State::Create);
    add(kClaIso, 0x46, &State::Generate);
    add(kClaProprietary, 0x3C, &State::KeyImport);
    add(kClaProprietary, 0x37, &State::UnwrapAuth);
    add(kClaProprietary, s_->hooks.evenIns ? 0x1E : 0x39, &State::Delete);
}

void Jc2Crypto::SetKey(std::uint8_t keyRef, const Bytes& rsaPrivateKey, const Bytes& list)
{
    const unsigned char* p = rsaPrivateKey.data();
    Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsaPrivateKey.size())));
    if (!key)
        throw std::invalid_argument("not an RSA private key");
    State::Key k;
    // Read before the move below, after which key is null.
    k.bits = static_cast<unsigned>(EVP_PKEY_get_bits(key.get()));
    k.rsa = std::move(key);
    k.list = list;
    k.usage = 0x0F;
    s_->keys[keyRef] = std::move(k);
}

void Jc2Crypto::SetSecretKey(std::uint8_t keyRef, const Bytes& value, const Bytes& list)
{
    State::Key k;
    k.isSecret = true;
    k.secret = value;
    k.secretBits = static_cast<unsigned>(8 * value.size());
    k.usage = 0x06;
    k.list = list;
    s_->keys[keyRef] = std::move(k);
}

std::vector<std::uint8_t> Jc2Crypto::RsaKeyRefs() const
{
    std::vector<std::uint8_t> refs;
    for (const auto& [ref, key] : s_->keys)
        if (key.rsa)
            refs.push_back(ref);
    return refs;
}

bool Jc2Crypto::HasKey(std::uint8_t keyRef) const
{
    return s_->keys.count(keyRef) != 0;
}

// Gives a SubjectPublicKeyInfo; empty for an unknown reference, a secret key or a pair not
// generated yet. i2d_PUBKEY allocates the buffer because der starts as null, hence the
// OPENSSL_free.
Bytes Jc2Crypto::PublicKeyDer(std::uint8_t keyRef) const
{
    auto it = s_->keys.find(keyRef);
    if (it == s_->keys.end() || !it->second.rsa)
        return {};
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(it->second.rsa.get(), &der);
    if (n <= 0)
        return {};
    Bytes b(der, der + n);
    OPENSSL_free(der);
    return b;
}

Bytes Jc2Crypto::UnwrappedKey(std::uint8_t keyRef) const
{
    auto it = s_->keys.find(keyRef);
    return it == s_->keys.end() ? Bytes{} : it->second.unwrapped;
}

// Counts up from 0 over the references held: with 0, 1 and 3 in use it gives 2, so a deleted key's
// number is given out again.
std::uint8_t Jc2Crypto::State::FreeRef() const
{
    std::uint8_t ref = 0;
    while (keys.count(ref) != 0 && ref < 0xFE)
        ++ref;
    return ref;
}

std::optional<Bytes> Jc2Crypto::State::Input(const Command& c)
{
    // Under a class other than 80 the data is the input itself. The long form's 4 bytes give a
    // length: 00 00 01 00 asks takeBuffer for 256 bytes. None makes Pso answer a wrong length.
    if (c.claBase != kClaProprietary)
        return c.data;
    if (c.data.size() != 4 || c.data[0] != 0 || c.data[1] != 0)
        return std::nullopt;
    return hooks.takeBuffer(static_cast<std::size_t>(c.data[2] << 8 | c.data[3]));
}

// Tells three failures apart: no Mse on this channel yet, a reference with no key, and an access
// list that is not satisfied. The pointer goes into the map and holds until that key is erased; sw
// is written only on failure.
Jc2Crypto::State::Key* Jc2Crypto::State::Usable(const Command& c, std::uint16_t& sw)
{
    const Environment& e = env.at(c.channel);
    auto it = e.set ? keys.find(e.keyRef) : keys.end();
    if (it == keys.end())
    {
        sw = e.set ? kReferencedDataNotFound : Sw::kConditionsNotSatisfied;
        return nullptr;
    }
    if (!hooks.allows(c.channel, it->second.list))
    {
        sw = Sw::kSecurityNotSatisfied;
        return nullptr;
    }
    return &it->second;
}

std::optional<Response> Jc2Crypto::State::Mse(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if ((c.p1 != 0x41 && c.p1 != 0x81) || (c.p2 != kTemplateSignature && c.p2 != kTemplateConfidentiality))
        return Response(Sw::kIncorrectP1P2);
    // 84 names a private key, 83 a public one: the applet keeps both under one reference.
    const auto key = Tag(c.data, 0x84) ? Tag(c.data, 0x84) : Tag(c.data, 0x83);
    const auto algorithm = Tag(c.data, 0x80);
    if (!key || key->size() != 1 || !algorithm || algorithm->size() != 1)
        return Response(Sw::kWrongData);
    if ((*algorithm)[0] == kAlgDinsig)
        return Response(Sw::kWrongData);
    Environment& e = env.at(c.channel);
    // A fresh environment drops the old hash and chain value, so a hash has to be sent after Mse.
    // The checks come before this, so a refused Mse leaves the former environment in use.
    e = Environment();
    e.set = true;
    e.tmpl = c.p2;
    e.keyRef = (*key)[0];
    e.algorithm = (*algorithm)[0];
    // Without an IV the chain starts from 8 zero bytes. One shorter than 8 is accepted here and
    // makes a CBC operation in Des fail.
    if (auto iv = Tag(c.data, 0x88))
        e.iv = *iv;
    else
        e.iv.assign(8, 0x00);
    return Response(Sw::kOk);
}

// P1 P2 choose the operation: 9E9A signs, 8086 deciphers, 8680 enciphers, 00A8 verifies, and 90A0
// hands over a hash. The template set by Mse must fit, B6 for signing and verifying, B8 for the
// other two.
std::optional<Response> Jc2Crypto::State::Pso(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    Environment& e = env.at(c.channel);
    const std::uint16_t p1p2 = static_cast<std::uint16_t>(c.p1 << 8 | c.p2);
    if (p1p2 == 0x90A0)
    {
        // 90 14 and 20 bytes of hash make 22 in all, which is 0x14 + 2. No key is needed for this
        // step; the hash waits in the environment.
        if (c.claBase != kClaIso || c.data.size() < 2 || c.data[0] != 0x90 || c.data[1] + 2u != c.data.size())
            return Response(Sw::kWrongData);
        e.hash.assign(c.data.begin() + 2, c.data.end());
        return Response(Sw::kOk);
    }
    if (p1p2 != 0x9E9A && p1p2 != 0x8086 && p1p2 != 0x8680 && p1p2 != 0x00A8)
        return Response(Sw::kIncorrectP1P2);
    const std::optional<Bytes> input = Input(c);
    if (!input)
        return Response(Sw::kWrongLength);
    std::uint16_t sw = Sw::kOk;
    Key* key = Usable(c, sw);
    if (key == nullptr)
        return Response(sw);

    if (key->isSecret)
    {
        const bool des = e.algorithm == kAlgDesEcb || e.algorithm == kAlgDesCbc;
        if (!des || e.tmpl != kTemplateConfidentiality || (p1p2 != 0x8086 && p1p2 != 0x8680))
            return Response(Sw::kConditionsNotSatisfied);
        // e.iv is passed by reference, so a long message can go through several commands as one
        // CBC chain. A length that is no multiple of 8 fails in Des.
        auto out = Des(p1p2 == 0x8680, key->secret, e.algorithm == kAlgDesCbc, e.iv, *input);
        return out ? Response(*out, Sw::kOk) : Response(Sw::kWrongLength);
    }
    if (!key->rsa)
        return Response(Sw::kConditionsNotSatisfied);
    EVP_PKEY* rsa = key->rsa.get();
    const std::size_t k = ModulusLength(rsa);
    // The hash algorithms sign and verify the DigestInfo of the hash held.
    auto signedBytes = [&](const Bytes& given) -> std::optional<Bytes>
    {
        // Here the host supplies the DigestInfo or other bytes to be padded; with no data the held
        // hash is used as it stands.
        if (e.algorithm == kAlgPkcs1)
            return given.empty() ? e.hash : given;
        auto prefix = Prefixes().find(e.algorithm);
        if (prefix == Prefixes().end() || e.hash.empty())
            return std::nullopt;
        return prefix->second + e.hash;
    };
    switch (p1p2)
    {
    case 0x9E9A:
    {
        if (e.tmpl != kTemplateSignature)
            return Response(Sw::kConditionsNotSatisfied);
        // The raw private-key operation is asked for as an unpadded decryption and needs exactly k
        // bytes. PKCS #1 padding takes at least 11 bytes, so a 256-byte modulus leaves 245 for the
        // data.
        std::optional<Bytes> out;
        if (e.algorithm == kAlgRaw)
            out = input->size() == k ? Rsa(Op::Decrypt, rsa, RSA_NO_PADDING, *input) : std::nullopt;
        else if (auto tbs = signedBytes(*input))
            out = tbs->size() + 11 <= k ? Rsa(Op::Sign, rsa, RSA_PKCS1_PADDING, *tbs) : std::nullopt;
        else
            return Response(Sw::kConditionsNotSatisfied);
        return out ? Response(*out, Sw::kOk) : Response(Sw::kWrongLength);
    }
    case 0x8086:
    {
        if (e.tmpl != kTemplateConfidentiality || (e.algorithm != kAlgRaw && e.algorithm != kAlgPkcs1))
            return Response(Sw::kConditionsNotSatisfied);
        Bytes cryptogram = *input;
        // The short form carries the padding indicator first.
        if (c.claBase == kClaIso)
        {
            // For a 2048-bit key the short form has 257 bytes, 00 and 256 of cryptogram; the
            // indicator goes before the length is compared with k.
            if (cryptogram.empty() || cryptogram[0] != 0x00)
                return Response(Sw::kWrongData);
            cryptogram.erase(cryptogram.begin());
        }
        if (cryptogram.size() != k)
            return Response(Sw::kWrongLength);
        auto out =
            Rsa(Op::Decrypt, rsa, e.algorithm == kAlgRaw ? RSA_NO_PADDING : RSA_PKCS1_PADDING, cryptogram);
        return out ? Response(*out, Sw::kOk) : Response(Sw::kWrongData);
    }
    case 0x8680:
    {
        if (e.tmpl != kTemplateConfidentiality || (e.algorithm != kAlgRaw && e.algorithm != kAlgPkcs1))
            return Response(Sw::kConditionsNotSatisfied);
        auto out = Rsa(Op::Encrypt, rsa, e.algorithm == kAlgRaw ? RSA_NO_PADDING : RSA_PKCS1_PADDING, *input);
        // The 00 is the padding indicator, which the short form of deciphering expects back. The
        // answer is one byte longer than the modulus.
        return out ? Response(Bytes{0x00} + *out, Sw::kOk) : Response(Sw::kWrongLength);
    }
    default: // 00A8
    {
        if (e.tmpl != kTemplateSignature)
            return Response(Sw::kConditionsNotSatisfied);
        // The input is the signature here, so what was signed has to come from the held hash. Raw
        // has no prefix entry and is refused.
        auto tbs = signedBytes({});
        if (!tbs)
            return Response(Sw::kConditionsNotSatisfied);
        return Rsa(Op::Verify, rsa, RSA_PKCS1_PADDING, *tbs, *input) ? Response(Sw::kOk)
                                                                     : Response(Sw::kWrongData);
    }
    }
}

// The reference is in P1, not P2 as in Wrap and Delete, and P2 chooses modulus or exponent. Both
// come without leading zeros: an exponent of 65537 is 01 00 01.
std::optional<Response> Jc2Crypto::State::ReadPublic(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    auto it = keys.find(c.p1);
    if (it == keys.end() || !it->second.rsa)
        return Response(kReferencedDataNotFound);
    if (c.p2 != 0x01 && c.p2 != 0x02)
        return Response(Sw::kIncorrectP1P2);
    return Response(RsaPart(it->second.rsa.get(), c.p2 == 0x01 ? "n" : "e"), Sw::kOk);
}

std::optional<Response> Jc2Crypto::State::Create(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p2 != 0x00 || c.p1 > 0x01)
        return Response(Sw::kIncorrectP1P2);
    const auto bits = Tag(c.data, 0x20);
    const auto usage = Tag(c.data, 0x21);
    const auto list = Tag(c.data, 0x06);
    // Tag 20 gives the size, in two bytes for an RSA pair (08 00 is 2048) and one for a secret key
    // (C0 is 192, a 24-byte key). Tag 07 has to be present too.
    if (!bits || !usage || usage->size() != 1 || !list || !Tag(c.data, 0x07) ||
        bits->size() != (c.p1 ? 1u : 2u))
        return Response(Sw::kWrongData);
    const std::uint8_t ref = FreeRef();
    // The entry holds no key value yet: Generate makes a pair, KeyImport with P1 06 sets a secret.
    Key k;
    k.usage = (*usage)[0];
    k.list = *list;
    if (c.p1 == 0x01)
    {
        k.isSecret = true;
        k.secretBits = (*bits)[0];
    }
    else
    {
        k.bits = static_cast<unsigned>((*bits)[0] << 8 | (*bits)[1]);
        if (k.bits < 512 || k.bits > 2048)
            return Response(Sw::kWrongData);
    }
    keys[ref] = std::move(k);
    return Response(Bytes{ref}, Sw::kOk);
}

std::optional<Response> Jc2Crypto::State::Generate(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 != 0x00)
        return std::nullopt;
    auto it = keys.find(c.p2);
    if (it == keys.end() || it->second.isSecret)
        return Response(kReferencedDataNotFound);
    if (!hooks.allows(c.channel, it->second.list))
        return Response(Sw::kSecurityNotSatisfied);
    // The size is read from variable arguments as size_t, so the cast is needed. A failed
    // generation leaves the entry as it was.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(it->second.bits)));
    if (!key)
        return Response(Sw::kConditionsNotSatisfied);
    it->second.rsa = std::move(key);
    return Response(Sw::kOk);
}

// Deciphers a wrapped key with the RSA key at keyRef and keeps the result in unwrapped instead of
// returning it to the host. KeyImport with P1 00 and UnwrapAuth both end here. An earlier result
// stays when a step fails.
Response Jc2Crypto::State::Unwrap(const Command& c, std::uint8_t keyRef)
{
    auto it = keys.find(keyRef);
    if (it == keys.end() || !it->second.rsa)
        return Response(kReferencedDataNotFound);
    if (!hooks.allows(c.channel, it->second.list))
        return Response(Sw::kSecurityNotSatisfied);
    if (c.data.size() != 4 || c.data[0] != 0 || c.data[1] != 0)
        return Response(Sw::kWrongLength);
    auto wrapped = hooks.takeBuffer(static_cast<std::size_t>(c.data[2] << 8 | c.data[3]));
    if (!wrapped)
        return Response(Sw::kWrongLength);
    auto value = Rsa(Op::Decrypt, it->second.rsa.get(), RSA_PKCS1_PADDING, *wrapped);
    if (!value)
        return Response(Sw::kWrongData);
    it->second.unwrapped = *value;
    return Response(Sw::kOk);
}

std::optional<Response> Jc2Crypto::State::KeyImport(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    switch (c.p1)
    {
    case 0x00:
        return Unwrap(c, c.p2);
    case 0x05:
    {
        auto it = keys.find(c.p2);
        if (it == keys.end())
            return Response(kReferencedDataNotFound);
        it->second.noWrapping = true;
        return Response(Sw::kOk);
    }
    case 0x06:
    {
        auto it = keys.find(c.p2);
        if (it == keys.end() || !it->second.isSecret)
            return Response(kReferencedDataNotFound);
        if (!hooks.allows(c.channel, it->second.list))
            return Response(Sw::kSecurityNotSatisfied);
        // A key created with size C0 has 192 bits, so exactly 24 bytes are taken.
        if (8 * c.data.size() != it->second.secretBits)
            return Response(Sw::kWrongLength);
        it->second.secret = c.data;
        return Response(Sw::kOk);
    }
    case 0x01:
        return Wrap(ctx);
    case 0x02:
    case 0x03:
    case 0x04:
        return Import(ctx);
    default:
        return Response(Sw::kIncorrectP1P2);
    }
}

// Makes a new key from the blob the hook supplies: P1 02 first removes this card's wrapping, 03
// takes the blob as it is, and 04 keeps only the public part. The reference is chosen after the
// checks have passed, so a refused import leaves the store unchanged.
Response Jc2Crypto::State::Import(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    const auto usage = Tag(c.data, 0x21);
    const auto list = Tag(c.data, 0x06);
    if (c.p2 != 0x00 || !usage || usage->size() != 1 || !list || !Tag(c.data, 0x07))
        return Response(Sw::kWrongData);
    std::optional<Bytes> blob = hooks.importBuffer ? hooks.importBuffer(ctx) : std::nullopt;
    if (!blob || blob->empty())
        return Response(Sw::kFileNotFound);
    if (c.p1 == 0x02)
    {
        // Wrapped by this card: triple DES CBC with PKCS #5 padding under its own key, IV zero.
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
        EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
        const unsigned char iv[8] = {};
        // Eight spare bytes, as decryption may use a block more than it finally keeps. The final
        // call checks the padding, and a blob whose padding is wrong fails there.
        Bytes plain(blob->size() + 8);
        int n = 0, m = 0;
        const bool ok =
            cipher && cctx && EVP_DecryptInit_ex2(cctx, cipher, wrappingKey.data(), iv, nullptr) == 1 &&
            EVP_DecryptUpdate(cctx, plain.data(), &n, blob->data(), static_cast<int>(blob->size())) == 1 &&
            EVP_DecryptFinal_ex(cctx, plain.data() + n, &m) == 1;
        EVP_CIPHER_CTX_free(cctx);
        EVP_CIPHER_free(cipher);
        if (!ok)
            return Response(Sw::kWrongData);
        plain.resize(static_cast<std::size_t>(n + m));
        blob = plain;
    }
    const unsigned char* p = blob->data();
    // d2i_AutoPrivateKey works out the key type by itself, so the type has to be checked
    // afterwards.
    Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(blob->size())));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return Response(Sw::kWrongData);
    if (c.p1 == 0x04)
    {
        // The public part alone.
        unsigned char* der = nullptr;
        // Encoding the public half and parsing it again gives a key without private numbers, which
        // Delete can recognise. der is freed after the parse, as q points into it, and through der
        // itself since d2i_PUBKEY moves q.
        const int len = i2d_PUBKEY(key.get(), &der);
        const unsigned char* q = der;
        Pkey pub(len > 0 ? d2i_PUBKEY(nullptr, &q, len) : nullptr);
        OPENSSL_free(der);
        if (!pub)
            return Response(Sw::kWrongData);
        key = std::move(pub);
    }
    const std::uint8_t ref = FreeRef();
    Key k;
    k.bits = static_cast<unsigned>(EVP_PKEY_get_bits(key.get()));
    k.rsa = std::move(key);
    k.usage = (*usage)[0];
    k.list = *list;
    keys[ref] = std::move(k);
    return Response(Bytes{ref}, Sw::kOk);
}

// Gives the RSA private key as PKCS #8, enciphered under the card's wrapping key, in a file the
// hook is asked to make with the key's own access list; Import with P1 02 reverses it. The checks
// run in order: key present, access, wrapping still permitted.
Response Jc2Crypto::State::Wrap(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    auto it = keys.find(c.p2);
    if (it == keys.end() || !it->second.rsa)
        return Response(kReferencedDataNotFound);
    if (!hooks.allows(c.channel, it->second.list))
        return Response(Sw::kSecurityNotSatisfied);
    if (it->second.noWrapping)
        return Response(Sw::kConditionsNotSatisfied);
    unsigned char* der = nullptr;
    const int len = i2d_PrivateKey(it->second.rsa.get(), &der);
    if (len <= 0)
        return Response(Sw::kConditionsNotSatisfied);
    // i2d_PrivateKey gives PKCS #1; the import buffer takes PKCS #8.
    const unsigned char* q = der;
    Pkey copy(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, len));
    OPENSSL_clear_free(der, static_cast<size_t>(len));
    PKCS8_PRIV_KEY_INFO* info = copy ? EVP_PKEY2PKCS8(copy.get()) : nullptr;
    unsigned char* p8 = nullptr;
    const int p8len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &p8) : 0;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (p8len <= 0)
        return Response(Sw::kConditionsNotSatisfied);
    const Bytes plain(p8, p8 + p8len);
    OPENSSL_clear_free(p8, static_cast<size_t>(p8len));
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
    EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
    const unsigned char iv[8] = {};
    Bytes wrapped(plain.size() + 16);
    int n = 0, m = 0;
    const bool ok =
        cipher && cctx && EVP_EncryptInit_ex2(cctx, cipher, wrappingKey.data(), iv, nullptr) == 1 &&
        EVP_EncryptUpdate(cctx, wrapped.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(cctx, wrapped.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(cctx);
    EVP_CIPHER_free(cipher);
    if (!ok)
        return Response(Sw::kConditionsNotSatisfied);
    wrapped.resize(static_cast<std::size_t>(n + m));
    const std::optional<std::uint16_t> fid =
        hooks.makeFile ? hooks.makeFile(ctx, wrapped, it->second.list) : std::nullopt;
    if (!fid)
        return Response(Sw::kNotEnoughMemory);
    // Length, then file identifier, both big-endian: 1224 bytes in file 4401 give 04 C8 44 01.
    return Response(Bytes{static_cast<std::uint8_t>(wrapped.size() >> 8),
                          static_cast<std::uint8_t>(wrapped.size()), static_cast<std::uint8_t>(*fid >> 8),
                          static_cast<std::uint8_t>(*fid)},
                    Sw::kOk);
}

std::optional<Response> Jc2Crypto::State::UnwrapAuth(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    if (c.p1 != 0x02)
        return Response(Sw::kIncorrectP1P2);
    return Unwrap(c, c.p2);
}

std::optional<Response> Jc2Crypto::State::Delete(CommandContext& ctx)
{
    const Command& c = ctx.apdu;
    auto it = keys.find(c.p2);
    if (it == keys.end())
        return Response(kReferencedDataNotFound);
    const bool secret = it->second.isSecret;
    // 00 pair, 01 public part, 02 private part, 03 secret key.
    if (c.p1 > 0x03 || (c.p1 == 0x03) != secret)
        return Response(Sw::kIncorrectP1P2);
    // A pair is one entry, so its public part is not removed alone: the command succeeds and the
    // key stays.
    if (c.p1 == 0x01)
        return Response(Sw::kOk);
    // A public key alone has no private part to delete.
    if (c.p1 == 0x02 && it->second.rsa)
    {
        BIGNUM* d = nullptr;
        const bool hasPrivate = EVP_PKEY_get_bn_param(it->second.rsa.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1;
        BN_clear_free(d);
        if (!hasPrivate)
            return Response(kReferencedDataNotFound);
    }
    // P1 00, 02 and 03 remove the whole entry and free its reference for FreeRef.
    keys.erase(it);
    return Response(Sw::kOk);
}

} // namespace CardEmu

namespace CardEmu
{

namespace
{
// The RSA key as DER: its private key (PKCS #1) when it has one, else its SubjectPublicKeyInfo.
Bytes KeyDer(EVP_PKEY* key, bool& isPrivate)
{
    // Only the presence of the private exponent matters; isPrivate picks the encoding here and the
    // word SaveState writes.
    BIGNUM* d = nullptr;
    isPrivate = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    BN_clear_free(d);
    unsigned char* der = nullptr;
    const int n = isPrivate ? i2d_PrivateKey(key, &der) : i2d_PUBKEY(key, &der);
    Bytes out;
    if (n > 0)
        out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}
} // namespace

// Writes one jkey line for each key, then jwrap. The fields must keep the order in which
// LoadStatement reads them. A 2048-bit pair from SetKey under reference 3 begins jkey 3 0 2048 0 0
// 15 private.
void Jc2Crypto::SaveState(std::ostream& out) const
{
    for (const auto& [ref, k] : s_->keys)
    {
        bool isPrivate = false;
        const Bytes der = k.rsa ? KeyDer(k.rsa.get(), isPrivate) : Bytes{};
        out << "jkey " << unsigned(ref) << ' ' << (k.isSecret ? 1 : 0) << ' ' << k.bits << ' ' << k.secretBits
            << ' ' << (k.noWrapping ? 1 : 0) << ' ' << unsigned(k.usage) << ' '
            << (der.empty() ? "none"
                : isPrivate ? "private"
                            : "public")
            << ' ' << StateHex(der) << ' ' << StateHex(k.secret) << ' ' << StateHex(k.list) << ' '
            << StateHex(k.unwrapped) << '\n';
    }
    out << "jwrap " << StateHex(s_->wrappingKey) << '\n';
}

// The wrapping key and the channels' environments stay; a reference set by Mse then finds no key.
void Jc2Crypto::ClearKeys()
{
    s_->keys.clear();
}

// The caller has already read the keyword. False means either another keyword or a line that does
// not parse. A jkey line changes the store only at the end, when the whole of it has been read,
// and replaces a key of the same reference.
bool Jc2Crypto::LoadStatement(const std::string& keyword, std::istream& in)
{
    if (keyword == "jwrap")
        return ReadStateHex(in, s_->wrappingKey);
    if (keyword != "jkey")
        return false;
    unsigned ref = 0;
    int isSecret = 0;
    int noWrapping = 0;
    unsigned usage = 0;
    std::string kind;
    Bytes der;
    State::Key k;
    if (!(in >> ref >> isSecret >> k.bits >> k.secretBits >> noWrapping >> usage >> kind) || ref > 0xFF ||
        usage > 0xFF || !ReadStateHex(in, der) || !ReadStateHex(in, k.secret) || !ReadStateHex(in, k.list) ||
        !ReadStateHex(in, k.unwrapped))
        return false;
    const unsigned char* p = der.data();
    // kind has to fit the DER: private and public must yield a key, while none leaves rsa empty,
    // as for a secret key or a pair not generated.
    if (kind == "private")
        k.rsa.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    else if (kind == "public")
        k.rsa.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    else if (kind != "none")
        return false;
    if (kind != "none" && !k.rsa)
        return false;
    k.isSecret = isSecret != 0;
    k.noWrapping = noWrapping != 0;
    k.usage = static_cast<std::uint8_t>(usage);
    s_->keys[static_cast<std::uint8_t>(ref)] = std::move(k);
    return true;
}

} // namespace CardEmu
