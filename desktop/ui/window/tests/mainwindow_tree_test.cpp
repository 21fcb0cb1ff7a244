// The token tree over the fake module: slot events as transcripts of the
// status line, the lines and the selection; the refresh pass as a table of
// tokens; the main session's calls; the watch lines of zedka-shot.
#include "MainWindowFixture.h"
#include "QZedkaThread.h"
#include "TokenFixture.h"
#include "WindowDump.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTimerEvent>
#include <QTranslator>
#include <QTreeWidget>

#include <functional>

// Each test fills a fake PKCS#11 module with slots, opens a window over it and compares what the
// window shows, as text lines, with what is expected. Slot changes reach the window as signals
// while the event loop runs, and a timer then starts a pass that reads the tokens, so the tests
// wait on signal spies made before the step they watch. The window under test is a subclass that
// keeps the tree as it was just before a pass, the visible status texts and the time between event
// and pass. Tables of rows drive the event, token and double-click tests, while single tests cover
// session handling, lasting messages and the watch output. The fake must hold its slots before the
// window opens, because the first pass reads them.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace
{
// Records what the window showed when its refresh pass began, and the list pages it was asked for.
class RecordingWindow : public MainWindow
{
    Q_OBJECT

  public:
    RecordingWindow() : MainWindow(nullptr)
    {
        // Every slot event restarts the clock, so the time taken at a pass's end counts from the
        // latest event and not from the first.
        connect(tokenManager(), &QPKCSManager::slotsChanged, this, [this] { sinceEvent.start(); });
        connect(this, &MainWindow::tokensRefreshed, this,
                [this] { passAfterEvent = sinceEvent.isValid() ? sinceEvent.nsecsElapsed() : -1; });
        // A text counts only while its label is meant to be seen. isVisibleTo() answers this even
        // though most tests never show the window, where isVisible() would be false throughout.
        connect(this, &MainWindow::mainStatusChanged, this,
                [this]
                {
                    auto* label = findChild<QLabel*>(QStringLiteral("mainStatusLabel"));
                    if (label->isVisibleTo(this))
                        statusTexts << label->text();
                });
    }

    // The tree as the last refresh timer found it. The pass overwrites lines such as "reading...",
    // so this copy is the one way to check them afterwards.
    QStringList beforePass;
    QStringList statusTexts;
    QElapsedTimer sinceEvent;
    // Nanoseconds from the latest slot event to the end of a pass, or -1 when no event came before
    // it. EventTest asks for at least 94000000, which is 94 ms: 100 less 5 % is 95, and one more
    // is allowed for whole milliseconds.
    qint64 passAfterEvent = -1;
    int objectPages = 0;
    int digitalIDPages = 0;

  public slots:
    // These two slots count their calls and build no page, so a test can tell that a page was
    // asked for without needing its content.
    void onMenu_Token_ListTokenObjects() { ++objectPages; }
    void showDigitalIDs() { ++digitalIDPages; }

  protected:
    void timerEvent(QTimerEvent* event) override
    {
        // Other timers, such as the status line's, also arrive here and must not overwrite the
        // copy. The copy has to be taken before the base class handles the event, since that call
        // runs the pass.
        if (event->timerId() == refreshTimerId())
            beforePass = tokenLines(*this);
        MainWindow::timerEvent(event);
    }
};

constexpr CK_FLAGS present = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
constexpr CK_FLAGS absent = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
// A slot with this flag is listed by the module but gets no line in the tree, so changing a slot
// to or from it stands for a reader going or coming.
constexpr CK_FLAGS unavailable = CKF_SLOT_UNAVAILABLE | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
// The state that the tests expect for a token the fake makes from a label alone: 0x4, 0x8 and
// 0x400, together 0x40c.
constexpr CK_FLAGS fakeFlags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;

// Builds the text expected for one tree line. For slot 1 with fakeFlags, "Token A" and
// "operational" it gives TOKEN, 0x1, 0x0000040c, Token A and operational, parted by tabs; the
// state is padded to eight lower-case hex digits.
QString line(CK_SLOT_ID slot, quint32 state, const char* name, const char* status)
{
    // Name and status go in through one arg() call, so a percent sign with a digit inside the name
    // is not taken for the place of the status.
    return QStringLiteral("TOKEN\t0x%1\t0x%2\t%3\t%4")
        .arg(slot, 0, 16)
        .arg(state, 8, 16, QLatin1Char('0'))
        .arg(QString::fromUtf8(name), QString::fromUtf8(status));
}

class TreeTest : public MainWindowFixture
{
  protected:
    // The fixture's window pointer owns the new window, so the reference is good until the next
    // open or window.reset(). Nothing has been read yet when this returns; openAndRead() adds the
    // wait.
    RecordingWindow& openRecording()
    {
        auto* w = new RecordingWindow();
        window.reset(w);
        return *w;
    }
    // Three readers: A and B hold tokens, C is empty; D is listed but unavailable.
    RecordingWindow& openThreeReaders()
    {
        // The labels given for C and D stay unseen at first. They show once a test changes the
        // slot to `present` and the pass has read the token.
        fake.AddSlot(1, present, "Reader A", "Token A");
        fake.AddSlot(2, present, "Reader B", "Token B");
        fake.AddSlot(3, absent, "Reader C", "Token C");
        fake.AddSlot(4, unavailable, "Reader D", "Token D");
        return openAndRead();
    }
    // The first pass is started by a timer and so cannot end before the event loop runs in wait(),
    // which leaves time to make the spy. EXPECT is used because ASSERT needs a function that
    // returns void.
    RecordingWindow& openAndRead()
    {
        RecordingWindow& w = openRecording();
        QSignalSpy passes(&w, &MainWindow::tokensRefreshed);
        EXPECT_TRUE(passes.wait(60000));
        return w;
    }
    QTreeWidget* tree() { return child<QTreeWidget>("tokensTreeWidget"); }
    int page() { return child<QStackedWidget>("mainStackedWidget")->currentIndex(); }
    // Runs `act` and waits until the window has handled the slot event it causes.
    void handleEvent(const std::function<void()>& act)
    {
        // wait() sees only a signal that arrives after it starts, so `act` must not run the event
        // loop itself. A failing ASSERT here leaves this helper and not the calling test.
        QSignalSpy events(window->tokenManager(), &QPKCSManager::slotsChanged);
        act();
        ASSERT_TRUE(events.wait(60000));
    }
    // Waits for the next pass and not for one already over, so a pass must still be due when this
    // is called; otherwise the wait runs its full minute and fails.
    void waitForPass()
    {
        QSignalSpy passes(window.get(), &MainWindow::tokensRefreshed);
        ASSERT_TRUE(passes.wait(60000));
    }
};

struct EventRow
{
    const char* name;
    CK_SLOT_ID slot;
    CK_FLAGS newFlags; // the slot's flags after the event
    // The signal's second argument. Its bits can come together: 0x22 is a reader going, 0x02,
    // along with the token in it, 0x20.
    quint64 status;
    const char* statusText; // null: no message
    QStringList lines;      // the tree as the event left it
    QStringList afterPass;  // null list: no refresh pass follows
    // The slot selected at the end of the row, after the pass if there is one. Every row starts
    // with slot 1 selected.
    CK_SLOT_ID current;
};

// Makes GoogleTest print the row's name in place of its raw bytes. It has to stand in the same
// namespace as EventRow to be found.
void PrintTo(const EventRow& row, std::ostream* os)
{
    *os << row.name;
}

class EventTest : public TreeTest, public ::testing::WithParamInterface<EventRow>
{
};

const QString lineA = line(1, fakeFlags, "Token A", "operational");
const QString lineB = line(2, fakeFlags, "Token B", "operational");
// An empty reader is shown by its own name, with all state bits set, since it has no token label
// or flags to show.
const QString lineC = line(3, 0xFFFFFFFF, "Reader C", "absent");

// Runs one row: opens the three readers, changes one slot, then checks the signal, the message,
// the tree before and after any pass, and the selection.
TEST_P(EventTest, Transcript)
{
    const EventRow& row = GetParam();
    RecordingWindow& w = openThreeReaders();
    ASSERT_EQ(tokenLines(w), (QStringList{lineA, lineB, lineC}));
    ASSERT_EQ(w.selectedSlotID(), 1u);
    // Both spies stand before the change, because the event and its pass may both come while the
    // first wait runs.
    QSignalSpy events(w.tokenManager(), &QPKCSManager::slotsChanged);
    QSignalSpy passes(&w, &MainWindow::tokensRefreshed);
    fake.ChangeSlot(row.slot, row.newFlags);
    ASSERT_TRUE(events.wait(60000));
    EXPECT_EQ(events.at(0).at(0).value<CK_ULONG>(), row.slot);
    EXPECT_EQ(events.at(0).at(1).toInt(), int(row.status));
    // The recorded texts are not cleared after opening, so this also checks that opening with
    // readers present showed no message of its own.
    const QStringList texts = row.statusText ? QStringList{QString::fromUtf8(row.statusText)} : QStringList();
    EXPECT_EQ(w.statusTexts, texts);
    if (row.afterPass.isEmpty())
    {
        EXPECT_EQ(tokenLines(w), row.lines);
        EXPECT_EQ(passes.count(), 0);
    }
    else
    {
        // The pass may have ended already while the event was awaited. Waiting again would then
        // look for a second pass that never comes.
        if (passes.isEmpty())
        {
            ASSERT_TRUE(passes.wait(60000));
        }
        EXPECT_EQ(w.beforePass, row.lines);
        EXPECT_EQ(tokenLines(w), row.afterPass);
        // A coarse 100 ms timer may fire up to 5 % early, on whole milliseconds.
        EXPECT_GE(w.passAfterEvent, 94000000);
    }
    EXPECT_EQ(w.selectedSlotID(), row.current);
    EXPECT_EQ(tree()->currentItem(), w.currentTokenItemObject());
    // The flag is expected to be true after an event that brings no pass, and false once a pass
    // has run.
    EXPECT_TRUE(w.refreshPendingFlag() == row.afterPass.isEmpty());
}

// The tree drawn again (after a PIN change) shows reader names until its next pass: a token pulled
// meanwhile is still named by the label read before.
TEST_F(TreeTest, ATokenPulledBeforeTheTreeIsReadAgainIsNamedByItsLabel)
{
    RecordingWindow& w = openThreeReaders();
    ASSERT_EQ(tokenLines(w), (QStringList{lineA, lineB, lineC}));
    w.showTokens();
    // Clears what came before, so that the comparison below sees the removal's message and nothing
    // else.
    w.statusTexts.clear();
    QSignalSpy events(w.tokenManager(), &QPKCSManager::slotsChanged);
    fake.ChangeSlot(1, absent);
    ASSERT_TRUE(events.wait(60000));
    EXPECT_EQ(w.statusTexts, QStringList{QStringLiteral("Token 'Token A' is removed.")});
    // Drawn again after the card left but before its removal is handled: the same.
    fake.ChangeSlot(1, present);
    // Wait for the insertion's own pass, not any pass: one begun for the removal can end after the
    // card is back, and the insertion's line would then come after the clear below.
    ASSERT_TRUE(QTest::qWaitFor(
        [&]
        {
            return tokenLines(w) == QStringList{lineA, lineB, lineC} &&
                   !w.statusTexts.filter(QStringLiteral("A token is inserted")).isEmpty();
        },
        60000));
    events.clear();
    w.statusTexts.clear();
    // Flags and event are set off apart here, so that the redraw falls between them: the window
    // draws slot 1 as empty before it is told of the removal, and must still know the label.
    fake.SetSlotFlags(1, absent);
    w.showTokens();
    fake.InjectSlotEvent(1);
    ASSERT_TRUE(events.wait(60000));
    EXPECT_EQ(w.statusTexts, QStringList{QStringLiteral("Token 'Token A' is removed.")});
}

// A line's state is 0xFFFFFFFF for an empty reader, 0 while its token waits to be read, and the
// token's flags afterwards. Inserting into slot 3 gives 0 with "Reader C" first, then 0x0000040c
// with "Token C"; an updated token keeps its label while it waits. The rows that leave a line at
// state 0 are the ones with a pass to follow, and an empty last list means none.
INSTANTIATE_TEST_SUITE_P(
    Rows, EventTest,
    ::testing::Values(EventRow{"inserted_0x10",
                               3,
                               present,
                               0x10,
                               "A token is inserted to the reader 'Reader C'.",
                               {lineA, lineB, line(3, 0, "Reader C", "reading...")},
                               {lineA, lineB, line(3, fakeFlags, "Token C", "operational")},
                               1},
                      EventRow{"removed_0x20",
                               1,
                               absent,
                               0x20,
                               "Token 'Token A' is removed.",
                               {line(1, 0xFFFFFFFF, "Reader A", "absent"), lineB, lineC},
                               {},
                               1},
                      EventRow{"changed_0x40",
                               2,
                               present,
                               0x40,
                               "Another application updated the token 'Token B'.",
                               {lineA, line(2, 0, "Token B", "updating..."), lineC},
                               {lineA, lineB, lineC},
                               1},
                      // The last line goes: the selection moves to the new last line, away from line A.
                      EventRow{"reader_removed_0x02",
                               3,
                               unavailable,
                               0x02,
                               "Reader 'Reader C' is removed.",
                               {lineA, lineB},
                               {},
                               2},
                      EventRow{"reader_with_token_removed_0x22",
                               1,
                               unavailable,
                               0x22,
                               "Reader with Token 'Token A' is removed.",
                               {lineB, lineC},
                               {},
                               2},
                      EventRow{"reader_added_0x01",
                               4,
                               absent,
                               0x01,
                               "Reader 'Reader D' is inserted.",
                               {lineA, lineB, lineC, line(4, 0xFFFFFFFF, "Reader D", "absent")},
                               {},
                               1},
                      EventRow{"reader_added_with_token_0x11",
                               4,
                               present,
                               0x11,
                               "A token is inserted to the reader 'Reader D'.",
                               {lineA, lineB, lineC, line(4, 0, "Reader D", "reading...")},
                               {lineA, lineB, lineC, line(4, fakeFlags, "Token D", "operational")},
                               1},
                      EventRow{"nothing_changed_0", 3, absent, 0, nullptr, {lineA, lineB, lineC}, {}, 1}));

// Reader C's line is the only one, and selected: its going leaves nothing selected.
TEST_F(TreeTest, LastReaderGoingLeavesNoSelectionAndNoSession)
{
    fake.AddSlot(3, present, "Reader C", "Token C");
    RecordingWindow& w = openAndRead();
    // The reader holds a token here, unlike in openThreeReaders(), so that there is an open
    // session to lose.
    EXPECT_NE(w.mainSessionHandle(), 0u);
    handleEvent([&] { fake.ChangeSlot(3, unavailable); });
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(w.currentTokenItemObject(), nullptr);
    EXPECT_EQ(w.mainSessionHandle(), 0u);
    // With nothing selected the state is the same value as for an empty reader, so the state alone
    // does not tell the two apart.
    EXPECT_EQ(w.selectedTokenState(), 0xFFFFFFFFu);
    // A reader coming back is selected, since nothing is.
    handleEvent([&] { fake.ChangeSlot(3, absent); });
    // The reader is selected though it is empty. When another line is already selected, a new
    // reader leaves the selection where it is, as the reader_added rows show.
    EXPECT_EQ(w.selectedSlotID(), 3u);
}

struct PassRow
{
    const char* name;
    std::function<void(FakeModule&)> token; // slot 1 holds it
    QString expected;                       // the line after the pass
};

void PrintTo(const PassRow& row, std::ostream* os)
{
    *os << row.name;
}

class PassTest : public TreeTest, public ::testing::WithParamInterface<PassRow>
{
};

// A translator of the window's own texts: marks what passed through tr() in context "MainWindow".
class MarkingTranslator : public QTranslator
{
  public:
    // With no file loaded the base class would call itself empty, and installTranslator() reports
    // failure for an empty translator.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        // Both comparisons are exact, so "Blank token" with a small t passes through unmarked,
        // which one of the rows relies on.
        if (qstrcmp(context, "MainWindow") == 0 && qstrcmp(source, "Blank Token") == 0)
            return QStringLiteral("[Blank Token]");
        // A null string means no translation, so tr() falls back to the source text.
        return QString();
    }
};

