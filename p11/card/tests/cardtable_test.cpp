// The card table and the card managers: one card object per reader and
// session, counted by its users, and the reader questions of the managers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CardTable.h"
#include "MultiSmartcardManager.h"
#include "SingleSmartcardManager.h"

using namespace Prynn23Card;

namespace
{
// Readers by index with their ATRs; no thread, no PC/SC.
class FakeMonitor : public CReaderStateMonitorInterface
{
  public:
    std::vector<std::string> names;
    // A reader without an entry here holds no card: GetATR then fails and IsCardAbsent answers
    // true.
    std::map<unsigned long, CBinString> atrs;
    // Indices passed to ForceDisconnect, in call order, so a test can see what a manager handed
    // down.
    std::vector<unsigned long> forced;

    bool Initialize() override { return true; }
    void Finalize() override {}
    void Clear() override {}
    void RefreshReaderStates() override {}
    void disconnectAllCards() override {}
    void RefreshReaderState(unsigned long) override {}
    void ForceDisconnect(unsigned long index) override { forced.push_back(index); }
    bool WasDisconnected(unsigned long) override { return false; }
    bool ReaderCount(unsigned long& count, unsigned long) override
    {
        count = static_cast<unsigned long>(names.size());
        return true;
    }
    bool GetATR(unsigned long index, CBinString& atr) override
    {
        auto it = atrs.find(index);
        if (it == atrs.end())
            return false;
        // The output is written only on success; for a reader without a card the caller's value
        // stays as it was.
        atr = it->second;
        return true;
    }
    bool IsReaderUnavailable(unsigned long index) override { return index >= names.size(); }
    bool IsCardAbsent(unsigned long index) override { return atrs.count(index) == 0; }
    bool GetCardsPresent(std::vector<unsigned long>& indices, unsigned long& count) override
    {
        indices.clear();
        // The map is ordered by key, so the indices come out ascending.
        for (const auto& a : atrs)
            indices.push_back(a.first);
        count = static_cast<unsigned long>(indices.size());
        return true;
    }
    CBinString GetReaderName(unsigned long index) override
    {
        return index < names.size() ? CBinString(names[index].c_str()) : CBinString("UNAVAILABLE");
    }
    bool GetReaderEvent(unsigned long&) override { return false; }
    bool WaitForReaderEvent(unsigned long&) override { return false; }
};

// Builds a manager over a fake monitor with the given reader names. The pointer handed back
// through monitor is not an owning one: the manager's reader list owns the fake, so it may be used
// only while that manager lives.
std::unique_ptr<CMultiSmartcardManager> MultiManager(std::vector<std::string> names,
                                                     FakeMonitor** monitor = nullptr)
{
    auto fake = std::make_unique<FakeMonitor>();
    fake->names = std::move(names);
    // The raw pointer has to be taken before fake is moved into the reader list, since fake is
    // null afterwards.
    if (monitor)
        *monitor = fake.get();
    return std::make_unique<CMultiSmartcardManager>(std::make_unique<CReaderList>(std::move(fake)));
}

class CardTable : public ::testing::Test
{
  protected:
    // Runs after the locals of the test body are gone, so managers that went out of scope have
    // already let go. A use that was taken and not returned shows up here as a count above zero.
    void TearDown() override { EXPECT_EQ(CardCount(), 0u) << "every test leaves the table empty"; }
};

TEST_F(CardTable, ManagersOfOneReaderShareOneCardUntilTheLastLetsGo)
{
    auto first = std::make_unique<CSingleSmartcardManager>(CBinString("Reader A"));
    auto second = std::make_unique<CSingleSmartcardManager>(CBinString("Reader A"));
    CPrynn23Smartcard* card = first->NewSmartcard();
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(second->NewSmartcard(), card);
    EXPECT_EQ(CardUses(card), 2u);
    // The refused request must not add a use either: the count of 2 falls to exactly 1 once first
    // is gone.
    EXPECT_EQ(first->NewSmartcard(), nullptr) << "a single manager holds one card";

    // Destroying a manager gives back its use without an explicit DestroySmartcard; the card stays
    // because second still holds it.
    first.reset();
    EXPECT_EQ(CardUses(card), 1u);
    EXPECT_EQ(CardCount(), 1u);
    second->DestroySmartcard();
    EXPECT_EQ(CardCount(), 0u);
    EXPECT_NE(second->NewSmartcard(), nullptr) << "after letting go it may make a card again";
}

TEST_F(CardTable, DeletingOneCardKeepsTheOthersFindable)
{
    const char* names[] = {"Reader 1", "Reader 2", "Reader 3"};
    std::vector<std::unique_ptr<CSingleSmartcardManager>> managers;
    std::vector<CPrynn23Smartcard*> cards;
    for (const char* name : names)
    {
        managers.push_back(std::make_unique<CSingleSmartcardManager>(CBinString(name)));
        cards.push_back(managers.back()->NewSmartcard());
    }
    // The middle card goes, so the lookups below show that removing an entry disturbs neither the
    // one before it nor the one after it.
    managers[1]->DestroySmartcard();
    EXPECT_EQ(CardCount(), 2u);
    const struct
    {
        const char* name;
        CPrynn23Smartcard* card;
    } cases[] = {{"Reader 1", cards[0]}, {"Reader 2", nullptr}, {"Reader 3", cards[2]}};
    for (const auto& c : cases)
    {
        // The lookup is paired with a DeleteCard, so that the uses held by the managers are again
        // the only ones left. For Reader 2 the lookup finds nothing and DeleteCard receives null.
        CPrynn23Smartcard* found = FindCard(CBinString(c.name), 0);
        EXPECT_EQ(found, c.card) << c.name;
        DeleteCard(found);
    }
    EXPECT_EQ(FindCard(CBinString("Reader 1"), 1), nullptr) << "another session has cards of its own";
}

TEST_F(CardTable, AFullTableMakesNoCardAndKeepsNone)
{
    // Declared before the cards that point to it, and still alive when the last loop deletes them.
    CSingleSmartcardManager owner(CBinString("owner"));
    std::vector<CPrynn23Smartcard*> cards;
    for (unsigned long i = 0; i < MaxCards; ++i)
    {
        cards.push_back(new CPrynn23Smartcard(&owner, i));
        // The cards go in by hand under session 7, while the managers below ask for readers with
        // other names. They can't share an entry and need a new one.
        ASSERT_TRUE(AddCard(cards.back(), 7));
    }
    CSingleSmartcardManager single(CBinString("one too many"));
    EXPECT_EQ(single.NewSmartcard(), nullptr);
    auto multi = MultiManager({"another"});
    EXPECT_EQ(multi->NewSmartcard(0), nullptr);
    EXPECT_EQ(CardCount(), MaxCards);
    // No manager holds these cards, so the test itself must give back the use of each, or TearDown
    // would still count MaxCards.
    for (CPrynn23Smartcard* card : cards)
        DeleteCard(card);
}

TEST_F(CardTable, MultiManagersShareTheCardsOfTheirReaders)
{
    FakeMonitor* monitor = nullptr;
    auto first = MultiManager({"Reader A", "Reader B"}, &monitor);
    // The same readers in reverse order: Reader A is index 0 for first and 1 for second, so a
    // shared card can only be matched by reader name.
    auto second = MultiManager({"Reader B", "Reader A"});
    CPrynn23Smartcard* a = first->NewSmartcard(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetSmartcardDelegate(), first.get());
    EXPECT_EQ(second->NewSmartcard(1), a) << "the same reader under another index";
    EXPECT_EQ(a->GetSmartcardDelegate(), second.get()) << "the last manager answers for the reader";
    // The index must change together with the delegate, because 1 means Reader A only in the list
    // of second.
    EXPECT_EQ(a->GetReaderIndex(), 1u);
    EXPECT_EQ(first->NewSmartcard(0), a) << "asking again keeps one use per index";
    EXPECT_EQ(CardUses(a), 2u);
    EXPECT_EQ(first->NewSmartcard(MaxCards), nullptr);

    second.reset();
    EXPECT_EQ(CardUses(a), 1u);
    // The index reaches the monitor unchanged. The check reads the fake that first owns, so it has
    // to come before first.reset().
    first->ForceDisconnect(1);
    EXPECT_EQ(monitor->forced, (std::vector<unsigned long>{1}));
    first.reset();
}

TEST_F(CardTable, ACardThatOutlivesItsManagerNoLongerAsksIt)
{
    // This manager keeps its use throughout, which is what lets the card survive the end of
    // multi's scope.
    CSingleSmartcardManager single(CBinString("Reader A"));
    CPrynn23Smartcard* card = single.NewSmartcard();
    {
        auto multi = MultiManager({"Reader A"});
        EXPECT_EQ(multi->NewSmartcard(0), card);
        EXPECT_EQ(card->GetSmartcardDelegate(), multi.get());
    }
    // The delegate is cleared rather than left pointing at the destroyed manager, and single does
    // not take over although it still holds the card.
    EXPECT_EQ(card->GetSmartcardDelegate(), nullptr);
    EXPECT_EQ(card->GetReaderName(), CBinString("Reader A"));
    // With no delegate left to ask, the card is not reported absent.
    EXPECT_FALSE(card->IsCardAbsent());
}

TEST_F(CardTable, HistoricalBytesComeFromTheReadersOrTheGivenATR)
{
    FakeMonitor* monitor = nullptr;
    auto multi = MultiManager({"Reader A", "Reader B", "Reader C"}, &monitor);
    // In 3B 02 14 50 the second byte announces no interface bytes and two historical bytes, which
    // are 14 50. In the given ATR, 03 announces three: 41 42 43.
    monitor->atrs[0] = HexToBin(CBinString("3B 02 14 50"));
    // A lone 3B ends before the byte that tells how many historical bytes follow, so parsing
    // fails.
    monitor->atrs[2] = HexToBin(CBinString("3B"));
    CSingleSmartcardManager single(CBinString("Reader A"));
    const CBinString given = HexToBin(CBinString("3B 03 41 42 43"));
    const struct
    {
        const char* name;
        Prynn23Card::CPrynn23SmartcardDelegate* manager;
        unsigned long index;
        bool found;
        const char* historical;
    } cases[] = {
        {"the reader's ATR, not the given one", multi.get(), 0, true, "1450"},
        {"no card", multi.get(), 1, false, ""},
        {"an ATR that does not parse", multi.get(), 2, false, ""},
        {"a single manager parses the given ATR", &single, 5, true, "414243"},
    };
    for (const auto& c : cases)
    {
        // A fresh output for each case keeps bytes of an earlier success out of the cases that
        // must fail.
        CBinString historical;
        EXPECT_EQ(c.manager->GetATRHist(given, c.index, historical), c.found) << c.name;
        EXPECT_EQ(historical, HexToBin(CBinString(c.historical))) << c.name;
    }
}
} // namespace
