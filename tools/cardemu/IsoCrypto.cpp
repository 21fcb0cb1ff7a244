/*
 * Answers RSA commands and commands on an eight-byte counter for an emulated card, with OpenSSL
 * doing the key operations. The constructor registers the handlers, which share one State with the
 * public methods. Mse stores an environment per template, and EnvironmentKey later resolves it to
 * a key, so MSE must precede signing, verifying, PSO deciphering, enciphering and authenticating;
 * signing and verifying also need a hash sent beforehand. WriteBuffer fills the crypto buffer that
 * Unwrap consumes. A card reset drops environments, hash and buffer but keeps the keys. The public
 * methods take the card's lock around the state.
 */
#include "cardemu/IsoCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace CardEmu
{
namespace
{
constexpr std::uint16_t kDataNotFound = 0x6A88;
constexpr std::uint16_t kVerificationFailed = 0x6A80;
// Equals the range of WriteBuffer's 12-bit offset, 0 to 4095.
constexpr std::size_t kCryptoBufferSize = 4096;
// Eight bytes fit a uint64_t exactly, which ReadValue and Decrease rely on.
constexpr std::size_t kCounterSize = 8;
// PKCS #1 v1.5 padding takes three fixed bytes and at least eight filler bytes, so a 128-byte
// modulus carries at most 117 bytes of input.
constexpr std::size_t kPkcs1Overhead = 11;

constexpr std::uint8_t kTagPrivateKey = 0x84;
constexpr std::uint8_t kTagPublicKey = 0x83;
constexpr std::uint8_t kTagAlgorithm = 0x80;
constexpr std::uint8_t kTemplateAuthentication = 0xA4;
constexpr std::uint8_t kTemplateSignature = 0xB6;
constexpr std::uint8_t kTemplateConfidentiality = 0xB8;
constexpr std::uint8_t kTemplateHash = 0xAA;
constexpr std::uint8_t kAlgPkcs1 = 0x02;

struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Returns the number as big-endian bytes without leading zeros, or empty when the key lacks the
// parameter. OpenSSL allocates the BIGNUM because bn starts as null, so it has to be freed here.
Bytes BnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return {};
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Picks the shortest BER length form: 127 bytes give 7F, 128 give 81 80, and 256 give 82 01 00.
// Two length bytes are the most it writes, so the value may not exceed 65535 bytes.
void AppendTlv(Bytes& out, const Bytes& tag, const Bytes& value)
{
    out.insert(out.end(), tag.begin(), tag.end());
    const std::size_t n = value.size();
    if (n < 0x80)
        out.push_back(static_cast<std::uint8_t>(n));
    else if (n <= 0xFF)
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    else
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), value.begin(), value.end());
}

// One private- or public-key operation; empty when OpenSSL refuses it.
enum class Op
{
    Sign,
    Verify,
    Decrypt,
    Encrypt
};

// Initialises the operation, then sets the padding and the optional digest, which OpenSSL accepts
// only after the init call. With a digest, `in` is the finished hash and a signature wraps it in a
// DigestInfo; with null, `in` is padded as it stands.
std::optional<Bytes> Run(EVP_PKEY* key, Op op, int padding, const EVP_MD* md, const Bytes& in,
                         const Bytes& signature = {})
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return std::nullopt;
    int ok = 0;
    switch (op)
    {
    case Op::Sign:
        ok = EVP_PKEY_sign_init(ctx.get());
        break;
    case Op::Verify:
        ok = EVP_PKEY_verify_init(ctx.get());
        break;
    case Op::Decrypt:
        ok = EVP_PKEY_decrypt_init(ctx.get());
        break;
    case Op::Encrypt:
        ok = EVP_PKEY_encrypt_init(ctx.get());
        break;
    }
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
        return std::nullopt;
    if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
        return std::nullopt;
    if (op == Op::Verify)
    {
        if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), in.data(), in.size()) != 1)
            return std::nullopt;
        // Success without output is an engaged but empty value, so callers must test the optional
        // and not its contents.
        return Bytes{};
    }
    // Shared by the two passes below: with a null buffer OpenSSL reports the space needed, with a
    // real one it writes the result.
    auto call = [&](unsigned char* out, std::size_t* outLength)
    {
        switch (op)
        {
        case Op::Sign:
            return EVP_PKEY_sign(ctx.get(), out, outLength, in.data(), in.size());
        case Op::Decrypt:
            return EVP_PKEY_decrypt(ctx.get(), out, outLength, in.data(), in.size());
        default:
            return EVP_PKEY_encrypt(ctx.get(), out, outLength, in.data(), in.size());
        }
    };
    std::size_t length = 0;
    if (call(nullptr, &length) != 1)
        return std::nullopt;
    Bytes out(length);
    if (call(out.data(), &length) != 1)
        return std::nullopt;
    // The first pass gives an upper bound. Decryption with padding usually yields fewer bytes, so
    // the buffer is cut to the length actually written.
    out.resize(length);
    return out;
}

