// The token manager over the fake module, read from the module's call log:
// slot lists (empty, filtered, grown between the two calls), the made-up
// answer for an unrecognised token, the login table, the four roads of a PIN
// change in a session of its own, and PIN bytes as they reach the library.
#include "FakeModule.h"
#include "ManagerFixture.h"
#include "QPKCSManager.h"
#include "dunvale_vendor.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace
{
// Already in the vector before getSlotList runs. Each expected list starts with it, so clearing or
// overwriting the caller's vector fails the row. No slot the rows add has this id.
const CK_SLOT_ID kSentinel = 0x77;

using Manager = ManagerFixture;

// One getSlotList call: the slots the fake holds, the filter passed, and what must come back as
// result, vector and call log.
struct SlotListRow
{
    const char* name;
    bool withSlots;
    bool tokenPresent;
    // Makes the fake gain slot 0x9 once the count has been given, so the buffer sized from that
    // count is too small for the second call.
    bool grow;
    quint32 expected;
    std::vector<CK_SLOT_ID> expectedSlots;
    const char* transcript;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the row
// type. It puts the row's name into failure messages instead of a dump of its bytes.
void PrintTo(const SlotListRow& row, std::ostream* os)
{
    *os << row.name;
}

// A count of 0 ends the exchange after one call. With slots 0x1 to 0x3 and the filter on, only 0x2
// has a token, so the count is 1 and the vector becomes 0x77, 0x2. In the grown row the second
// call answers 0x150, which is CKR_BUFFER_TOO_SMALL, and nothing is appended.
const SlotListRow slotListRows[] = {
    {"NoSlotAsksOnce",
     false,
     false,
     false,
     0,
     {kSentinel},
     "C_GetSlotList(present=0, list=null, count=0) -> 0x0\n"},
    {"AllSlotsAppended",
     true,
     false,
     false,
     0,
     {kSentinel, 0x1, 0x2, 0x3},
     "C_GetSlotList(present=0, list=null, count=0) -> 0x0\nC_GetSlotList(present=0, list=set, count=3) -> "
     "0x0\n"},
    {"PresentFilterAppendsTheOneWithAToken",
     true,
     true,
     false,
     0,
     {kSentinel, 0x2},
     "C_GetSlotList(present=1, list=null, count=0) -> 0x0\nC_GetSlotList(present=1, list=set, count=1) -> "
     "0x0\n"},
    {"GrownBetweenTheCallsLeavesTheVectorAlone",
     true,
     true,
     true,
     CKR_BUFFER_TOO_SMALL,
     {kSentinel},
     "C_GetSlotList(present=1, list=null, count=0) -> 0x0\nC_GetSlotList(present=1, list=set, count=1) -> "
     "0x150\n"},
};

class SlotList : public Manager, public ::testing::WithParamInterface<SlotListRow>
{
};

// The log is compared as a whole, so an additional library call fails a row just as a missing one
// does.
TEST_P(SlotList, AppendsWhatTheSecondCallReports)
{
    const SlotListRow& row = GetParam();
    if (row.withSlots)
    {
        fake.AddSlot(0x1, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, "Reader without card", nullptr);
        fake.AddSlot(0x2, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, "Reader with card",
                     "Token");
        // Neither this slot nor 0x1 carries CKF_TOKEN_PRESENT: both are listed with the filter off
        // and dropped with it on.
        fake.AddSlot(0x3, CKF_SLOT_UNAVAILABLE, "UNAVAILABLE 2", nullptr);
    }
    // start() can fail with an ASSERT of its own, which leaves only the helper. The wrapper stops
    // the test as well, before it uses a library that did not start.
    ASSERT_NO_FATAL_FAILURE(start());
    if (row.grow)
        fake.GrowSlotListAfterCount(0x9);
    // The braces matter: they make a vector of one element with this value, where parentheses
    // would make one of 0x77 zeros.
    QVector<CK_SLOT_ID> slotList{kSentinel};
    EXPECT_EQ(manager.getSlotList(row.tokenPresent, &slotList), row.expected);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(slotList.begin(), slotList.end()), row.expectedSlots);
    EXPECT_EQ(fake.transcript(), row.transcript);
}

// The row name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, SlotList, ::testing::ValuesIn(slotListRows),
                         [](const ::testing::TestParamInfo<SlotListRow>& info) { return info.param.name; });

