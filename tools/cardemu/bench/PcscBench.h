// The card test bench seen from PC/SC: the machine-wide bench lock, a pcscd client with the
// waits the bench needs, and emulated cards put into vpcd's virtual readers in process.
#pragma once

#include "cardemu/Card.h"
#include "cardemu/Keypad.h"
#include "cardemu/VpcdConnection.h"

#include <winscard.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CardEmu::Bench
{

constexpr int kVirtualReaders = 2;
// pcscd's vpcd driver looks for a card about every 0.4 s; these leave room for a loaded machine.
constexpr std::chrono::milliseconds kDetectTimeout{20000};
// Below ctest's 300 s so that a busy bench is reported as such.
constexpr std::chrono::milliseconds kLockTimeout{240000};

inline std::uint16_t VpcdPort(int reader)
{
    return static_cast<std::uint16_t>(kVpcdFirstPort + reader);
}

// Serialises every user of the virtual readers on this machine (test runs of other work trees too).
// bench.sh takes the same lock for its command tests.
class BenchLock
{
  public:
    // $DUNVALE_BENCH_LOCK, else /tmp/dunvale-pcsc-bench.lock.
    static std::string Path();
    explicit BenchLock(std::chrono::milliseconds wait = kLockTimeout);
    ~BenchLock();
    BenchLock(const BenchLock&) = delete;
    BenchLock& operator=(const BenchLock&) = delete;
    bool Held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

std::string PcscError(LONG rv);

class PcscClient
{
  public:
    // Establishes a system-scope context, retrying while pcscd is not there yet, up to `wait`.
    explicit PcscClient(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    ~PcscClient();
    PcscClient(const PcscClient&) = delete;
    PcscClient& operator=(const PcscClient&) = delete;

    bool Ok() const { return established_ == SCARD_S_SUCCESS; }
    LONG EstablishResult() const { return established_; }
    SCARDCONTEXT Context() const { return context_; }

    std::vector<std::string> Readers() const;
    // Name of vpcd's reader `index` ("Virtual PCD 00 0<index>"), waiting until pcscd lists it;
    // empty when it does not in time.
    std::string VirtualReader(int index, std::chrono::milliseconds timeout = kDetectTimeout) const;
    // Waits with SCardGetStatusChange until the reader shows a responsive card (`present`) or none.
    bool WaitForCard(const std::string& reader, bool present,
                     std::chrono::milliseconds timeout = kDetectTimeout) const;
    // The same, returning pcscd's count of the insertions and removals its poller has seen in the
    // reader then; with `since` (such a count), also until the count has moved on from it.
    // A client whose disconnect finds the card gone marks the reader empty on its own: the poller,
    // which still takes the card for present, would take a card put in before its next poll for
    // that one and the reader would stay empty with a card in it. A card is out for good once the
    // reader shows none and the count has moved on since the card was seen present.
    std::optional<unsigned> WaitForCardEvents(const std::string& reader, bool present,
                                              std::optional<unsigned> since,
                                              std::chrono::milliseconds timeout = kDetectTimeout) const;
    // The reader's state bits (pcscd's event counter removed) and the card's ATR.
    bool ReaderState(const std::string& reader, DWORD& state, Bytes& atr) const;

  private:
    SCARDCONTEXT context_ = 0;
    LONG established_ = SCARD_E_NO_SERVICE;
};

// An emulated card for one virtual reader, served by its own thread while inserted; with a keypad
// PIN the reader acts as a FINREAD-like pin pad in front of it.
class VirtualCard
{
  public:
    VirtualCard(int reader, std::shared_ptr<Card> card, const std::string& keypad = std::string());
    ~VirtualCard();
    VirtualCard(const VirtualCard&) = delete;
    VirtualCard& operator=(const VirtualCard&) = delete;

    // Connects to the driver; pcscd notices the card at its next poll.
    bool Insert(std::chrono::milliseconds connectTimeout = kDetectTimeout);
    void Remove();
    bool IsInserted() const { return session_.IsInserted(); }
    int Reader() const { return reader_; }
    Card& card() { return *card_; }
    const std::shared_ptr<Card>& shared() const { return card_; }

  private:
    int reader_;
    std::shared_ptr<Card> card_;
    std::unique_ptr<KeypadDevice> keypad_;
    VpcdSession session_;
};

} // namespace CardEmu::Bench
