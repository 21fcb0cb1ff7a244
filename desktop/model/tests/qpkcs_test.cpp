// The token library loader on the fake module and the fixture files: what
// each failing step returns, logs and leaves mapped; finalize with a failing
// C_Finalize and with a woken wait still inside the module; every wrapper's
// result bit for bit; the guarded C_Login.
#include "FakeModule.h"
#include "LogCapture.h"
#include "QPKCS.h"
#include "ResultCodes.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <functional>
#include <thread>
#include <vector>

namespace
{
// A row picks a library, scripts the fake's answer if it is used, and says what initialize must
// then return, log, call and leave mapped.
struct LoaderRow
{
    const char* name;
    // "missing", "empty", "text", "noentry" or "fake"
    const char* file;
    // Null leaves the fake as Reset put it, and the scripted value is then ignored.
    const char* scriptedFunction; // fake only
    CK_RV scripted;
    quint32 expected;
    // -1: not checked (the test's own control handle keeps the fake mapped)
    int mappedAfter;
    // A piece of text the log must contain; null skips the check.
    const char* logLine;
    // Compared with the fake's whole call log, so one extra call fails the row. It must stay null
    // for the other kinds of file, because the test has no FakeModule to ask there.
    const char* calls; // fake only
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failures instead of its raw bytes.
void PrintTo(const LoaderRow& row, std::ostream* os)
{
    *os << row.name;
}

// The empty path shows as two spaces in "The  lib", since the path belongs between them. When
// C_GetFunctionList fails, the expected calls end there: C_Initialize must not be reached.
// 0x8000ABCD lies in the vendor range, so a loader that mapped failures to codes it knows would
// fail that row.
const LoaderRow loaderRows[] = {
    {"MissingFile", "missing", nullptr, 0, ZEDKA_COMPONENT_MISSING, 0, "lib does not exist.", nullptr},
    {"EmptyPath", "empty", nullptr, 0, ZEDKA_COMPONENT_MISSING, 0, "The  lib does not exist.", nullptr},
    {"TextFileNamedLikeALibrary", "text", nullptr, 0, ZEDKA_LIBRARY_NOT_LOADED, 0,
     "It was not possible load the library0 \"Cannot load library", nullptr},
    {"LibraryWithoutEntryKeepsItsHoldingLoad", "noentry", nullptr, 0, ZEDKA_LIBRARY_NOT_LOADED, 1,
     "It was not possible resolve the method", nullptr},
    {"GetFunctionListCodeReturnedExactly", "fake", "C_GetFunctionList", CKR_HOST_MEMORY, CKR_HOST_MEMORY, -1,
     nullptr, "C_GetFunctionList(list=set) -> 0x2\n"},
    {"AlreadyInitialisedReturnedExactly", "fake", "C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED,
     CKR_CRYPTOKI_ALREADY_INITIALIZED, -1, "The pkcs11 lib did not initialize",
     "C_GetFunctionList(list=set) -> 0x0\nC_Initialize(args=null) -> 0x191\n"},
    {"VendorInitializeCodeReturnedBitForBit", "fake", "C_Initialize", 0x8000ABCDUL, 0x8000ABCDU, -1,
     "The pkcs11 lib did not initialize",
     "C_GetFunctionList(list=set) -> 0x0\nC_Initialize(args=null) -> 0x8000abcd\n"},
    {"InitialisedWithoutLockingArguments", "fake", nullptr, 0, 0, -1, nullptr,
     "C_GetFunctionList(list=set) -> 0x0\nC_Initialize(args=null) -> 0x0\n"},
};

class Loader : public ::testing::TestWithParam<LoaderRow>
{
  protected:
    // A fresh directory per test gives each copied library its own path, so the mapping check is
    // not confused by a library that an earlier row left mapped.
    QTemporaryDir dir;
    QTemporaryDir logDir;
};

TEST_P(Loader, ReturnsLogsAndMapsAsEachStepDecides)
{
    const LoaderRow& row = GetParam();
    const QString file = QString::fromLatin1(row.file);
    std::unique_ptr<FakeModule> fake;
    // Stays empty for the "empty" row, which passes it to initialize as it is.
    QString path;
    if (file == "missing")
        path = dir.filePath("libnothere.so");
    else if (file == "text")
        path = copyInto(dir, FAKEP11_TEXT_PATH, "libfakep11-text.so");
    else if (file == "noentry")
        path = copyInto(dir, FAKEP11_NOENTRY_PATH, "libfakep11-noentry.so");
    else if (file == "fake")
    {
        // Made only for the "fake" rows; in the others the pointer stays null.
        fake = std::make_unique<FakeModule>();
        ASSERT_TRUE(fake->ok());
        fake->Reset();
        if (row.scriptedFunction)
            fake->SetResult(row.scriptedFunction, row.scripted);
        path = fake->path();
    }
    // An empty path in another row would quietly repeat the EmptyPath case, so the test stops here
    // instead.
    ASSERT_TRUE(file == "empty" || !path.isEmpty());

    QPKCS loader;
    // No row expects this value, so a result that was never assigned cannot pass.
    quint32 rv = 0xFFFFFFFF;
    const QString log = debugLogOf(logDir.filePath("zedka.log"), [&] { rv = loader.initialize(path); });
    EXPECT_EQ(rv, row.expected);
    if (row.logLine)
    {
        EXPECT_TRUE(log.contains(QString::fromLatin1(row.logLine))) << log.toStdString();
    }
    if (file == "text")
    {
        EXPECT_TRUE(log.contains("libfakep11-text.so")) << "the loader's own text: " << log.toStdString();
    }
    if (file == "missing")
    {
        EXPECT_TRUE(log.contains(QStringLiteral("The %1 lib does not exist.").arg(path)))
            << log.toStdString();
    }
    // The empty path has no file to look for among the mappings, so its 0 goes unchecked.
    if (row.mappedAfter >= 0 && !path.isEmpty())
    {
        EXPECT_EQ(isMapped(path), row.mappedAfter == 1);
    }
    if (row.calls)
    {
        EXPECT_EQ(fake->log(), row.calls);
    }
    // Only a successful initialize leaves something to undo; the failing rows end without
    // finalize.
    if (rv == 0)
    {
        EXPECT_EQ(loader.finalize(), 0u);
    }
}

// The lambda turns the row's name into the test name's suffix, so names must be unique and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Loader, ::testing::ValuesIn(loaderRows),
                         [](const ::testing::TestParamInfo<LoaderRow>& info) { return info.param.name; });

// Every wrapper once, with default arguments (null pointers, zero handles).
template <typename... A> quint32 callDefault(QPKCS& p, quint32 (QPKCS::*member)(A...))
{
    // The pack is deduced from the member's signature and each parameter gets a value-initialised
    // argument. For C_Login that is session 0, user type 0, a null PIN and length 0.
    return (p.*member)(A{}...);
}

struct WrapperRow
{
    // Also the key for scripting the fake and the start of the expected transcript line, so it
    // must match the entry's name exactly.
    const char* name;
    std::function<quint32(QPKCS&)> call;
};

std::vector<WrapperRow> wrapperRows()
{
// Each entry of the list becomes a row: #name gives the text and &QPKCS::name the member, while
// params and args go unused. The comma inside the macro is what lets the C_Login row follow
// directly.
#define QPKCS_ROW(name, params, args) {#name, [](QPKCS& p) { return callDefault(p, &QPKCS::name); }},
    return {QPKCS_WRAPPED(QPKCS_ROW){"C_Login", [](QPKCS& p) { return callDefault(p, &QPKCS::C_Login); }}};
#undef QPKCS_ROW
}

class Wrappers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The assertions sit in SetUp because a fatal failure here keeps the test body from
        // running.
        ASSERT_TRUE(fake.ok());
        fake.Reset();
    }

    // Declared before the loader, so it is destroyed after it.
    FakeModule fake;
    QPKCS loader;
};

