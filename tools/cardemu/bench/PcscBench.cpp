/*
 * Gives tests exclusive use of the virtual readers, a view of them through pcscd, and emulated
 * cards to put into them. BenchLock holds a file lock for its lifetime, PcscClient finds readers
 * and waits for card changes, and VirtualCard runs a card, with or without a keypad in front,
 * through a VpcdSession. The waits share one pattern: a steady-clock deadline is fixed at the
 * start and checked after each attempt, so a zero timeout still tries once.
 */
#include "cardemu/bench/PcscBench.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace CardEmu::Bench
{

namespace
{
using Clock = std::chrono::steady_clock;

// Clamped at 0, since a negative remainder cast to the unsigned DWORD would become a very long
// wait.
DWORD MsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}
} // namespace

std::string BenchLock::Path()
{
    const char* env = std::getenv("DUNVALE_BENCH_LOCK");
    // An empty variable counts as unset.
    return env != nullptr && *env != '\0' ? env : "/tmp/dunvale-pcsc-bench.lock";
}

BenchLock::BenchLock(std::chrono::milliseconds wait)
{
    // The lock belongs to the open file description. O_CLOEXEC keeps programs started by a test
    // from inheriting the descriptor and holding the lock after this object is gone.
    fd_ = open(Path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0)
        return;
    fchmod(fd_, 0666); // whoever runs tests next may be another user
    auto deadline = Clock::now() + wait;
    for (;;)
    {
        // flock has no timeout of its own, so a non-blocking try is repeated every 50 ms.
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
        {
            held_ = true;
            return;
        }
        if (Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

BenchLock::~BenchLock()
{
    if (fd_ >= 0)
        close(fd_); // drops the lock
}

std::string PcscError(LONG rv)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(rv));
    return std::string(pcsc_stringify_error(rv)) + " (" + hex + ")";
}

PcscClient::PcscClient(std::chrono::milliseconds wait)
{
    auto deadline = Clock::now() + wait;
    for (;;)
    {
        // The last result is kept, so EstablishResult can explain why Ok is false.
        established_ = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
        if (established_ == SCARD_S_SUCCESS || Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

PcscClient::~PcscClient()
{
    if (Ok())
        SCardReleaseContext(context_);
}

std::vector<std::string> PcscClient::Readers() const
{
    std::vector<std::string> out;
    if (!Ok())
        return out;
    // The first call asks for the size, the second fills the buffer. A failure in either, as when
    // no reader exists, gives an empty list.
    DWORD size = 0;
    if (SCardListReaders(context_, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0)
        return out;
    std::string buffer(size, '\0');
    if (SCardListReaders(context_, nullptr, &buffer[0], &size) != SCARD_S_SUCCESS)
        return out;
    // The names are NUL-terminated one after another, with an extra NUL at the end: for "A", "B"
    // the index goes 0, 2, 4 and stops there.
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != '\0';)
    {
        std::string name(buffer.c_str() + at);
        at += name.size() + 1;
        out.push_back(name);
    }
    return out;
}

std::string PcscClient::VirtualReader(int index, std::chrono::milliseconds timeout) const
{
    char suffix[8];
    // Matches the end of the name: index 1 gives " 01".
    std::snprintf(suffix, sizeof suffix, " %02X", index & 0xFF);
    const std::string prefix = "Virtual PCD ";
    auto deadline = Clock::now() + timeout;
    for (;;)
    {
        for (const auto& name : Readers())
            if (name.compare(0, prefix.size(), prefix) == 0 && name.size() >= prefix.size() + 3 &&
                name.compare(name.size() - 3, 3, suffix) == 0)
                return name;
        if (!Ok() || Clock::now() >= deadline)
            return {};
        // Readers appear as pcscd loads its drivers.
        SCARD_READERSTATE pnp{};
        // This pseudo-reader name asks for changes to the reader list itself; the upper word of
        // the state carries the number of readers already known.
        pnp.szReader = "\\\\?PnP?\\Notification";
        pnp.dwCurrentState = static_cast<DWORD>(Readers().size()) << 16;
        // Capped at 1000 ms, so the list is read again even if no notification comes.
        LONG rv = SCardGetStatusChange(context_, std::min<DWORD>(MsLeft(deadline), 1000), &pnp, 1);
        // Other errors can return at once; the pause keeps the loop from spinning.
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool PcscClient::WaitForCard(const std::string& reader, bool present, std::chrono::milliseconds timeout) const
{
    return WaitForCardEvents(reader, present, std::nullopt, timeout).has_value();
}

std::optional<unsigned> PcscClient::WaitForCardEvents(const std::string& reader, bool present,
                                                      std::optional<unsigned> since,
                                                      std::chrono::milliseconds timeout) const
{
    if (!Ok())
        return std::nullopt;
    auto deadline = Clock::now() + timeout;
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    // UNAWARE makes the first call report the current state without waiting for a change.
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;)
    {
        LONG rv = SCardGetStatusChange(context_, MsLeft(deadline), &rs, 1);
        if (rv != SCARD_S_SUCCESS)
            return std::nullopt;
        DWORD s = rs.dwEventState;
        // A mute card counts as absent, so waiting for present == false also succeeds with one in
        // the reader.
        bool card = (s & SCARD_STATE_PRESENT) != 0 && (s & SCARD_STATE_MUTE) == 0;
        // A state of 0x00050022 means count 5 with the flags PRESENT and CHANGED.
        const unsigned events = static_cast<unsigned>(s >> 16) & 0xFFFF;
        // Compared for inequality, not order, because the 16-bit count can wrap. With since 5, a
        // state that still counts 5 keeps the wait going.
        if (card == present && (!since || events != *since))
            return events;
        if (Clock::now() >= deadline)
            return std::nullopt;
        // The count in the upper word makes pcscd answer when the poller counts the next event.
        rs.dwCurrentState = s & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    }
}

bool PcscClient::ReaderState(const std::string& reader, DWORD& state, Bytes& atr) const
{
    if (!Ok())
        return false;
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    // Timeout 0 with UNAWARE takes a snapshot and does not wait.
    if (SCardGetStatusChange(context_, 0, &rs, 1) != SCARD_S_SUCCESS)
        return false;
    state = rs.dwEventState & 0xFFFF;
    atr.assign(rs.rgbAtr, rs.rgbAtr + std::min<DWORD>(rs.cbAtr, sizeof rs.rgbAtr));
    return true;
}

// Members are initialised in the order they are declared, so keypad_ and session_ can refer to
// *card_; the parameter card has been moved from by then. An empty keypad string connects the
// session straight to the card.
VirtualCard::VirtualCard(int reader, std::shared_ptr<Card> card, const std::string& keypad)
    : reader_(reader), card_(std::move(card)),
      keypad_(keypad.empty() ? nullptr : std::make_unique<KeypadDevice>(*card_, keypad)),
      session_(keypad_ ? static_cast<Device&>(*keypad_) : static_cast<Device&>(*card_), VpcdPort(reader))
{
}

VirtualCard::~VirtualCard()
{
    // Joins the serving thread while the card and keypad it calls still exist.
    session_.Remove();
}

bool VirtualCard::Insert(std::chrono::milliseconds connectTimeout)
{
    return session_.Insert(connectTimeout);
}

void VirtualCard::Remove()
{
    session_.Remove();
}

} // namespace CardEmu::Bench
