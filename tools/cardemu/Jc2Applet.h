// The maker's Java Card v2 applet (card type 25) on the maker's applet identity:
// PINs by key reference with their state (80 34), policies (80 54, 80 52),
// expiry (80 3D, or 80 16 on an applet of even INS bytes) and change lock
// (80 3E); VERIFY, CHANGE REFERENCE DATA and a new value set under the PIN's
// administration list (00 24 01); files whose read and update rights are
// access-control lists in the applet's encoding, 01 L (02 n refs)*, checked
// against the PINs verified on the command's logical channel; the crypto input
// buffer (00 D6 FF); GET DATA 01 02 (memory status) and 01 08 (capability
// query); files made, resized and deleted in the current DF (80 E0, E2, E4)
// with their lists and block numbers, the free memory following them; the administration commands
// (Jc2Admin.cpp): card initialisation (80 AE), PINs, fingerprint templates and the authentication
// key (80 30, 31 or 18, 36; deleted with 80 33 or 06), the secure-messaging switch (80 3F) and the
// applet version (GET DATA 01 03), each under its access-control list. Verified states last until the applet
// is selected again on the channel, the channel closes or the card is reset; the try counters survive resets.
// With secure messaging mandatory, VERIFY, CHANGE REFERENCE DATA, the new value, UPDATE BINARY and the crypto
// buffer are refused (6982) unless they come wrapped in the platform's secure channel. The keys and
// cryptographic commands are Jc2Crypto's (Crypto()).
#pragma once