// Answers "Unknown Token" in the manager's context with a text of its own.
class LabelTranslator : public QTranslator
{
  public:
    explicit LabelTranslator(QString text) : text(std::move(text)) {}
    // Nothing is loaded from a file, so the base class would call itself empty and
    // installTranslator would report failure.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        // Both context and source must match. For other texts the null string tells Qt to go on to
        // the next translator and finally to the source text.
        return qstrcmp(context, "QPKCSManager") == 0 && qstrcmp(source, "Unknown Token") == 0 ? text
                                                                                              : QString();
    }

  private:
    QString text;
};

struct UnknownTokenRow
{
    const char* name;
    const char* translation; // UTF-8; null: none installed
    QByteArray label;        // the 32 bytes expected
};

void PrintTo(const UnknownTokenRow& row, std::ostream* os)
{
    *os << row.name;
}

// Token text fields are filled with blanks and have no terminating zero: "Unknown Token" is 13
// bytes and gets 19 blanks. A text longer than size comes back uncut, so callers pass one that
// fits.
QByteArray padded(const QByteArray& text, int size)
{
    return text + QByteArray(size - text.size(), ' ');
}

// In the second row 7 ASCII bytes and twelve two-byte characters make 31 bytes, so one blank fills
// the field. In the third the text takes all 32 bytes, with neither blank nor terminator.
const UnknownTokenRow unknownTokenRows[] = {
    {"Untranslated", nullptr, padded("Unknown Token", 32)},
    // 40 bytes; byte 32 is the second byte of the thirteenth "é": cut before that character.
    {"FortyByteTranslationCutOnAWholeCharacter",
     "Tokens \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
     "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x",
     padded(
         "Tokens "
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         32)},
    {"FortyAsciiBytesCutAt32", "0123456789012345678901234567890123456789",
     "01234567890123456789012345678901"},
};

class UnknownToken : public Manager, public ::testing::WithParamInterface<UnknownTokenRow>
{
};

// The library is made to answer CKR_TOKEN_NOT_RECOGNIZED, and the manager must turn that into
// success with a structure it fills itself.
TEST_P(UnknownToken, IsMadeUpWithBlanksAndZeros)
{
    const UnknownTokenRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    fake.SetResult("C_GetTokenInfo", CKR_TOKEN_NOT_RECOGNIZED);
    // Declared outside the if so that the translator is still alive during getTokenInfo.
    std::unique_ptr<LabelTranslator> translator;
    if (row.translation)
    {
        translator = std::make_unique<LabelTranslator>(QString::fromUtf8(row.translation));
        QCoreApplication::installTranslator(translator.get());
    }
    CK_TOKEN_INFO info;
    // A byte the manager does not write keeps 0xAB and shows up in the comparison below.
    std::memset(&info, 0xAB, sizeof info);
    const quint32 rv = manager.getTokenInfo(0x1, &info);
    if (translator)
        QCoreApplication::removeTranslator(translator.get());

    EXPECT_EQ(rv, 0u);
    CK_TOKEN_INFO expected;
    // Zeroed with memset rather than an initialiser because memcmp also compares any padding
    // between the members.
    std::memset(&expected, 0, sizeof expected);
    // Must stop the test here: the memcpy below reads 32 bytes whatever the label's real size is.
    ASSERT_EQ(row.label.size(), 32);
    std::memcpy(expected.label, row.label.constData(), 32);
    std::memset(expected.manufacturerID, ' ', sizeof expected.manufacturerID);
    std::memset(expected.model, ' ', sizeof expected.model);
    // The memcmp below covers the label too, but this check prints the two texts when they differ.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(info.label), 32), row.label);
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0) << "every other byte zero, flags 0";
}