// A vendor code per entry, distinct so that a wrapper calling a neighbour's
// entry or cutting the code shows.
TEST_F(Wrappers, EachReachesItsOwnEntryAndReturnsVendorCodesBitForBit)
{
    ASSERT_EQ(loader.initialize(fake.path()), 0u);
    const std::vector<WrapperRow> rows = wrapperRows();
    // Pins the size of the list, 58 from the macro and C_Login, so a wrapper added or dropped
    // there has to be noticed here.
    ASSERT_EQ(rows.size(), 59u);
    for (size_t i = 0; i < rows.size(); ++i)
    {
        // Row 0 gets 0x8000A100 and row 58 gets 0x8000A13A.
        const CK_RV code = 0x80000000UL | (0xA100UL + i);
        fake.SetResult(rows[i].name, code);
        fake.mark();
        EXPECT_EQ(rows[i].call(loader), quint32(code)) << rows[i].name;
        // With position 0, rfind tests only for a prefix. The bracket keeps a longer name from
        // matching, as C_SignInit would for C_Sign.
        EXPECT_EQ(fake.transcript().rfind(std::string(rows[i].name) + "(", 0), 0u)
            << rows[i].name << " reached: " << fake.transcript();
        // Puts the entry back to success so that no scripted failure reaches the finalize at the
        // end.
        fake.SetResult(rows[i].name, CKR_OK);
    }
    EXPECT_EQ(loader.finalize(), 0u);
}

