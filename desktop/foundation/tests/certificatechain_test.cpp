/*
 * Checks CertificateChain as a holder of three separate lists, CA, ROOT and MY, in which a call to
 * a setter appends one entry. The first two tests use it on one thread, for its contents and for
 * the lines its getters and setters log. The last one emits a chain from ChainSender to a
 * ChainReceiver living on a worker thread, then waits on an atomic flag before comparing what
 * arrived.
 */
#include "CertificateChain.h"
#include "LogCapture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace
{
class ChainSender : public QObject
{
    Q_OBJECT
  signals:
    void chainReady(CertificateChain chain);
};

class ChainReceiver : public QObject
{
    Q_OBJECT
  public slots:
    void take(CertificateChain chain)
    {
        // The chain and the thread are written before the flag. The release store pairs with the
        // acquire load in the waiting test, so a reader that sees 1 also sees both fields filled.
        received = chain;
        thread = QThread::currentThread();
        done.storeRelease(1);
    }

  public:
    CertificateChain received;
    QThread* thread = nullptr;
    QAtomicInt done;
};

TEST(CertificateChain, ListsGrowByAppendsAndGettersReturnCopies)
{
    CertificateChain chain;
    EXPECT_TRUE(chain.caIsEmpty());
    EXPECT_TRUE(chain.rootIsEmpty());
    EXPECT_TRUE(chain.myIsEmpty());
    EXPECT_TRUE(chain.getCertsCA_List().isEmpty());

    chain.setCertsCA_List("one");
    chain.setCertsCA_List("two");
    chain.setCertsCA_List("one");
    chain.setCertsCA_List(QByteArray());
    chain.setCertsMY_List("mine");
    // Four appends give four entries in call order: the repeated "one" is not merged and the null
    // array is not dropped.
    EXPECT_EQ(chain.getCertsCA_List(), (QList<QByteArray>{"one", "two", "one", QByteArray()}));
    EXPECT_TRUE(chain.rootIsEmpty());
    EXPECT_FALSE(chain.myIsEmpty());
    EXPECT_EQ(chain.getCertsMY_List(), QList<QByteArray>{"mine"});

    QList<QByteArray> copy = chain.getCertsCA_List();
    copy.clear();
    EXPECT_EQ(chain.getCertsCA_List().size(), 4);

    CertificateChain assigned = chain;
    // Appended after the copy was made, so it may show up in chain but not in assigned.
    chain.setCertsROOT_List("root");
    EXPECT_TRUE(assigned.rootIsEmpty());
    EXPECT_EQ(chain.getCertsROOT_List(), QList<QByteArray>{"root"});
}

TEST(CertificateChain, CountsAndSizesAreLogged)
{
    QTemporaryDir dir;
    const QString text = debugLogOf(dir.filePath("chain.log"),
                                    []
                                    {
                                        CertificateChain chain;
                                        chain.getCertsROOT_List();
                                        // Five bytes, hence the size 5 expected in the log below.
                                        chain.setCertsMY_List("12345");
                                        chain.getCertsMY_List();
                                    });
    EXPECT_TRUE(text.contains("The list of ROOT certificates has  0  certificate(s)")) << qPrintable(text);
    EXPECT_TRUE(text.contains("Size of the MY certificate =  5")) << qPrintable(text);
    EXPECT_TRUE(text.contains("The list of MY certificates has  1  certificate(s)")) << qPrintable(text);
}

TEST(CertificateChain, ArrivesWholeThroughAQueuedSignal)
{
    // A queued connection stores its arguments by metatype, so the type has to be registered
    // before the connect and the emit.
    ASSERT_NE(qRegisterMetaType<CertificateChain>("CertificateChain"), 0);
    EXPECT_EQ(QMetaType::type("CertificateChain"), qMetaTypeId<CertificateChain>());
    QThread worker;
    ChainReceiver receiver;
    receiver.moveToThread(&worker);
    ChainSender sender;
    QObject::connect(&sender, &ChainSender::chainReady, &receiver, &ChainReceiver::take,
                     Qt::QueuedConnection);
    worker.start();

    CertificateChain chain;
    chain.setCertsCA_List("ca1");
    chain.setCertsCA_List("ca2");
    chain.setCertsROOT_List("root");
    chain.setCertsMY_List("my");
    emit sender.chainReady(chain);
    // The queued event already holds its own copy of the chain, so this entry must be absent from
    // the two CA entries compared below.
    chain.setCertsCA_List("late");

    QElapsedTimer clock;
    clock.start();
    while (!receiver.done.loadAcquire() && !clock.hasExpired(10000))
        QThread::msleep(5);
    // The worker is stopped before the ASSERT, because an early return would otherwise destroy a
    // QThread that is still running.
    worker.quit();
    worker.wait();
    ASSERT_TRUE(receiver.done.loadAcquire());
    EXPECT_EQ(receiver.thread, &worker);
    EXPECT_EQ(receiver.received.getCertsCA_List(), (QList<QByteArray>{"ca1", "ca2"}));
    EXPECT_EQ(receiver.received.getCertsROOT_List(), QList<QByteArray>{"root"});
    EXPECT_EQ(receiver.received.getCertsMY_List(), QList<QByteArray>{"my"});
}
} // namespace

#include "certificatechain_test.moc"
