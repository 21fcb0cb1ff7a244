/*
 * Computes both ends of an SCP02 session with OpenSSL's two-key triple DES: static keys and the
 * card's sequence counter give session keys, these give the two cryptograms that prove each side,
 * and later commands get a chained C-MAC and, if wanted, an enciphered data field. Failure travels
 * as an empty result through the layers, so a caller must test for emptiness before using a key,
 * MAC or command. The only state kept between calls is in CMacChain, which must see the commands
 * in the order in which they are sent.
 */
#include "Scp02.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace Scp02
{
namespace
{
// First two bytes of the derivation block. The differing constants keep the C-MAC and encryption
// session keys distinct even when the static keys are equal.
constexpr std::uint8_t kDeriveCMac[] = {0x01, 0x01};
constexpr std::uint8_t kDeriveEnc[] = {0x01, 0x82};

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Enciphers (or deciphers) whole blocks without padding; empty on any failure.
Bytes Cipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt)
{
    // Padding is switched off below, so a partial block could not be finished.
    if (data.empty() || data.size() % kBlockLength != 0)
        return {};
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    // One spare block, because OpenSSL may ask for more output room than the input length; the
    // real length is set at the end.
    Bytes out(data.size() + kBlockLength);
    int written = 0;
    int last = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1)
    {
        // When deciphering, the buffer may already hold plain data.
        OPENSSL_cleanse(out.data(), out.size());
        return {};
    }
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

Bytes Encrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data)
{
    return Cipher(cipher, key, iv, data, true);
}

Bytes TripleDesCbc(const Bytes& key, const Bytes& data, bool encrypt = true)
{
    // OpenSSL takes the key as a bare pointer and would read 16 bytes whatever the vector holds.
    if (key.size() != kKeyLength)
        return {};
    return Cipher(EVP_des_ede_cbc(), key, Bytes(kBlockLength, 0), data, encrypt);
}

Bytes PadMethod2(Bytes data)
{
    // The 80 byte is added even to whole blocks, so padding can always be told from data: 5 bytes
    // grow to 8, and 8 grow to 16.
    data.push_back(0x80);
    while (data.size() % kBlockLength != 0)
        data.push_back(0x00);
    return data;
}

Bytes LastBlock(const Bytes& data)
{
    // Passes on the empty result of a failed encryption.
    if (data.size() < kBlockLength)
        return {};
    return Bytes(data.end() - kBlockLength, data.end());
}

// Full triple-DES CBC MAC with a zero ICV (the cryptograms).
Bytes FullMac(const Bytes& key, const Bytes& data)
{
    return LastBlock(TripleDesCbc(key, PadMethod2(data)));
}

void Append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

void AppendCounter(Bytes& to, std::uint16_t counter)
{
    to.push_back(static_cast<std::uint8_t>(counter >> 8));
    to.push_back(static_cast<std::uint8_t>(counter & 0xFF));
}

// Encrypts a 16-byte block under the static key; the two cipher blocks are the session key. With
// kDeriveEnc and counter 5 the block is 01 82 00 05 and twelve zeros.
Bytes DeriveKey(const Bytes& key, const std::uint8_t (&constant)[2], std::uint16_t sequenceCounter)
{
    Bytes derivation{constant[0], constant[1]};
    AppendCounter(derivation, sequenceCounter);
    derivation.resize(kKeyLength, 0x00);
    return TripleDesCbc(key, derivation);
}
} // namespace

bool StaticKeys::Complete() const
{
    return enc.size() == kKeyLength && mac.size() == kKeyLength && dek.size() == kKeyLength;
}

SessionKeys DeriveSessionKeys(const StaticKeys& keys, std::uint16_t sequenceCounter)
{
    SessionKeys session;
    session.enc = DeriveKey(keys.enc, kDeriveEnc, sequenceCounter);
    session.cmac = DeriveKey(keys.mac, kDeriveCMac, sequenceCounter);
    // One failed derivation empties both keys, so no half-filled session gets out.
    if (session.enc.size() != kKeyLength || session.cmac.size() != kKeyLength)
        return {};
    return session;
}

