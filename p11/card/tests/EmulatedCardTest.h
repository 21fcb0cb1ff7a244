// The fixture of the tests that talk to an emulated card through the library's card object:
// the emulator as the default transport link, and the card object of one reader over it.
// A test's SetUp registers what it needs, then calls UseEmulator (or UseRecordedEmulator) and,
// when the card object comes at once, MakeCard; its TearDown lets go of what it made, then calls
// DropEmulator.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "CardTestSupport.h"
#include "Prynn23Smartcard.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"

namespace cardtest
{
template <class Base = ::testing::Test> class EmulatedCardTest : public Base
{
  protected:
    explicit EmulatedCardTest(std::string reader) : delegate(std::move(reader)) {}

    // Every card object made afterwards talks to the emulator.
    void UseEmulator()
    {
        emulator = std::make_shared<transporttest::EmulatorLink>();
        previous = CTransportLink::ReplaceDefault(emulator);
    }
    // The same, with a recording link in front of the emulator.
    void UseRecordedEmulator()
    {
        emulator = std::make_shared<transporttest::EmulatorLink>();
        recorder = std::make_shared<transporttest::RecordingLink>(emulator);
        previous = CTransportLink::ReplaceDefault(recorder);
    }
    void MakeCard() { card = std::make_unique<Prynn23Card::CPrynn23Smartcard>(&delegate, 0); }
    // The card object goes first: it may still send through the link.
    void DropEmulator()
    {
        card.reset();
        CTransportLink::ReplaceDefault(previous);
    }

    TestDelegate delegate;
    std::shared_ptr<transporttest::EmulatorLink> emulator;
    std::shared_ptr<transporttest::RecordingLink> recorder;
    std::shared_ptr<CTransportLink> previous;
    std::unique_ptr<Prynn23Card::CPrynn23Smartcard> card;
};
} // namespace cardtest