// Before initialize and after finalize nothing is followed: 0x190 and no call.
TEST_F(Wrappers, WithoutAFunctionListAnswerNotInitialisedAndCallNothing)
{
    for (const WrapperRow& row : wrapperRows())
        EXPECT_EQ(row.call(loader), quint32(CKR_CRYPTOKI_NOT_INITIALIZED))
            << "before initialize: " << row.name;
    ASSERT_EQ(loader.initialize(fake.path()), 0u);
    ASSERT_EQ(loader.finalize(), 0u);
    // Starts the transcript afresh, so the calls made by initialize and finalize do not count
    // against the empty result expected below.
    fake.mark();
    for (const WrapperRow& row : wrapperRows())
        EXPECT_EQ(row.call(loader), quint32(CKR_CRYPTOKI_NOT_INITIALIZED)) << "after finalize: " << row.name;
    EXPECT_EQ(fake.transcript(), "");
}

TEST_F(Wrappers, AThrowingLoginGivesOneAndItsErrorLine)
{
    ASSERT_EQ(loader.initialize(fake.path()), 0u);
    fake.SetLoginThrows(1);
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    // Starts at 0 so that the 1 expected below must come from the wrapper.
    quint32 rv = 0;
    QTemporaryDir logDir;
    const QString log =
        debugLogOf(logDir.filePath("zedka.log"), [&] { rv = loader.C_Login(1, CKU_USER, pin, 4); });
    EXPECT_EQ(rv, 1u);
    // The second pair of brackets may hold any text; only the level and the message are fixed.
    EXPECT_TRUE(log.contains(QRegularExpression("\\[ERROR\\] \\[[^]]*\\] Error doing login\\.\\.\\.")))
        << log.toStdString();
    // Nothing else is guarded: the module still answers the next call.
    fake.SetLoginThrows(0);
    CK_INFO info{};
    EXPECT_EQ(loader.C_GetInfo(&info), 0u);
    EXPECT_EQ(loader.finalize(), 0u);
}

struct FinalizeRow
{
    const char* name;
    CK_RV finalizeResult;
    quint32 expected;
    const char* logLine;
};

void PrintTo(const FinalizeRow& row, std::ostream* os)
{
    *os << row.name;
}

// The failing rows expect the code twice, as the return value and in lower-case hex in the log.
const FinalizeRow finalizeRows[] = {
    {"Succeeds", CKR_OK, 0, "PKCS11 was finalized successfully."},
    {"FailsNotInitialised", CKR_CRYPTOKI_NOT_INITIALIZED, 0x190,
     "PKCS11 was not finalized successfully (0x190)"},
    {"FailsWithAVendorCode", 0x8000ABCDUL, 0x8000ABCDU, "PKCS11 was not finalized successfully (0x8000abcd)"},
};

class Finalize : public ::testing::TestWithParam<FinalizeRow>
{
};

// Whatever C_Finalize answers, both loads go and the module leaves memory.
TEST_P(Finalize, UnloadsTheModuleAndReturnsTheFinalizeResult)
{
    FakeModule fake;
    ASSERT_TRUE(fake.ok());
    fake.Reset();
    QPKCS loader;
    ASSERT_EQ(loader.initialize(fake.path()), 0u);
    fake.SetResult("C_Finalize", GetParam().finalizeResult);
    // Gives up the test's own handle, which would keep the module mapped whatever the loader did.
    // The scripting above has to come first.
    fake.close();
    // Shows that the loader alone now holds the module, which gives the final check its meaning.
    ASSERT_TRUE(isMapped(fake.path()));

    quint32 rv = 0xFFFFFFFF;
    QTemporaryDir logDir;
    const QString log = debugLogOf(logDir.filePath("zedka.log"), [&] { rv = loader.finalize(); });
    EXPECT_EQ(rv, GetParam().expected);
    EXPECT_TRUE(log.contains(GetParam().logLine)) << log.toStdString();
    EXPECT_TRUE(log.contains("Library PKCS11 was unloaded successfuly")) << log.toStdString();
    // A single arg call fills both %1 markers, so the path is expected twice.
    EXPECT_TRUE(log.contains(QStringLiteral("Library %1 will be unloaded %1").arg(fake.path())))
        << log.toStdString();
    EXPECT_FALSE(isMapped(fake.path()));
}