// Puts a token with chosen label, model and flags into slot 1. The label given to AddSlot() is
// replaced by the token info set after it, so "unused" must never turn up in a line.
void tokenWith(FakeModule& fake, const std::string& label, const std::string& model, CK_FLAGS flags)
{
    fake.AddSlot(1, present, "Reader A", "unused");
    const CK_TOKEN_INFO info = tokenInfo(label, model, flags);
    fake.SetTokenInfo(1, &info);
}

// Describes a locked PIN or PUK with no tries left. Rows add it with role 1, so that the lock is
// told by the credential and not by a token flag.
Credential lockedCredential(CK_ULONG role)
{
    Credential c;
    c.role = role;
    c.locked = 1;
    c.triesRemaining = 0;
    return c;
}

TEST_P(PassTest, StatusLabelAndState)
{
    MarkingTranslator translator;
    // The translator stays installed until the first pass is over, so both the making of the
    // window and the reading of the label run under it.
    QCoreApplication::installTranslator(&translator);
    GetParam().token(fake);
    RecordingWindow& w = openAndRead();
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(tokenLines(w), QStringList{GetParam().expected});
}

const CK_FLAGS ready = kReadyFlags;

// Two locks make "locked", the user's alone "PIN locked" and the other alone "PUK locked". Without
// the token-initialized flag, 0x400, a token is "uninitialized" whatever else is set, as with 0x8
// or 0xE1. The state column repeats the token's flags, with the top bit added when the model ends
// in a space and C0; a lower-case c0 or a model of just "C0" adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, PassTest,
    ::testing::Values(
        PassRow{"locked_by_flags",
                [](FakeModule& f)
                { tokenWith(f, "T", "JC2", ready | CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED); },
                line(1, ready | CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED, "T", "locked")},
        PassRow{"locked_by_the_so_credential",
                [](FakeModule& f)
                {
                    // One lock is told by a flag and the other by a credential. Together they must
                    // still give "locked", while the state column shows the flag alone.
                    tokenWith(f, "T", "JC2", ready | CKF_USER_PIN_LOCKED);
                    lockedCredential(1).addTo(f, 1);
                },
                line(1, ready | CKF_USER_PIN_LOCKED, "T", "locked")},
        PassRow{"pin_locked", [](FakeModule& f) { tokenWith(f, "T", "JC2", ready | CKF_USER_PIN_LOCKED); },
                line(1, ready | CKF_USER_PIN_LOCKED, "T", "PIN locked")},
        PassRow{"puk_locked_by_flag",
                [](FakeModule& f) { tokenWith(f, "T", "JC2", ready | CKF_SO_PIN_LOCKED); },
                line(1, ready | CKF_SO_PIN_LOCKED, "T", "PUK locked")},
        PassRow{"puk_locked_by_the_so_credential",
                [](FakeModule& f)
                {
                    // No lock flag is set, so the state stays `ready` and the status comes from
                    // the credential alone.
                    tokenWith(f, "T", "JC2", ready);
                    lockedCredential(1).addTo(f, 1);
                },
                line(1, ready, "T", "PUK locked")},
        PassRow{"operational", [](FakeModule& f) { tokenWith(f, "T", "JC2", ready); },
                line(1, ready, "T", "operational")},
        PassRow{"user_pin_not_set",
                [](FakeModule& f) { tokenWith(f, "T", "JC2", ready & ~CKF_USER_PIN_INITIALIZED); },
                line(1, ready & ~CKF_USER_PIN_INITIALIZED, "T", "PIN not set")},
        PassRow{"uninitialized", [](FakeModule& f) { tokenWith(f, "T", "JC2", CKF_LOGIN_REQUIRED); },
                line(1, CKF_LOGIN_REQUIRED, "T", "uninitialized")},
        PassRow{"blank_token_label_translated",
                [](FakeModule& f) { tokenWith(f, "Blank Token", "JC2", 0x8); },
                line(1, 0x8, "[Blank Token]", "uninitialized")},
        PassRow{"other_case_not_translated", [](FakeModule& f) { tokenWith(f, "Blank token", "JC2", 0x8); },
                line(1, 0x8, "Blank token", "uninitialized")},
        PassRow{"model_ending_c0", [](FakeModule& f) { tokenWith(f, "T", "Morvane-JC-41 C0", ready); },
                line(1, ready | 0x80000000u, "T", "operational")},
        PassRow{"model_ending_lower_c0", [](FakeModule& f) { tokenWith(f, "T", "Morvane-JC-41 c0", ready); },
                line(1, ready, "T", "operational")},
        PassRow{"model_c0_not_at_the_end", [](FakeModule& f) { tokenWith(f, "T", "C0", ready); },
                line(1, ready, "T", "operational")},
        // Flags all clear: the state stays "still to be read".
        PassRow{"unknown_token", [](FakeModule& f) { tokenWith(f, "Unknown Token", "", 0); },
                line(1, 0, "Unknown Token", "uninitialized")},
        PassRow{"flags_0xe1", [](FakeModule& f) { tokenWith(f, "T", "JC2", 0xE1); },
                line(1, 0xE1, "T", "uninitialized")},
        PassRow{"token_info_failing",
                [](FakeModule& f)
                {
                    // A refused read does not stop the pass from ending. The line keeps the
                    // reader's name and state 0, as it was first drawn.
                    f.AddSlot(1, present, "Reader A", "T");
                    f.RefuseSlotCall("C_GetTokenInfo", 1, CKR_DEVICE_ERROR);
                },
                line(1, 0, "Reader A", "reading...")}));

