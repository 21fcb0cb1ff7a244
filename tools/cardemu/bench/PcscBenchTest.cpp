/*
 * Gives a test exclusive, clean virtual readers and puts cards in and out of them. SetUp takes the
 * lock before it opens the client, so that readers are looked at only while the lock is held, and
 * TearDown lets go in reverse order. InsertCard and RemoveCard share arrays indexed by reader
 * number: the event count stored when pcscd reported a card present is what the removal later
 * waits to see exceeded.
 */
#include "cardemu/bench/PcscBenchTest.h"

#include "cardemu/CardImage.h"

namespace CardEmu::Bench
{

void PcscBenchTest::SetUp()
{
    lock_ = std::make_unique<BenchLock>();
    ASSERT_TRUE(lock_->Held()) << "bench lock " << BenchLock::Path() << " not obtained in time";
    pcsc_ = std::make_unique<PcscClient>();
    ASSERT_TRUE(pcsc_->Ok()) << "pcscd is not running (SCardEstablishContext: "
                             << PcscError(pcsc_->EstablishResult())
                             << "); ctest starts it through the \"pcscd\" fixture, or run "
                                "tools/cardemu/bench/bench.sh start";
    for (int i = 0; i < kVirtualReaders; ++i)
    {
        names_[static_cast<std::size_t>(i)] = pcsc_->VirtualReader(i);
        ASSERT_FALSE(ReaderName(i).empty())
            << "pcscd lists no vpcd reader " << i << " (is vsmartcard-vpcd installed?)";
        ASSERT_TRUE(pcsc_->WaitForCard(ReaderName(i), false))
            << ReaderName(i) << " still holds a card from someone else";
    }
}

void PcscBenchTest::TearDown()
{
    // GoogleTest calls this after a fatal failure in SetUp too; the slots are empty then, so a
    // null pcsc_ is not touched. A failed assertion in RemoveCard leaves only RemoveCard, so the
    // other reader is still emptied.
    for (int i = 0; i < kVirtualReaders; ++i)
        if (cards_[static_cast<std::size_t>(i)])
            RemoveCard(i);
    pcsc_.reset();
    lock_.reset();
}

void PcscBenchTest::InsertCard(int reader, std::shared_ptr<Card> card, bool wait, const std::string& keypad)
{
    auto& slot = cards_.at(static_cast<std::size_t>(reader));
    if (slot)
    {
        ASSERT_NO_FATAL_FAILURE(RemoveCard(reader));
    }
    if (!card)
        card = Demo::MakeCard();
    slot = std::make_unique<VirtualCard>(reader, card, keypad);
    ASSERT_TRUE(slot->Insert()) << "vpcd does not listen on port " << VpcdPort(reader);
    if (!wait)
        return;
    auto& events = events_.at(static_cast<std::size_t>(reader));
    events = pcsc_->WaitForCardEvents(ReaderName(reader), true, std::nullopt);
    ASSERT_TRUE(events) << "pcscd did not see the card in " << ReaderName(reader);
}

void PcscBenchTest::RemoveCard(int reader, bool wait)
{
    auto& slot = cards_.at(static_cast<std::size_t>(reader));
    if (!slot)
        return;
    slot->Remove();
    slot.reset();
    auto& events = events_.at(static_cast<std::size_t>(reader));
    // Stays empty for a card put in without `wait`; the removal then has no count to compare with.
    const std::optional<unsigned> since = events;
    events.reset();
    // Counted out by pcscd's poller: a card put in next is then seen as a new one.
    if (wait)
    {
        ASSERT_TRUE(pcsc_->WaitForCardEvents(ReaderName(reader), false, since))
            << "pcscd still shows a card in " << ReaderName(reader);
    }
}

} // namespace CardEmu::Bench
