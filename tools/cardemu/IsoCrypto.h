// The ISO 7816-4/-8 security commands of a plain ("default") card, with RSA key
// pairs made by OpenSSL when a test asks for them (nothing secret is stored):
//   MANAGE SECURITY ENVIRONMENT 00 22 (templates A4, B6, B8, AA; 84/83 key, 80 algorithm)
//   PSO HASH 00 2A 90 A0, COMPUTE DIGITAL SIGNATURE 00 2A 9E 9A, VERIFY 00 2A 00 A8
//     (algorithms 12 SHA-1, 32 MD5, 22 RIPEMD-160 over the hash; 21 is not offered)
//   INTERNAL AUTHENTICATE 00 88 10 00: PKCS #1 v1.5 private-key operation on a DigestInfo (A4, 02)
//   decipher 80 2A 00 ref (raw RSA) and 00 2A 80 86 (00 and a PKCS #1 v1.5 cryptogram, B8)
//   encipher 00 2A 86 80 (public key of B8 set with P1 81; answer 00 then the cryptogram)
//   GET CHALLENGE 00 84, GENERATE 00 46 (P1 80 answers the modulus), public key 80 F0 9C 00
//     (7F49 { 81 modulus, 82 exponent })
//   counters: READ RECORD 00 B2 01 (sfi << 3 | 4) and DECREASE 80 30 (sfi << 3) 00 with
//     C1 04 amount, on EFs of 8 bytes holding the value
//   key objects 80 F4 (P1 00 install: C1 0C header, C2 elements; P1 01 update: C2 elements)
//   crypto input buffer 00 D6 Fx yy (4,096 bytes) and unwrap 80 3C 00 ref (PKCS #1 v1.5
//     decryption of the buffer with the key at ref, kept as that reference's unwrapped key)
// A private-key operation needs the PIN named by RequirePin to be verified (else 6982).
#pragma once

#include "cardemu/Card.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>

namespace CardEmu
{

class IsoCrypto
{
  public:
    // Registers the commands on `card`, which must outlive every use of them.
    explicit IsoCrypto(Card& card);
    ~IsoCrypto();
    IsoCrypto(const IsoCrypto&) = delete;
    IsoCrypto& operator=(const IsoCrypto&) = delete;

    // A fresh RSA key pair under the reference (replacing one there); throws when OpenSSL fails.
    void GenerateKey(std::uint8_t keyRef, int bits);
    // A key made elsewhere (PKCS #1 RSAPrivateKey) under the reference, so that a card image can
    // list the key it signs with; throws when the DER is not such a key.
    void SetKey(std::uint8_t keyRef, const Bytes& rsaPrivateKey);
    bool HasKey(std::uint8_t keyRef) const;
    Bytes Modulus(std::uint8_t keyRef) const;
    Bytes PublicExponent(std::uint8_t keyRef) const;
    // SubjectPublicKeyInfo, for checks with OpenSSL.
    Bytes PublicKeyDer(std::uint8_t keyRef) const;

    // Private-key operations of the key need this PIN verified.
    void RequirePin(std::uint8_t keyRef, std::uint8_t pinRef);
    // A SELECT by DF name ends this PIN's verified state, as the maker's applets do.
    void ForgetPinOnApplicationSelect(std::uint8_t pinRef);

    // The keys and the PINs they need, for a card whose state file keeps them ("ikey" lines);
    // LoadStatement reads one back, false when it is not one or does not read.
    void SaveState(std::ostream& out) const;
    void ClearKeys();
    bool LoadStatement(const std::string& keyword, std::istream& in);

    Bytes CryptoBuffer() const;
    Bytes UnwrappedKey(std::uint8_t keyRef) const;
    // What 80 F4 wrote: the value elements by reference, and the last header element.
    Bytes InstalledKey(std::uint8_t keyRef) const;
    Bytes LastKeyHeader() const;

  private:
    struct State;
    std::shared_ptr<State> s_;
};

} // namespace CardEmu