Bytes CardCryptogram(const SessionKeys& keys, const Bytes& hostChallenge, std::uint16_t sequenceCounter,
                     const Bytes& cardChallenge)
{
    Bytes data = hostChallenge;
    AppendCounter(data, sequenceCounter);
    Append(data, cardChallenge);
    return FullMac(keys.enc, data);
}

// The card's challenge comes before the host's here, the reverse of CardCryptogram, so one side's
// proof cannot serve as the other's.
Bytes HostCryptogram(const SessionKeys& keys, const Bytes& hostChallenge, std::uint16_t sequenceCounter,
                     const Bytes& cardChallenge)
{
    Bytes data;
    AppendCounter(data, sequenceCounter);
    Append(data, cardChallenge);
    Append(data, hostChallenge);
    return FullMac(keys.enc, data);
}

Bytes EncryptBlock(const Bytes& key, const Bytes& block)
{
    if (key.size() != kKeyLength || block.size() != kBlockLength)
        return {};
    // Triple DES with both halves equal is single DES, which OpenSSL 3 keeps
    // only in its legacy provider.
    Bytes single(key.begin(), key.begin() + kBlockLength);
    Append(single, single);
    Bytes out = Encrypt(EVP_des_ede_ecb(), single, {}, block);
    OPENSSL_cleanse(single.data(), single.size());
    return out;
}

Bytes RetailMac(const Bytes& key, const Bytes& icv, const Bytes& data)
{
    if (key.size() != kKeyLength || icv.size() != kBlockLength)
        return {};
    const Bytes padded = PadMethod2(data);
    Bytes chain = icv;
    // Padding leaves at least one block, so the final triple-DES step runs even for empty data.
    // For 13 bytes, padded to 16, block one gets single DES and block two triple DES.
    for (std::size_t at = 0; at < padded.size(); at += kBlockLength)
    {
        for (std::size_t i = 0; i < kBlockLength; ++i)
            chain[i] ^= padded[at + i];
        chain = at + kBlockLength < padded.size() ? EncryptBlock(key, chain)
                                                  : Encrypt(EVP_des_ede_ecb(), key, {}, chain);
        if (chain.size() != kBlockLength)
            return {};
    }
    return chain;
}

