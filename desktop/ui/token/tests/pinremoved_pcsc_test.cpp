// The PIN change and unblock of Manage PIN/PUK with the card pulled, over the real token library
// through pcscd: the emulator (a program of its own, its contents kept in a state file) leaves the
// reader right after each command of the operation in turn, its write included, and the dialog names the
// removal, never a wrong or unusable PUK nor an unreadable PIN object. A card that leaves as the dialogs open
// is named removed too.
#include "ManagerPcscFixture.h"
#include "QMessageDialog.h"
#include "cardemu/bench/EmulatorProgram.h"
#include "token/QChangeLoginDialog.h"
#include "token/QManageLoginDialog.h"

#include "Configuration.h"
#include "QJavaCardManager.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest/QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace pinremoved_pcsc_test
{
namespace
{
const CK_SLOT_ID tokenSlot = 0xcd01;

class PinRemovedPcsc : public CardEmu::Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(usePrivateRegistry());
        PcscBenchTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        state = folder.filePath(QStringLiteral("card.state")).toStdString();
        ASSERT_EQ(manager.initialize(QStringLiteral(DUNVALE_MODULE_PATH)), 0u);
        initialised = true;
        QMessageDialog::clearShownBoxes();
    }
    void TearDown() override
    {
        card.reset();
        if (initialised)
            manager.finalize();
        QMessageDialog::clearShownBoxes();
        PcscBenchTest::TearDown();
    }

    // The demo token in reader 0, as the state file left it, with these emulator options; with
    // `trace`, its commands written there. Returns once pcscd shows it.
    void start(const std::vector<std::string>& options = {}, const QString& trace = QString())
    {
        std::vector<std::string> args = {"/bin/sh",
                                         "-c",
                                         "exec \"$0\" \"$@\"",
                                         DUNVALE_CARDEMU_PROGRAM,
                                         "--reader",
                                         "0",
                                         "--jc2",
                                         "--pkcs15",
                                         "--state",
                                         state};
        if (!trace.isEmpty())
        {
            args[2] = "exec \"$0\" \"$@\" 2> '" + trace.toStdString() + "'";
            args.push_back("--trace");
        }
        args.insert(args.end(), options.begin(), options.end());
        card = std::make_unique<CardEmu::Bench::EmulatorProgram>(args);
        ASSERT_NE(card->Line().find("card inserted"), std::string::npos);
        events = Pcsc().WaitForCardEvents(ReaderName(0), true, events);
        ASSERT_TRUE(events);
    }
    // The same, and returns once the library reads the token.
    void insert(const std::vector<std::string>& options = {}, const QString& trace = QString())
    {
        ASSERT_NO_FATAL_FAILURE(start(options, trace));
        ASSERT_TRUE(waitFor([this] { return present(); }, 60000)) << "the library does not read the token";
    }
    // The card out of the reader, pulled already or not; returns once pcscd says so.
    void remove()
    {
        card.reset();
        events = Pcsc().WaitForCardEvents(ReaderName(0), false, events);
        ASSERT_TRUE(events);
    }
    bool present()
    {
        CK_SLOT_INFO info{};
        CK_TOKEN_INFO token{};
        return manager.getSlotInfo(tokenSlot, &info) == 0 && (info.flags & CKF_TOKEN_PRESENT) != 0 &&
               manager.getTokenInfo(tokenSlot, &token) == 0;
    }
    template <typename Condition> static bool waitFor(Condition condition, int bound)
    {
        QElapsedTimer waited;
        waited.start();
        while (!condition())
        {
            if (waited.elapsed() > bound)
                return false;
            QThread::msleep(100);
        }
        return true;
    }
    CK_FLAGS flags()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(manager.getTokenInfo(tokenSlot, &info), 0u);
        return info.flags;
    }
    quint32 login(const QString& pin)
    {
        CK_SESSION_HANDLE session = 0;
        quint32 rv = manager.openSession(tokenSlot, &session);
        if (rv != 0)
            return rv;
        rv = manager.login(session, CKU_USER, pin);
        if (rv == 0)
            manager.logout(session);
        manager.closeSession(session);
        return rv;
    }
    void blockPin()
    {
        for (int i = 0; i < 20 && !(flags() & CKF_USER_PIN_LOCKED); ++i)
            EXPECT_NE(login(QStringLiteral("9999")), 0u);
        ASSERT_TRUE(flags() & CKF_USER_PIN_LOCKED) << "PIN not blocked";
    }
    // The commands the card got, as its trace has them.
    static int commands(const QString& trace)
    {
        QFile file(trace);
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        int n = 0;
        for (const QByteArray& line : file.readAll().split('\n'))
            n += line.startsWith("> ") ? 1 : 0;
        return n;
    }
    QStringList boxTexts() const
    {
        QStringList texts;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            texts << box.text;
        return texts;
    }

    QTemporaryDir folder;
    std::string state;
    std::unique_ptr<CardEmu::Bench::EmulatorProgram> card;
    std::optional<unsigned> events;
    QPKCSManager manager;
    bool initialised = false;
};