INSTANTIATE_TEST_SUITE_P(Rows, UnknownToken, ::testing::ValuesIn(unknownTokenRows),
                         [](const ::testing::TestParamInfo<UnknownTokenRow>& info)
                         { return info.param.name; });

// Any other answer is passed on with the structure as the library left it.
TEST_F(Manager, OtherTokenInfoResultsPassUnchanged)
{
    fake.AddSlot(0x1, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
    // Without CKF_TOKEN_PRESENT the fake itself answers CKR_TOKEN_NOT_PRESENT, so no result has to
    // be set.
    fake.AddSlot(0x2, 0, "Empty reader", nullptr);
    ASSERT_NO_FATAL_FAILURE(start());
    CK_TOKEN_INFO info;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(manager.getTokenInfo(0x2, &info), quint32(CKR_TOKEN_NOT_PRESENT));
    EXPECT_EQ(info.label[0], 0xAB);
    EXPECT_EQ(manager.getTokenInfo(0x1, &info), 0u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(info.label), 32), padded("Fake Token", 32));
}

struct LoggedInRow
{
    CK_STATE state;
    CK_USER_TYPE userType;
    // 0 means logged in as that user type, 1 means not.
    quint32 expected;
};

class LoggedIn : public Manager, public ::testing::WithParamInterface<LoggedInRow>
{
};

TEST_P(LoggedIn, AnswersForTheStateAndUserType)
{
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(manager.openSession(0x1, &session), 0u);
    // The state is set directly in the fake, so the rows need no login and can reach each state in
    // the table.
    fake.SetSessionState(session, GetParam().state);
    EXPECT_EQ(manager.loggedIn(session, GetParam().userType), GetParam().expected);
}

// CKU_USER gets 0 in the read-only and read-write user states, CKU_SO only in the read-write SO
// state. CKU_CONTEXT_SPECIFIC gets 1 even where someone is logged in. The rows have no names, so
// tests are numbered by position and a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Rows, LoggedIn,
                         ::testing::Values(LoggedInRow{CKS_RO_PUBLIC_SESSION, CKU_USER, 1},
                                           LoggedInRow{CKS_RO_USER_FUNCTIONS, CKU_USER, 0},
                                           LoggedInRow{CKS_RW_PUBLIC_SESSION, CKU_USER, 1},
                                           LoggedInRow{CKS_RW_USER_FUNCTIONS, CKU_USER, 0},
                                           LoggedInRow{CKS_RW_SO_FUNCTIONS, CKU_USER, 1},
                                           LoggedInRow{CKS_RO_USER_FUNCTIONS, CKU_SO, 1},
                                           LoggedInRow{CKS_RW_USER_FUNCTIONS, CKU_SO, 1},
                                           LoggedInRow{CKS_RW_SO_FUNCTIONS, CKU_SO, 0},
                                           LoggedInRow{CKS_RW_PUBLIC_SESSION, CKU_SO, 1},
                                           LoggedInRow{CKS_RW_USER_FUNCTIONS, CKU_CONTEXT_SPECIFIC, 1},
                                           LoggedInRow{CKS_RW_SO_FUNCTIONS, CKU_CONTEXT_SPECIFIC, 1}));

