// Reader entries and the reader list, and how the monitor reads pcsc-lite's
// state words (values measured against pcscd 1.9.9 with the vpcd driver).
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <string>

#include "ReaderStateMonitor.h"
#include "SmartcardReader.h"

namespace
{
// pcscd 1.9.9, reader "Virtual PCD 00 00": idle, a card inserted, then removed.
const DWORD IdleEmpty = SCARD_STATE_CHANGED | SCARD_STATE_EMPTY;            // 0x00012
// The high half of a pcsc-lite state word counts card events and the low half holds the state
// bits, so 0x10022 is counter 1 with PRESENT and CHANGED. Comparing whole words therefore tells
// two insertions apart, while testing bits must leave the counter out.
const DWORD Inserted = 0x10000 | SCARD_STATE_CHANGED | SCARD_STATE_PRESENT; // 0x10022
const DWORD Removed = 0x20000 | SCARD_STATE_CHANGED | SCARD_STATE_EMPTY;    // 0x20012
const DWORD GoneReader = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;         // what a wait reports
const DWORD MuteCard = 0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_MUTE;    // unresponsive card
const DWORD Placeholder = SCARD_STATE_UNAVAILABLE;

// Builds the string from pointer and Length(), so it doesn't rely on a terminator. A length that
// counted a trailing zero byte would make the comparison with a literal fail.
std::string Name(const CSmartcardReader& reader)
{
    const CBinString& name = reader.GetName();
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(name)), name.Length());
}

// Adds one entry per name and sets the name through the index the list hands back. A failed ASSERT
// leaves only this helper: the test is marked as failed, but the caller carries on with a shorter
// list.
void Fill(CSmartcardReaderList& list, std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        unsigned long index = 0;
        ASSERT_TRUE(list.AddSmartcardReader(index));
        list[index].SetName(name);
    }
}
} // namespace

struct EventBitsCase
{
    const char* name;
    DWORD event;
    DWORD bits;
    // Expected from IsEventStateEqualTo: true when every one of the bits is set in the event,
    // whatever else is set beside them.
    bool all;
    // Expected from IsEventStateMatching: true as soon as one of the bits is set.
    bool any;
    // GoogleTest finds this by argument lookup and prints the case name in its messages instead of
    // a dump of the struct's bytes.
    friend void PrintTo(const EventBitsCase& c, std::ostream* os) { *os << c.name; }
};

class EventStateBits : public ::testing::TestWithParam<EventBitsCase>
{
};

// Inserted is 0x10022; asked for 0x22 it passes both checks although 0x10000 is set as well.
// Removed, 0x20012, shares only 0x10 with 0x21D, so "any" holds and "all" does not. MuteCard,
// 0x10220, shares only 0x200 with it, with the same outcome.
TEST_P(EventStateBits, AllAndAnyIgnoreTheEventCounter)
{
    CSmartcardReader reader;
    reader.SetEventState(GetParam().event);
    EXPECT_EQ(GetParam().all, reader.IsEventStateEqualTo(GetParam().bits));
    EXPECT_EQ(GetParam().any, reader.IsEventStateMatching(GetParam().bits));
}

// The lambda turns each case's name into part of the test name, so names must be unique within the
// list and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    PcscLite, EventStateBits,
    ::testing::Values(
        EventBitsCase{"InsertedHasPresent", Inserted, SCARD_STATE_PRESENT, true, true},
        EventBitsCase{"InsertedHasPresentAndChanged", Inserted, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED,
                      true, true},
        EventBitsCase{"RemovedIsNotPresent", Removed, SCARD_STATE_PRESENT, false, false},
        EventBitsCase{"RemovedMatchesAbsentBits", Removed, 0x21D, false, true},
        EventBitsCase{"MuteCardMatchesAbsentBits", MuteCard, 0x21D, false, true},
        EventBitsCase{"PlaceholderIsUnavailable", Placeholder, SCARD_STATE_UNAVAILABLE, true, true},
        EventBitsCase{"IdleEmptyIsAvailable", IdleEmpty, SCARD_STATE_UNAVAILABLE, false, false}),
    [](const ::testing::TestParamInfo<EventBitsCase>& info) { return std::string(info.param.name); });

