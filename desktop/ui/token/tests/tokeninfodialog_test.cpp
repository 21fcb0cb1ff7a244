// The token information dialog over the fake module and the fake Java Card library:
// its rows, copy, copy all, save and slot events.
#include "ColumnFit.h"
#include "Configuration.h"
#include "FakeJavaCard.h"
#include "FakeModule.h"
#include "FileDialogs.h"
#include "LogCapture.h"
#include "QJavaCardManager.h"
#include "QMessageDialog.h"
#include "ProductRegistry.h"
#include "QPKCSManager.h"
#include "dunvale_vendor.h"
#include "TokenFixture.h"
#include "token/QShowTokenInfoDialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace tokeninfodialog_test
{

namespace
{
// The one slot the tests fill. It is not 0, because the dialog takes slot 0 as no slot at all.
const CK_SLOT_ID slot = 0x7;
// The flags of a token in normal use; cases add or replace bits to reach the other states.
const CK_FLAGS ready = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;

// Fills a PKCS#11 text field: padded with blanks and without a terminating zero. Longer text is
// cut at the field's size, so "Dunvale" in a 32-byte field is 7 letters and 25 blanks.
void fixed(CK_UTF8CHAR* field, size_t size, const char* text)
{
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

// Translations of the dialog's own texts, for texts of an exact length.
class Texts : public QTranslator
{
  public:
    std::map<QString, QString> map;
    // No translation file is loaded, so the base class would call itself empty; false tells Qt
    // that there are texts to use.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        // Other contexts get a null string, on which Qt goes on to the next translator or to the
        // source text. The same happens below for a source that is not in the map.
        if (QLatin1String(context) != QLatin1String("QShowTokenInfoDialog"))
            return QString();
        auto it = map.find(QString::fromUtf8(source));
        return it == map.end() ? QString() : it->second;
    }
};

// What addToken() reports for the slot. The defaults describe a healthy token, so a test changes
// only the field it is about.
struct Token
{
    std::string label = "JC2 Demo Token";
    // Padded by hand to the full 16 characters, because the model is copied as it stands and some
    // cases depend on its last two characters.
    std::string model = "JC2 v2.1        ";
    std::string serial = "0011223344556677";
    CK_FLAGS flags = ready;
    // Public memory leaves 32767 - 1000 = 31767 bytes used, private 20480 - 10239 = 10241.
    CK_ULONG totalPublic = 32767, freePublic = 1000, totalPrivate = 20480, freePrivate = 10239;
};

// PIN credential attributes: unset ones are left out (their read fails).
struct Pin
{
    // A negative number means unset for the numeric fields, an empty string for lastChange. Zero
    // is a real value that the token reports.
    long long timeout = 300;
    std::string lastChange;
    long long maxTries = 3;
    long long triesLeft = 3;
};

// Fixture with one token, two fake libraries and a Dunvale home in a temporary folder. The usual
// order is addToken(), start(), open(), then reading the rows. Tests that loop over cases reset
// the fake first, and end a case by dropping the dialog and finalizing the manager before the next
// start().
class TokenInfoDialogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake.ok());
        ASSERT_TRUE(jc.ok());
        ASSERT_TRUE(home.isValid());
        // Clears what an earlier test may have left in the fakes, so that slots, answers and
        // refusals start from nothing.
        fake.Reset();
        jc.Reset();
        // Set before the registry is written and before a dialog opens, so that the product's
        // settings are looked up in the temporary folder.
        homeVariable = std::make_unique<ScopedDunvaleHome>(home.path());
        writeRegistry("");
        // The map is a global that outlives the test: it is created once, and TearDown() empties
        // it without deleting it.
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        // An unusual colour, so that the styling check cannot pass on a default.
        configurationSettings->insert(QStringLiteral("Theme/PRIMARY_FONTCOLOR"), QStringLiteral("#123456"));
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        // File dialogs are to answer from the script only, since nobody is there to close a real
        // one.
        FileDialogs::setAnswersOnly(true);
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        // Done while the fake module is still alive; the members are destroyed only after
        // TearDown().
        manager.finalize();
        FileDialogs::clearAnswers();
        QMessageDialog::clearShownBoxes();
        configurationSettings->clear();
        homeVariable.reset();
    }

    // Replaces the product registry in the temporary home with the given card sections. An empty
    // argument registers no card, which is the state SetUp() leaves.
    void writeRegistry(const QByteArray& cards)
    {
        ASSERT_TRUE(writeProductRegistry(home.path(), "\"ProductName\"=\"Morvane\"\n", cards));
    }

    // Puts the token in the slot and, if pin is given, a user PIN credential with the attributes
    // that are set. Without a pin the token has no such credential here, and the rows read from it
    // have no source.
    void addToken(const Token& token, const Pin* pin = nullptr)
    {
        fake.AddSlot(slot, CKF_TOKEN_PRESENT, "Reader A", token.label.c_str());
        // Zeroed first, so fields not set below, and the rest of a model shorter than 16
        // characters, are zero bytes.
        CK_TOKEN_INFO info{};
        fixed(info.label, sizeof info.label, token.label.c_str());
        fixed(info.manufacturerID, sizeof info.manufacturerID, "Dunvale");
        // Copied without padding, unlike the other texts: the 8 characters "0A1903C0" are followed
        // by 8 zero bytes.
        std::memcpy(info.model, token.model.c_str(), std::min(sizeof info.model, token.model.size()));
        fixed(info.serialNumber, sizeof info.serialNumber, token.serial.c_str());
        info.flags = token.flags;
        info.ulMaxPinLen = 8;
        info.ulMinPinLen = 4;
        info.ulTotalPublicMemory = token.totalPublic;
        info.ulFreePublicMemory = token.freePublic;
        info.ulTotalPrivateMemory = token.totalPrivate;
        info.ulFreePrivateMemory = token.freePrivate;
        // Replaces the record that AddSlot() made from the label, so it has to come after it.
        fake.SetTokenInfo(slot, &info);
        if (pin == nullptr)
            return;
        std::vector<CK_ATTRIBUTE> attributes;
        numbers.clear();
        // The attributes point into this vector. Room for all three numbers up front keeps it from
        // moving its storage, which would leave the earlier pointers dangling. A fourth number
        // needs a larger reserve.
        numbers.reserve(3);
        auto number = [&](CK_ATTRIBUTE_TYPE type, long long value)
        {
            // Leaves the attribute out altogether, so that reading it fails, instead of storing a
            // negative value as a huge unsigned one.
            if (value < 0)
                return;
            numbers.push_back(CK_ULONG(value));
            attributes.push_back({type, &numbers.back(), sizeof(CK_ULONG)});
        };
        number(CKA_AUTH_TIMEOUT, pin->timeout);
        number(CKA_CRED_MAX_TRIES, pin->maxTries);
        number(CKA_TRIES_REMAINING, pin->triesLeft);
        if (!pin->lastChange.empty())
            attributes.push_back(
                {CKA_CRED_LAST_CHANGE, const_cast<char*>(pin->lastChange.data()), pin->lastChange.size()});
        fake.AddCredential(slot, CKAID_USER_PIN, attributes.data(), CK_ULONG(attributes.size()));
    }

    // Loads both fakes through the managers. The slot should be described before this; a failed
    // ASSERT ends only this function, not the calling test.
    void start()
    {
        ASSERT_EQ(manager.initialize(fake.path()), 0u);
        ASSERT_EQ(javaCard.initialize(jc.path()), 0u);
        // Marks after loading, so that transcripts hold only what the dialog asks for.
        fake.mark();
        jc.mark();
    }

    // The window is the Qt parent, yet the pointer owns the dialog: deleting a child first takes
    // it off its parent, so nothing is deleted twice. The dialog has to go before the fixture's
    // window.
    std::unique_ptr<QShowTokenInfoDialog> open(CK_SLOT_ID id = slot)
    {
        return std::make_unique<QShowTokenInfoDialog>(&manager, &javaCard, id, &window);
    }

    static QTreeWidget* tree(QDialog* dialog)
    {
        return dialog->findChild<QTreeWidget*>(QStringLiteral("informationTreeWidget"));
    }

    // "name=value" per row, in table order.
    static QStringList rows(QDialog* dialog)
    {
        QStringList list;
        QTreeWidget* t = tree(dialog);
        // A missing tree gives an empty list, so the comparison fails with a message instead of
        // crashing.
        for (int i = 0; t != nullptr && i < t->topLevelItemCount(); ++i)
            list << t->topLevelItem(i)->text(0) + QLatin1Char('=') + t->topLevelItem(i)->text(1);
        return list;
    }

    // The value of the row called `name`; "(none)" when there is no such row.
    static QString row(QDialog* dialog, const QString& name)
    {
        for (const QString& line : rows(dialog))
            if (line.startsWith(name + QLatin1Char('=')))
                return line.mid(name.size() + 1);
        return QStringLiteral("(none)");
    }

    // Compares the whole text including the ampersand, which keeps "&Copy" apart from "&Copy all".
    // When no action has the text nothing happens, so callers check the effect.
    static void trigger(QDialog* dialog, const QString& text)
    {
        for (QAction* action : tree(dialog)->actions())
            if (action->text() == text)
                action->trigger();
    }

    QString readerLine() const { return QStringLiteral("reader=Reader A"); }

    // Members are destroyed in reverse order: the managers and the window go before the fake
    // libraries they work with, and homeVariable before the folder it points to.
    FakeModule fake;
    FakeJavaCard jc;
    QPKCSManager manager;
    QJavaCardManager javaCard;
    QWidget window;
    QTemporaryDir home;
    QTemporaryDir out;
    std::unique_ptr<ScopedDunvaleHome> homeVariable;
    std::vector<CK_ULONG> numbers;
};