TEST_F(TreeTest, AFailingReadIsReadAgainOnlyAtTheNextStart)
{
    fake.AddSlot(1, present, "Reader A", "Token A");
    fake.RefuseSlotCall("C_GetTokenInfo", 1, CKR_DEVICE_ERROR);
    RecordingWindow& w = openAndRead();
    EXPECT_EQ(tokenLines(w), QStringList{line(1, 0, "Reader A", "reading...")});
    // CKR_OK lifts the refusal, so from here on a read would succeed; the count shows whether one
    // is made.
    fake.RefuseSlotCall("C_GetTokenInfo", 1, CKR_OK);
    const size_t reads = count("C_GetTokenInfo(slot=0x1");
    // The status timer's end is no refresh pass.
    w.updateMainStatus(QStringLiteral("x"));
    // The message above starts the status timer, so its id is valid here. Sending the event by
    // hand runs the handler at once, with no wait for the real timer.
    QTimerEvent statusEnd(w.statusTimerId());
    QCoreApplication::sendEvent(&w, &statusEnd);
    EXPECT_EQ(count("C_GetTokenInfo(slot=0x1"), reads);
    // Drawing the tree again makes a new pass due, and this one reads the token that failed
    // before.
    w.showTokens();
    waitForPass();
    EXPECT_EQ(tokenLines(w), QStringList{lineA});
}

