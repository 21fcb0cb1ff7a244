// The token manager over the real token library, through pcscd and vpcd's
// readers: the Java Card v2 demo token in reader 0, the emulator's plain demo
// card in reader 1.
#pragma once

#include "QPKCSManager.h"
#include "cardemu/Bytes.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

// Long enough for a loaded machine; only a hang ever reaches it.
constexpr std::chrono::seconds kHang{60};

// A registry of this process's own, so the library binds pcsc-lite whatever the user's names.
inline bool usePrivateRegistry()
{
    static QString home;
    if (home.isEmpty())
    {
        char pattern[] = "/tmp/zedka-model-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr || !QDir(dir).mkpath(".morvane"))
            return false;
        QFile registry(QString::fromLocal8Bit(dir) + "/.morvane/registry");
        if (!registry.open(QIODevice::WriteOnly) || registry.write("REGEDIT4\r\n\r\n") < 0)
            return false;
        home = QString::fromLocal8Bit(dir);
        setenv("DUNVALE_HOME", dir, 1);
    }
    return true;
}

inline QByteArray field(const CK_UTF8CHAR* text, int size)
{
    return QByteArray(reinterpret_cast<const char*>(text), size);
}

inline QByteArray padded(const QByteArray& text, int size)
{
    return text + QByteArray(size - text.size(), ' ');
}

class ManagerPcsc : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(usePrivateRegistry());
        PcscBenchTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            InsertCard(0, CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                                CardEmu::FromHex(DUNVALE_HOST_STATEMENT),
                                                CardEmu::Jc2Options(), false, nullptr, 1024)));
        ASSERT_NO_FATAL_FAILURE(InsertCard(1));
        ASSERT_EQ(manager.initialize(QStringLiteral(DUNVALE_MODULE_PATH)), 0u);
        initialised = true;
    }
    void TearDown() override
    {
        if (initialised)
            manager.finalize();
        PcscBenchTest::TearDown();
    }
    // 0 when the user PIN logs in, in a session of its own.
    quint32 userLogin(const QString& pin)
    {
        CK_SESSION_HANDLE session = 0;
        quint32 rv = manager.openSession(0xCD01, &session);
        if (rv != 0)
            return rv;
        rv = manager.login(session, CKU_USER, pin);
        if (rv == 0 && manager.loggedIn(session, CKU_USER) != 0)
            rv = 0xFFFFFFFF;
        if (rv == 0)
            manager.logout(session);
        manager.closeSession(session);
        return rv;
    }

    QPKCSManager manager;
    bool initialised = false;
};
