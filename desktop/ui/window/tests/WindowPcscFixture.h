// The main window over the real token library, through pcscd and vpcd's readers,
// with the cards a test puts in.
#pragma once

#include "Configuration.h"
#include "MainWindow.h"
#include "ManagerPcscFixture.h"
#include "cardemu/MakerApplet.h"

#include <QLabel>
#include <QSignalSpy>

#include <memory>
#include <vector>

// The demo token with a 1024-bit key: quicker to make than the delivered 2048 bits.
inline std::shared_ptr<CardEmu::Card> demoToken()
{
    return CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                 CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(), false,
                                 nullptr, 1024);
}

inline std::shared_ptr<CardEmu::Card> blankApplet()
{
    return CardEmu::MakeJc2Card(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options());
}

class WindowPcsc : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(usePrivateRegistry());
        PcscBenchTest::SetUp();
    }
    void TearDown() override
    {
        window.reset();
        if (configurationSettings != nullptr)
            configurationSettings->clear();
        PcscBenchTest::TearDown();
    }
    // The window with the tokens page and these "on" keys, after its first reading of the tokens.
    void open(std::initializer_list<const char*> keys = {})
    {
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        configurationSettings->insert("System/PKC11LibPath", QStringLiteral(DUNVALE_MODULE_PATH));
        configurationSettings->insert("System/JAVACARDLibPath", QStringLiteral(DUNVALEJC_PATH));
        configurationSettings->insert("Menus/TokenMenu", "on");
        for (const char* key : keys)
            configurationSettings->insert(QString::fromLatin1(key), QStringLiteral("on"));
        window = std::make_unique<MainWindow>(nullptr);
        QSignalSpy passes(window.get(), &MainWindow::tokensRefreshed);
        ASSERT_TRUE(passes.wait(60000));
    }

    // The window shown (dialogs are overlays: they show only over a shown window), each text of
    // its status line kept in `statuses`.
    void showCollectingStatuses()
    {
        window->show();
        QObject::connect(window.get(), &MainWindow::mainStatusChanged, window.get(),
                         [this]
                         {
                             const QString text = window->findChild<QLabel*>("mainStatusLabel")->text();
                             if (!text.isEmpty())
                                 statuses << text;
                         });
    }
    // A login in a session of its own: CKU_USER with the PIN, or CKU_SO with the PUK.
    quint32 loginElsewhere(CK_SLOT_ID slot, const QString& pin, CK_USER_TYPE user = CKU_USER)
    {
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        const quint32 opened = manager->openSession(slot, &session);
        if (opened != 0)
            return opened;
        const quint32 rv = manager->login(session, user, pin);
        if (rv == 0)
            manager->logout(session);
        manager->closeSession(session);
        return rv;
    }
    CK_FLAGS tokenFlags(CK_SLOT_ID slot)
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(window->tokenManager()->getTokenInfo(slot, &info), 0u);
        return info.flags;
    }
    // The change dialog's step that types the current and the new value and presses OK.
    static QString changeStep(const char* current, const char* next)
    {
        return QStringLiteral(
                   "QChangeLoginDialog: type PINEdit=%1; type newPINEdit=%2; type confirmNewPINEdit=%2; "
                   "press okButton")
            .arg(QLatin1String(current), QLatin1String(next));
    }

    // The objects of `slot` that match, seen through a logged-in session of the window's manager.
    int countObjects(CK_SLOT_ID slot, std::vector<CK_ATTRIBUTE> search)
    {
        QPKCSManager* manager = window->tokenManager();
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(manager->openSession(slot, &session), 0u);
        QVector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(manager->findObjects(session, search.data(), CK_ULONG(search.size()), &found), 0u);
        manager->closeSession(session);
        return found.size();
    }

    std::unique_ptr<MainWindow> window;
    QStringList statuses;
};
