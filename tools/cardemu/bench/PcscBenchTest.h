// GoogleTest fixture for tests that need pcscd and emulated cards in vpcd's virtual readers.
// Tests run under ctest get pcscd from the "pcscd" fixture (see dunvale_add_pcsc_test).
#pragma once

#include "cardemu/bench/PcscBench.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

namespace CardEmu::Bench
{

class PcscBenchTest : public ::testing::Test
{
  protected:
    // Takes the bench lock, connects to pcscd, finds both virtual readers and waits until they
    // are empty; fails the test when any of that does not happen.
    void SetUp() override;
    // Removes every card this test inserted and waits until pcscd has seen them go.
    void TearDown() override;

    // Puts `card` (the demo card when null) into virtual reader `reader`, behind a FINREAD-like
    // keypad when `keypad` names its PIN; with `wait`, returns once pcscd reports it present. A
    // fatal failure otherwise: call it in ASSERT_NO_FATAL_FAILURE.
    void InsertCard(int reader, std::shared_ptr<Card> card = nullptr, bool wait = true,
                    const std::string& keypad = std::string());
    // Takes it out; with `wait`, returns once pcscd reports the reader empty and, for a card put in
    // with `wait`, its poller has counted the card out (fatal failure otherwise).
    void RemoveCard(int reader, bool wait = true);
    // The card in `reader`, or null.
    VirtualCard* Inserted(int reader) { return cards_.at(static_cast<std::size_t>(reader)).get(); }

    const std::string& ReaderName(int reader) const { return names_.at(static_cast<std::size_t>(reader)); }
    PcscClient& Pcsc() { return *pcsc_; }
    SCARDCONTEXT Context() const { return pcsc_->Context(); }

  private:
    std::unique_ptr<BenchLock> lock_;
    std::unique_ptr<PcscClient> pcsc_;
    std::array<std::string, kVirtualReaders> names_;
    std::array<std::unique_ptr<VirtualCard>, kVirtualReaders> cards_;
    // pcscd's count of each reader's insertions and removals when its card showed.
    std::array<std::optional<unsigned>, kVirtualReaders> events_;
};

} // namespace CardEmu::Bench