// Maps the algorithm byte of a signature environment to a digest. An environment set without tag
// 80 holds 0 and ends up at null too, which Pso answers with "function not supported".
const EVP_MD* HashOf(std::uint8_t algorithm)
{
    switch (algorithm)
    {
    case 0x12:
        return EVP_sha1();
    case 0x32:
        return EVP_md5();
    case 0x22:
        return EVP_ripemd160();
    default:
        return nullptr; // 21 (ISO 9796-2 DINSIG) and the rest are not offered
    }
}

// Reads big-endian: 03 E8 gives 1000. Input beyond eight bytes would push the leading ones out, so
// callers pass the four-byte amount or the eight-byte counter.
std::uint64_t ReadValue(const Bytes& b)
{
    std::uint64_t v = 0;
    for (std::uint8_t x : b)
        v = v << 8 | x;
    return v;
}
} // namespace

// Everything the command handlers and the public methods share. It refers to the card without
// owning it, so the card must outlive any use of this object.
struct IsoCrypto::State
{
    explicit State(Card& c) : card(c) {}

    // One environment per template, set by MSE.
    struct Environment
    {
        // Kept because ENCIPHER accepts an environment only if MSE set it with P1 81.
        std::uint8_t p1 = 0;
        // Zero means that MSE named no key; otherwise it is the private or public key tag, which
        // EnvironmentKey checks before a private-key operation.
        std::uint8_t keyTag = 0;
        std::uint8_t keyRef = 0;
        std::uint8_t algorithm = 0;
    };

    Card& card;
    // Owns the keys by reference. Storing under a used reference frees the old key, so a raw
    // pointer from Key must not be held across such a change.
    std::map<std::uint8_t, Pkey> keys;
    // A key without an entry here needs no PIN. Entries are independent of `keys`: they can be set
    // before the key exists and stay when it is replaced.
    std::map<std::uint8_t, std::uint8_t> pinOfKey;
    std::set<std::uint8_t> pinsForgottenOnSelect;
    std::map<std::uint8_t, Environment> environments;
    // Set by PSO HASH and not consumed by signing or verifying, so one hash serves several
    // operations until the next HASH or a reset.
    std::optional<Bytes> hash;
    Bytes cryptoBuffer;
    // Results of Unwrap, filed under the reference of the key that decrypted them and kept over a
    // reset.
    std::map<std::uint8_t, Bytes> unwrapped;
    // Key data collected piece by piece by KeyObjects. It is stored as plain bytes and does not
    // become usable through `keys`.
    std::map<std::uint8_t, Bytes> installed;
    Bytes lastHeader;

    // Runs on a card reset. Keys, PIN bindings, unwrapped and installed data and the last header
    // are left alone on purpose of the reset hook's scope: they are not part of what MSE, HASH and
    // the buffer writes build up.
    void ClearVolatile()
    {
        environments.clear();
        hash.reset();
        cryptoBuffer.clear();
    }

