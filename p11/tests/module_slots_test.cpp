// The module's slots over the PC/SC test double: readers become slots from
// 0xCD01 with placeholders up to five, cards become slot events, and every
// token and session call on a reader ends in its check while no card is a
// token. The same behaviours through pcscd are in module_slots_pcsc_test.
#include "ModuleTestSupport.h"
#include "ScardDouble.h"
#include "dunvale_vendor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace module_slots_test
{

namespace
{
using moduletest::Module;
using moduletest::SlotInfo;
using moduletest::Text;
using moduletest::WaitForSlotEvent;

const bool privateRegistry = moduletest::UsePrivateRegistry(DUNVALE_SCARD_DOUBLE);

constexpr CK_SLOT_ID FirstSlot = 0xCD01;
const unsigned char Atr[] = {0x3B, 0x02, 0x14, 0x50};
// pcsc-lite's results for a service that is not there, and for one killed under a wait.
constexpr long NoService = static_cast<long>(0x8010001D);
constexpr long CommError = static_cast<long>(0x80100013);

// The double's control functions, from the library the module binds.
struct Double
{
    Double() : library(dlopen(DUNVALE_SCARD_DOUBLE, RTLD_NOW))
    {
        Reset = Get<decltype(&ScardDoubleReset)>("ScardDoubleReset");
        AddReader = Get<decltype(&ScardDoubleAddReader)>("ScardDoubleAddReader");
        InsertCard = Get<decltype(&ScardDoubleInsertCard)>("ScardDoubleInsertCard");
        RemoveCard = Get<decltype(&ScardDoubleRemoveCard)>("ScardDoubleRemoveCard");
        StopService = Get<decltype(&ScardDoubleStopService)>("ScardDoubleStopService");
        StartService = Get<decltype(&ScardDoubleStartService)>("ScardDoubleStartService");
        Calls = Get<decltype(&ScardDoubleCalls)>("ScardDoubleCalls");
        WaitForWaiters = Get<decltype(&ScardDoubleWaitForWaiters)>("ScardDoubleWaitForWaiters");
    }
    ~Double()
    {
        if (library)
            dlclose(library);
    }
    template <class Fn> Fn Get(const char* name)
    {
        return library ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
    }
    bool Ok() const
    {
        return Reset && AddReader && InsertCard && RemoveCard && StopService && StartService && Calls &&
               WaitForWaiters;
    }

    void* library;
    decltype(&ScardDoubleReset) Reset = nullptr;
    decltype(&ScardDoubleAddReader) AddReader = nullptr;
    decltype(&ScardDoubleInsertCard) InsertCard = nullptr;
    decltype(&ScardDoubleRemoveCard) RemoveCard = nullptr;
    decltype(&ScardDoubleStopService) StopService = nullptr;
    decltype(&ScardDoubleStartService) StartService = nullptr;
    decltype(&ScardDoubleCalls) Calls = nullptr;
    decltype(&ScardDoubleWaitForWaiters) WaitForWaiters = nullptr;
};

class ModuleSlots : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        ASSERT_TRUE(pcsc.Ok()) << dlerror();
        pcsc.Reset();
        module = std::make_unique<Module>();
        ASSERT_NE(module->list, nullptr) << dlerror();
        f = module->list;
    }
    void TearDown() override
    {
        module.reset();
        EXPECT_FALSE(moduletest::IsLoaded());
    }

    std::vector<CK_SLOT_ID> SlotList(CK_BBOOL tokenPresent) { return moduletest::SlotList(f, tokenPresent); }

    Double pcsc;
    std::unique_ptr<Module> module;
    CK_FUNCTION_LIST_PTR f = nullptr;
};

