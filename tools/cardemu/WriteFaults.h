// Faults around the commands that change what a card stores, for tests that cut an operation
// short: the N-th such command refused with 6581 (nothing changed), the card pulled right after
// the N-th (or after the N-th command of any kind, for roads that write nothing), and a hook
// after each one that got through (to save the card's contents).
#pragma once

#include "cardemu/Card.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace CardEmu
{

// A command that writes files, PINs, keys or the applet's settings (by class and INS, secure
// messaging or not). The crypto input buffer (00 D6 FF) and VERIFY are not stored contents.
bool ChangesStoredContents(const Bytes& apdu);

constexpr std::uint16_t kMemoryFailure = 0x6581;

struct WriteFaultOptions
{
    std::size_t refuseWrite = 0; // 1-based; 0: none
    std::size_t pullAfter = 0;   // 1-based; 0: never
    // Counts every command, changing or not; 1-based; 0: never.
    std::size_t pullAfterCommand = 0;
};

class WriteFaults : public Device
{
  public:
    WriteFaults(Device& inner, WriteFaultOptions options) : inner_(inner), options_(options) {}

    // Runs after a changing command reached the card (whatever it answered).
    void OnChange(std::function<void()> hook) { onChange_ = std::move(hook); }
    // Runs once, right after the command the card leaves with; later commands get no answer.
    void OnPull(std::function<void()> hook) { onPull_ = std::move(hook); }

    Bytes Atr() override { return inner_.Atr(); }
    void PowerOn() override { inner_.PowerOn(); }
    void PowerOff() override { inner_.PowerOff(); }
    void Reset() override { inner_.Reset(); }
    Bytes Transmit(const Bytes& apdu) override;

    std::size_t Writes() const { return writes_; }
    std::size_t Commands() const { return commands_; }
    bool Pulled() const { return pulled_; }

  private:
    void Pull();

    Device& inner_;
    WriteFaultOptions options_;
    std::function<void()> onChange_;
    std::function<void()> onPull_;
    std::size_t writes_ = 0;
    std::size_t commands_ = 0;
    bool pulled_ = false;
};

} // namespace CardEmu