// The three session questions treat a bad handle differently: loggedIn passes on the library's
// error, sessionExist turns it into 1, and sessionSlotID answers 0. The slot here is 0x5, so a
// real answer cannot be mistaken for that 0.
TEST_F(Manager, SessionQuestionsOnAnUnknownHandle)
{
    fake.AddSlot(0x5, CKF_TOKEN_PRESENT, "Reader", "Fake Token");
    fake.AddSlot(0x6, 0, "Empty reader", nullptr);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(manager.loggedIn(0x99, CKU_USER), quint32(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(manager.sessionExist(0x99), 1u);
    EXPECT_EQ(manager.sessionSlotID(0x99), 0u);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(manager.openSession(0x5, &session), 0u);
    EXPECT_EQ(manager.sessionExist(session), 0u);
    EXPECT_EQ(manager.sessionSlotID(session), 0x5u);
    EXPECT_EQ(manager.tokenPresent(0x5), 0u);
    EXPECT_EQ(manager.tokenPresent(0x6), 1u);
    // tokenPresent has three kinds of answer: 0 for a token, 1 for an empty slot, and the
    // library's error for a slot it does not know. Testing it as a boolean would mix up the last
    // two.
    EXPECT_EQ(manager.tokenPresent(0x7), quint32(CKR_SLOT_ID_INVALID));
}

struct SetPinRow
{
    const char* name;
    CK_USER_TYPE userType;
    const char* oldPin;
    // Results forced on the named library functions before the change starts; functions not listed
    // behave normally.
    std::vector<std::pair<const char*, CK_RV>> scripts;
    quint32 expected;
    const char* transcript;
    // The user PIN the fake holds at the end, which shows whether the change really took place,
    // apart from the result returned.
    const char* userPinAfter;
};

void PrintTo(const SetPinRow& row, std::ostream* os)
{
    *os << row.name;
}

// Flags 0x6 are CKF_RW_SESSION (2) and CKF_SERIAL_SESSION (4); a PIN can only be set in a
// read-write session. PINs are logged as hex bytes, so "1234" is 31323334. After an expired login
// (0xa3) nobody is logged in, so C_Logout answers 0x101, yet the caller gets the C_SetPIN result.
// A refused open leaves no handle and so nothing to close. In the SO row the user PIN stays 1234.
const SetPinRow setPinRows[] = {
    {"Success",
     CKU_USER,
     "1234",
     {},
     0,
     "C_OpenSession(slot=0x1, flags=0x6, application=null, notify=null) = 0x1 -> 0x0\n"
     "C_Login(session=0x1, user=1, pin=31323334, len=4) -> 0x0\n"
     "C_SetPIN(session=0x1, old=31323334, oldLen=4, new=32343638, newLen=4) -> 0x0\n"
     "C_Logout(session=0x1) -> 0x0\n"
     "C_CloseSession(session=0x1) -> 0x0\n",
     "2468"},
    {"WrongOldPinNeitherSetsNorLogsOutButCloses",
     CKU_USER,
     "1111",
     {},
     CKR_PIN_INCORRECT,
     "C_OpenSession(slot=0x1, flags=0x6, application=null, notify=null) = 0x1 -> 0x0\n"
     "C_Login(session=0x1, user=1, pin=31313131, len=4) -> 0xa0\n"
     "C_CloseSession(session=0x1) -> 0x0\n",
     "1234"},
    {"ExpiredPinIsChanged",
     CKU_USER,
     "1234",
     {{"C_Login", CKR_PIN_EXPIRED}},
     0,
     "C_OpenSession(slot=0x1, flags=0x6, application=null, notify=null) = 0x1 -> 0x0\n"
     "C_Login(session=0x1, user=1, pin=31323334, len=4) -> 0xa3\n"
     "C_SetPIN(session=0x1, old=31323334, oldLen=4, new=32343638, newLen=4) -> 0x0\n"
     "C_Logout(session=0x1) -> 0x101\n"
     "C_CloseSession(session=0x1) -> 0x0\n",
     "2468"},
    {"ExpiredPinWithAFailingSetReturnsTheSetResult",
     CKU_USER,
     "1234",
     {{"C_Login", CKR_PIN_EXPIRED}, {"C_SetPIN", CKR_DEVICE_MEMORY}},
     CKR_DEVICE_MEMORY,
     "C_OpenSession(slot=0x1, flags=0x6, application=null, notify=null) = 0x1 -> 0x0\n"
     "C_Login(session=0x1, user=1, pin=31323334, len=4) -> 0xa3\n"
     "C_SetPIN(session=0x1, old=31323334, oldLen=4, new=32343638, newLen=4) -> 0x31\n"
     "C_Logout(session=0x1) -> 0x101\n"
     "C_CloseSession(session=0x1) -> 0x0\n",
     "1234"},
    {"OpenRefusedIsReturnedAtOnce",
     CKU_USER,
     "1234",
     {{"C_OpenSession", CKR_TOKEN_NOT_PRESENT}},
     CKR_TOKEN_NOT_PRESENT,
     "C_OpenSession(slot=0x1, flags=0x6, application=null, notify=null) -> 0xe0\n",
     "1234"},
    {"SecurityOfficerLogsInAsSo",
     CKU_SO,
     "87654321",
     {},
     0,
     "C_OpenSession(slot=0x1, flags=0x6, application=null, notify=null) = 0x1 -> 0x0\n"
     "C_Login(session=0x1, user=0, pin=3837363534333231, len=8) -> 0x0\n"
     "C_SetPIN(session=0x1, old=3837363534333231, oldLen=8, new=32343638, newLen=4) -> 0x0\n"
     "C_Logout(session=0x1) -> 0x0\n"
     "C_CloseSession(session=0x1) -> 0x0\n",
     "1234"},
};

class SetPinInOwnSession : public Manager, public ::testing::WithParamInterface<SetPinRow>
{
};

TEST_P(SetPinInOwnSession, FollowsTheLoginResult)
{
    const SetPinRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    for (const auto& script : row.scripts)
        fake.SetResult(script.first, script.second);
    // This form takes a slot and opens and closes its own session, while the three-argument one
    // works in a session of the caller's. Slot and session ids are both CK_ULONG, so the compiler
    // will not notice a mix-up. The new PIN is fixed, and the logs spell it as 32343638.
    EXPECT_EQ(manager.setPIN(CK_SLOT_ID(0x1), row.userType, QString::fromLatin1(row.oldPin),
                             QStringLiteral("2468")),
              row.expected);
    EXPECT_EQ(fake.transcript(), row.transcript);
    EXPECT_EQ(fake.userPin(0x1), row.userPinAfter);
}

INSTANTIATE_TEST_SUITE_P(Rows, SetPinInOwnSession, ::testing::ValuesIn(setPinRows),
                         [](const ::testing::TestParamInfo<SetPinRow>& info) { return info.param.name; });

struct PinBytesRow
{
    const char* name;
    QString pin;
    // Lets one test body drive login, initPIN and setPIN, which take different arguments.
    std::function<quint32(QPKCSManager&, CK_SESSION_HANDLE, const QString&)> call;
    // The start of the expected log line, without the result.
    const char* line;
};

void PrintTo(const PinBytesRow& row, std::ostream* os)
{
    *os << row.name;
}

quint32 loginUser(QPKCSManager& m, CK_SESSION_HANDLE s, const QString& pin)
{
    return m.login(s, CKU_USER, pin);
}

quint32 initUserPin(QPKCSManager& m, CK_SESSION_HANDLE s, const QString& pin)
{
    return m.initPIN(s, pin);
}

// The same PIN serves as old and new, so one row checks the conversion of both arguments.
quint32 changeInSession(QPKCSManager& m, CK_SESSION_HANDLE s, const QString& pin)
{
    return m.setPIN(s, pin, pin);
}

// Each PIN crosses as its UTF-8 bytes with their count; an empty one as a
// real pointer (the fake logs "null" for a null one) with length 0.
const PinBytesRow pinBytesRows[] = {
    {"LoginUmlautAsC3A4", QString(QChar(0xE4)), loginUser, "C_Login(session=0x1, user=1, pin=c3a4, len=2)"},
    {"LoginEmptyNonNull", QString(""), loginUser, "C_Login(session=0x1, user=1, pin=, len=0)"},
    {"LoginNullStringNonNull", QString(), loginUser, "C_Login(session=0x1, user=1, pin=, len=0)"},
    {"InitPinUmlaut", QString(QChar(0xE4)), initUserPin, "C_InitPIN(session=0x1, pin=c3a4, len=2)"},
    {"InitPinEmptyNonNull", QString(""), initUserPin, "C_InitPIN(session=0x1, pin=, len=0)"},
    {"SetPinBothUtf8", QStringLiteral("1\u00e4"), changeInSession,
     "C_SetPIN(session=0x1, old=31c3a4, oldLen=3, new=31c3a4, newLen=3)"},
    {"SetPinEmptyNonNull", QString(""), changeInSession,
     "C_SetPIN(session=0x1, old=, oldLen=0, new=, newLen=0)"},
};

class PinBytes : public Manager, public ::testing::WithParamInterface<PinBytesRow>
{
};

TEST_P(PinBytes, ReachTheLibraryAsUtf8WithTheirLength)
{
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(manager.openSession(0x1, &session), 0u);
    // The expected lines spell out session=0x1, so another handle would fail them for a reason
    // unrelated to PIN bytes.
    ASSERT_EQ(session, 1u);
    // Leaves the C_OpenSession line out of the log, since the PIN call has to come first in it.
    fake.mark();
    // The result is ignored on purpose: the fake may refuse a PIN, and only the bytes that reached
    // it count.
    GetParam().call(manager, session, GetParam().pin);
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(fake.transcript().rfind(GetParam().line, 0), 0u) << fake.transcript();
}

INSTANTIATE_TEST_SUITE_P(Rows, PinBytes, ::testing::ValuesIn(pinBytesRows),
                         [](const ::testing::TestParamInfo<PinBytesRow>& info) { return info.param.name; });

TEST_F(Manager, WaitForSlotEventBlocksWithFlagsZeroAndReturnsTheSlot)
{
    fake.AddSlot(0x1, 0, "Reader", nullptr);
    ASSERT_NO_FATAL_FAILURE(start());
    // The event must be queued before the call: flags 0 make the wait block, and on this single
    // thread nothing could wake it later.
    fake.InjectSlotEvent(0x1);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(manager.waitForSlotEvent(&slot), 0u);
    EXPECT_EQ(slot, 0x1u);
    EXPECT_EQ(fake.transcript(), "C_WaitForSlotEvent(flags=0x0, slot=set, reserved=null) = 0x1 -> 0x0\n");
}

TEST_F(Manager, SessionCallsPassTheirHandlesAndResults)
{
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    CK_SESSION_HANDLE first = 0;
    CK_SESSION_HANDLE second = 0;
    ASSERT_EQ(manager.openSession(0x1, &first), 0u);
    ASSERT_EQ(manager.openSession(0x1, &second), 0u);
    EXPECT_EQ(manager.login(first, CKU_USER, "1234"), 0u);
    // Login belongs to the token, not to one session: logging in through the first session shows
    // in the second, and logging out through the second is accepted too.
    EXPECT_EQ(manager.loggedIn(second, CKU_USER), 0u);
    EXPECT_EQ(manager.logout(second), 0u);
    EXPECT_EQ(manager.closeSession(first), 0u);
    // Closing the same handle again must bring back the library's error, so the manager may not
    // hide it.
    EXPECT_EQ(manager.closeSession(first), quint32(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(manager.closeAllSessions(0x1), 0u);
    // The second session was never closed by its handle; it is gone because closeAllSessions ended
    // it.
    EXPECT_EQ(manager.sessionExist(second), 1u);
    CK_INFO info{};
    EXPECT_EQ(manager.getInfo(&info), 0u);
    // Only the 12 bytes of the text are compared, not the rest of the 32-byte field.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(info.manufacturerID), 12), "Dunvale test");
}
} // namespace
