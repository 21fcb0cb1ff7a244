// The GlobalPlatform SCP02 secure channel (implementation option 15: explicit
// initiation, C-MAC on the modified command, ICV encrypted for every command
// after the first; C-DECRYPTION of the data field at security level 03) as both
// ends compute it: the support library on the host and the card emulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Scp02
{
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kKeyLength = 16; // two-key triple DES
constexpr std::size_t kBlockLength = 8;
constexpr std::size_t kHostChallengeLength = 8;
constexpr std::size_t kCardChallengeLength = 6;
constexpr std::size_t kCryptogramLength = 8;
constexpr std::size_t kMacLength = 8;
constexpr std::size_t kDiversificationLength = 10;
constexpr std::uint8_t kScpIdentifier = 0x02;
// Security levels of EXTERNAL AUTHENTICATE: C-MAC on every later command, and
// C-MAC with the data field enciphered.
constexpr std::uint8_t kSecurityLevelCMac = 0x01;
constexpr std::uint8_t kSecurityLevelCDecryptionCMac = 0x03;
// Class-byte bit of a command that carries a C-MAC.
constexpr std::uint8_t kSecureMessagingBit = 0x04;

constexpr std::uint8_t kClaGp = 0x80;
constexpr std::uint8_t kInsInitializeUpdate = 0x50;
constexpr std::uint8_t kInsExternalAuthenticate = 0x82;

struct StaticKeys
{
    Bytes enc;
    Bytes mac;
    Bytes dek;
    bool Complete() const;
};

struct SessionKeys
{
    Bytes enc;
    Bytes cmac;
};

// Empty keys when the crypto library fails.
SessionKeys DeriveSessionKeys(const StaticKeys& keys, std::uint16_t sequenceCounter);
Bytes CardCryptogram(const SessionKeys& keys, const Bytes& hostChallenge, std::uint16_t sequenceCounter,
                     const Bytes& cardChallenge);
Bytes HostCryptogram(const SessionKeys& keys, const Bytes& hostChallenge, std::uint16_t sequenceCounter,
                     const Bytes& cardChallenge);
// ISO 9797-1 MAC algorithm 3 (single DES chain, triple DES on the last block)
// over data padded with method 2.
Bytes RetailMac(const Bytes& key, const Bytes& icv, const Bytes& data);
// Single DES with the first half of a two-key triple-DES key.
Bytes EncryptBlock(const Bytes& key, const Bytes& block);
// Equal length and contents, in time independent of where they differ.
bool SameMac(const Bytes& a, const Bytes& b);

// The answer to INITIALIZE UPDATE (28 bytes).
struct InitUpdateAnswer
{
    Bytes diversification;
    std::uint8_t keyVersion = 0;
    std::uint8_t scp = kScpIdentifier;
    std::uint16_t sequenceCounter = 0;
    Bytes cardChallenge;
    Bytes cardCryptogram;

    static std::optional<InitUpdateAnswer> Parse(const Bytes& answer);
    Bytes Encode() const;
};

// The C-MACs of one session, in order.
class CMacChain
{
  public:
    CMacChain() = default;
    explicit CMacChain(Bytes key);
    // MAC over the modified command (class byte with the secure-messaging bit
    // and without a channel number, Lc counting the MAC, the plain data).
    Bytes Next(const Bytes& macInput);

  private:
    Bytes key_;
    Bytes last_;
};

// CLA INS P1 P2 Lc data -> the same with the secure-messaging bit, Lc + 8 and
// the C-MAC appended; empty when the plain command is malformed or too long.
Bytes WrapCommand(CMacChain& chain, const Bytes& plain);
// Security level 03: the C-MAC as above, over the plain data, then the data
// field enciphered under the session S-ENC key (EncipherData); Lc counts the
// cryptogram and the MAC. A command without data carries the MAC alone.
Bytes WrapCommand(CMacChain& chain, const Bytes& plain, const Bytes& sessionEnc);

// C-DECRYPTION of a data field: padded with 80 00..., triple-DES CBC with a
// zero ICV. Empty on failure.
Bytes EncipherData(const Bytes& sessionEnc, const Bytes& data);
// The plain data field; nothing when the cryptogram is not whole blocks or its
// padding is wrong.
std::optional<Bytes> DecipherData(const Bytes& sessionEnc, const Bytes& cryptogram);
} // namespace Scp02
