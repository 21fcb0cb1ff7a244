// Binding the PC/SC library by name and the context and card-handle wrappers,
// over the PC/SC test double.
#include <gtest/gtest.h>

#include <ostream>

#include <dlfcn.h>

#include "OSLayer.h"
#include "PcscTestSupport.h"
#include "SCardStatic.h"
#include "SCardTable.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace scardbinding_test
{

namespace
{
// Fifteen characters long, so SCardStatus reports a name length of 16 with the terminating zero.
const char ReaderName[] = "Double Reader 0";
// The transmit tests also send the first four bytes as a command. They check the result and the
// PCI, so the content of that command does not matter.
const unsigned char Atr[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C};

void* Entry(int i)
{
    // Reads the function table as a plain array of pointers. This holds only while the table has
    // nothing but pointers in it, in the same order as SCardFunctionNames; the static_assert in
    // the first test guards the size.
    void* const* entries = reinterpret_cast<void* const*>(&scard);
    return entries[i];
}

// Each test starts with one reader holding one card and with the double set as the library to
// bind. Initialize is left to the test, so that a test can change the library name first.
class ScardBinding : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A failure here makes GoogleTest skip the test body, but TearDown still runs.
        ASSERT_TRUE(mDouble.Open());
        // Call counts and contexts live in the loaded library, not in this fixture, and could
        // carry over from an earlier test. Exact counts such as "one release" need this reset.
        mDouble.Reset();
        mDouble.AddReader(ReaderName);
        mDouble.InsertCard(ReaderName, Atr, sizeof Atr);
        pcsctest::SetSCardName(DUNVALE_SCARD_DOUBLE);
    }
    void TearDown() override
    {
        // Also runs after tests that have already finalized, so both calls have to cope with
        // nothing being bound.
        CSCardStatic::Finalize();
        UnloadSCard();
    }

    // Connects to the double's card with the given protocol.
    void Connect(DWORD protocol, CSCardHandle& handle)
    {
        // Must come before Connect, because the double returns this protocol as the active one. It
        // does not raise the card's counter, so it would not make an open handle stale either.
        mDouble.SetCardStatus(ReaderName, SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE, protocol);
        ASSERT_EQ(SCARD_S_SUCCESS,
                  CSCardStatic::EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, mContext));
        DWORD active = 0;
        // The zero protocol mask makes the double skip its mismatch check. That is how even
        // SCARD_PROTOCOL_UNDEFINED, which no mask could match, gets a handle.
        ASSERT_EQ(SCARD_S_SUCCESS,
                  CSCardStatic::Connect(mContext, ReaderName, SCARD_SHARE_SHARED, 0, handle, &active));
        ASSERT_EQ(protocol, active);
    }

    pcsctest::ScardDouble mDouble;
    CSCardContext mContext;
};
} // namespace

TEST_F(ScardBinding, NamedLibraryBindsAllEighteenEntries)
{
    void* library = CSCardStatic::Initialize();
    // dlopen gives the same handle for a library that is already loaded, so equal handles prove
    // that the double was bound and not another library.
    EXPECT_EQ(mDouble.library, library);
    EXPECT_EQ(library, getPKCSLibrary());
    // Backs the cast in Entry and the bound of 18 in the loops: a new table entry stops the build
    // here.
    static_assert(sizeof(SCardFunctionTable) == 18 * sizeof(void*), "one pointer per entry");
    // Looks each name up separately and compares it with the slot of the same index, so two
    // swapped table fields fail even though both are non-null.
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(dlsym(mDouble.library, SCardFunctionNames[i]), Entry(i)) << SCardFunctionNames[i];
    EXPECT_TRUE(SCardLoaded());
}