struct PulledOperation
{
    const char* name;
    int mode;
    const char* current;
    const char* next;
    bool blockedFirst;
};

const PulledOperation pulledOperations[] = {
    {"ChangePIN", QChangeLoginDialog::ChangeUserPIN, "1234", "5678", false},
    {"UnblockPIN", QChangeLoginDialog::UnlockUserPIN, "87654321", "4321", true},
};

void PrintTo(const PulledOperation& operation, std::ostream* out)
{
    *out << operation.name;
}

class PulledAtEachCommand : public PinRemovedPcsc, public ::testing::WithParamInterface<PulledOperation>
{
  protected:
    // The dialog of the operation typed in and confirmed: true when it ended done; `errors` gets
    // what it reported, the boxes what it showed.
    bool run(const PulledOperation& operation, QStringList* errors)
    {
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(1);
        QChangeLoginDialog dialog(&manager, tokenSlot, operation.mode, nullptr);
        if (dialog.tokenRemoved())
            return false;
        QObject::connect(&dialog, &QChangeLoginDialog::messageError,
                         [errors](const QString& text) { *errors << text; });
        dialog.show();
        QTest::keyClicks(dialog.findChild<QLineEdit*>("PINEdit"), QLatin1String(operation.current));
        QTest::keyClicks(dialog.findChild<QLineEdit*>("newPINEdit"), QLatin1String(operation.next));
        QTest::keyClicks(dialog.findChild<QLineEdit*>("confirmNewPINEdit"), QLatin1String(operation.next));
        auto* ok = dialog.findChild<QPushButton*>("okButton");
        EXPECT_TRUE(ok->isEnabled());
        ok->click();
        return dialog.result() == 1;
    }
};