TEST_F(TreeTest, ASlotReadFailingInThePassIsOnlyLogged)
{
    fake.AddSlot(1, present, "Reader A", "Token A");
    RecordingWindow& w = openAndRead();
    // The refusal must come after the redraw, because a slot that cannot be read while the tree is
    // drawn gets no line at all.
    w.showTokens();
    // The line is made; the pass, due in 100 ms, finds the slot unreadable.
    fake.RefuseSlotCall("C_GetSlotInfo", 1, CKR_DEVICE_ERROR);
    waitForPass();
    EXPECT_EQ(w.beforePass, QStringList{line(1, 0, "Reader A", "reading...")});
    // The token is still read although its slot was not, so the line ends up complete.
    EXPECT_EQ(tokenLines(w), QStringList{lineA});
}

TEST_F(TreeTest, UnavailableAndUnreadableSlotsGetNoLine)
{
    // Slot 3 is added before slot 1 on purpose: it tells the order in which lines are made from
    // the order in which they are shown.
    fake.AddSlot(3, absent, "Reader C", nullptr);
    fake.AddSlot(1, present, "Reader A", "Token A");
    fake.AddSlot(4, unavailable, "Reader D", nullptr);
    fake.AddSlot(5, absent, "Reader E", nullptr);
    fake.RefuseSlotCall("C_GetSlotInfo", 5, CKR_DEVICE_ERROR);
    RecordingWindow& w = openAndRead();
    // Sorted by slot; the first line made (slot 3) is selected.
    EXPECT_EQ(tokenLines(w), (QStringList{lineA, lineC}));
    EXPECT_EQ(w.selectedSlotID(), 3u);
    // The selected reader is empty, so no session opens, even though slot 1 holds a token.
    EXPECT_EQ(w.mainSessionHandle(), 0u);
}