TEST_F(ScardBinding, FinalizeUnbindsAndHandleOperationsReportTheServiceStopped)
{
    CSCardStatic::Initialize();
    CSCardHandle handle;
    Connect(SCARD_PROTOCOL_T1, handle);
    // The handle stays connected on purpose: the calls below show what a handle that outlives the
    // binding gets.
    CSCardStatic::Finalize();

    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(nullptr, Entry(i)) << SCardFunctionNames[i];
    EXPECT_FALSE(SCardLoaded());
    EXPECT_EQ(nullptr, getPKCSLibrary());

    BYTE response[4];
    DWORD length = sizeof response;
    EXPECT_EQ(SCARD_E_SERVICE_STOPPED, CSCardStatic::BeginTransaction(handle));
    EXPECT_EQ(SCARD_E_SERVICE_STOPPED, CSCardStatic::Transmit(handle, Atr, 4, response, &length));
    EXPECT_EQ(SCARD_E_SERVICE_STOPPED, CSCardStatic::Disconnect(handle, SCARD_LEAVE_CARD));
    // Losing the binding is not a dropped connection. The handle still holds its value, unlike the
    // one emptied by Clear in a later test, where this returns true.
    EXPECT_FALSE(CSCardStatic::ConnectionDropped(handle));
    CSCardContext context;
    EXPECT_EQ(SCARD_E_SERVICE_STOPPED,
              CSCardStatic::EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, context));
}

TEST_F(ScardBinding, UnloadableNameFallsBackToTheLinkedFunctions)
{
    pcsctest::SetSCardName("/nonexistent/libpcscnothing.so");
    EXPECT_EQ(SCardLinkedLibrary, CSCardStatic::Initialize());
    EXPECT_TRUE(SCardLoaded());
    EXPECT_EQ(&::SCardEstablishContext, scard.SCardEstablishContext);
    EXPECT_EQ(&::SCardTransmit, scard.SCardTransmit);
    EXPECT_EQ(&::SCardListReaders, scard.SCardListReaders);
    // Lists allocated by the linked library must go back to it.
    EXPECT_EQ(&::SCardFreeMemory, scard.SCardFreeMemory);
    // These four stay null in the linked binding, so a caller has to test the pointer before using
    // it, even when SCardLoaded() is true.
    EXPECT_EQ(nullptr, scard.SCardAccessStartedEvent);
    EXPECT_EQ(nullptr, scard.SCardReleaseStartedEvent);
    EXPECT_EQ(nullptr, scard.SCardIsValidContext);
    EXPECT_EQ(nullptr, scard.SCardGetAttrib);

    // The linked binding stays in place.
    UnloadSCard();
    EXPECT_EQ(SCardLinkedLibrary, getPKCSLibrary());
    EXPECT_EQ(&::SCardTransmit, scard.SCardTransmit);
    // UnloadSCard has just left the linked pointers alone, so the table is emptied by hand to keep
    // them out of the next test.
    scard = SCardFunctionTable{};
}

TEST_F(ScardBinding, WithoutTheSettingTheDefaultLibraryIsLoaded)
{
    pcsctest::SetSCardName(nullptr);
    void* library = CSCardStatic::Initialize();
    // RTLD_NOLOAD loads nothing itself and gives a handle only for a library already in the
    // process. It still takes a reference, which the dlclose below gives back.
    void* pcsclite = dlopen(SCardDefaultLibraryName, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, pcsclite) << "the binding did not load " << SCardDefaultLibraryName;
    EXPECT_EQ(pcsclite, library);
    EXPECT_EQ(dlsym(pcsclite, "SCardGetStatusChange"), reinterpret_cast<void*>(scard.SCardGetStatusChange));
    EXPECT_EQ(nullptr, scard.SCardAccessStartedEvent);
    dlclose(pcsclite);
}

TEST(ScardNameSetting, StoredValuesDecodeWithTheDefaultKey)
{
    // The stored value below fits one key only, so a build with another key skips the test instead
    // of failing it.
    if (BinToHex(SCardNameKey()) != CBinString("D73A915C0EB462F8254B"))
        GTEST_SKIP() << "built with another DUNVALE_SCARDNAME_KEY";
    // "libpcsclite.so.1" as stored with the default key.
    const CBinString stored = HexToBin(CBinString("BB53F32C6DC701944C3FB214E2332085"));
    const CBinString name = ScrambleSCardName(stored);
    EXPECT_EQ(
        std::string("libpcsclite.so.1"),
        std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(name)), name.Length()));
    // Scrambling is its own inverse: the same function turns the stored form into the name and the
    // name back into the stored form.
    EXPECT_TRUE(ScrambleSCardName(name) == stored);
}