TEST_F(ModuleSlots, WithoutReadersFivePlaceholderSlotsRefuseEveryTokenCall)
{
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_INFO info;
    const std::vector<CK_SLOT_ID> expected = {0xCD01, 0xCD02, 0xCD03, 0xCD04, 0xCD05};
    EXPECT_EQ(SlotList(CK_FALSE), expected);
    EXPECT_TRUE(SlotList(CK_TRUE).empty());
    for (CK_ULONG i = 0; i < expected.size(); ++i)
    {
        info = SlotInfo(f, expected[i]);
        EXPECT_EQ(Text(info.slotDescription, sizeof info.slotDescription),
                  "UNAVAILABLE " + std::to_string(i));
        EXPECT_EQ(info.flags, CKF_SLOT_UNAVAILABLE | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    }

    const CK_SESSION_HANDLE h = (FirstSlot << 8) | 1;
    CK_SLOT_ID event = 0;
    CK_SESSION_HANDLE opened = 0;
    CK_TOKEN_INFO token;
    const moduletest::FixedCall cases[] = {
        {CALL(C_GetSlotList, CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD},
        {CALL(C_GetSlotInfo, 0xCD06, &info), CKR_SLOT_ID_INVALID},
        {CALL(C_GetSlotInfo, FirstSlot, nullptr), CKR_ARGUMENTS_BAD},
        {CALL(C_GetTokenInfo, FirstSlot, &token), CKR_TOKEN_NOT_PRESENT},
        {CALL(C_GetTokenInfo, 0, &token), CKR_SLOT_ID_INVALID},
        {CALL(C_InitToken, FirstSlot, nullptr, 0, nullptr), CKR_TOKEN_NOT_PRESENT},
        {CALL(C_OpenSession, FirstSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &opened),
         CKR_TOKEN_NOT_PRESENT},
        {CALL(C_CloseAllSessions, FirstSlot), CKR_TOKEN_NOT_PRESENT},
        {CALL(C_GetSessionInfo, h, nullptr), CKR_SESSION_HANDLE_INVALID},
        {CALL(C_Login, h, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID},
        {CALL(C_FindObjectsInit, h, nullptr, 0), CKR_SESSION_HANDLE_INVALID},
        {CALL(C_DigestUpdate, h, nullptr, 0), CKR_SESSION_HANDLE_INVALID},
        // Closing what is no session is not an error.
        {CALL(C_CloseSession, h), CKR_OK},
        {CALL(C_WaitForSlotEvent, CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD},
        {CALL(C_WaitForSlotEvent, CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT},
    };
    for (const moduletest::FixedCall& c : cases)
        EXPECT_EQ(c.call.run(f), c.expected) << c.call.name;

    // A short list gets what fits and the full count.
    CK_SLOT_ID one[1] = {};
    CK_ULONG count = 1;
    EXPECT_EQ(f->C_GetSlotList(CK_FALSE, one, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(one[0], FirstSlot);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// A client configured with a fixed slot ID makes its first call with it: the
// readers are built then, as the first slot list would build them.
TEST_F(ModuleSlots, ASlotIDIsKnownFromTheFirstCallThatNamesIt)
{
    struct Case
    {
        const char* name;
        bool card;
        moduletest::Call call;
        CK_RV expected;
    };
    CK_SLOT_INFO info{};
    CK_TOKEN_INFO token{};
    CK_SESSION_HANDLE h = 0;
    CK_ULONG count = 0;
    const Case cases[] = {
        {"slot info of a reader", false, CALL(C_GetSlotInfo, FirstSlot, &info), CKR_OK},
        {"slot info of a placeholder", false, CALL(C_GetSlotInfo, FirstSlot + 4, &info), CKR_OK},
        {"slot info beyond the slots", false, CALL(C_GetSlotInfo, FirstSlot + 5, &info), CKR_SLOT_ID_INVALID},
        {"token info without a card", false, CALL(C_GetTokenInfo, FirstSlot, &token), CKR_TOKEN_NOT_PRESENT},
        {"session without a card", false,
         CALL(C_OpenSession, FirstSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT},
        {"mechanisms without a card", false, CALL(C_GetMechanismList, FirstSlot, nullptr, &count),
         CKR_TOKEN_NOT_PRESENT},
        {"token info of an unknown card", true, CALL(C_GetTokenInfo, FirstSlot, &token),
         CKR_TOKEN_NOT_RECOGNIZED},
        {"session on an unknown card", true,
         CALL(C_OpenSession, FirstSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh image: no slot list has ever been asked for.
        module.reset();
        pcsc.Reset();
        pcsc.AddReader("Reader A");
        if (c.card)
            pcsc.InsertCard("Reader A", Atr, sizeof Atr);
        module = std::make_unique<Module>();
        f = module->list;
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(c.call.run(f), c.expected);
        EXPECT_EQ(Text(SlotInfo(f, FirstSlot).slotDescription, 64), "Reader A");
        EXPECT_EQ(SlotList(CK_FALSE).size(), 5u);
        EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(ModuleSlots, CardInSecondReaderIsOneSlotEventOfSlotCD02)
{
    pcsc.AddReader("Reader A");
    pcsc.AddReader("Reader B");
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_FALSE).size(), 5u);
    EXPECT_EQ(Text(SlotInfo(f, 0xCD02).slotDescription, 64), "Reader B");
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    pcsc.InsertCard("Reader B", Atr, sizeof Atr);
    EXPECT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, 0xCD02u);
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    EXPECT_EQ(SlotInfo(f, 0xCD02).flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{0xCD02});
    // A card, but no token the library handles.
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_GetTokenInfo(0xCD02, &token), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(f->C_OpenSession(0xCD02, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(f->C_GetTokenInfo(0xCD01, &token), CKR_TOKEN_NOT_PRESENT);

    pcsc.RemoveCard("Reader B");
    EXPECT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, 0xCD02u);
    EXPECT_EQ(SlotInfo(f, 0xCD02).flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// Readers with events are reported one per call, each once.
TEST_F(ModuleSlots, EventsOfSeveralReadersComeOneSlotPerCall)
{
    pcsc.AddReader("Reader A");
    pcsc.AddReader("Reader B");
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_FALSE).size(), 5u);
    pcsc.InsertCard("Reader A", Atr, sizeof Atr);
    pcsc.InsertCard("Reader B", Atr, sizeof Atr);
    std::set<CK_SLOT_ID> seen;
    for (int i = 0; i < 2; ++i)
    {
        CK_SLOT_ID slot = 0;
        ASSERT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
        seen.insert(slot);
    }
    EXPECT_EQ(seen, (std::set<CK_SLOT_ID>{0xCD01, 0xCD02}));
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleSlots, ReaderPluggedInLaterTakesAPlaceholdersSlot)
{
    pcsc.AddReader("Reader A");
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_FALSE).size(), 5u);
    pcsc.AddReader("Reader C");
    pcsc.InsertCard("Reader C", Atr, sizeof Atr);
    // The placeholder's reader gets its event once the monitor knows the reader.
    CK_SLOT_ID slot = 0;
    ASSERT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, 0xCD02u);
    EXPECT_EQ(SlotList(CK_FALSE).size(), 5u);
    const CK_SLOT_INFO info = SlotInfo(f, 0xCD02);
    EXPECT_EQ(Text(info.slotDescription, 64), "Reader C");
    EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, CKF_TOKEN_PRESENT);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleSlots, ReinitialisationGivesTheSameReadersTheSameSlots)
{
    pcsc.AddReader("Reader A");
    pcsc.AddReader("Reader B");
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const std::vector<CK_SLOT_ID> before = SlotList(CK_FALSE);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    // The manager from before builds its readers in C_Initialize already.
    EXPECT_EQ(Text(SlotInfo(f, 0xCD02).slotDescription, 64), "Reader B");
    EXPECT_EQ(SlotList(CK_FALSE), before);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(ModuleSlots, ReadersBeyondFortyGetNoSlot)
{
    for (int i = 0; i < 41; ++i)
        pcsc.AddReader(("Reader " + std::to_string(i)).c_str());
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const std::vector<CK_SLOT_ID> slots = SlotList(CK_FALSE);
    ASSERT_EQ(slots.size(), 40u);
    EXPECT_EQ(slots.back(), FirstSlot + 39);
    EXPECT_EQ(Text(SlotInfo(f, slots.back()).slotDescription, 64), "Reader 39");
    CK_SLOT_INFO info;
    EXPECT_EQ(f->C_GetSlotInfo(FirstSlot + 40, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// Finalisation in another thread ends a blocked wait with 0x190 and leaves
// nothing behind for the next initialisation.
TEST_F(ModuleSlots, FinalizeEndsABlockedWait)
{
    pcsc.AddReader("Reader A");
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    auto waited = std::async(std::launch::async,
                             [this]
                             {
                                 CK_SLOT_ID slot = 0;
                                 return f->C_WaitForSlotEvent(0, &slot, nullptr);
                             });
    // The waiter holds no lock: other calls go on meanwhile.
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(SlotList(CK_FALSE).size(), 5u);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waited.get(), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    pcsc.InsertCard("Reader A", Atr, sizeof Atr);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, FirstSlot);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}
// The slot calls ask about the reader on the library's one context.
TEST_F(ModuleSlots, SlotCallsOpenNoContextOfTheirOwn)
{
    pcsc.AddReader("Reader A");
    pcsc.InsertCard("Reader A", Atr, sizeof Atr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_FALSE).size(), 5u);
    // The watching thread opens its own context once, whenever it gets to run.
    ASSERT_TRUE(pcsc.WaitForWaiters(1, 60000));
    const unsigned long before = pcsc.Calls("SCardEstablishContext");
    for (int i = 0; i < 20; ++i)
    {
        CK_SLOT_INFO info;
        EXPECT_EQ(f->C_GetSlotInfo(FirstSlot, &info), CKR_OK);
        EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT));
    }
    EXPECT_EQ(pcsc.Calls("SCardEstablishContext"), before);
    // Token calls ask for the card, whose connection has a context of its own.
    CK_TOKEN_INFO token;
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_GetTokenInfo(FirstSlot, &token), CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(f->C_OpenSession(FirstSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// Without the PC/SC service the slot calls answer at once with placeholder
// slots; the readers and their events come when the service does.
TEST_F(ModuleSlots, WithoutTheServicePlaceholdersUntilItComes)
{
    pcsc.AddReader("Reader A");
    pcsc.StopService(NoService);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(SlotList(CK_FALSE), (std::vector<CK_SLOT_ID>{0xCD01, 0xCD02, 0xCD03, 0xCD04, 0xCD05}));
    EXPECT_TRUE(SlotList(CK_TRUE).empty());
    EXPECT_EQ(Text(SlotInfo(f, FirstSlot).slotDescription, 64), "UNAVAILABLE 0");
    CK_TOKEN_INFO token;
    EXPECT_EQ(f->C_GetTokenInfo(FirstSlot, &token), CKR_TOKEN_NOT_PRESENT);
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    pcsc.StartService();
    ASSERT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, FirstSlot);
    EXPECT_EQ(Text(SlotInfo(f, FirstSlot).slotDescription, 64), "Reader A");
    pcsc.InsertCard("Reader A", Atr, sizeof Atr);
    ASSERT_EQ(WaitForSlotEvent(f, &slot), CKR_OK);
    EXPECT_EQ(slot, FirstSlot);
    EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// The service goes away under a blocked wait: the card reads as removed, the
// waits go on (none gives 0x190), and events follow the service's return.
TEST_F(ModuleSlots, SlotEventsOutliveTheService)
{
    pcsc.AddReader("Reader A");
    pcsc.InsertCard("Reader A", Atr, sizeof Atr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
    CK_SLOT_ID slot = 0;
    auto waited = moduletest::StartSlotWaiter(f, slot);
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    pcsc.StopService(CommError);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waited.get(), CKR_OK);
    EXPECT_EQ(slot, FirstSlot);
    EXPECT_TRUE(SlotList(CK_TRUE).empty());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    CK_SLOT_ID later = 0;
    auto blocked = moduletest::StartSlotWaiter(f, later);
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    pcsc.StartService();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), CKR_OK);
    EXPECT_EQ(later, FirstSlot);
    EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

// A child forked after the parent listed slots starts from a clean library.
TEST_F(ModuleSlots, ForkedChildListsSlotsAndFinalises)
{
    SKIP_FORK_WITH_THREADS_UNDER_ASAN();
    pcsc.AddReader("Reader A");
    pcsc.InsertCard("Reader A", Atr, sizeof Atr);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
    moduletest::RunInChild(
        [this]
        {
            CK_ULONG count = 0;
            EXPECT_EQ(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
            ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
            EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
            EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
        });
    // The parent's library goes on as before.
    EXPECT_EQ(SlotList(CK_TRUE), std::vector<CK_SLOT_ID>{FirstSlot});
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}
} // namespace

} // namespace module_slots_test