    EVP_PKEY* Key(std::uint8_t ref) const
    {
        auto it = keys.find(ref);
        return it == keys.end() ? nullptr : it->second.get();
    }
    bool PinSatisfied(std::uint8_t keyRef) const
    {
        auto it = pinOfKey.find(keyRef);
        return it == pinOfKey.end() || card.IsVerified(it->second);
    }
    std::size_t ModulusBytes(EVP_PKEY* key) const { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

    // The key of a template's environment, checked for its kind and, for a private key, the PIN.
    std::optional<Response> EnvironmentKey(std::uint8_t templateTag, bool privateKey, Environment& env,
                                           EVP_PKEY*& key) const
    {
        // A private-key operation needs an environment set with tag 84; one set with tag 83 is
        // refused even if the key itself has a private half.
        auto it = environments.find(templateTag);
        if (it == environments.end() || (privateKey && it->second.keyTag != kTagPrivateKey))
            return Response(Sw::kConditionsNotSatisfied);
        env = it->second;
        // Looked up again although Mse checked it, because ClearKeys may have removed the key
        // since then.
        key = Key(env.keyRef);
        if (key == nullptr)
            return Response(kDataNotFound);
        if (privateKey && !PinSatisfied(env.keyRef))
            return Response(Sw::kSecurityNotSatisfied);
        // Nothing to refuse: `env` and `key` are now filled in and the caller may go on.
        return std::nullopt;
    }

    // Builds a fresh environment from the data and stores it last, so a refused command leaves the
    // earlier one in force, while a successful one replaces it whole: tags left out return to 0
    // instead of keeping their old values.
    std::optional<Response> Mse(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if (c.p1 != 0x41 && c.p1 != 0x81)
            return Response(Sw::kIncorrectP1P2);
        if (c.p2 != kTemplateAuthentication && c.p2 != kTemplateSignature &&
            c.p2 != kTemplateConfidentiality && c.p2 != kTemplateHash)
            return Response(Sw::kIncorrectP1P2);
        Environment env;
        env.p1 = c.p1;
        for (std::size_t i = 0; i < c.data.size();)
        {
            // Each object is exactly three bytes: tag, length 1, value. For example 84 01 01 80 01
            // 02 selects private key 1 with algorithm 2. The first test keeps the read of the
            // length byte within the data.
            if (i + 2 > c.data.size() || i + 2 + c.data[i + 1] > c.data.size() || c.data[i + 1] != 1)
                return Response(Sw::kWrongData);
            const std::uint8_t tag = c.data[i];
            const std::uint8_t value = c.data[i + 2];
            if (tag == kTagPrivateKey || tag == kTagPublicKey)
            {
                env.keyTag = tag;
                env.keyRef = value;
            }
            else if (tag == kTagAlgorithm)
            {
                env.algorithm = value;
            }
            else
            {
                return Response(Sw::kWrongData);
            }
            i += 3;
        }
        // An environment without a key reference is accepted here, since the template may carry
        // just an algorithm.
        if (env.keyTag != 0 && Key(env.keyRef) == nullptr)
            return Response(kDataNotFound);
        environments[c.p2] = env;
        return Response(Sw::kOk);
    }

    // Dispatches on P1 and P2 joined into one value. HASH stores its input for the two signature
    // operations; the others first resolve their template's key through EnvironmentKey.
    std::optional<Response> Pso(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        const std::uint16_t p1p2 = static_cast<std::uint16_t>(c.p1 << 8 | c.p2);
        Environment env;
        EVP_PKEY* key = nullptr;
        switch (p1p2)
        {
        case 0x90A0: // HASH: 90 L hash
            // A SHA-1 hash arrives as 90 14 and 20 bytes. Its length is not tied to an algorithm
            // yet, because the environment may be set afterwards.
            if (c.data.size() < 2 || c.data[0] != 0x90 || c.data[1] != c.data.size() - 2)
                return Response(Sw::kWrongData);
            hash = Bytes(c.data.begin() + 2, c.data.end());
            return Response(Sw::kOk);
        case 0x9E9A: // COMPUTE DIGITAL SIGNATURE over the hash
        {
            if (auto refused = EnvironmentKey(kTemplateSignature, true, env, key))
                return refused;
            const EVP_MD* md = HashOf(env.algorithm);
            if (md == nullptr)
                return Response(Sw::kFunctionNotSupported);
            // The hash must fit the algorithm chosen by MSE, such as 20 bytes for SHA-1 or 16 for
            // MD5.
            if (!hash || hash->size() != static_cast<std::size_t>(EVP_MD_get_size(md)))
                return Response(Sw::kConditionsNotSatisfied);
            auto sig = Run(key, Op::Sign, RSA_PKCS1_PADDING, md, *hash);
            if (!sig)
                return Response(Sw::kNoDiagnosis);
            return Response(*sig, Sw::kOk);
        }
        case 0x00A8: // VERIFY DIGITAL SIGNATURE: 9E L signature
        {
            if (auto refused = EnvironmentKey(kTemplateSignature, false, env, key))
                return refused;
            const EVP_MD* md = HashOf(env.algorithm);
            if (md == nullptr)
                return Response(Sw::kFunctionNotSupported);
            if (!hash)
                return Response(Sw::kConditionsNotSatisfied);
            Bytes sig;
            if (!SignatureObject(c.data, sig))
                return Response(Sw::kWrongData);
            // Run returns an empty value for a good signature, so it is the presence of a value
            // that decides the status.
            return Response(Run(key, Op::Verify, RSA_PKCS1_PADDING, md, *hash, sig) ? Sw::kOk
                                                                                    : kVerificationFailed);
        }
        case 0x8086: // DECIPHER: 00 then a PKCS #1 v1.5 cryptogram
        {
            if (auto refused = EnvironmentKey(kTemplateConfidentiality, true, env, key))
                return refused;
            if (env.algorithm != kAlgPkcs1)
                return Response(Sw::kFunctionNotSupported);
            // With a 1024-bit key the data is 129 bytes: the 00 padding indicator and a 128-byte
            // cryptogram. The indicator is dropped before decryption.
            if (c.data.size() != ModulusBytes(key) + 1 || c.data[0] != 0x00)
                return Response(Sw::kWrongLength);
            auto plain =
                Run(key, Op::Decrypt, RSA_PKCS1_PADDING, nullptr, Bytes(c.data.begin() + 1, c.data.end()));
            if (!plain)
                return Response(Sw::kWrongData);
            return Response(*plain, Sw::kOk);
        }
        case 0x8680: // ENCIPHER with the public key
        {
            if (auto refused = EnvironmentKey(kTemplateConfidentiality, false, env, key))
                return refused;
            if (env.p1 != 0x81 || env.algorithm != kAlgPkcs1)
                return Response(Sw::kConditionsNotSatisfied);
            // Leaves room for the padding: a 1024-bit key takes up to 117 bytes.
            if (c.data.size() + kPkcs1Overhead > ModulusBytes(key))
                return Response(Sw::kWrongLength);
            auto cryptogram = Run(key, Op::Encrypt, RSA_PKCS1_PADDING, nullptr, c.data);
            if (!cryptogram)
                return Response(Sw::kNoDiagnosis);
            // The leading 00 gives the answer the form that DECIPHER expects, so it can be sent
            // back unchanged.
            return Response(Bytes{0x00} + *cryptogram, Sw::kOk);
        }
        default:
            return Response(Sw::kIncorrectP1P2);
        }
    }

    // Extracts the signature from a 9E object that must fill the data exactly. 9E 81 80 and 128
    // bytes gives n = 1, length 128 and a start at 3; 9E 40 and 64 bytes uses the short form and
    // starts at 2.
    static bool SignatureObject(const Bytes& d, Bytes& sig)
    {
        if (d.size() < 2 || d[0] != 0x9E)
            return false;
        std::size_t length = d[1];
        std::size_t at = 2;
        if (d[1] == 0x81 || d[1] == 0x82)
        {
            const std::size_t n = d[1] & 0x7F;
            // The length bytes must be present before the loop reads them.
            if (d.size() < 2 + n)
                return false;
            length = 0;
            for (std::size_t i = 0; i < n; ++i)
                length = length << 8 | d[2 + i];
            at = 2 + n;
        }
        if (at + length != d.size())
            return false;
        sig.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.end());
        return true;
    }