TEST_F(ScardBinding, StatusChangeWithNoStatesNeverReachesPcsc)
{
    CSCardStatic::Initialize();
    ASSERT_EQ(SCARD_S_SUCCESS,
              CSCardStatic::EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, mContext));
    SCARD_READERSTATE state{};
    EXPECT_EQ(static_cast<LONG>(0x80100011), CSCardStatic::GetStatusChange(mContext, 0, &state, 0));
    // The double answers a zero count with the same code, so the result alone would not show who
    // refused the call. The count does.
    EXPECT_EQ(0u, mDouble.Calls("SCardGetStatusChange"));
    CSCardStatic::ReleaseContext(mContext);
}

TEST_F(ScardBinding, ReleasingTwiceCallsPcscOnce)
{
    CSCardStatic::Initialize();
    ASSERT_EQ(SCARD_S_SUCCESS,
              CSCardStatic::EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, mContext));
    EXPECT_EQ(SCARD_S_SUCCESS, CSCardStatic::ReleaseContext(mContext));
    // The double would answer a second release with SCARD_E_INVALID_HANDLE, so success here means
    // the wrapper had already forgotten the context.
    EXPECT_EQ(SCARD_S_SUCCESS, CSCardStatic::ReleaseContext(mContext));
    EXPECT_EQ(1u, mDouble.Calls("SCardReleaseContext"));
    EXPECT_EQ(0u, mDouble.OpenContexts());
}

TEST_F(ScardBinding, ReleasingWhileTheLibraryUnloadsMakesNoCall)
{
    CSCardStatic::Initialize();
    ASSERT_EQ(SCARD_S_SUCCESS,
              CSCardStatic::EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, mContext));
    OSLibraryTerminating = 1;
    const LONG rv = CSCardStatic::ReleaseContext(mContext);
    // The flag is global, so it is put back before the checks and before TearDown runs.
    OSLibraryTerminating = 0;
    EXPECT_EQ(SCARD_S_SUCCESS, rv);
    // The wrapper lets go of its value although PC/SC was not told. The double therefore still
    // counts the context as open until the next reset.
    EXPECT_FALSE(mContext.IsEstablished());
    EXPECT_EQ(0u, mDouble.Calls("SCardReleaseContext"));
}

// One row per active protocol. A sentPci of 0 means that Transmit must refuse before it reaches
// PC/SC.
struct ProtocolCase
{
    const char* name;
    DWORD active;
    LONG rv;
    DWORD sentPci;
    // GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes
    // of the struct.
    friend void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }
};

class ScardTransmit : public ScardBinding, public ::testing::WithParamInterface<ProtocolCase>
{
};

TEST_P(ScardTransmit, PciFollowsTheActiveProtocol)
{
    CSCardStatic::Initialize();
    CSCardHandle handle;
    Connect(GetParam().active, handle);
    BYTE response[4];
    DWORD length = sizeof response;
    EXPECT_EQ(GetParam().rv, CSCardStatic::Transmit(handle, Atr, 4, response, &length));
    EXPECT_EQ(GetParam().sentPci != 0 ? 1u : 0u, mDouble.Calls("SCardTransmit"));
    // Reset leaves the last protocol at 0, so a refused transmit still reads 0. For T1 one call is
    // counted and SCARD_PROTOCOL_T1 is read back; for Raw no call is counted and 0 is read.
    EXPECT_EQ(GetParam().sentPci, mDouble.LastTransmitProtocol());
    CSCardStatic::ReleaseContext(mContext);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, ScardTransmit,
    ::testing::Values(ProtocolCase{"T0", SCARD_PROTOCOL_T0, SCARD_S_SUCCESS, SCARD_PROTOCOL_T0},
                      ProtocolCase{"T1", SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_PROTOCOL_T1},
                      ProtocolCase{"Raw", SCARD_PROTOCOL_RAW, static_cast<LONG>(0x8010000F), 0},
                      ProtocolCase{"Undefined", SCARD_PROTOCOL_UNDEFINED, static_cast<LONG>(0x8010000F), 0}),
    [](const ::testing::TestParamInfo<ProtocolCase>& info) { return std::string(info.param.name); });