// The card leaves right after each command the operation sends in turn, from the dialog's first
// look at the PIN to the change itself, the commands counted in a traced run: every cut one says
// the token was removed, and names neither the PUK nor the PIN object.
TEST_P(PulledAtEachCommand, TheBoxNamesTheRemoval)
{
    const PulledOperation& operation = GetParam();
    ASSERT_NO_FATAL_FAILURE(insert());
    if (operation.blockedFirst)
    {
        ASSERT_NO_FATAL_FAILURE(blockPin());
    }
    ASSERT_NO_FATAL_FAILURE(remove());
    const QString kept = folder.filePath(QStringLiteral("before.state"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(state), kept));
    const auto restore = [&]
    {
        QFile::remove(QString::fromStdString(state));
        return QFile::copy(kept, QString::fromStdString(state));
    };

    // The traced run: the commands before the dialog, then those of the whole operation.
    const QString trace = folder.filePath(QStringLiteral("trace.txt"));
    ASSERT_NO_FATAL_FAILURE(insert({}, trace));
    const int before = commands(trace);
    QStringList errors;
    ASSERT_TRUE(run(operation, &errors)) << qPrintable(errors.join('|'));
    const int after = commands(trace);
    ASSERT_NO_FATAL_FAILURE(remove());
    ASSERT_GT(after, before);

    int cut = 0;
    for (int n = before + 1; n <= after; ++n)
    {
        SCOPED_TRACE("pulled after command " + std::to_string(n));
        ASSERT_TRUE(restore());
        ASSERT_NO_FATAL_FAILURE(start({"--pull-after-command", std::to_string(n)}));
        // The library's own look at the card may take a command more or less than in the traced
        // run: a card gone before the token could be read is no case of the operation.
        if (!waitFor([this] { return present(); }, 10000))
        {
            ASSERT_NO_FATAL_FAILURE(remove());
            continue;
        }
        errors.clear();
        const bool completed = run(operation, &errors);
        const std::string said = card->Stop();
        ASSERT_NO_FATAL_FAILURE(remove());
        const QStringList shown = errors + boxTexts();
        if (completed)
        {
            EXPECT_EQ(shown, QStringList());
            continue;
        }
        ++cut;
        EXPECT_NE(said.find("card pulled"), std::string::npos)
            << "failed without a pull: " << qPrintable(shown.join('|'));
        ASSERT_EQ(shown.size(), 1) << qPrintable(shown.join('|'));
        EXPECT_TRUE(shown[0].contains(QStringLiteral("removed"))) << qPrintable(shown[0]);
        EXPECT_FALSE(shown[0].contains(QStringLiteral("PUK"))) << qPrintable(shown[0]);
        EXPECT_FALSE(shown[0].contains(QStringLiteral("pin object"))) << qPrintable(shown[0]);
    }
    EXPECT_GT(cut, 0) << "no command was cut";
}

INSTANTIATE_TEST_SUITE_P(Operations, PulledAtEachCommand, ::testing::ValuesIn(pulledOperations),
                         [](const ::testing::TestParamInfo<PulledOperation>& info)
                         { return std::string(info.param.name); });

// The card leaves before the dialogs open (the user pulled it as the unblock began): the chooser
// says the token was removed instead of blaming the PUK, and the change dialog says so instead of
// failing to query the PIN object, and is not to be shown.
TEST_F(PinRemovedPcsc, DialogsOpenedOnAPulledCardSayItWasRemoved)
{
    if (configurationSettings == nullptr)
        configurationSettings = new QMap<QString, QString>();
    configurationSettings->clear();
    for (const char* key : {"Actions/ManagePINPUKAction", "Actions/ChangePINAction",
                            "Actions/UnlockPINAction", "Actions/ChangePUKAction"})
        configurationSettings->insert(QString::fromLatin1(key), QStringLiteral("on"));
    ASSERT_NO_FATAL_FAILURE(insert());
    ASSERT_NO_FATAL_FAILURE(blockPin());
    // Gone from the reader; the library may or may not have seen it go yet.
    card.reset();
    QJavaCardManager javaCard;
    {
        QManageLoginDialog chooser(&manager, &javaCard, tokenSlot, nullptr);
        const auto* reason = chooser.findChild<QLabel*>("reasonLabel");
        ASSERT_NE(reason, nullptr);
        EXPECT_TRUE(reason->text().contains(QStringLiteral("removed"))) << qPrintable(reason->text());
        EXPECT_FALSE(reason->text().contains(QStringLiteral("its PUK"))) << qPrintable(reason->text());
    }
    for (int mode : {int(QChangeLoginDialog::ChangeUserPIN), int(QChangeLoginDialog::UnlockUserPIN)})
    {
        QMessageDialog::clearShownBoxes();
        QMessageDialog::setNextAnswer(1);
        QChangeLoginDialog dialog(&manager, tokenSlot, mode, nullptr);
        EXPECT_TRUE(dialog.tokenRemoved());
        ASSERT_EQ(boxTexts().size(), 1);
        EXPECT_TRUE(boxTexts()[0].contains(QStringLiteral("removed"))) << qPrintable(boxTexts()[0]);
        EXPECT_FALSE(boxTexts()[0].contains(QStringLiteral("pin object"))) << qPrintable(boxTexts()[0]);
    }
    events = Pcsc().WaitForCardEvents(ReaderName(0), false, events);
    ASSERT_TRUE(events);
    configurationSettings->clear();
}

} // namespace
} // namespace pinremoved_pcsc_test