bool SameMac(const Bytes& a, const Bytes& b)
{
    // Failed computations return empty, and two of them must not count as a match.
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<InitUpdateAnswer> InitUpdateAnswer::Parse(const Bytes& answer)
{
    // The exact length, without a status word, is what makes the unchecked reads below stay in
    // range.
    if (answer.size() != kDiversificationLength + 2 + 2 + kCardChallengeLength + kCryptogramLength)
        return std::nullopt;
    InitUpdateAnswer a;
    auto at = answer.begin();
    a.diversification.assign(at, at + kDiversificationLength);
    at += kDiversificationLength;
    a.keyVersion = *at++;
    a.scp = *at++;
    // High byte first: 01 02 gives 258.
    a.sequenceCounter = static_cast<std::uint16_t>(at[0] << 8 | at[1]);
    at += 2;
    a.cardChallenge.assign(at, at + kCardChallengeLength);
    at += kCardChallengeLength;
    a.cardCryptogram.assign(at, answer.end());
    return a;
}

Bytes InitUpdateAnswer::Encode() const
{
    Bytes out = diversification;
    out.push_back(keyVersion);
    out.push_back(scp);
    AppendCounter(out, sequenceCounter);
    Append(out, cardChallenge);
    Append(out, cardCryptogram);
    return out;
}

CMacChain::CMacChain(Bytes key) : key_(std::move(key)) {}

Bytes CMacChain::Next(const Bytes& macInput)
{
    // The first command starts from zeros; later ones start from the previous MAC, enciphered.
    // Host and card must therefore process the same commands in the same order, or their MACs
    // part.
    const Bytes icv = last_.empty() ? Bytes(kBlockLength, 0) : EncryptBlock(key_, last_);
    Bytes mac = icv.size() == kBlockLength ? RetailMac(key_, icv, macInput) : Bytes();
    last_ = mac;
    return mac;
}

Bytes EncipherData(const Bytes& sessionEnc, const Bytes& data)
{
    Bytes padded = PadMethod2(data);
    Bytes out = TripleDesCbc(sessionEnc, padded);
    OPENSSL_cleanse(padded.data(), padded.size());
    return out;
}

std::optional<Bytes> DecipherData(const Bytes& sessionEnc, const Bytes& cryptogram)
{
    Bytes padded = TripleDesCbc(sessionEnc, cryptogram, false);
    if (padded.empty())
        return std::nullopt;
    // 80 then zeros to the end, within the last block.
    std::size_t end = padded.size();
    // Steps back over at most eight zeros. For five data bytes and 80 00 00, end goes from 8 to 6,
    // and the 80 is at index 5.
    while (end > 0 && padded[end - 1] == 0x00 && padded.size() - end < kBlockLength)
        --end;
    if (end == 0 || padded[end - 1] != 0x80 || padded.size() - end >= kBlockLength)
    {
        OPENSSL_cleanse(padded.data(), padded.size());
        return std::nullopt;
    }
    // Padding alone gives an engaged, empty result, distinct from failure.
    padded.resize(end - 1);
    return padded;
}

Bytes WrapCommand(CMacChain& chain, const Bytes& plain, const Bytes& sessionEnc)
{
    if (plain.size() < 5 || plain[4] != plain.size() - 5)
        return {};
    const std::size_t dataLength = plain.size() - 5;
    // The cryptogram is the padded data, a whole number of blocks.
    const std::size_t cryptogramLength = dataLength == 0 ? 0 : (dataLength / kBlockLength + 1) * kBlockLength;
    // Checked before the chain moves, so an overlong command uses up no MAC. The limit is 239 data
    // bytes: they encipher to 240, and Lc is 248, while 240 bytes would need 256.
    if (cryptogramLength + kMacLength > 0xFF)
        return {};
    // The MAC must be taken first, over the plain data and its Lc. Five data bytes are MACed with
    // Lc 13 but sent with Lc 16.
    Bytes wrapped = WrapCommand(chain, plain);
    if (wrapped.empty() || dataLength == 0)
        return wrapped;
    const Bytes cryptogram = EncipherData(sessionEnc, Bytes(plain.begin() + 5, plain.end()));
    if (cryptogram.size() != cryptogramLength)
    {
        OPENSSL_cleanse(wrapped.data(), wrapped.size());
        return {};
    }
    const Bytes mac(wrapped.end() - kMacLength, wrapped.end());
    // Shrinking a vector does not clear the bytes it drops.
    OPENSSL_cleanse(wrapped.data() + 5, dataLength);
    wrapped.resize(5);
    wrapped[4] = static_cast<std::uint8_t>(cryptogramLength + kMacLength);
    Append(wrapped, cryptogram);
    Append(wrapped, mac);
    return wrapped;
}

Bytes WrapCommand(CMacChain& chain, const Bytes& plain)
{
    // Lc must count exactly the bytes after the header, so a trailing Le is refused. The size test
    // comes first because it guards the read of plain[4].
    if (plain.size() < 5 || plain[4] != plain.size() - 5 || plain[4] > 0xFF - kMacLength)
        return {};
    Bytes wrapped = plain;
    // Class and Lc change before the MAC is computed, as it covers the modified header: 80 becomes
    // 84, and Lc 08 becomes 10 hex.
    wrapped[0] = static_cast<std::uint8_t>(wrapped[0] | kSecureMessagingBit);
    wrapped[4] = static_cast<std::uint8_t>(wrapped[4] + kMacLength);
    const Bytes mac = chain.Next(wrapped);
    if (mac.size() != kMacLength)
        return {};
    Append(wrapped, mac);
    return wrapped;
}
} // namespace Scp02