struct StatusCase
{
    const char* name;
    DWORD state;
    bool takesProtocol;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class ScardStatus : public ScardBinding, public ::testing::WithParamInterface<StatusCase>
{
};

// SCardStatus's state is a bit set with the event counter above it; only a
// state with SCARD_SPECIFIC fixes the protocol.
TEST_P(ScardStatus, ProtocolIsTakenOnlyFromASpecificState)
{
    CSCardStatic::Initialize();
    CSCardHandle handle;
    Connect(SCARD_PROTOCOL_T1, handle);
    // The mask drops the event counter, because the double adds its own. For 0x30034 it stores
    // 0x34, and after the single card insertion SCardStatus reports 0x10034. T0 differs from the
    // T1 of the connection, which shows whether the wrapper took the new protocol.
    mDouble.SetCardStatus(ReaderName, GetParam().state & 0xFFFF, SCARD_PROTOCOL_T0);

    char name[64];
    DWORD nameLength = sizeof name;
    DWORD state = 0;
    DWORD protocol = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    ASSERT_EQ(SCARD_S_SUCCESS,
              CSCardStatic::Status(handle, name, &nameLength, &state, &protocol, atr, &atrLength));
    EXPECT_EQ(GetParam().takesProtocol ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1,
              CSCardStatic::ActiveProtocol(handle));
    CSCardStatic::ReleaseContext(mContext);
}

// The rows rule out shortcuts for the bit test. 0x10034 is greater than SCARD_SPECIFIC as a number
// although the bit is clear, and SpecificWithOtherBits fails a comparison for equality. In the
// Absent row the card is still inserted, so the call itself succeeds.
INSTANTIATE_TEST_SUITE_P(PcscLite, ScardStatus,
                         // 0x30034 is what pcscd 1.9.9 reports for a powered card after SCardConnect.
                         ::testing::Values(StatusCase{"PoweredNegotiable", 0x30034, false},
                                           StatusCase{"SpecificWithOtherBits",
                                                      SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC, true},
                                           StatusCase{"SpecificAlone", SCARD_SPECIFIC, true},
                                           StatusCase{"Absent", SCARD_ABSENT, false}),
                         [](const ::testing::TestParamInfo<StatusCase>& info)
                         { return std::string(info.param.name); });

TEST_F(ScardBinding, ClearedHandleBehavesAsNoConnectionWhileCopiesKeepIt)
{
    CSCardStatic::Initialize();
    CSCardHandle handle;
    Connect(SCARD_PROTOCOL_T1, handle);
    CSCardHandle copy(handle);
    // The double numbers its handles from 0x2000 upwards, so 0 can stand for no connection.
    EXPECT_NE(0, static_cast<long>(copy));
    EXPECT_EQ(static_cast<long>(handle), static_cast<long>(copy));

    CSCardStatic::Clear(handle);
    EXPECT_EQ(static_cast<LONG>(0x80100002), CSCardStatic::BeginTransaction(handle));
    EXPECT_TRUE(CSCardStatic::ConnectionDropped(handle));
    EXPECT_EQ(0, static_cast<long>(handle));
    EXPECT_EQ(0u, CSCardStatic::ActiveProtocol(handle));

    EXPECT_EQ(SCARD_S_SUCCESS, CSCardStatic::BeginTransaction(copy));
    // One call, made through the copy: the cleared handle was turned away before PC/SC.
    EXPECT_EQ(1u, mDouble.Calls("SCardBeginTransaction"));
    CSCardStatic::ReleaseContext(mContext);
}

TEST_F(ScardBinding, StaleHandleErrorsPassThroughUnchanged)
{
    CSCardStatic::Initialize();
    CSCardHandle handle;
    Connect(SCARD_PROTOCOL_T1, handle);
    mDouble.RemoveCard(ReaderName);
    EXPECT_EQ(SCARD_W_REMOVED_CARD, CSCardStatic::BeginTransaction(handle));
    EXPECT_FALSE(CSCardStatic::ConnectionDropped(handle));
    mDouble.StopService(SCARD_E_SERVICE_STOPPED);
    // The value given to StopService is meant for waits in progress. Other calls get
    // SCARD_E_NO_SERVICE, which is why the two codes differ here.
    EXPECT_EQ(SCARD_E_NO_SERVICE, CSCardStatic::EndTransaction(handle, SCARD_LEAVE_CARD));
    mDouble.StartService();
    // A restart forgets the old handles, so the value that was valid before the stop is now
    // unknown.
    EXPECT_EQ(SCARD_E_INVALID_HANDLE, CSCardStatic::Disconnect(handle, SCARD_LEAVE_CARD));
}

} // namespace scardbinding_test