    // 80 2A 00 ref: the raw private-key operation.
    std::optional<Response> RawDecipher(CommandContext& ctx)
    {
        // P2 names the key directly, so no MSE environment is involved and the key and PIN checks
        // of EnvironmentKey are repeated here.
        const Command& c = ctx.apdu;
        // No value instead of a status word: this handler does not answer other P1 values.
        if (c.p1 != 0x00)
            return std::nullopt;
        EVP_PKEY* key = Key(c.p2);
        if (key == nullptr)
            return Response(kDataNotFound);
        if (!PinSatisfied(c.p2))
            return Response(Sw::kSecurityNotSatisfied);
        if (c.data.size() != ModulusBytes(key))
            return Response(Sw::kWrongLength);
        // Without padding the input must be as long as the modulus, and the output has that length
        // too, with any padding still in it for the host to remove.
        auto out = Run(key, Op::Decrypt, RSA_NO_PADDING, nullptr, c.data);
        if (!out)
            return Response(Sw::kWrongData);
        return Response(*out, Sw::kOk);
    }

    // Signs the host's data with the key of the authentication template. No digest is set, so the
    // data is padded as received; a host that wants a DigestInfo has to include it.
    std::optional<Response> InternalAuthenticate(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if (c.p1 != 0x10 || c.p2 != 0x00)
            return Response(Sw::kIncorrectP1P2);
        Environment env;
        EVP_PKEY* key = nullptr;
        if (auto refused = EnvironmentKey(kTemplateAuthentication, true, env, key))
            return refused;
        if (env.algorithm != kAlgPkcs1)
            return Response(Sw::kFunctionNotSupported);
        if (c.data.empty() || c.data.size() + kPkcs1Overhead > ModulusBytes(key))
            return Response(Sw::kWrongLength);
        auto sig = Run(key, Op::Sign, RSA_PKCS1_PADDING, nullptr, c.data);
        if (!sig)
            return Response(Sw::kNoDiagnosis);
        return Response(*sig, Sw::kOk);
    }