struct TransitionCase
{
    const char* name;
    // The state known before the wait. The rows clear SCARD_STATE_CHANGED from it, as that bit
    // belongs to an event and is no part of the state itself.
    DWORD current;
    DWORD event;
    // Expected from CardWentAway: a card that was present is gone, or has been replaced by another
    // one.
    bool wentAway;
    // Expected from CardStateMoved. It is wider than wentAway: an insertion, or an empty reader
    // vanishing, moves the state without a card being lost.
    bool moved;
    friend void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }
};

class MonitorTransitions : public ::testing::TestWithParam<TransitionCase>
{
};

// A swap goes from 0x10020 to 0x30020: PRESENT stays set and only the counter differs, yet both
// answers are true. With the counter unchanged, gaining INUSE (0x10120) or MUTE (0x10220) gives
// false for both, so a card in use or falling silent is not taken for a removal.
TEST_P(MonitorTransitions, FlagsAndEventsFollowTheStateBits)
{
    const TransitionCase& c = GetParam();
    // Both words are compared without CHANGED. Removed, 0x20012, becomes 0x20010 here, the same
    // form as the current state in the table.
    const DWORD event = c.event & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
    EXPECT_EQ(c.wentAway, CReaderStateMonitor::CardWentAway(c.current, event));
    EXPECT_EQ(c.moved, CReaderStateMonitor::CardStateMoved(c.current, event));
}

INSTANTIATE_TEST_SUITE_P(
    PcscLite, MonitorTransitions,
    ::testing::Values(TransitionCase{"Insertion", IdleEmpty & ~SCARD_STATE_CHANGED, Inserted, false, true},
                      TransitionCase{"Removal", Inserted & ~SCARD_STATE_CHANGED, Removed, true, true},
                      // Only the counter moved: the card was swapped between two waits.
                      TransitionCase{"SwapBetweenWaits", Inserted & ~SCARD_STATE_CHANGED,
                                     0x30000 | SCARD_STATE_PRESENT, true, true},
                      TransitionCase{"InUseChangesNothing", Inserted & ~SCARD_STATE_CHANGED,
                                     0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_INUSE, false, false},
                      TransitionCase{"CardTurnsMute", Inserted & ~SCARD_STATE_CHANGED, MuteCard, false,
                                     false},
                      TransitionCase{"ReaderGoneWithCard", Inserted & ~SCARD_STATE_CHANGED,
                                     SCARD_STATE_UNAVAILABLE, true, true},
                      TransitionCase{"ReaderGoneWithoutCard", IdleEmpty & ~SCARD_STATE_CHANGED,
                                     SCARD_STATE_UNAVAILABLE, false, true},
                      TransitionCase{"ReaderBackEmpty", SCARD_STATE_UNAVAILABLE, IdleEmpty, false, true},
                      TransitionCase{"EmptyStaysEmpty", Removed & ~SCARD_STATE_CHANGED,
                                     0x20000 | SCARD_STATE_EMPTY, false, false}),
    [](const ::testing::TestParamInfo<TransitionCase>& info) { return std::string(info.param.name); });

TEST(SmartcardReader, PlaceholderIsNamedAfterItsIndexAndPristine)
{
    CSmartcardReader reader;
    reader.ForcePristine(4);
    EXPECT_EQ("UNAVAILABLE 4", Name(reader));
    EXPECT_STREQ("UNAVAILABLE 4", reader.State().szReader);
    // ForcePristine sets the current state too, so the next wait starts from "unavailable" for
    // this entry.
    EXPECT_EQ(Placeholder, reader.CurrentState());
    EXPECT_TRUE(reader.isPristine());

    // A real reader whose name happens to look alike is not a placeholder.
    reader.SetEventState(IdleEmpty);
    // Only the event state was set since the check above, so the name alone does not make an entry
    // pristine.
    EXPECT_FALSE(reader.isPristine());
}

TEST(SmartcardReader, AtrIsEmptyWithoutBytesAndClampedToTheArray)
{
    CSmartcardReader reader;
    EXPECT_EQ(0u, reader.GetATR().Length());
    reader.State().cbAtr = 3;
    std::memcpy(reader.State().rgbAtr, "\x3B\x02\x14", 3);
    EXPECT_TRUE(reader.GetATR() == CBinString(reinterpret_cast<const unsigned char*>("\x3B\x02\x14"), 3));
    // A length beyond the array must not lead to a read past rgbAtr, so GetATR cuts it to
    // MAX_ATR_SIZE.
    reader.State().cbAtr = 1000;
    EXPECT_EQ(static_cast<size_t>(MAX_ATR_SIZE), reader.GetATR().Length());
}