INSTANTIATE_TEST_SUITE_P(Rows, Finalize, ::testing::ValuesIn(finalizeRows),
                         [](const ::testing::TestParamInfo<FinalizeRow>& info) { return info.param.name; });

TEST(FinalizeNeverInitialised, ReturnsZeroCallsNothingAndSaysSo)
{
    FakeModule fake;
    ASSERT_TRUE(fake.ok());
    fake.Reset();
    QPKCS loader;
    quint32 rv = 0xFFFFFFFF;
    QTemporaryDir logDir;
    const QString log = debugLogOf(logDir.filePath("zedka.log"), [&] { rv = loader.finalize(); });
    EXPECT_EQ(rv, 0u);
    EXPECT_TRUE(log.contains("PKCS11 was finalized successfully.")) << log.toStdString();
    // Rules out both the "will be unloaded" and the "was unloaded" message.
    EXPECT_FALSE(log.contains("unloaded")) << log.toStdString();
    EXPECT_EQ(fake.log(), "");
}

// The slot-event thread: blocked in the module, woken by C_Finalize, and still
// inside the module for a while after C_Finalize has returned.
class WokenWait : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fake.ok());
        fake.Reset();
        ASSERT_EQ(loader.initialize(fake.path()), 0u);
    }
    // Returns only once the module counts one waiter. Without that, finalize could run before the
    // thread was inside, and the thread would get its 0x190 without ever having blocked.
    void startWaiter()
    {
        waiter = std::thread(
            [this]
            {
                CK_SLOT_ID slot = 0;
                // Flags 0 ask for a blocking wait.
                waitResult = loader.C_WaitForSlotEvent(0, &slot, nullptr);
            });
        ASSERT_TRUE(fake.waitForWaiters(1));
    }
    void TearDown() override
    {
        // Covers a test that stopped at a failed assertion before its own join; destroying a
        // joinable std::thread would end the whole program.
        if (waiter.joinable())
            waiter.join();
    }

    FakeModule fake;
    QPKCS loader;
    std::thread waiter;
    // Written by the waiter thread, so it may be read only after join.
    quint32 waitResult = 0xFFFFFFFF;
};

// Unmapped under a returning thread this would crash; finalize waits for it.
TEST_F(WokenWait, ALateReturnSurvivesFinalizeAndTheModuleStillLeaves)
{
    fake.SetFinalizeWakeDelay(300);
    // A fatal failure in a helper leaves only the helper; this macro makes it stop the test too.
    ASSERT_NO_FATAL_FAILURE(startWaiter());
    fake.close();
    EXPECT_EQ(loader.finalize(), 0u);
    waiter.join();
    EXPECT_EQ(waitResult, quint32(CKR_CRYPTOKI_NOT_INITIALIZED));
    EXPECT_FALSE(isMapped(fake.path()));
}

TEST_F(WokenWait, PastTheBoundTheModuleStaysMapped)
{
    fake.SetFinalizeWakeDelay(500);
    // Far below the wake delay of 500, so finalize gives up while the call is still inside.
    loader.setUnloadWaitLimit(20);
    ASSERT_NO_FATAL_FAILURE(startWaiter());
    fake.close();
    quint32 rv = 0xFFFFFFFF;
    QTemporaryDir logDir;
    const QString log = debugLogOf(logDir.filePath("zedka.log"), [&] { rv = loader.finalize(); });
    // Giving up on the unload does not alter the result: C_Finalize itself succeeded.
    EXPECT_EQ(rv, 0u);
    EXPECT_TRUE(log.contains("Library PKCS11 stays loaded: 1 call(s) still inside it")) << log.toStdString();
    EXPECT_FALSE(log.contains("unloaded successfuly")) << log.toStdString();
    waiter.join();
    EXPECT_EQ(waitResult, quint32(CKR_CRYPTOKI_NOT_INITIALIZED));
    // Checked after the join: the thread's return does not trigger a late unload.
    EXPECT_TRUE(isMapped(fake.path()));
}

// An injected event wakes the wait with its slot; the wait took flags 0.
TEST_F(WokenWait, AnInjectedEventReturnsItsSlot)
{
    CK_SLOT_ID slot = 0;
    // Queued before the wait begins, so the call can run on this thread without blocking it.
    fake.InjectSlotEvent(0xCD03);
    EXPECT_EQ(loader.C_WaitForSlotEvent(0, &slot, nullptr), 0u);
    EXPECT_EQ(slot, 0xCD03u);
    EXPECT_EQ(loader.finalize(), 0u);
}
} // namespace