    std::optional<Response> GetChallenge(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if (c.p1 != 0 || c.p2 != 0)
            return Response(Sw::kIncorrectP1P2);
        // The length of the challenge comes from Le, so Le is required; this test also guards the
        // dereference below.
        if (!c.ne || !c.data.empty())
            return Response(Sw::kWrongLength);
        Bytes challenge(*c.ne);
        if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1)
            return Response(Sw::kNoDiagnosis);
        return Response(challenge, Sw::kOk);
    }

    // Creates a key under the reference in P2, replacing one already there; P1 80 also returns its
    // modulus. A PIN bound to the reference stays bound.
    std::optional<Response> Generate(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if (c.p1 != 0x00 && c.p1 != 0x80)
            return Response(Sw::kIncorrectP1P2);
        if (c.data.size() != 2)
            return Response(Sw::kWrongLength);
        // The size is two big-endian bytes: 08 00 asks for 2048 bits. Multiples of 8 make the
        // modulus fill whole bytes.
        const int bits = c.data[0] << 8 | c.data[1];
        if (bits < 512 || bits > 4096 || bits % 8 != 0)
            return Response(Sw::kWrongData);
        Pkey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
        if (!key)
            return Response(Sw::kNoDiagnosis);
        // Read before the move below, after which `key` is null.
        const Bytes modulus = BnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
        keys[c.p2] = std::move(key);
        if (c.p1 == 0x80)
            return Response(modulus, Sw::kOk);
        return Response(Sw::kOk);
    }

    // Nests modulus (81) and exponent (82) in 7F49. With exponent 65537, a 1024-bit key gives 131
    // + 5 = 136 bytes inside and 140 in total; a 2048-bit key gives 270, more than the 256 bytes
    // of a short answer.
    Bytes PublicKeyTemplate(EVP_PKEY* key) const
    {
        Bytes inner;
        AppendTlv(inner, {0x81}, BnParam(key, OSSL_PKEY_PARAM_RSA_N));
        AppendTlv(inner, {0x82}, BnParam(key, OSSL_PKEY_PARAM_RSA_E));
        Bytes out;
        AppendTlv(out, {0x7F, 0x49}, inner);
        return out;
    }

    std::optional<Response> ReadPublic(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if (c.p1 != 0x9C || c.p2 != 0x00)
            return Response(Sw::kIncorrectP1P2);
        if (c.data.size() != 1)
            return Response(Sw::kWrongLength);
        EVP_PKEY* key = Key(c.data[0]);
        if (key == nullptr)
            return Response(kDataNotFound);
        Bytes answer = PublicKeyTemplate(key);
        // Without T=0's GET RESPONSE chain a short answer cannot carry more.
        if (!card.T0().enabled && answer.size() > c.NeOr256())
            return Response(Sw::kWrongLength);
        return Response(answer, Sw::kOk);
    }

    // The counter EF: by short identifier, else the current EF.
    std::optional<Response> CounterFile(CommandContext& ctx, std::uint8_t sfi, File*& ef)
    {
        // On return without a status, `ef` is not null and holds exactly eight bytes, so callers
        // can use it directly.
        ef = sfi != 0 ? ctx.channel.currentDf->ChildBySfi(sfi) : ctx.channel.currentEf;
        if (ef == nullptr)
            return Response(sfi != 0 ? Sw::kFileNotFound : Sw::kNoCurrentEf);
        if (ef->data().size() != kCounterSize)
            return Response(Sw::kIncompatibleFile);
        return std::nullopt;
    }

    std::optional<Response> ReadRecord(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        // The low three bits of P2 must be 100, meaning that P1 is a record number; the upper five
        // are the short identifier. P2 0C reads the counter with SFI 1, P2 04 the current EF. The
        // whole EF counts as record 1.
        if (c.p1 != 0x01 || (c.p2 & 0x07) != 0x04)
            return Response(Sw::kIncorrectP1P2);
        File* ef = nullptr;
        if (auto status = CounterFile(ctx, c.p2 >> 3, ef))
            return status;
        if (!card.Allows(ef->read))
            return Response(Sw::kSecurityNotSatisfied);
        return Response(ef->data(), Sw::kOk);
    }

    // Subtracts a four-byte amount from the counter and returns the new value. The short
    // identifier is in the upper five bits of P1, with 0 for the current EF.
    std::optional<Response> Decrease(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if ((c.p1 & 0x07) != 0 || c.p2 != 0x00)
            return Response(Sw::kIncorrectP1P2);
        if (c.data.size() != 6 || c.data[0] != 0xC1 || c.data[1] != 0x04)
            return Response(Sw::kWrongData);
        File* ef = nullptr;
        if (auto status = CounterFile(ctx, c.p1 >> 3, ef))
            return status;
        if (!card.Allows(ef->update))
            return Response(Sw::kSecurityNotSatisfied);
        const std::uint64_t amount = ReadValue(Bytes(c.data.begin() + 2, c.data.end()));
        const std::uint64_t value = ReadValue(ef->data());
        // Checked before subtracting, because the unsigned difference would wrap; a refused
        // command leaves the counter as it was.
        if (amount > value)
            return Response(Sw::kConditionsNotSatisfied);
        const std::uint64_t left = value - amount;
        // Writes big-endian in place: the first byte takes the value shifted by 56, the last by 0.
        // 1000 less 1 turns the ending 03 E8 into 03 E7, and the EF keeps its size.
        for (std::size_t i = 0; i < kCounterSize; ++i)
            ef->data()[i] = static_cast<std::uint8_t>(left >> (8 * (kCounterSize - 1 - i)));
        return Response(ef->data(), Sw::kOk);
    }

    // Takes a run of TLV objects and applies each as it is parsed, so objects before a malformed
    // one keep their effect even though the command fails.
    std::optional<Response> KeyObjects(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if ((c.p1 != 0x00 && c.p1 != 0x01) || c.p2 != 0x00)
            return Response(Sw::kIncorrectP1P2);
        const Bytes& d = c.data;
        for (std::size_t i = 0; i < d.size();)
        {
            if (i + 2 > d.size() || i + 2 + d[i + 1] > d.size())
                return Response(Sw::kWrongData);
            const Bytes value(d.begin() + static_cast<std::ptrdiff_t>(i + 2),
                              d.begin() + static_cast<std::ptrdiff_t>(i + 2 + d[i + 1]));
            if (d[i] == 0xC1 && c.p1 == 0x00 && value.size() == 12)
            {
                lastHeader = value;
            }
            else if (d[i] == 0xC2 && value.size() >= 3)
            {
                // The value is a key reference, a two-byte offset and a chunk. 07 01 00 and four
                // bytes puts the chunk at offset 256 of key 7, whose data grows to at least 260
                // bytes; gaps are filled with zeros.
                const std::size_t offset = static_cast<std::size_t>(value[1] << 8 | value[2]);
                Bytes& target = installed[value[0]];
                if (target.size() < offset + value.size() - 3)
                    target.resize(offset + value.size() - 3);
                std::copy(value.begin() + 3, value.end(),
                          target.begin() + static_cast<std::ptrdiff_t>(offset));
            }
            else
            {
                return Response(Sw::kWrongData);
            }
            i += 2 + value.size();
        }
        return Response(Sw::kOk);
    }

    // 00 D6 Fx yy: the crypto input buffer at offset x yy; other P1 are UPDATE BINARY's.
    std::optional<Response> WriteBuffer(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if ((c.p1 & 0xF0) != 0xF0)
            return std::nullopt;
        // Twelve bits of offset, four from P1 and eight from P2: F1 00 is 256. A 256-byte
        // cryptogram can thus be sent as 128 bytes at F0 00 and 128 at F0 80.
        const std::size_t offset = static_cast<std::size_t>((c.p1 & 0x0F) << 8 | c.p2);
        if (c.data.empty())
            return Response(Sw::kWrongLength);
        if (offset + c.data.size() > kCryptoBufferSize)
            return Response(Sw::kNotEnoughMemory);
        // The buffer only grows here, so chunks may come in any order and gaps read as zero.
        if (cryptoBuffer.size() < offset + c.data.size())
            cryptoBuffer.resize(offset + c.data.size());
        std::copy(c.data.begin(), c.data.end(), cryptoBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
        return Response(Sw::kOk);
    }

    // Decrypts what WriteBuffer collected with the key in P2 and keeps the result for
    // UnwrappedKey; the command returns just a status.
    std::optional<Response> Unwrap(CommandContext& ctx)
    {
        const Command& c = ctx.apdu;
        if (c.p1 != 0x00)
            return Response(Sw::kIncorrectP1P2);
        EVP_PKEY* key = Key(c.p2);
        if (key == nullptr)
            return Response(kDataNotFound);
        if (!PinSatisfied(c.p2))
            return Response(Sw::kSecurityNotSatisfied);
        if (cryptoBuffer.empty())
            return Response(Sw::kConditionsNotSatisfied);
        auto plain = Run(key, Op::Decrypt, RSA_PKCS1_PADDING, nullptr, cryptoBuffer);
        // Cleared whether or not decryption worked, so the next cryptogram does not mix with
        // leftovers of this one.
        cryptoBuffer.clear();
        if (!plain)
            return Response(Sw::kWrongData);
        unwrapped[c.p2] = *plain;
        return Response(Sw::kOk);
    }
};

