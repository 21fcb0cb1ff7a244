// The certificate cache read by one thread while another refreshes it, as the
// main window reads it while the worker's object operations re-read a token.
#include "CacheFixture.h"
#include "SystemCertificates.h"

#include <atomic>
#include <thread>

namespace
{
class CacheThreads : public CacheFixture
{
};

TEST_F(CacheThreads, ReadersSeeWholeSlotsWhileAWriterRefreshes)
{
    fake.AddSlot(0x1, CKF_TOKEN_PRESENT, "Reader 0", "One");
    fake.AddSlot(0x2, CKF_TOKEN_PRESENT, "Reader 1", "Two");
    addCertificate(0x1, certs().leaf, "leaf");
    addCertificate(0x1, certs().inter, "inter");
    addCertificate(0x2, certs().root, "root");
    start();
    manager.cacheCertificates(0x1, 0x10);
    manager.cacheCertificates(0x2, 0x10);

    std::atomic<bool> done{false};
    std::thread worker(
        [&]
        {
            for (int i = 0; i < 100; ++i)
                manager.cacheCertificates(i % 2 == 0 ? 0x1 : 0x2, 0x40);
            done = true;
        });
    int rounds = 0;
    while (!done || rounds == 0)
    {
        ++rounds;
        QVector<QSystemCertificate*> copies;
        manager.enumerateCertificates(&copies);
        // A refresh replaces a slot's records at once: never half a slot.
        EXPECT_EQ(copies.size(), 3);
        qDeleteAll(copies);
        QVector<QSystemCertificate*> chain;
        EXPECT_EQ(SystemCertificates::enumerateSystemCACertificates(sha1Of(certs().leaf), chain, &manager),
                  0u);
        EXPECT_EQ(chain.size(), 2);
    }
    worker.join();
    EXPECT_EQ(listed().size(), 3u);
}
} // namespace