#include "cardemu/Jc2Crypto.h"
#include "cardemu/MakerApplet.h"
#include "cardemu/Pkcs15Image.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace CardEmu
{

enum class SecureMessaging
{
    Off,
    Optional,  // capability bit 21
    Mandatory, // capability bit 22
};

// "off", "optional", "mandatory"; false for anything else.
bool ParseSecureMessaging(const std::string& text, SecureMessaging& out);

struct Jc2Options
{
    SecureMessaging secureMessaging = SecureMessaging::Off;
    // The policy version every PIN reports (parameter 1); 0: policies not editable.
    std::uint8_t policyVersion = 3;
    // Capability bit 13: the applet knows only even INS bytes (80 16 in place of 80 3D).
    bool evenInsOnly = false;
    // A PIN value is this long on the card, padded with pinPad.
    std::size_t pinLength = 8;
    std::uint8_t pinPad = 0x00;
    // The security officer's key reference: it administers the PINs and may do what a PIN holder may.
    std::uint8_t soPin = 1;
    // The demo token's user PIN starts with its state saying expired.
    bool userPinExpired = false;
    // GET DATA card information and serial number; empty: those of MakerAppletType(25).
    Bytes cardInfo;
    Bytes serial;
    // Capability bit 23 (raw DES) and a triple-DES key at Jc2Applet::kDesKeyRef.
    bool des = false;
    // The card information's chip features say raw RSA (0D); false: none.
    bool rawCipher = true;
    // Further capability bits to set (20 PSS, 7 and 8 the key size limits, ...).
    std::vector<unsigned> capabilityBits;
    // Byte 2 of the memory status: one more than the highest key reference holding an RSA key,
    // in place of the fixed slot count.
    bool keySlotsInUse = false;
    // A card fresh from the factory: its card information says the applet was never personalised.
    bool fresh = false;
    // No applet on the card until the support library installs it.
    bool noApplet = false;
    // A card no registry knows: a chip identifier of its own (so a card key of its own), and
    // the card manager names no model.
    bool unregistered = false;
    // A customer card's application DF below the applet's MF (0: none). DELETE FILE 3F00 empties
    // it and keeps it, and the MF stays whatever the applet's state, so that formatting needs no new
    // applet; SELECT by FID reaches only the current DF, its children and its parent; INITIALIZE
    // CARD's length is the SO PIN's; there is no authentication key (80 36); and the SO stands in
    // for key reference 1, which no PIN of such a card holds.
    std::uint16_t applicationDf = 0;
};

// Data of the applet's creation commands: tag, one length byte, value; false when cut short.
bool ParseJc2Tlvs(const Bytes& data, std::map<std::uint8_t, Bytes>& out);

// Applet encodings of access-control lists.
namespace Jc2Acl
{
Bytes Free();                                 // 01 00
Bytes Only(std::uint8_t keyRef);              // 01 03 02 01 ref
Bytes Either(std::uint8_t a, std::uint8_t b); // 01 06 02 01 a 02 01 b
} // namespace Jc2Acl

class Jc2Applet : public Pkcs15::ApplicationHost
{
  public:
    static constexpr std::uint8_t kSoPin = 1;
    static constexpr std::uint8_t kUserPin = 2;
    // The triple-DES key of --des and its value.
    static constexpr std::uint8_t kDesKeyRef = 0x20;
    static const Bytes& DesKeyValue();

    // The type-25 identity with the statements, the capability bits of the options.
    static MakerAppletIdentity Identity(const Bytes& appletStatement, const Bytes& hostStatement,
                                        const Jc2Options& options);
    // Installs the maker's applet and this one on the card.
    static std::shared_ptr<Jc2Applet> Install(Card& card, const Bytes& appletStatement,
                                              const Bytes& hostStatement, const Jc2Options& options);
    // As installed when the host card is built (ApplicationHost).
    Jc2Applet(Bytes appletStatement, Bytes hostStatement, Jc2Options options);

    // ApplicationHost: the applet's DF; PINs padded with 00; the image's rules as lists.
    File& MakeApplication(Card& card) override;
    void AddPin(const Pkcs15::Pin& pin) override;
    void Guard(File& ef, const AccessRule& read, const AccessRule& update) override;

    // value as the holder types it; admin: who may set a new value, expire or lock it.
    void AddPin(std::uint8_t keyRef, const std::string& value, int tries, const Bytes& admin);
    void SetRights(File& ef, const Bytes& read, const Bytes& update);
    // The PIN's state says expired, as 80 3D by its administrators leaves it.
    void ExpirePin(std::uint8_t keyRef);
    // GET DATA 01 02; empty: 6A88, as on the applet as delivered. Bytes 0 and 1, the free
    // memory, follow the files made, resized and deleted from then on.
    void SetMemoryStatus(const Bytes& status);
    // The list that guards making and deleting files in the DF.
    void SetDfList(File& df, const Bytes& list);
    // The RSA private key (DER RSAPrivateKey) under the key reference, for the on-card
    // operations; PrivateKey answers null for a reference without one.
    void SetPrivateKey(std::uint8_t keyRef, const Bytes& rsaPrivateKey);
    const Bytes* PrivateKey(std::uint8_t keyRef) const;
    // The next CREATE FILE commands answer these status words in order, making nothing.
    void FailNextCreates(std::vector<std::uint16_t> statusWords);
    // A PIN policy parameter as 80 54 answers it.
    void SetPolicyValue(std::uint8_t keyRef, std::uint8_t parameter, const Bytes& value);
    // For credentials other applet parts prove (keys, fingerprints): verified on the channel until
    // the applet is selected again there, the channel closes or the card is reset.
    void SetKeyVerified(std::uint8_t channel, std::uint8_t keyRef, bool verified)
    {
        SetVerified(channel, keyRef, verified);
    }

    // The applet's contents beside the files (PINs, lists, keys, memory), as statements of the
    // card's state file; pathOf names a file as the state file does.
    void SaveState(std::ostream& out, const std::function<std::string(const File&)>& pathOf) const;
    // Forgets PINs, lists and keys before a state file is read back.
    void ClearState();
    // One statement of SaveState's; false when it is not the applet's or does not read.
    bool LoadStatement(const std::string& keyword, std::istream& rest,
                       const std::function<File*(const std::string&)>& fileAt);

    // What tests look at; read under the card's lock.
    std::shared_ptr<MakerApplet> Maker() const { return maker_; }
    int TriesLeft(std::uint8_t keyRef) const;
    std::uint8_t State(std::uint8_t keyRef) const;
    bool Verified(std::uint8_t channel, std::uint8_t keyRef) const;
    // Policy parameters written since start (80 52), by parameter.
    std::map<std::uint8_t, Bytes> WrittenPolicy(std::uint8_t keyRef) const;
    const Bytes& CryptoBuffer() const { return cryptoBuffer_; }
    // The lists of a file made or guarded: read and update of an EF, null for none.
    const Bytes* ReadList(const File& ef) const;
    const Bytes* UpdateList(const File& ef) const;
    // The list that guards changes in a DF, null for none.
    const Bytes* DfList(const File& df) const;
    bool Personalised() const { return personalised_; }
    // The applet's keys and cryptographic commands.
    Jc2Crypto& Crypto() { return *crypto_; }

  private:
    struct Pin
    {
        // 0 PIN, 1 fingerprint template (2 when hybrid), 3 authentication key.
        std::uint8_t kind = 0;
        // P1 and P2 of the command that made it (bit 80 of P1, the lengths).
        std::uint8_t flags = 0;
        std::uint8_t lengths = 0;
        Bytes value;
        int maxTries = 3;
        int triesLeft = 3;
        Bytes admin;
        // Low nibble 1 initialised, 2 expired; high nibble 8 change disabled.
        std::uint8_t state = 0x01;
        std::map<std::uint8_t, Bytes> policy;
        std::map<std::uint8_t, Bytes> written;
    };
    struct Rights
    {
        Bytes read;
        Bytes update;
    };

    void Attach(Card& card, std::shared_ptr<MakerApplet> maker);
    bool Allows(std::uint8_t channel, const Bytes& list) const;
    // A command the rule secures that came plain, under mandatory secure messaging.
    bool RefusedPlain() const;
    void SetVerified(std::uint8_t channel, std::uint8_t keyRef, bool verified);
    void EndChannel(std::uint8_t channel);
    Pin* Find(std::uint8_t keyRef);
    // The PIN block a PIN command carries: a PIN made by CREATE PIN takes its maximum length,
    // the others the applet's PIN length.
    std::size_t BlockLength(std::uint8_t keyRef, const Pin& pin) const;
    bool PolicyParameterKnown(std::uint8_t parameter) const;

    std::optional<Response> Verify(CommandContext& ctx);
    std::optional<Response> Change(CommandContext& ctx);
    // 80 F4 01 00, C2 L keyRef 00 00 value: a PIN's new value from its administrators, as a pin
    // pad's InitPIN sends it (the pad lays the PIN into the value's place).
    std::optional<Response> NewPinValue(CommandContext& ctx);
    std::optional<Response> PinState(CommandContext& ctx);
    std::optional<Response> GetPolicy(CommandContext& ctx);
    std::optional<Response> SetPolicy(CommandContext& ctx);
    // A state change by the PIN's administrators: the state's bits in keepState stay, setState's are set.
    std::optional<Response> Administer(CommandContext& ctx, std::uint8_t setState, std::uint8_t keepState);
    std::optional<Response> Expire(CommandContext& ctx);
    std::optional<Response> DisableChange(CommandContext& ctx);
    std::optional<Response> ReadBinary(CommandContext& ctx);
    std::optional<Response> UpdateBinary(CommandContext& ctx);
    std::optional<Response> GetData(CommandContext& ctx);
    std::optional<Response> CreateFile(CommandContext& ctx);
    std::optional<Response> ResizeFile(CommandContext& ctx);
    std::optional<Response> DeleteFile(CommandContext& ctx);
    // The DF's list allows changing what it holds (a DF without one: anyone).
    bool MayChange(std::uint8_t channel, const File& df) const;
    // Takes size bytes from the free memory (negative: gives them back); false when short.
    bool TakeMemory(long size);
    File* TargetEf(CommandContext& ctx) const;

    // Jc2Format.cpp: the applet as the support library installs it, its MF present only once
    // initialised, DELETE FILE 3F00, and card information that tells a personalised applet.
    void AddFormatHooks(Card& card);
    std::optional<Response> DeleteMf(CommandContext& ctx);
    // SELECT by FID on a customer card: 6A82 for a file outside its reach, else left to the card.
    std::optional<Response> SelectNearby(CommandContext& ctx) const;
    bool MfPresent() const { return options_.applicationDf != 0 || Initialized(); }
    void Wipe();
    bool Initialized() const;
    // A file and everything below it, with their lists and memory.
    void RemoveFile(File& file);
    bool personalised_ = false;

    // Jc2Admin.cpp
    void AddAdminCommands(MakerApplet& a);
    std::optional<Response> InitializeCard(CommandContext& ctx);
    std::optional<Response> CreateAuthObject(CommandContext& ctx, std::uint8_t kind);
    std::optional<Response> DeleteAuthObject(CommandContext& ctx);
    std::optional<Response> SwitchSecureMessaging(CommandContext& ctx);
    // Authentication-object count of the memory status.
    void CountAuthObjects();
    // The first reference no PIN-like object has; -1 for none.
    int FreePinReference() const;

    Bytes appletStatement_;
    Bytes hostStatement_;
    Jc2Options options_;
    Card* card_ = nullptr;
    std::shared_ptr<MakerApplet> maker_;
    std::map<std::uint8_t, Pin> pins_;
    std::map<const File*, Rights> rights_;
    std::array<std::set<std::uint8_t>, Card::kChannels> verified_;
    std::map<const File*, Bytes> dfLists_;
    std::map<std::uint8_t, Bytes> privateKeys_;
    bool smOff_ = false; // switched off by 80 3F 00 00
    std::vector<std::uint16_t> failCreates_;
    Bytes memoryStatus_;
    Bytes cryptoBuffer_;
    std::unique_ptr<Jc2Crypto> crypto_;
};

// The card of `dunvale-cardemu --jc2`: the applet as delivered, no PINs, no files.
std::shared_ptr<Card> MakeJc2Card(const Bytes& appletStatement, const Bytes& hostStatement,
                                  const Jc2Options& options, std::shared_ptr<Jc2Applet>* applet = nullptr);
// The card of `--jc2 --pkcs15`: the demo token "JC2 Demo Token" (manufacturer "Dunvale",
// serial 4A 43 32 00 00 00 00 01) in the applet as its layout writer leaves a card: files at
// their block numbers with the writer's lists, multi-factor information 04 01 02, no
// UnusedSpace, object values in EFs of DF 4302, the import DF AE09. SO PIN 1 "87654321"
// (with a last change), user PIN 2 "1234" (8 bytes padded with 00, 3 tries), an RSA key pair
// at key reference 0 with its certificate under iD 45, a public data object; card information
// 00 00 19 C1 84 00 00 0D 00 00; memory status: 4000 bytes free, 32 RSA key slots, 2
// authentication objects. The AODF, like every file the user updates, is updated by the SO
// too. adjust changes the description (its PINs, say) before the card is built.
std::shared_ptr<Pkcs15::Pkcs15Card>
MakeJc2Token(const Bytes& appletStatement, const Bytes& hostStatement, const Jc2Options& options,
             bool t0 = false, std::shared_ptr<Jc2Applet>* applet = nullptr, unsigned modulusBits = 2048,
             const std::function<void(Pkcs15::Description&)>& adjust = {});

} // namespace CardEmu
