// Name lookups on a thread of their own: written-out addresses need no name service, an answer
// wakes the waiter, and a lookup nobody waits for any more ends with its resolver.
#include "NameLookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <thread>

// Own names: this file shares a translation unit with others in unity builds.
namespace namelookup_test
{

namespace
{
// A name service that answers each question only once the test opens it.
struct Gate
{
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int asked = 0;

    NameLookup::Result hold(const NameLookup::Result& answer)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++asked;
        opened.wait(lock, [&] { return open; });
        return answer;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
    int questions()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }
};

bool readableWithin(int fd, int milliseconds)
{
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    return poll(&entry, 1, milliseconds) > 0;
}

class NameLookupTest : public ::testing::Test
{
  protected:
    void TearDown() override { NameLookup::setResolver(nullptr); }
};
} // namespace

TEST_F(NameLookupTest, AddressesWrittenOutAskNoNameService)
{
    std::atomic<int> asked{0};
    NameLookup::setResolver(
        [&](const QByteArray&)
        {
            ++asked;
            return NameLookup::Result{EAI_NONAME, {}};
        });
    for (const char* address : {"127.0.0.1", "::1", "192.0.2.17"})
    {
        SCOPED_TRACE(address);
        const NameLookup lookup{QByteArray(address)};
        ASSERT_TRUE(lookup.isDone());
        EXPECT_EQ(lookup.result().error, 0);
        EXPECT_EQ(lookup.result().addresses, QVector<QByteArray>{QByteArray(address)});
    }
    EXPECT_EQ(asked, 0);
}

// What the name service answers reaches the waiter, who is woken through the lookup's descriptor.
TEST_F(NameLookupTest, TheAnswerWakesTheWaiter)
{
    const struct
    {
        const char* what;
        NameLookup::Result answer;
    } cases[] = {
        {"two addresses", {0, {"192.0.2.7", "2001:db8::7"}}},
        {"no such name", {EAI_NONAME, {}}},
        {"the name service gave up", {EAI_AGAIN, {}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        QByteArray asked;
        NameLookup::setResolver(
            [&](const QByteArray& host)
            {
                asked = host;
                return c.answer;
            });
        const NameLookup lookup{QByteArray("responder.example")};
        ASSERT_TRUE(readableWithin(lookup.readyFd(), 30000));
        ASSERT_TRUE(lookup.isDone());
        EXPECT_EQ(asked, QByteArray("responder.example"));
        EXPECT_EQ(lookup.result().error, c.answer.error);
        EXPECT_EQ(lookup.result().addresses, c.answer.addresses);
    }
}

// A name service that does not answer keeps no one: the lookup is given up at once, and its thread
// ends when the resolver returns, dropping what it held.
TEST_F(NameLookupTest, AnAbandonedLookupEndsWithItsResolver)
{
    auto gate = std::make_shared<Gate>();
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> heldByTheThread = held;
    NameLookup::setResolver(
        [gate, held](const QByteArray&) {
            return gate->hold(NameLookup::Result{0, {"192.0.2.9"}});
        });
    held.reset();
    auto lookup = std::make_unique<NameLookup>(QByteArray("unanswered.example"));
    for (int tries = 0; gate->questions() == 0 && tries < 3000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(gate->questions(), 1);
    EXPECT_FALSE(lookup->isDone());
    EXPECT_FALSE(readableWithin(lookup->readyFd(), 100));
    // Giving up returns while the resolver still holds the question.
    auto givenUp = std::async(std::launch::async, [&] { lookup.reset(); });
    const bool returned = givenUp.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    gate->release();
    ASSERT_TRUE(returned);
    NameLookup::setResolver(nullptr);
    for (int tries = 0; !heldByTheThread.expired() && tries < 3000; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(heldByTheThread.expired());
}

} // namespace namelookup_test