IsoCrypto::IsoCrypto(Card& card) : s_(std::make_shared<State>(card))
{
    // Each handler captures this shared_ptr by value, so the state stays alive as long as the card
    // holds a handler, even after the IsoCrypto object is gone.
    std::shared_ptr<State> s = s_;
    auto add = [&](std::uint8_t cla, int ins, std::optional<Response> (State::*handler)(CommandContext&))
    { card.AddCommand(cla, 0xFF, ins, [s, handler](CommandContext& c) { return ((*s).*handler)(c); }); };
    add(0x00, 0x22, &State::Mse);
    // Instruction 2A is registered twice: class 00 goes to Pso, class 80 to RawDecipher.
    add(0x00, 0x2A, &State::Pso);
    add(0x80, 0x2A, &State::RawDecipher);
    add(0x00, 0x88, &State::InternalAuthenticate);
    add(0x00, 0x84, &State::GetChallenge);
    add(0x00, 0x46, &State::Generate);
    add(0x80, 0xF0, &State::ReadPublic);
    add(0x00, 0xB2, &State::ReadRecord);
    add(0x80, 0x30, &State::Decrease);
    add(0x80, 0xF4, &State::KeyObjects);
    add(0x00, 0xD6, &State::WriteBuffer);
    add(0x80, 0x3C, &State::Unwrap);
    // Watches SELECT without answering it. P1 04 selects by DF name, and then the PINs listed
    // through ForgetPinOnApplicationSelect lose their verified state.
    card.AddCommand(0x00, 0xFF, 0xA4,
                    [s](CommandContext& c) -> std::optional<Response>
                    {
                        if (c.apdu.p1 == 0x04)
                            for (std::uint8_t pin : s->pinsForgottenOnSelect)
                                c.card.SetVerified(pin, false);
                        return std::nullopt;
                    });
    card.AddResetHook([s](Card&) { s->ClearVolatile(); });
}

