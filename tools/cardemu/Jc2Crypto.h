// The cryptographic commands of the maker's Java Card v2 applet:
//   MSE SET 00 22 41|81 B6|B8 with 84 (or 83) 01 key, 80 01 algorithm (and 88 L IV for DES CBC).
//     Signature algorithms: 00 raw, 02 PKCS #1 over the given bytes, 12 SHA-1, 22 RIPEMD-160,
//     32 SHA-224, 42 SHA-256, 52 SHA-384, 62 SHA-512 (PKCS #1 over the hash's DigestInfo);
//     confidentiality: 00 raw, 02 PKCS #1, 80 DES ECB, 70 DES CBC. Algorithm 21 is refused (6A80).
//   PSO HASH 00 2A 90 A0 (90 L hash), COMPUTE DIGITAL SIGNATURE 00 2A 9E 9A (the data, or the
//     hash held when there is none), decipher 00 2A 80 86 (00 then the cryptogram; DES pieces
//     without indicator), encipher 00 2A 86 80 (RSA: 00 then the cryptogram), VERIFY 00 2A 00 A8.
//   The long forms, class 80 with 00 00 Lh Ll: the input is the crypto input buffer's first L
//     bytes; the buffer is emptied after use.
//   80 3A ref 01|02 (modulus, exponent), 80 38 00 00 (key pair object: 20 02 bits, 21 01 usage,
//     06 L list, 07 L list; answers the reference), 00 46 00 ref (generation), 80 38 01 00 (secret
//     key slot), 80 3C 06 ref (secret value), 80 3C 00 ref and 80 37 02 ref (unwrap a secret or
//     authentication key from the buffer with the RSA key), 80 3C 05 ref (no wrapping), 80 39 (80 1E
//     on an applet of even INS bytes) kind ref: delete.
//   Through the import buffer EF AE09 of the current DF: 80 3C 03 00 (a PKCS #8 private key),
//     80 3C 04 00 (its public part), 80 3C 02 00 (a key wrapped by this card), each with 21 01 usage,
//     06 L list, 07 L list and answering the new reference; 80 3C 01 ref wraps the private key with
//     the card's own triple-DES key into a new EF of the current DF and answers its length and FID.
// A private or secret key works only while its first list holds on the command's channel.
#pragma once

#include "cardemu/Card.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace CardEmu
{

class Jc2Crypto
{
  public:
    struct Hooks
    {
        // The access-control list holds on the channel.
        std::function<bool(std::uint8_t channel, const Bytes& list)> allows;
        // The first n bytes of the crypto input buffer, which is emptied; none when it holds fewer.
        std::function<std::optional<Bytes>(std::size_t n)> takeBuffer;
        // The import buffer EF AE09 of the channel's current DF; none without it.
        std::function<std::optional<Bytes>(CommandContext& ctx)> importBuffer;
        // A new EF in the channel's current DF holding the bytes, readable under the list; its FID.
        std::function<std::optional<std::uint16_t>(CommandContext& ctx, const Bytes& contents,
                                                   const Bytes& list)>
            makeFile;
        bool evenIns = false;
    };

    explicit Jc2Crypto(Hooks hooks);
    ~Jc2Crypto();
    Jc2Crypto(const Jc2Crypto&) = delete;
    Jc2Crypto& operator=(const Jc2Crypto&) = delete;

    // Registers the commands on the applet (whose card serialises them).
    void Attach(Applet& applet);

    // A key made elsewhere (PKCS #1 RSAPrivateKey) under the reference, used under the list.
    void SetKey(std::uint8_t keyRef, const Bytes& rsaPrivateKey, const Bytes& list);
    void SetSecretKey(std::uint8_t keyRef, const Bytes& value, const Bytes& list);
    std::vector<std::uint8_t> RsaKeyRefs() const;
    bool HasKey(std::uint8_t keyRef) const;
    // SubjectPublicKeyInfo of the RSA key, for checks with OpenSSL; empty without one.
    Bytes PublicKeyDer(std::uint8_t keyRef) const;
    // What 80 3C 00 / 80 37 02 unwrapped with the key last.
    Bytes UnwrappedKey(std::uint8_t keyRef) const;

  private:
    struct State;
    std::shared_ptr<State> s_;
};

} // namespace CardEmu
