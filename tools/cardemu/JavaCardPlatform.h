// The maker's Java Card platform as far as the Java Card support library and
// secure messaging reach it: the applet's identity data objects (GET DATA 01 00,
// 01 01, 01 03, 01 05), an SCP02 secure channel per logical channel (INITIALIZE UPDATE,
// EXTERNAL AUTHENTICATE at security level 01 or 03, wrapped commands whose C-MAC is
// checked and, at level 03, whose data is deciphered, passed on plain), and the
// support library's private management commands.
#pragma once

#include "cardemu/Card.h"
#include "libdunvalejc/Scp02.h"

#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>

namespace CardEmu
{

struct JavaCardProfile
{
    Bytes cardInfo;     // GET DATA 01 01, 10 bytes; byte 2 is the card type
    Bytes chipId;       // GET DATA 01 03, 4 bytes
    Bytes serial;       // GET DATA 01 00, 8 bytes; empty: not answered
    Bytes capabilities; // GET DATA 01 05, a DER BIT STRING; empty: not answered
    Bytes modelString;  // 8 bytes; empty: the card names no model (6A88)
    Scp02::StaticKeys keys;
    std::uint8_t keyVersion = 0x20;
    bool appletInstalled = true;
    std::uint8_t recyclesUsed = 0;
    std::uint8_t recycleLimit = 10;
    // UPDATE BINARY is refused with 6982 unless it comes wrapped.
    bool requireSecureMessaging = false;
};

// The GlobalPlatform test keys (40 41 ... 4F for all three): for tests and the
// bench only; a test gives the support library the same keys through the registry.
Scp02::StaticKeys TestStaticKeys();
// A Java Card v2 identity (card type 25) with the test keys.
JavaCardProfile DemoJavaCardProfile();

class JavaCardPlatform
{
  public:
    // Registers the platform's commands with the card.
    static std::shared_ptr<JavaCardPlatform> Install(Card& card, JavaCardProfile profile);

    // What tests look at; read under the card's lock.
    const JavaCardProfile& Profile() const { return profile_; }
    bool SessionOpen(std::uint8_t channel) const;
    std::uint16_t SequenceCounter() const { return sequenceCounter_; }
    // Wrapped commands whose C-MAC (and padding) was accepted, and refused.
    unsigned long AcceptedWraps() const { return acceptedWraps_; }
    unsigned long RefusedWraps() const { return refusedWraps_; }
    // A command that came wrapped in the secure channel is running.
    bool Unwrapping() const { return unwrapping_; }
    // Called when the support library installs the applet, or installs it again.
    void SetInstallHook(std::function<void()> hook) { installHook_ = std::move(hook); }
    // Adjusts the card information GET DATA answers.
    void SetCardInfoHook(std::function<void(Bytes&)> hook) { cardInfoHook_ = std::move(hook); }

  private:
    struct Session
    {
        enum class State
        {
            None,
            Initialized,
            Authenticated,
        } state = State::None;
        std::uint16_t sequenceCounter = 0;
        // What EXTERNAL AUTHENTICATE asked for; 0 before.
        std::uint8_t securityLevel = 0;
        Scp02::Bytes hostChallenge;
        Scp02::Bytes cardChallenge;
        Scp02::SessionKeys keys;
        Scp02::CMacChain chain;
    };

    explicit JavaCardPlatform(JavaCardProfile profile) : profile_(std::move(profile)) {}

    std::optional<Response> GetData(CommandContext& ctx);
    std::optional<Response> InitializeUpdate(CommandContext& ctx);
    std::optional<Response> Secured(CommandContext& ctx);
    std::optional<Response> ExternalAuthenticate(CommandContext& ctx, Session& session);
    std::optional<Response> Management(CommandContext& ctx);
    std::optional<Response> PlainUpdate(CommandContext& ctx);
    // The card information as GET DATA 01 01 gives it.
    Bytes CardInformation() const;
    // The plain data field of a wrapped command: deciphered at level 03, its
    // C-MAC checked against the session's chain. Nothing, and the session ends,
    // when the MAC or the padding is wrong.
    std::optional<Bytes> Unwrap(Session& session, const Command& command);

    JavaCardProfile profile_;
    std::array<Session, Card::kChannels> sessions_;
    std::uint16_t sequenceCounter_ = 0;
    unsigned long acceptedWraps_ = 0;
    unsigned long refusedWraps_ = 0;
    // Set while an unwrapped command runs.
    bool unwrapping_ = false;
    std::function<void()> installHook_;
    std::function<void(Bytes&)> cardInfoHook_;
};

} // namespace CardEmu
