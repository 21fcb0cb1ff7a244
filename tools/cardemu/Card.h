// The emulated card: ATR, files, ISO 7816-4 commands and a registry for further commands.
#pragma once

#include "cardemu/Apdu.h"
#include "cardemu/Bytes.h"
#include "cardemu/FileSystem.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace CardEmu
{

// The contacts of a card as a reader driver drives them. The transport knows only this.
class Device
{
  public:
    virtual ~Device() = default;
    virtual Bytes Atr() = 0;
    virtual void PowerOn() = 0;
    virtual void PowerOff() = 0;
    virtual void Reset() = 0;
    // One command APDU in, one response APDU (data + SW1 SW2) out.
    virtual Bytes Transmit(const Bytes& apdu) = 0;
};

class Card;

// Selection and pending-response state of one logical channel.
struct ChannelState
{
    bool open = false;
    File* currentDf = nullptr;
    File* currentEf = nullptr;
    std::optional<Response> pending; // data still to be fetched by GET RESPONSE, with the final SW
};

struct CommandContext
{
    Card& card;
    const Command& apdu;
    ChannelState& channel;
};

// Answers a command, or declines with nullopt so that the next handler in line is asked.
using Handler = std::function<std::optional<Response>(CommandContext&)>;

// Instruction wildcard: the handler sees every command of its class (secure messaging wraps all).
constexpr int kAnyIns = -1;

// Handlers keyed by class and instruction; the newest registration is asked first.
class CommandTable
{
  public:
    // Matches when (claBase & claMask) == (cla & claMask) and the INS is equal;
    // claBase is the class byte with the channel bits cleared.
    void Add(std::uint8_t cla, std::uint8_t claMask, int ins, Handler handler);

    struct Entry
    {
        std::uint8_t cla;
        std::uint8_t claMask;
        int ins; // 0..255 or kAnyIns
        Handler handler;
        bool MatchesClass(std::uint8_t claBase) const { return (claBase & claMask) == (cla & claMask); }
        bool MatchesIns(std::uint8_t i) const { return ins == kAnyIns || ins == i; }
    };
    const std::vector<Entry>& Entries() const { return entries_; }

  private:
    std::vector<Entry> entries_; // newest first
};

// Commands that belong to one application; active while its DF or a file below it is selected.
class Applet
{
  public:
    virtual ~Applet() = default;
    // The applet's DF was selected (by name or FID) on `channel`.
    virtual void OnSelect(Card& card, std::uint8_t channel) {}
    // Another application became current on `channel`.
    virtual void OnDeselect(Card& card, std::uint8_t channel) {}
    // Power off, power on or reset.
    virtual void OnReset(Card& card) {}

    void AddCommand(std::uint8_t cla, std::uint8_t claMask, int ins, Handler handler)
    {
        commands_.Add(cla, claMask, ins, std::move(handler));
    }
    const CommandTable& Commands() const { return commands_; }

  private:
    CommandTable commands_;
};

// How the card behaves towards a T=0 reader. Without it, response data is simply cut to Le.
struct T0Behaviour
{
    // Outgoing data of a command that carried data (case 4) or had no Le is held back and announced
    // with 61xx, to be fetched with GET RESPONSE; a case-2 command whose Le differs from the
    // available length gets 6Cxx.
    bool enabled = false;
    // Most bytes one 61xx announces and one GET RESPONSE returns (1..256); smaller values force
    // chains of GET RESPONSE.
    std::size_t chunk = 256;
};

class Card : public Device
{
  public:
    static constexpr std::size_t kChannels = 20;

    explicit Card(Bytes atr);

    // Device
    Bytes Atr() override;
    void PowerOn() override;
    void PowerOff() override;
    void Reset() override;
    Bytes Transmit(const Bytes& apdu) override;

    // In-process form of Transmit.
    Response Process(const Command& command);

    // Every command APDU that came in through Transmit, as it came, since the last clear.
    std::vector<Bytes> ReceivedCommands() const;
    void ClearReceivedCommands();

    void SetAtr(Bytes atr);
    FileSystem& Fs() { return fs_; }
    const FileSystem& Fs() const { return fs_; }

    // Set before the card is inserted; the transport thread reads it unlocked.
    T0Behaviour& T0() { return t0_; }

    // Further commands for every application; asked after the active applet's and before the
    // built-in ones (SELECT A4, READ BINARY B0, UPDATE BINARY D6 for class 00), which they may override.
    void AddCommand(std::uint8_t cla, std::uint8_t claMask, int ins, Handler handler);
    // Runs the handlers for a command on a channel, without the T=0 shaping and GET RESPONSE of
    // Process: for a handler that unwraps a command (secure messaging) and passes the inner one on.
    Response Dispatch(const Command& command, ChannelState& channel);
    // A DF named `aid` under the MF (FID optional) whose commands `applet` answers.
    File& InstallApplet(const Bytes& aid, std::shared_ptr<Applet> applet, std::uint16_t fid = kNoFid);
    // Called on power off, power on and reset, after the card's own volatile state is cleared.
    void AddResetHook(std::function<void(Card&)> hook);

    // Security state: key references verified since the last reset.
    void SetVerified(std::uint8_t keyRef, bool verified);
    bool IsVerified(std::uint8_t keyRef) const;
    bool Allows(const AccessRule& rule) const;

    // Logical channels: channel 0 is always open. MANAGE CHANNEL builds on these.
    bool OpenChannel(std::uint8_t channel);
    void CloseChannel(std::uint8_t channel);
    ChannelState& Channel(std::uint8_t channel) { return channels_.at(channel); }

    // The applet answering on a channel: the nearest one at or above the current DF.
    std::shared_ptr<Applet> ActiveApplet(const ChannelState& channel) const;

    // Serialises access between the transport thread and a test. Handlers run with it held.
    std::unique_lock<std::recursive_mutex> Lock() const
    {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }

  private:
    void ClearVolatileState();
    Response ShapeForT0(const Command& command, ChannelState& channel, Response response);
    Response GetResponse(const Command& command, ChannelState& channel);
    void MakeCurrent(ChannelState& channel, std::uint8_t number, File* target);

    std::optional<Response> Select(CommandContext& ctx);
    std::optional<Response> ReadBinary(CommandContext& ctx);
    std::optional<Response> UpdateBinary(CommandContext& ctx);
    // EF named by the short FID in P1 (bit 8 set) or the current EF; sets `offset`, or answers a status.
    std::optional<Response> TargetEf(CommandContext& ctx, File*& ef, std::size_t& offset);

    mutable std::recursive_mutex mutex_;
    Bytes atr_;
    FileSystem fs_;
    T0Behaviour t0_;
    CommandTable commands_;
    std::vector<std::function<void(Card&)>> resetHooks_;
    std::set<std::uint8_t> verified_;
    std::array<ChannelState, kChannels> channels_;
    std::vector<Bytes> received_;
};

} // namespace CardEmu
