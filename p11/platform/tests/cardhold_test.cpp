// The card hold on its own: the transaction a card lock leaves behind, kept for the next lock of
// the process or ended by the keeper thread, with the PC/SC calls counted instead of made.
#include "CardHold.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace cardhold_test
{
using Prynn23Card::CCardHold;
using std::chrono::milliseconds;

// The transactions begun and ended, and whether beginning fails.
struct Card
{
    std::recursive_mutex mutex;
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
    bool refuse = false;

    std::unique_ptr<CCardHold> Hold(milliseconds keepFor)
    {
        return std::make_unique<CCardHold>(
            mutex,
            [this](bool)
            {
                if (refuse)
                    return true;
                ++begun;
                return false;
            },
            [this]
            {
                ++ended;
                return false;
            },
            keepFor);
    }
};

// A lock as the card object takes it: the hold's start, under the card mutex.
CCardHold::Start Lock(Card& card, CCardHold& hold, uint64_t& serial)
{
    std::lock_guard<std::recursive_mutex> guard(card.mutex);
    return hold.Open(true, serial);
}

bool Unlock(Card& card, CCardHold& hold, uint64_t serial, bool keep = true)
{
    std::lock_guard<std::recursive_mutex> guard(card.mutex);
    return hold.Close(serial, keep);
}

// Waits for the condition itself, for a minute at most.
template <class Condition> bool Eventually(Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!condition() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(1));
    return condition();
}

TEST(CardHold, TheNextLockGoesOnInTheTransactionTheLastOneLeft)
{
    Card card;
    auto hold = card.Hold(std::chrono::minutes(1));
    uint64_t serial = 0;
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 7));
    EXPECT_EQ(CCardHold::Start::Kept, Lock(card, *hold, serial));
    EXPECT_EQ(7u, serial) << "the lock goes on as the one whose transaction it is";
    EXPECT_EQ(1, card.begun);
    EXPECT_EQ(0, card.ended);
}

TEST(CardHold, NoIdleTimeOrNoConnectionKeepsNothing)
{
    struct Case
    {
        const char* name;
        milliseconds keepFor;
        bool keep;
    };
    const Case cases[] = {{"no idle time", milliseconds(0), true},
                          {"the card object says no", std::chrono::minutes(1), false}};
    for (const Case& c : cases)
    {
        Card card;
        auto hold = card.Hold(c.keepFor);
        uint64_t serial = 0;
        ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial)) << c.name;
        ASSERT_TRUE(Unlock(card, *hold, 1, c.keep)) << c.name;
        EXPECT_EQ(1, card.ended) << c.name;
        EXPECT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial)) << c.name;
        EXPECT_EQ(2, card.begun) << c.name;
    }
}

TEST(CardHold, TheKeeperEndsTheTransactionWhenTheIdleTimeIsUp)
{
    Card card;
    auto hold = card.Hold(milliseconds(5));
    uint64_t serial = 0;
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 1));
    EXPECT_TRUE(Eventually([&] { return card.ended == 1; }));
    EXPECT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial)) << "the ended transaction is not taken";
}

TEST(CardHold, EndingAndTheHoldsEndLeaveNoTransactionBehind)
{
    Card card;
    auto hold = card.Hold(std::chrono::minutes(1));
    uint64_t serial = 0;
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 1));
    {
        std::lock_guard<std::recursive_mutex> guard(card.mutex);
        hold->End();
        hold->End();
    }
    EXPECT_EQ(1, card.ended) << "a transaction is ended once";
    ASSERT_EQ(CCardHold::Start::Begun, Lock(card, *hold, serial));
    ASSERT_TRUE(Unlock(card, *hold, 2));
    hold.reset();
    EXPECT_EQ(2, card.ended);
}

TEST(CardHold, ATransactionRefusedIsNoLock)
{
    Card card;
    card.refuse = true;
    auto hold = card.Hold(std::chrono::minutes(1));
    uint64_t serial = 0;
    EXPECT_EQ(CCardHold::Start::Failed, Lock(card, *hold, serial));
    hold.reset();
    EXPECT_EQ(0, card.ended);
}
} // namespace cardhold_test