// Seven entries with a limit of 6 count as 5, one less than the limit and not the limit itself. A
// limit of 0 gives the full 7, just as the largest value does.
TEST(SmartcardReaderList, CountHonoursTheLimit)
{
    CSmartcardReaderList list;
    Fill(list, {"a", "b", "c", "d", "e", "f", "g"});
    EXPECT_EQ(7u, list.Count(0xFFFFFFFF));
    EXPECT_EQ(5u, list.Count(6));
    EXPECT_EQ(7u, list.Count(0));
}

// "Reader 10" is listed first on purpose: it begins with "Reader 1", so the prefix search stops at
// index 0, while the exact search goes on to index 1. Callers that need one particular reader must
// use FindReaderNamed.
TEST(SmartcardReaderList, FindsByPrefixOrExactName)
{
    CSmartcardReaderList list;
    Fill(list, {"Reader 10", "Reader 1"});
    // Starts at a value no entry has, so the first check shows that the search wrote the index.
    unsigned long index = 99;
    ASSERT_TRUE(list.FindSmartcardReader("Reader 1", index));
    EXPECT_EQ(0u, index);
    ASSERT_TRUE(list.FindReaderNamed("Reader 1", index));
    EXPECT_EQ(1u, index);
    EXPECT_FALSE(list.FindReaderNamed("Reader", index));
    EXPECT_FALSE(list.FindPristineReader(index));
    list[1].ForcePristine(1);
    ASSERT_TRUE(list.FindPristineReader(index));
    EXPECT_EQ(1u, index);
}

// An entry counts as available with or without a card: a, c and d do, and only the placeholder b
// is passed over. The array has room for two, so d is counted by AvailableCount but not copied.
TEST(SmartcardReaderList, CopiesOnlyAvailableStatesInListOrder)
{
    CSmartcardReaderList list;
    Fill(list, {"a", "b", "c", "d"});
    list[0].SetEventState(IdleEmpty);
    list[1].ForcePristine(1);
    list[2].SetEventState(Inserted);
    list[3].SetEventState(Removed);
    EXPECT_EQ(3u, list.AvailableCount());

    SCARD_READERSTATE states[2];
    // The return value is the number of elements written; only these may be read, as the array
    // starts uninitialised.
    ASSERT_EQ(2u, list.CopyAvailableStatesTo(states, 2));
    EXPECT_STREQ("a", states[0].szReader);
    EXPECT_STREQ("c", states[1].szReader);
}

TEST(SmartcardReaderList, ChangedStatesComeBackByNameKeepingTheEntrysName)
{
    CSmartcardReaderList list;
    Fill(list, {"a", "b"});
    // Kept as an address: the entry must still point at its own name after the copy.
    const char* ownName = list[1].State().szReader;

    std::string copyOfB = "b";
    SCARD_READERSTATE states[2] = {};
    states[0].szReader = "a";
    states[0].dwEventState = 0x10000 | SCARD_STATE_PRESENT; // not flagged as changed
    // Same text at another address, as when a caller waits on copies of the names.
    states[1].szReader = copyOfB.c_str();
    states[1].dwCurrentState = IdleEmpty & ~SCARD_STATE_CHANGED;
    states[1].dwEventState = Inserted;
    states[1].cbAtr = 2;
    list.CopyChangedStatesFrom(states, 2);

    // The first state has PRESENT but lacks CHANGED, so its entry keeps the event state 0 it
    // started with.
    EXPECT_EQ(0u, list[0].EventState());
    EXPECT_EQ(Inserted, list[1].EventState());
    EXPECT_EQ(2u, list[1].State().cbAtr);
    // Compares addresses, not text. Taking over the caller's pointer would leave the entry
    // dangling once copyOfB is destroyed.
    EXPECT_EQ(ownName, list[1].State().szReader);
}

// szReader is a bare pointer into storage the entry looks after. Growing from 1 to 41 entries must
// not move that storage, or a pointer taken earlier would dangle.
TEST(SmartcardReaderList, NamesStayPutWhileTheListGrows)
{
    CSmartcardReaderList list;
    Fill(list, {"first"});
    const char* first = list[0].State().szReader;
    for (int i = 0; i < 40; ++i)
        Fill(list, {"more"});
    EXPECT_EQ(41u, list.Size());
    EXPECT_EQ(first, list[0].State().szReader);
    EXPECT_STREQ("first", first);
}
