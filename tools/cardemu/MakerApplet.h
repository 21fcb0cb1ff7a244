// Cards as the token library's recognition meets them: a plain ISO 7816-4 card
// with a PKCS#15 application, and the maker's applets of card types 23, 24 and
// 25. The applets prove themselves with their statement when the PKCS#15
// application is selected, check the host statement that answers it and name
// the application to select; the older applet (type 23) tells its card
// information and serial number through its own commands (80 F6), the newer
// ones through the platform's GET DATA (JavaCardPlatform), and they differ in
// PIN policies (80 54), the key-unwrap command (80 3C, type 24) and logical
// channels (type 25).
#pragma once

#include "cardemu/Card.h"
#include "cardemu/JavaCardPlatform.h"

#include <array>
#include <functional>
#include <vector>
#include <cstdint>
#include <memory>
#include <optional>

namespace CardEmu
{

// A0 00 00 00 63 "PKCS-15".
Bytes Pkcs15Aid();
// The applet's own application identifier: F0 "DUNVJC" 01.
Bytes MakerAppletAid();

struct MakerAppletIdentity
{
    // Card information and serial number (in both command forms), capability
    // bits and model string.
    JavaCardProfile platform;
    // Answers 80 F6 00 01 and 80 F6 00 00 (the older applet).
    bool olderCommands = false;
    // Answer of 80 54 01 01; empty: the command is unknown.
    Bytes pinPolicy;
    // Knows 80 3C (key unwrap): a bare probe gets 6700 instead of 6D00.
    bool keyUnwrap = false;
    // Answered to SELECT 00 A4 04 00 of the PKCS#15 application; empty: the
    // application is selected at once.
    Bytes appletStatement;
    // The host statement PUT DATA 00 DA 01 00 must carry (6982 otherwise).
    Bytes hostStatement;
    // Selected at power-up on the basic channel.
    bool defaultSelected = false;
    // MANAGE CHANNEL opens channels 1 to 3.
    bool logicalChannels = false;
    // The applet's DF starts with EF 5031 and 5032 of 16 and 32 zero bytes.
    bool placeholderFiles = true;
};

// The maker's applets with the given statements: type 23 (older commands, no
// PIN policy), 24 (selected at power-up, key unwrap, capability bit 14: PIN
// policy) and 25 (logical channels, capability bits 16 and 21: SHA-2 and
// optional secure messaging). Card information 00 00 type 63 82 00 00 0D 00 00
// (type 25: byte 4 is 02); serial number 44 56 4A 43 00 00 00 type; model
// string type 'E' 'M' 'U' 'L' 'A' 'T' 'E'.
MakerAppletIdentity MakerAppletType(std::uint8_t cardType, Bytes appletStatement, Bytes hostStatement);

// What a test looks at.
class MakerApplet : public Applet
{
  public:
    // A card with the identity: MF, the applet's DF (with EF 5031 and 5032)
    // named MakerAppletAid(), the Java Card platform and, if asked, MANAGE CHANNEL.
    static std::shared_ptr<MakerApplet> Install(Card& card, MakerAppletIdentity identity);

    const MakerAppletIdentity& Identity() const { return identity_; }
    std::shared_ptr<JavaCardPlatform> Platform() const { return platform_; }
    // Host statements accepted since power-up, refused ones.
    unsigned long AcceptedStatements() const { return accepted_; }
    unsigned long RefusedStatements() const { return refused_; }
    // Called with the channel whenever the applet is selected on it or leaves it
    // (another selection, the channel closed).
    void AddChannelHook(std::function<void(std::uint8_t)> hook) { channelHooks_.push_back(std::move(hook)); }
    File& Df() const { return *df_; }
    // While this answers false, selecting the MF finds nothing (an applet without its file system).
    void SetMfPresence(std::function<bool()> present) { mfPresent_ = std::move(present); }

    void OnSelect(Card& card, std::uint8_t channel) override;
    void OnDeselect(Card& card, std::uint8_t channel) override;

  private:
    explicit MakerApplet(MakerAppletIdentity identity) : identity_(std::move(identity)) {}

    // The platform may have the applet removed (JavaCardProfile::appletInstalled).
    bool Installed() const;
    std::optional<Response> SelectPkcs15(CommandContext& ctx);
    std::optional<Response> PutData(CommandContext& ctx);
    std::optional<Response> SelectMf(CommandContext& ctx);
    std::optional<Response> Older(CommandContext& ctx);

    MakerAppletIdentity identity_;
    std::shared_ptr<JavaCardPlatform> platform_;
    File* df_ = nullptr;
    // Per channel: the statement was shown and awaits the host's; the host is known.
    std::array<bool, Card::kChannels> awaiting_{};
    std::array<bool, Card::kChannels> known_{};
    unsigned long accepted_ = 0;
    unsigned long refused_ = 0;
    std::vector<std::function<void(std::uint8_t)>> channelHooks_;
    std::function<bool()> mfPresent_;
};

// A plain ISO 7816-4 card: MF and a PKCS#15 application DF (5015, named
// Pkcs15Aid(), with EF 5031); no proprietary commands, no GET DATA.
std::shared_ptr<Card> MakePlainIsoCard();
// A card with the maker's applet; historical bytes "DunvaleJC" and the card type.
std::shared_ptr<Card> MakeMakerAppletCard(const MakerAppletIdentity& identity,
                                          std::shared_ptr<MakerApplet>* applet = nullptr);

} // namespace CardEmu