TEST_F(TokenInfoDialogTest, SlotZeroShowsNothingAndAsksTheTokenNothing)
{
    addToken(Token());
    start();
    // The token is in slot 7, so the empty transcripts show that slot 0 is not even looked up.
    auto dialog = open(0);
    EXPECT_EQ(tree(dialog.get())->topLevelItemCount(), 0);
    EXPECT_EQ(tree(dialog.get())->columnCount(), 2);
    EXPECT_EQ(fake.transcript(), "");
    EXPECT_EQ(jc.transcript(), "");

    // Saving still works without rows: the name gains ".txt", and the file holds just the empty
    // line that otherwise stands before the rows.
    FileDialogs::setNextFileName(out.filePath("empty"));
    dialog->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
    QFile file(out.filePath("empty.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("\r\n"));
}

TEST_F(TokenInfoDialogTest, AnInitialisedJavaCardTokenShowsEveryRowInOrder)
{
    const unsigned char version[] = {2, 1, 0, 0};
    jc.SetAnswer("JC_GetAppletInfo", 0, version, sizeof version);
    Pin pin;
    addToken(Token(), &pin);
    start();
    auto dialog = open();
    // The whole list is compared, so an added, missing or moved row fails here. There is no "Last
    // Pin Change" row, because the default Pin leaves that date out.
    EXPECT_EQ(rows(dialog.get()),
              QStringList({"Token Label=JC2 Demo Token", "Token Serial Number=0011223344556677",
                           "Token Model=JC2 v2.1", "Series Completion=Yes", "Applet Version=2.1.0.0",
                           "Recycle Count=Used 0 / Maximum 9", "Secure Messaging Enable=Yes",
                           "PIN Status=PIN OK", "PIN Length=Maximum 8 bytes, Minimum 4 bytes",
                           "PIN Timeout=300 seconds", "PUK Status=PUK OK", "PIN Retries (Left/Maximum)=3 / 3",
                           "Public Memory=Total >= 32K bytes / 1000 free bytes / 31767 used bytes",
                           "Private Memory=Total >= 20K bytes / 10239 free bytes / 10241 used bytes"}));
    // The Java Card library is asked by the slot's reader name; the PIN session is closed again.
    EXPECT_NE(jc.transcript().find("JC_IsAJavaCard(reader=Reader A, isJavaCard=1, isInitialized=1)"),
              std::string::npos);
    EXPECT_EQ(fake.OpenSessions(), 0u);
    // Styling: names bold in the theme's colour, values plain, both 15 pixels.
    QTreeWidgetItem* first = tree(dialog.get())->topLevelItem(0);
    EXPECT_TRUE(first->font(0).bold());
    EXPECT_EQ(first->font(0).pixelSize(), 15);
    EXPECT_FALSE(first->font(1).bold());
    EXPECT_EQ(first->foreground(0).color(), QColor("#123456"));
}

// A token that lists its PINs shows a PUK row only when an SO PIN is among them.
TEST_F(TokenInfoDialogTest, ThePukRowShowsOnlyWhereThereIsAPuk)
{
    for (bool soPin : {true, false})
    {
        // On the second pass this ends the first pass's use of the module before the fake is
        // reset; its dialog has already gone out of scope.
        manager.finalize();
        fake.Reset();
        addToken(Token());
        Credential user;
        user.role = CKAID_USER_PIN;
        // The user PIN is listed in both passes, so that only the SO PIN differs between them.
        user.locked = 1;
        user.addTo(fake, slot);
        if (soPin)
        {
            Credential so;
            so.role = 1;
            so.addTo(fake, slot);
        }
        start();
        auto dialog = open();
        // Filtering on "PUK" catches a row under any name that contains it, not just "PUK Status".
        EXPECT_EQ(rows(dialog.get()).filter(QStringLiteral("PUK")),
                  soPin ? QStringList{QStringLiteral("PUK Status=PUK OK")} : QStringList())
            << soPin;
    }
}

// The memory rows' long figures show whole in the shown dialog: wrapped at spaces in rows as
// tall as their lines, never elided.
TEST_F(TokenInfoDialogTest, TheMemoryRowsShowWhole)
{
    Token token;
    // Ten-digit totals make the value text too long for a column of ordinary width. With only
    // 16383 bytes free, the used figure has ten digits as well.
    token.totalPublic = token.totalPrivate = 4294967294UL;
    token.freePublic = token.freePrivate = 16383;
    addToken(token);
    start();
    auto dialog = open();
    dialog->show();
    // Column widths and row heights are settled only once the show and layout events have been
    // handled.
    QApplication::processEvents();
    QApplication::processEvents();
    QTreeWidget* view = tree(dialog.get());
    int checked = 0;
    for (int i = 0; i < view->topLevelItemCount(); ++i)
    {
        QTreeWidgetItem* item = view->topLevelItem(i);
        if (!item->text(0).endsWith(QStringLiteral("Memory")))
            continue;
        ++checked;
        const QFontMetrics metrics(item->font(1));
        const int width = view->columnWidth(1);
        const QString text = item->text(1);
        // A text that fits on one line, with 8 pixels to spare, needs neither wrapping nor a
        // taller row.
        if (metrics.horizontalAdvance(text) + 8 <= width)
            continue;
        EXPECT_TRUE(view->wordWrap()) << text.toStdString() << " in " << width << " px";
        const QModelIndex index = view->model()->index(i, 1);
        EXPECT_GE(view->visualItemRect(item).height(), ColumnFit::cellHeight(view, index, width))
            << text.toStdString();
    }
    // Guards against a loop that finds nothing to check: both the public and the private row must
    // have been seen.
    EXPECT_EQ(checked, 2);
}

TEST_F(TokenInfoDialogTest, ABlankTokenShowsItsLabelModelAndSeriesOnly)
{
    // An empty serial number gives no row at all, while "99" gives one in second place, between
    // label and model.
    for (const char* serial : {"", "99"})
    {
        fake.Reset();
        Token token;
        token.label = "Blank Token";
        token.serial = serial;
        // Without CKF_TOKEN_INITIALIZED the list ends after the series row: no applet, PIN or
        // memory rows.
        token.flags = 0;
        addToken(token);
        start();
        auto dialog = open();
        QStringList expected{"Token Label=Blank Token", "Token Model=JC2 v2.1", "Series Completion=Yes"};
        if (*serial != '\0')
            expected.insert(1, "Token Serial Number=99");
        EXPECT_EQ(rows(dialog.get()), expected) << serial;
        dialog.reset();
        manager.finalize();
    }
}

TEST_F(TokenInfoDialogTest, AnUnrecognisedCardShowsTheSubstituteRecordUpToSecureMessaging)
{
    addToken(Token());
    fake.RefuseSlotCall("C_GetTokenInfo", slot, CKR_TOKEN_NOT_RECOGNIZED);
    start();
    auto dialog = open();
    // With no token information to read, the label is a substitute and the model and applet
    // version rows stay, with empty values. The list ends before the PIN rows.
    EXPECT_EQ(
        rows(dialog.get()),
        QStringList({"Token Label=Unknown Token", "Token Model=", "Series Completion=Yes",
                     "Applet Version=", "Recycle Count=Used 0 / Maximum 9", "Secure Messaging Enable=Yes"}));
}

TEST_F(TokenInfoDialogTest, RowValuesFollowTheTokenAndItsPinCredential)
{
    // Read once, so that the dates of all cases are counted from the same day.
    const QDate today = QDate::currentDate();
    // The token's date form, eight digits without separators: 31 January 2026 is "20260131".
    auto digits = [](const QDate& d) { return d.toString(QStringLiteral("yyyyMMdd")).toStdString(); };
    struct Case
    {
        const char* name;
        std::function<void(Token&, Pin&)> change;
        const char* row;
        QString value;
    };
    // Cases with two flags fix which one wins. For the PIN, not initialised goes before locked and
    // locked before the final try; for the PUK the final try goes before locked. Memory is plain
    // subtraction, 20480 - 16384 = 4096 used, and an unavailable free figure turns both free and
    // used into 0. Where "(none)" is expected the row must be missing, not empty.
    const std::vector<Case> cases = {
        {"ModelEndingC0", [](Token& t, Pin&) { t.model = "JC2 v2.1      C0"; }, "Series Completion", "No"},
        {"ModelEndingLowerC0", [](Token& t, Pin&) { t.model = "JC2 v2.1      c0"; }, "Series Completion",
         "Yes"},
        {"LockedOnItsFinalTry",
         [](Token& t, Pin&) { t.flags |= CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY; }, "PIN Status",
         "PIN LOCKED"},
        {"NotInitialisedButLocked",
         [](Token& t, Pin&) { t.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_LOCKED; }, "PIN Status",
         "Un-Initialized"},
        {"FinalTry", [](Token& t, Pin&) { t.flags |= CKF_USER_PIN_FINAL_TRY; }, "PIN Status",
         "One final attempt left to enter the PIN correctly"},
        {"CountLow", [](Token& t, Pin&) { t.flags |= CKF_USER_PIN_COUNT_LOW; }, "PIN Status",
         "PIN has been entered incorrectly at least once"},
        {"UserPinToBeChanged", [](Token& t, Pin&) { t.flags |= CKF_USER_PIN_TO_BE_CHANGED; }, "PIN Status",
         "PIN is still set to transport value and must be changed"},
        {"SoPinToBeChanged", [](Token& t, Pin&) { t.flags |= CKF_SO_PIN_TO_BE_CHANGED; }, "PIN Status",
         "PIN is still set to transport value and must be changed"},
        {"PukFinalTryBeforeLocked",
         [](Token& t, Pin&) { t.flags |= CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED; }, "PUK Status",
         "One final attempt left to enter the PUK correctly"},
        {"PukLocked", [](Token& t, Pin&) { t.flags |= CKF_SO_PIN_LOCKED; }, "PUK Status", "PUK LOCKED"},
        {"PukCountLow", [](Token& t, Pin&) { t.flags |= CKF_SO_PIN_COUNT_LOW; }, "PUK Status",
         "PUK has been entered incorrectly at least once"},
        {"TimeoutZero", [](Token&, Pin& p) { p.timeout = 0; }, "PIN Timeout", "disabled"},
        {"TimeoutNone", [](Token&, Pin& p) { p.timeout = -1; }, "PIN Timeout", "disabled"},
        {"LastChangeToday", [&](Token&, Pin& p) { p.lastChange = digits(today); }, "Last Pin Change",
         "today"},
        {"LastChangeInTheFuture", [&](Token&, Pin& p) { p.lastChange = digits(today.addDays(5)); },
         "Last Pin Change", "today"},
        {"LastChangeThreeDaysAgo", [&](Token&, Pin& p) { p.lastChange = digits(today.addDays(-3)); },
         "Last Pin Change", "3 day(s) ago"},
        {"LastChangeNotADate", [](Token&, Pin& p) { p.lastChange = "2026AB01"; }, "Last Pin Change",
         "(none)"},
        {"NoLastChange", [](Token&, Pin&) {}, "Last Pin Change", "(none)"},
        {"MaximumTriesZero", [](Token&, Pin& p) { p.maxTries = 0; }, "PIN Retries (Left/Maximum)", "(none)"},
        {"TwoOfThree", [](Token&, Pin& p) { p.triesLeft = 2; }, "PIN Retries (Left/Maximum)", "2 / 3"},
        {"TriesUnreadable", [](Token&, Pin& p) { p.triesLeft = -1; }, "PIN Retries (Left/Maximum)", "(none)"},
        {"FreeMemoryAsTheTokenReportsIt", [](Token& t, Pin&) { t.freePrivate = 16384; }, "Private Memory",
         "Total >= 20K bytes / 16384 free bytes / 4096 used bytes"},
        {"MemoryUnavailable",
         [](Token& t, Pin&) { t.totalPublic = t.freePublic = CK_UNAVAILABLE_INFORMATION; }, "Public Memory",
         "Total >= 0K bytes / 0 free bytes / 0 used bytes"},
        {"FreeMemoryUnavailable", [](Token& t, Pin&) { t.freePrivate = CK_UNAVAILABLE_INFORMATION; },
         "Private Memory", "Total >= 20K bytes / 0 free bytes / 0 used bytes"},
        {"NotInitialised", [](Token& t, Pin&) { t.flags = CKF_USER_PIN_INITIALIZED; }, "PIN Status",
         "(none)"},
    };
    for (const Case& c : cases)
    {
        // The cases share one slot, so it has to be cleared before the next token is added.
        fake.Reset();
        Token token;
        Pin pin;
        // Applied to fresh defaults, so that a case cannot carry its changes into the next.
        c.change(token, pin);
        addToken(token, &pin);
        start();
        auto dialog = open();
        EXPECT_EQ(row(dialog.get(), QString::fromLatin1(c.row)), c.value) << c.name;
        // The dialog goes first, so that the manager is not shut down under it.
        dialog.reset();
        manager.finalize();
    }
}

// Shows how far one failing query reaches. A failed card check or a short version answer empties
// only the version, while an old table version or a failure of the applet queries takes the
// recycle and secure messaging rows away too.
TEST_F(TokenInfoDialogTest, JavaCardAnswersDecideTheAppletRows)
{
    struct Case
    {
        const char* name;
        std::function<void(FakeJavaCard&)> script;
        QString version, recycle, secure;
        const char* logged;
    };
    // Answer 0 carries the version and needs its four bytes; two bytes are reported as error
    // 8000200a and leave the version empty.
    const unsigned char full[] = {2, 1, 0, 0};
    const unsigned char shortVersion[] = {2, 1};
    // Served as answer 1, the recycle counter. The row then stays with an empty value, which is
    // why "" and not "(none)" is expected.
    const unsigned char spent[] = {5, 5};
    const std::vector<Case> cases = {
        {"TableVersionSeven", [&](FakeJavaCard& j) { j.SetVersion(7); }, "", "(none)", "(none)",
         "The version of javacard is minor than 8. Version is 7"},
        {"AppletInfoOfTwoBytes",
         [&](FakeJavaCard& j) { j.SetAnswer("JC_GetAppletInfo", 0, shortVersion, 2); }, "",
         "Used 0 / Maximum 9", "Yes", "Error in \"JCManager.getAppletInfo\". Error Code = 8000200a"},
        {"RecycleCounterSpent",
         [&](FakeJavaCard& j)
         {
             j.SetAnswer("JC_GetAppletInfo", 0, full, 4);
             j.SetAnswer("JC_GetAppletInfo", 1, spent, 2);
         },
         "2.1.0.0", "", "Yes", ""},
        {"NotAJavaCard", [&](FakeJavaCard& j) { j.SetResult("JC_IsAJavaCard", 0x80002001); }, "",
         "Used 0 / Maximum 9", "Yes", "Error in \"JCManager.isAJavaCard\". Error Code = 80002001"},
        {"AppletQueriesFail", [&](FakeJavaCard& j) { j.SetResult("JC_GetAppletInfo", 0x80002005); }, "",
         "(none)", "(none)", "Error in \"JCManager.getAppletInfo\". Error Code = 80002005"},
        {"CardInfoFails", [&](FakeJavaCard& j) { j.SetResult("JC_GetCardInfo", 0x80002004); }, "",
         "Used 0 / Maximum 9", "Yes", "Error in \"JCManager.getCardInfo\". Error Code = 80002004"},
    };
    for (const Case& c : cases)
    {
        fake.Reset();
        jc.Reset();
        // Scripted after the reset, which would wipe it, and before start(), so it holds for all
        // that the dialog asks.
        c.script(jc);
        Pin pin;
        addToken(Token(), &pin);
        start();
        std::unique_ptr<QShowTokenInfoDialog> dialog;
        // The dialog is opened inside the callback, because the lines to be checked are written
        // while it is being built.
        const QString log =
            debugLogOf(out.filePath(QStringLiteral("%1.log").arg(c.name)), [&] { dialog = open(); });
        EXPECT_EQ(row(dialog.get(), "Applet Version"), c.version) << c.name;
        EXPECT_EQ(row(dialog.get(), "Recycle Count"), c.recycle) << c.name;
        EXPECT_EQ(row(dialog.get(), "Secure Messaging Enable"), c.secure) << c.name;
        // An empty text means that no line is expected by name; the log is then left unchecked.
        if (*c.logged != '\0')
        {
            EXPECT_GE(log.count(QString::fromLatin1(c.logged)), 1) << c.name << qPrintable(log);
        }
        if (QLatin1String(c.name) == QLatin1String("TableVersionSeven"))
        {
            // One line each for the recycle counter and secure messaging.
            EXPECT_EQ(log.count(QString::fromLatin1(c.logged)), 2) << qPrintable(log);
        }
        dialog.reset();
        manager.finalize();
    }
}

TEST_F(TokenInfoDialogTest, RegisteredModelsNameTheTokenByTheirMask)
{
    // The token's model characters "0A1903C0" against registered hexadecimal models.
    const QByteArray head = "[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards]\n\n";
    // Builds one card section. Model and mask are comma-separated hexadecimal bytes, and the
    // section's last part is the name that the dialog shows on a match.
    auto card = [](const char* name, const char* model, const char* mask)
    {
        return QByteArray("[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0\\Cards\\") + name +
               "]\n\"Model\"=hex:" + model + "\n\"Mask\"=hex:" + mask + "\n\n";
    };
    struct Case
    {
        const char* name;
        QByteArray cards;
        QString model;
    };
    // The characters "0A1903C0" are read as the bytes 0a 19 03 c0. "Later" compares the first and
    // third and skips 19 through its 00 mask byte; "Early" matches too, but the later card wins. A
    // mask byte other than 00 needs a model byte and a token byte to compare: "Long" lacks the
    // first. The ninth byte of "Past" would need characters 17 and 18 of a 16-character model.
    // Without a match the token's own model is shown.
    const std::vector<Case> cases = {
        {"NoneRegistered", QByteArray(), "0A1903C0"},
        {"TwoMatchTheLaterNamesIt",
         head + card("Early", "0a,19", "ff,ff") + card("Later", "0a,00,03", "ff,00,ff"), "Later"},
        {"OnlyOneMatches", head + card("Right", "0a,19", "ff,ff") + card("Wrong", "0b", "ff"), "Right"},
        {"AllZeroMaskMatchesEveryToken",
         head + card("Right", "0a,19", "ff,ff") + card("Wildcard", "ff", "00,00"), "Wildcard"},
        {"MaskLongerThanItsModel", head + card("Long", "0a", "ff,ff"), "0A1903C0"},
        {"MaskPastTheSixteenCharacters",
         head + card("Past", "0a,19,03,c0,20,20,20,20,20", "00,00,00,00,00,00,00,00,ff"), "0A1903C0"},
    };
    for (const Case& c : cases)
    {
        fake.Reset();
        // Written before the dialog opens, and again in each case, so that cards of the previous
        // case are gone.
        writeRegistry(c.cards);
        Token token;
        token.model = "0A1903C0";
        addToken(token);
        start();
        auto dialog = open();
        EXPECT_EQ(row(dialog.get(), "Token Model"), c.model) << c.name;
        dialog.reset();
        manager.finalize();
    }
}

TEST_F(TokenInfoDialogTest, ToolTipsOnlyForTextsLongerThanTheirColumnsTake)
{
    // The dialog's own texts are replaced by ones of exact length, on both sides of the limits: 35
    // and 36 characters for names, 45 and 46 for values.
    Texts texts;
    texts.map[QStringLiteral("Token Label")] = QString(35, QLatin1Char('n'));
    texts.map[QStringLiteral("Token Model")] = QString(36, QLatin1Char('m'));
    texts.map[QStringLiteral("PIN OK")] = QString(45, QLatin1Char('o'));
    texts.map[QStringLiteral("PUK OK")] = QString(46, QLatin1Char('u'));
    QCoreApplication::installTranslator(&texts);
    Pin pin;
    addToken(Token(), &pin);
    start();
    auto dialog = open();
    // The rows got their texts while the dialog was being built, so the translator can go before
    // the checks.
    QCoreApplication::removeTranslator(&texts);
    QTreeWidget* t = tree(dialog.get());
    // Finds a row by the length of its text, as the replaced texts no longer tell which row it is;
    // the first match from the top counts, and null means none.
    auto item = [&](int length, int column) -> QTreeWidgetItem*
    {
        for (int i = 0; i < t->topLevelItemCount(); ++i)
            if (t->topLevelItem(i)->text(column).size() == length)
                return t->topLevelItem(i);
        return nullptr;
    };
    ASSERT_NE(item(35, 0), nullptr);
    ASSERT_NE(item(36, 0), nullptr);
    ASSERT_NE(item(45, 1), nullptr);
    ASSERT_NE(item(46, 1), nullptr);
    // The longest text without a tool tip. One character more, below, and the tip repeats the
    // whole text.
    EXPECT_EQ(item(35, 0)->toolTip(0), QString());
    EXPECT_EQ(item(36, 0)->toolTip(0), QString(36, QLatin1Char('m')));
    EXPECT_EQ(item(45, 1)->toolTip(1), QString());
    EXPECT_EQ(item(46, 1)->toolTip(1), QString(46, QLatin1Char('u')));
}

TEST_F(TokenInfoDialogTest, CopyGivesOneLineAndCopyAllEveryLine)
{
    addToken(Token());
    start();
    auto dialog = open();
    QSignalSpy status(dialog.get(), &QShowTokenInfoDialog::updateMainStatus);
    QClipboard* clipboard = QApplication::clipboard();
    // A known content, so that a copy with no current row can be seen to leave the clipboard
    // alone.
    clipboard->setText(QStringLiteral("before"));
    tree(dialog.get())->setCurrentItem(nullptr);
    trigger(dialog.get(), QStringLiteral("&Copy"));
    EXPECT_EQ(clipboard->text(), QStringLiteral("before"));
    EXPECT_EQ(status.count(), 0);

    // Row 2 counts from zero: label, serial number, model.
    tree(dialog.get())->setCurrentItem(tree(dialog.get())->topLevelItem(2));
    trigger(dialog.get(), QStringLiteral("&Copy"));
    EXPECT_EQ(clipboard->text(), QStringLiteral("[Token Model]: JC2 v2.1"));
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("The information was copied."));

    trigger(dialog.get(), QStringLiteral("&Copy all"));
    const QString all = clipboard->text();
    EXPECT_TRUE(all.startsWith(QStringLiteral("[Token Label]: JC2 Demo Token\r\n[Token Serial Number]: "
                                              "0011223344556677\r\n[Token Model]: JC2 v2.1\r\n")))
        << qPrintable(all);
    EXPECT_TRUE(all.endsWith(QStringLiteral("[Private Memory]: Total >= 20K bytes / 10239 free bytes / 10241 "
                                            "used bytes\r\n")))
        << qPrintable(all);
    // Copy all ends its last line too, so there are as many line ends as rows.
    EXPECT_EQ(all.count(QStringLiteral("\r\n")), tree(dialog.get())->topLevelItemCount());
    ASSERT_EQ(status.count(), 2);
    EXPECT_EQ(status.at(1).at(0).toString(), QStringLiteral("The entire information was copied."));
}

TEST_F(TokenInfoDialogTest, SaveWritesLatin1AfterAnEmptyLineUnderTheChosenName)
{
    Token token;
    // The bytes are UTF-8. The label is split into two string literals' worth of cases by its
    // characters: the e with diaeresis exists in Latin-1, the arrow does not.
    token.label = "Zo\xc3\xab \xe2\x86\x92 Token"; // "Zoë → Token": the arrow is not Latin-1
    addToken(token);
    start();
    auto dialog = open();
    QSignalSpy status(dialog.get(), &QShowTokenInfoDialog::updateMainStatus);
    auto* save = dialog->findChild<QPushButton*>(QStringLiteral("saveButton"));
    QString allText;
    // The text as the dialog itself builds it, called by name through the meta-object; the saved
    // bytes are compared with it.
    ASSERT_TRUE(QMetaObject::invokeMethod(dialog.get(), "allInfoToText", Q_RETURN_ARG(QString, allText)));
    const struct
    {
        const char* chosen;
        const char* written;
    } names[] = {{"a", "a.txt"}, {"b.TXT", "b.TXT"}, {"my.txt.backup", "my.txt.backup"}};
    for (const auto& name : names)
    {
        FileDialogs::setNextFileName(out.filePath(QString::fromLatin1(name.chosen)));
        save->click();
        QFile file(out.filePath(QString::fromLatin1(name.written)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.written;
        const QByteArray bytes = file.readAll();
        // In Latin-1 the e with diaeresis is the single byte eb, and the arrow becomes a question
        // mark.
        EXPECT_TRUE(bytes.startsWith("\r\n[Token Label]: Zo\xeb ? Token\r\n"))
            << bytes.left(40).toHex().data();
        EXPECT_EQ(bytes, "\r\n" + allText.toLatin1()) << name.written;
    }
    EXPECT_EQ(FileDialogs::lastCaption(), QStringLiteral("Save Token Information"));
    EXPECT_EQ(FileDialogs::lastFilter(), QStringLiteral("Text File (*.txt)"));
    ASSERT_EQ(status.count(), 3);
    EXPECT_EQ(status.at(0).at(0).toString(), QStringLiteral("The file was saved successfully"));
    // The loss belongs to the file alone: the clipboard still gets the arrow.
    trigger(dialog.get(), QStringLiteral("&Copy all"));
    EXPECT_TRUE(
        QApplication::clipboard()->text().startsWith(QString::fromUtf8("[Token Label]: Zoë → Token\r\n")));
    EXPECT_TRUE(QMessageDialog::shownBoxes().isEmpty());
}

TEST_F(TokenInfoDialogTest, AFailedSaveShowsTheSystemsTextAndNoSuccess)
{
    addToken(Token());
    start();
    auto dialog = open();
    QSignalSpy status(dialog.get(), &QShowTokenInfoDialog::updateMainStatus);
    // On Linux /dev/full can be opened, but writing to it fails for lack of space. The link makes
    // it look like an ordinary report file.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), out.filePath("report.txt")));
    const struct
    {
        QString chosen;
        QString text;
    } cases[] = {
        {out.filePath("missing/report.txt"), "Failed to save. (0xNo such file or directory)"},
        {out.filePath("report.txt"), "Failed to save. (0xNo space left on device)"},
    };
    for (const auto& c : cases)
    {
        QMessageDialog::clearShownBoxes();
        // Answers the error box in advance, so that the click returns without a user.
        QMessageDialog::setNextAnswer(1);
        FileDialogs::setNextFileName(c.chosen);
        dialog->findChild<QPushButton*>(QStringLiteral("saveButton"))->click();
        const auto boxes = QMessageDialog::shownBoxes();
        ASSERT_EQ(boxes.size(), 1) << qPrintable(c.chosen);
        EXPECT_EQ(boxes.at(0).kind, int(QMessageDialog::Error));
        EXPECT_EQ(boxes.at(0).text, c.text);
    }
    // Checked after both failures: neither may announce a saved file.
    EXPECT_EQ(status.count(), 0);
}

TEST_F(TokenInfoDialogTest, AnEventOfItsOwnSlotClosesItWithZero)
{
    addToken(Token());
    start();
    auto dialog = open();
    bool stillOpen = false;
    // exec() blocks, so the events have to come from a timer that fires inside its loop.
    QTimer::singleShot(0, dialog.get(),
                       [&]
                       {
                           // An event of the neighbouring slot comes first and must leave the
                           // dialog open; only then comes its own.
                           emit manager.slotsChanged(slot + 1, 0x20);
                           stillOpen = dialog->isVisible();
                           emit manager.slotsChanged(slot, 0x40);
                       });
    // Ends a dialog that ignores its event after 30 seconds: exec() then returns 7, and the test
    // fails instead of hanging. With the dialog as context, the timer does nothing once the dialog
    // is gone.
    QTimer::singleShot(30000, dialog.get(), [&] { dialog->done(7); });
    EXPECT_EQ(dialog->exec(), 0);
    // Tells the right close from one already caused by the other slot's event, which would also
    // return 0.
    EXPECT_TRUE(stillOpen);
}
} // namespace

} // namespace tokeninfodialog_test