TEST_F(TreeTest, EmptySlotListGivesOnePassAndNothingSelected)
{
    RecordingWindow& w = openRecording();
    QSignalSpy passes(&w, &MainWindow::tokensRefreshed);
    ASSERT_TRUE(passes.wait(60000));
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(w.currentTokenItemObject(), nullptr);
    // The slot id is 0 when nothing is selected, and 0 is also a valid slot number in PKCS#11. The
    // null item above is what shows that there is no selection.
    EXPECT_EQ(w.selectedSlotID(), 0u);
    EXPECT_EQ(w.mainSessionHandle(), 0u);
    EXPECT_FALSE(w.refreshPendingFlag());
    // The timer fired once and is gone.
    EXPECT_EQ(w.refreshTimerId(), 0);
    EXPECT_EQ(passes.count(), 1);
}

// An empty list says that the smart-card service is not running, and only then.
TEST_F(TreeTest, AnEmptyListSaysWhenTheSmartCardServiceIsNotRunning)
{
    const QString notRunning = QStringLiteral(
        "The smart-card service (pcscd) is not running: no reader or token can be shown. Start it and the "
        "readers appear.");
    const struct
    {
        const char* name;
        const char* service;
        bool reader;
        bool said;
    } rows[] = {
        {"stopped, no reader", "stopped", false, true},
        {"stopped, a reader", "stopped", true, false},
        {"running, no reader", "running", false, false},
    };
    // The variable belongs to the whole process and would reach later tests, so its value is kept
    // here and put back after the loop.
    const QByteArray saved = qgetenv("ZEDKA_SMARTCARD_SERVICE");
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        fake.Reset();
        if (row.reader)
            fake.AddSlot(1, present, "Reader A", "Token A");
        qputenv("ZEDKA_SMARTCARD_SERVICE", row.service);
        openAndRead();
        // The check bars or demands this one message. Another text is allowed: with the service
        // running and no reader, the line has a different reason to give.
        EXPECT_EQ(child<QLabel>("mainStatusLabel")->text() == notRunning, row.said)
            << child<QLabel>("mainStatusLabel")->text().toStdString();
        // The window goes before the next turn resets the fake, so no open window has its slots
        // emptied under it.
        window.reset();
    }
    qputenv("ZEDKA_SMARTCARD_SERVICE", saved);
}