IsoCrypto::~IsoCrypto() = default;

void IsoCrypto::GenerateKey(std::uint8_t keyRef, int bits)
{
    // Generated before the lock is taken, so this slow step does not hold up the card.
    Pkey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    if (!key)
        throw std::runtime_error("cardemu: RSA key generation failed");
    auto lock = s_->card.Lock();
    s_->keys[keyRef] = std::move(key);
}

void IsoCrypto::SetKey(std::uint8_t keyRef, const Bytes& rsaPrivateKey)
{
    // d2i_PrivateKey moves the pointer it is given, so it gets a copy. The DER data is parsed
    // before locking, and a failure leaves the existing key in place.
    const unsigned char* p = rsaPrivateKey.data();
    Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(rsaPrivateKey.size())));
    if (!key)
        throw std::runtime_error("cardemu: not an RSA private key");
    auto lock = s_->card.Lock();
    s_->keys[keyRef] = std::move(key);
}

bool IsoCrypto::HasKey(std::uint8_t keyRef) const
{
    auto lock = s_->card.Lock();
    return s_->Key(keyRef) != nullptr;
}

// Returns an empty value when the reference has no key, as PublicExponent and PublicKeyDer do.
Bytes IsoCrypto::Modulus(std::uint8_t keyRef) const
{
    auto lock = s_->card.Lock();
    EVP_PKEY* key = s_->Key(keyRef);
    return key != nullptr ? BnParam(key, OSSL_PKEY_PARAM_RSA_N) : Bytes{};
}