// A reason that lasts stays on the status line after the passing messages' timer, and
// comes back after a passing message has had its time; it goes when the cause does.
TEST_F(TreeTest, ALastingReasonOutlivesThePassingMessages)
{
    const QString notRunning = QStringLiteral(
        "The smart-card service (pcscd) is not running: no reader or token can be shown. Start it and the "
        "readers appear.");
    const QString noReader =
        QStringLiteral("No smart-card reader is connected: connect one and its tokens appear.");
    const QByteArray saved = qgetenv("ZEDKA_SMARTCARD_SERVICE");
    for (const auto& row : {std::make_pair("stopped", notRunning), std::make_pair("running", noReader)})
    {
        SCOPED_TRACE(row.first);
        fake.Reset();
        // A reader the system knows of but cannot use yet.
        fake.AddSlot(3, unavailable, "Reader C", "Token C");
        qputenv("ZEDKA_SMARTCARD_SERVICE", row.first);
        RecordingWindow& w = openAndRead();
        auto* label = child<QLabel>("mainStatusLabel");
        EXPECT_TRUE(label->isVisibleTo(&w));
        EXPECT_EQ(label->text(), row.second);
        // The passing messages' time runs out: the reason is still said.
        QTRY_VERIFY_WITH_TIMEOUT(w.statusTimerId() == 0, 30000);
        EXPECT_TRUE(label->isVisibleTo(&w));
        EXPECT_EQ(label->text(), row.second);
        // The passing text takes the place of the reason for as long as its timer runs, and the
        // lines below check that the reason then returns.
        w.updateMainStatus(QStringLiteral("Something passing."));
        EXPECT_EQ(label->text(), QStringLiteral("Something passing."));
        QTRY_VERIFY_WITH_TIMEOUT(w.statusTimerId() == 0, 30000);
        EXPECT_TRUE(label->isVisibleTo(&w));
        EXPECT_EQ(label->text(), row.second);
        // A reader comes: the reason goes.
        handleEvent([&] { fake.ChangeSlot(3, present); });
        EXPECT_EQ(tree()->topLevelItemCount(), 1);
        // The insertion brings a passing message of its own, so the label can be hidden only after
        // that message has had its time.
        QTRY_VERIFY_WITH_TIMEOUT(w.statusTimerId() == 0, 30000);
        EXPECT_FALSE(label->isVisibleTo(&w)) << label->text().toStdString();
        window.reset();
    }
    qputenv("ZEDKA_SMARTCARD_SERVICE", saved);
}