Bytes IsoCrypto::PublicExponent(std::uint8_t keyRef) const
{
    auto lock = s_->card.Lock();
    EVP_PKEY* key = s_->Key(keyRef);
    return key != nullptr ? BnParam(key, OSSL_PKEY_PARAM_RSA_E) : Bytes{};
}

Bytes IsoCrypto::PublicKeyDer(std::uint8_t keyRef) const
{
    auto lock = s_->card.Lock();
    EVP_PKEY* key = s_->Key(keyRef);
    if (key == nullptr)
        return {};
    // The first call only measures. The second writes and advances its pointer, hence the separate
    // `p`.
    const int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0)
        return {};
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PUBKEY(key, &p);
    return out;
}

void IsoCrypto::RequirePin(std::uint8_t keyRef, std::uint8_t pinRef)
{
    auto lock = s_->card.Lock();
    s_->pinOfKey[keyRef] = pinRef;
}

void IsoCrypto::ForgetPinOnApplicationSelect(std::uint8_t pinRef)
{
    auto lock = s_->card.Lock();
    s_->pinsForgottenOnSelect.insert(pinRef);
}

// Writes one line per key: "ikey", the reference, the PIN reference or -1 for none, and the
// private key as hex. LoadStatement reads the same order. A PIN bound to a reference without a key
// is not written.
void IsoCrypto::SaveState(std::ostream& out) const
{
    auto lock = s_->card.Lock();
    for (const auto& [ref, key] : s_->keys)
    {
        unsigned char* der = nullptr;
        const int n = i2d_PrivateKey(key.get(), &der);
        const Bytes value = n > 0 ? Bytes(der, der + n) : Bytes{};
        // OpenSSL allocated this buffer; it is wiped before being freed because it holds the
        // private key.
        OPENSSL_clear_free(der, n > 0 ? static_cast<std::size_t>(n) : 0);
        const auto pin = s_->pinOfKey.find(ref);
        // The casts make the one-byte references print as numbers instead of characters.
        out << "ikey " << unsigned(ref) << ' ' << (pin == s_->pinOfKey.end() ? -1 : int(pin->second)) << ' '
            << StateHex(value) << '\n';
    }
}

// Drops the PIN bindings too, so a key stored later under the same reference does not inherit one.
void IsoCrypto::ClearKeys()
{
    auto lock = s_->card.Lock();
    s_->keys.clear();
    s_->pinOfKey.clear();
}

// Restores one key from a SaveState line. Another keyword returns false before anything is read
// from the stream, and a bad line changes no key.
bool IsoCrypto::LoadStatement(const std::string& keyword, std::istream& in)
{
    unsigned ref = 0;
    int pin = 0;
    Bytes der;
    if (keyword != "ikey" || !(in >> ref >> pin) || ref > 0xFF || pin > 0xFF || !ReadStateHex(in, der))
        return false;
    const unsigned char* p = der.data();
    Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    if (!key)
        return false;
    auto lock = s_->card.Lock();
    s_->keys[static_cast<std::uint8_t>(ref)] = std::move(key);
    // -1 leaves an existing binding untouched, so an exact restore needs ClearKeys first. PIN
    // reference 0 is a valid value.
    if (pin >= 0)
        s_->pinOfKey[static_cast<std::uint8_t>(ref)] = static_cast<std::uint8_t>(pin);
    return true;
}

// Returns a copy made under the lock, as do the three accessors below, so the caller's bytes do
// not change with later commands.
Bytes IsoCrypto::CryptoBuffer() const
{
    auto lock = s_->card.Lock();
    return s_->cryptoBuffer;
}

Bytes IsoCrypto::UnwrappedKey(std::uint8_t keyRef) const
{
    auto lock = s_->card.Lock();
    auto it = s_->unwrapped.find(keyRef);
    return it == s_->unwrapped.end() ? Bytes{} : it->second;
}

Bytes IsoCrypto::InstalledKey(std::uint8_t keyRef) const
{
    auto lock = s_->card.Lock();
    auto it = s_->installed.find(keyRef);
    return it == s_->installed.end() ? Bytes{} : it->second;
}

Bytes IsoCrypto::LastKeyHeader() const
{
    auto lock = s_->card.Lock();
    return s_->lastHeader;
}

} // namespace CardEmu