TEST_F(TreeTest, TheMainSessionFollowsTheSelection)
{
    RecordingWindow& w = openThreeReaders();
    // Two readers hold tokens, but one session stays open, for the selected line. The sessions
    // used to read the tokens are closed again by now.
    EXPECT_EQ(fake.OpenSessions(), 1u);
    const CK_SESSION_HANDLE first = w.mainSessionHandle();
    ASSERT_NE(first, 0u);
    // The call as the fake writes it down, with the handle in hex, so that the closing of this
    // very session can be counted.
    const std::string closeFirst =
        QStringLiteral("C_CloseSession(session=0x%1)").arg(first, 0, 16).toStdString();

    // Re-selecting the line, by hand or by a refill, keeps the session and opens no other that stays
    // open (the menu's and the pass's token reads open and close sessions of their own).
    const size_t opens = count("C_OpenSession("), closes = count("C_CloseSession(");
    w.selectTokenItem(w.currentTokenItemObject());
    w.showTokens();
    EXPECT_EQ(count("C_OpenSession(") - opens, count("C_CloseSession(") - closes);
    waitForPass();
    EXPECT_EQ(w.selectedSlotID(), 1u);
    EXPECT_EQ(w.mainSessionHandle(), first);
    EXPECT_EQ(count(closeFirst), 0u);
    EXPECT_EQ(fake.OpenSessions(), 1u);

    // Another token: the old session goes, one opens there.
    fake.mark();
    tree()->setCurrentItem(tree()->topLevelItem(1));
    EXPECT_EQ(w.selectedSlotID(), 2u);
    EXPECT_EQ(count(closeFirst), 1u);
    EXPECT_NE(fake.transcript().find("C_OpenSession(slot=0x2"), std::string::npos);
    EXPECT_EQ(fake.OpenSessions(), 1u);

    // An empty reader: no session at all.
    fake.mark();
    tree()->setCurrentItem(tree()->topLevelItem(2));
    EXPECT_EQ(w.mainSessionHandle(), 0u);
    EXPECT_EQ(fake.OpenSessions(), 0u);
    EXPECT_EQ(fake.transcript().find("C_OpenSession("), std::string::npos);

    // A refill keeps the selected reader when it is still listed, else takes the first line.
    w.showTokens();
    EXPECT_EQ(w.selectedSlotID(), 3u);
    // The flags change without an event, so it is the redraw below that finds the reader gone and
    // has to choose another line.
    fake.SetSlotFlags(3, unavailable);
    w.showTokens();
    EXPECT_EQ(w.selectedSlotID(), 1u);

    // A session that failed to open leaves none.
    fake.RefuseSlotCall("C_OpenSession", 2, CKR_DEVICE_ERROR);
    // Index 1 is slot 2: with reader C gone, the tree holds A and B.
    tree()->setCurrentItem(tree()->topLevelItem(1));
    EXPECT_EQ(w.selectedSlotID(), 2u);
    // The selection moves even though the session could not be opened. A null handle on a line
    // with a token is therefore a state that callers can meet.
    EXPECT_EQ(w.mainSessionHandle(), 0u);
}

struct ClickRow
{
    const char* name;
    std::function<void(FakeModule&)> token;
    int objectPages;
};

void PrintTo(const ClickRow& row, std::ostream* os)
{
    *os << row.name;
}

class DoubleClickTest : public TreeTest, public ::testing::WithParamInterface<ClickRow>
{
};

TEST_P(DoubleClickTest, OnlyAnInitialisedTokenOpensItsObjects)
{
    GetParam().token(fake);
    RecordingWindow& w = openAndRead();
    // The window is shown so that the tree lays out its lines and the clicks have a real place to
    // land.
    w.show();
    QTreeWidgetItem* item = tree()->topLevelItem(0);
    ASSERT_NE(item, nullptr);
    // The rectangle is in the viewport's coordinates, so the clicks go to the viewport and not to
    // the tree widget itself.
    const QRect place = tree()->visualItemRect(item);
    QSignalSpy clicks(tree(), &QAbstractItemView::doubleClicked);
    // The view takes a double click only on the line its last press hit.
    QTest::mouseClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, place.center());
    QTest::mouseDClick(tree()->viewport(), Qt::LeftButton, Qt::NoModifier, place.center());
    // Proves that the double click reached the line. Without it, a missed click would pass in all
    // the rows that expect no page.
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_EQ(w.objectPages, GetParam().objectPages);
}

// An empty reader has the state 0xFFFFFFFF, in which the token-initialized bit is set too, so a
// test of that bit alone would open objects for it. The "absent" row guards against that.
INSTANTIATE_TEST_SUITE_P(
    Rows, DoubleClickTest,
    ::testing::Values(
        ClickRow{"operational", [](FakeModule& f) { f.AddSlot(1, present, "Reader A", "Token A"); }, 1},
        ClickRow{"absent", [](FakeModule& f) { f.AddSlot(1, absent, "Reader A", nullptr); }, 0},
        ClickRow{"still_reading",
                 [](FakeModule& f)
                 {
                     f.AddSlot(1, present, "Reader A", "Token A");
                     // The refused read leaves the line at state 0, so the click meets a token
                     // whose flags are not known yet.
                     f.RefuseSlotCall("C_GetTokenInfo", 1, CKR_DEVICE_ERROR);
                 },
                 0},
        ClickRow{"uninitialised", [](FakeModule& f) { tokenWith(f, "T", "JC2", CKF_LOGIN_REQUIRED); }, 0},
        ClickRow{"unknown", [](FakeModule& f) { tokenWith(f, "Unknown Token", "", 0); }, 0}));

TEST_F(TreeTest, AnEventBringsBackTheTokensPageOrRebuildsTheDigitalIDs)
{
    RecordingWindow& w = openThreeReaders();
    auto* stack = child<QStackedWidget>("mainStackedWidget");
    struct
    {
        int before;
        int after;
        int digitalIDPages;
    } const rows[] = {{1, 0, 0}, {2, 2, 1}, {5, 5, 0}, {0, 0, 0}};
    for (const auto& row : rows)
    {
        stack->setCurrentIndex(row.before);
        w.digitalIDPages = 0;
        // Slot 3 has not changed, so this shows that the event by itself is enough to move or
        // rebuild the page.
        handleEvent([&] { fake.InjectSlotEvent(3); });
        EXPECT_EQ(stack->currentIndex(), row.after) << row.before;
        EXPECT_EQ(w.digitalIDPages, row.digitalIDPages) << row.before;
        if (row.after == 0)
        {
            EXPECT_TRUE(child<QRadioButton>("tokensRadioButton")->isChecked());
        }
    }
}

TEST_F(TreeTest, TheCacheFollowsInsertionAndRemoval)
{
    RecordingWindow& w = openThreeReaders();
    // Object searches stand for the filling of the cache: a removal must start none, and an
    // insertion at least one.
    const size_t findsBefore = count("C_FindObjectsInit(");
    handleEvent([&] { fake.ChangeSlot(1, absent); });
    EXPECT_EQ(count("C_FindObjectsInit("), findsBefore);
    handleEvent([&] { fake.ChangeSlot(1, present); });
    // Checked before the pass is awaited, so the search has to be made by the time the event is
    // handled.
    EXPECT_GT(count("C_FindObjectsInit("), findsBefore);
    waitForPass();
    EXPECT_EQ(tokenLines(w).first(), lineA);
}

TEST_F(TreeTest, WatchWritesOneLinePerChangeLedByItsTime)
{
    RecordingWindow& w = openThreeReaders();
    QElapsedTimer clock;
    clock.start();
    QStringList out;
    // The watch starts after the first pass, and the lines already in the tree are not among the
    // expected output: it writes changes alone.
    WindowWatch watch(w, clock, [&](const QString& text) { out << text; });
    handleEvent([&] { fake.ChangeSlot(3, present); });
    // The pass must end before the next event, or the line of the token read in slot 3 could come
    // after the removal of slot 2.
    waitForPass();
    handleEvent([&] { fake.ChangeSlot(2, unavailable); });
    // The status text ends in "removed." with a full stop, so the last line matches only when it
    // is the tree's own line for slot 2.
    QTRY_VERIFY_WITH_TIMEOUT(out.size() >= 5 && out.last().endsWith("removed"), 60000);
    QStringList bodies;
    // Starting at -1 lets a first line at 0 ms pass. Equal times are allowed, since several lines
    // can fall in one millisecond.
    qint64 last = -1;
    for (const QString& text : out)
    {
        const int tab = text.indexOf('\t');
        bool number = false;
        const qint64 ms = text.left(tab).toLongLong(&number);
        EXPECT_TRUE(number) << text.toStdString();
        EXPECT_GE(ms, last);
        last = ms;
        // The status line's own end, 4.5 s after a message, may fall in between on a slow machine.
        if (!text.mid(tab + 1).startsWith("STATUS\thidden"))
            bodies << text.mid(tab + 1);
    }
    // For each event the message comes before the change in the tree, and this comparison keeps
    // that order.
    EXPECT_EQ(bodies,
              (QStringList{"STATUS\tshown\tA token is inserted to the reader 'Reader C'.",
                           line(3, 0, "Reader C", "reading..."), line(3, fakeFlags, "Token C", "operational"),
                           "STATUS\tshown\tReader with Token 'Token B' is removed.", "TOKEN\t0x2\tremoved"}));
    // The pass's line comes about 95 ms or more after the insertion's (whole milliseconds each).
    auto at = [&](const QString& body)
    {
        for (const QString& text : out)
            if (text.section('\t', 1) == body)
                return text.section('\t', 0, 0).toLongLong();
        // A body that was not written counts as -1000. If the pass's line were missing, the
        // difference below would be negative and the check would fail.
        return -1000LL;
    };
    EXPECT_GE(at(line(3, fakeFlags, "Token C", "operational")) - at(line(3, 0, "Reader C", "reading...")),
              94);
}
} // namespace

#include "mainwindow_tree_test.moc"
