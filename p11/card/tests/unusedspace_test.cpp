// The free-space map of the object files: first-fit allocation, release with
// joining of touching blocks, the map read from and written to the card, and
// object values placed through it.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "EFUnusedSpace.h"
#include "P15FileRules.h"
#include "P15Generators.h"
#include "P15MemoryCard.h"
#include "SmartcardLock.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace unusedspace_test
{

using p15test::FileOf;
using p15test::Hex;
using p15test::MemoryCard;
using p15test::ToHex;
using TarskCard::BlockPath;

namespace
{
using Blocks = std::vector<std::pair<uint64_t, uint64_t>>;

// Lists the free blocks as offset and size pairs, in list order, and checks the links on the way.
// The list is a circle, so the walk ends on coming back to the first block and not at a null
// pointer.
Blocks BlocksOf(const CEFUnusedSpace::CFID& file)
{
    Blocks out;
    // Null when the file has no free block; the result is then empty.
    CEFUnusedSpace::CFSB* first = file.GetFirstFSB();
    if (CEFUnusedSpace::CFSB* block = first)
    {
        do
        {
            out.emplace_back(block->GetOffset(), block->GetSize());
            // The list is doubly linked both ways round.
            EXPECT_EQ(block->GetNext()->GetPrev(), block);
            block = block->GetNext();
        } while (block != first);
    }
    return out;
}

void Fill(CEFUnusedSpace::CFID& file, const Blocks& blocks)
{
    for (const auto& b : blocks)
        file.AddFSB(b.first, b.second);
}

BlockPath In4300(uint64_t offset, uint64_t length)
{
    return BlockPath(0x4300, 4, offset, length);
}

// A map record for fid with one free block, authId 04 01 82.
CBinString Record(unsigned short fid, uint16_t offset, uint16_t length)
{
    // 20 bytes in all. The inner sequence has 4 bytes of file id, 5 of offset and 4 of length,
    // which makes 0D; with its 2 header bytes and 3 for the authId the outer length is 12 hex. The
    // 00 before the offset keeps it positive as a DER integer. The length has no such byte, so it
    // must stay below 0x8000.
    const unsigned char r[] = {0x30,
                               0x12,
                               0x30,
                               0x0D,
                               0x04,
                               0x02,
                               static_cast<unsigned char>(fid >> 8),
                               static_cast<unsigned char>(fid),
                               0x02,
                               0x03,
                               0x00,
                               static_cast<unsigned char>(offset >> 8),
                               static_cast<unsigned char>(offset),
                               0x80,
                               0x02,
                               static_cast<unsigned char>(length >> 8),
                               static_cast<unsigned char>(length),
                               0x04,
                               0x01,
                               0x82};
    return CBinString(r, sizeof r);
}

// Stands where the next record's tag would be and so ends the map.
const CBinString End = Hex("00");
} // namespace

TEST(UnusedSpaceBlocks, FirstFitTakesFromTheFrontOfTheFirstBlockLargeEnough)
{
    CEFUnusedSpace::CFID file(0x4300, CBinString());
    Fill(file, {{0, 100}, {200, 50}});
    ASSERT_EQ(BlocksOf(file), (Blocks{{0, 100}, {200, 50}}));

    // The steps run in turn on one file, each starting from the blocks the last one left. The
    // request for 55 bytes gets 40 to 94 out of the block {40, 60}, leaving {95, 5}. The request
    // for 50 passes over those 5 bytes and uses up {200, 50} exactly, so that block leaves the
    // list.
    struct Step
    {
        uint64_t request;
        bool granted;
        uint64_t offset;
        Blocks left;
    } steps[] = {
        {120, false, 0, {{0, 100}, {200, 50}}},
        {40, true, 0, {{40, 60}, {200, 50}}},
        {55, true, 40, {{95, 5}, {200, 50}}},
        {50, true, 200, {{95, 5}}},
        {5, true, 95, {}},
        {1, false, 0, {}},
    };
    for (const Step& s : steps)
    {
        // 7777 lies outside each block, so it can be told apart from any offset that might be
        // granted.
        BlockPath path = In4300(7777, s.request);
        EXPECT_EQ(file.Allocate(path), s.granted) << s.request;
        if (s.granted)
            EXPECT_EQ(path.offset, s.offset) << s.request;
        else
            EXPECT_EQ(path.offset, 7777u) << "a refused request leaves the path alone";
        EXPECT_EQ(BlocksOf(file), s.left) << s.request;
    }
}

TEST(UnusedSpaceBlocks, AllocationIsOnlyForTheRecordsOwnFile)
{
    CEFUnusedSpace::CFID file(0x4300, CBinString());
    Fill(file, {{0, 100}});
    // Ten bytes would fit in the free block, so the file id is the one reason to refuse.
    BlockPath other(0x4301, 5, 0, 10);
    EXPECT_FALSE(file.Allocate(other));
    EXPECT_EQ(BlocksOf(file), (Blocks{{0, 100}}));
}

TEST(UnusedSpaceBlocks, ReleasedSpaceJoinsEveryBlockItTouches)
{
    // Ranges are half open: a release that ends where a block starts touches it and joins it,
    // while one byte less leaves a gap. Releasing 5 to 44 over {0, 10}, {20, 10} and {40, 10}
    // gives {0, 50} and leaves {70, 5} alone. The range at UINT64_MAX - 5 would wrap round to 4
    // when its end is computed, and must change nothing.
    struct Case
    {
        const char* name;
        Blocks before;
        uint64_t offset, size;
        Blocks after;
    } cases[] = {
        {"bridges two blocks into one", {{0, 100}, {200, 50}}, 100, 100, {{0, 250}}},
        {"overlaps both neighbours", {{0, 100}, {200, 50}}, 90, 130, {{0, 250}}},
        {"bridges several blocks", {{0, 10}, {20, 10}, {40, 10}, {70, 5}}, 5, 40, {{0, 50}, {70, 5}}},
        {"after the last block", {{0, 100}}, 300, 10, {{0, 100}, {300, 10}}},
        {"inside a free block", {{0, 100}}, 50, 10, {{0, 100}}},
        {"touches a block's start", {{100, 50}}, 0, 100, {{0, 150}}},
        {"stops one short of a block", {{100, 50}}, 0, 99, {{0, 99}, {100, 50}}},
        {"touches a block's end", {{100, 50}}, 150, 10, {{100, 60}}},
        {"in front of the first block", {{10, 10}, {40, 10}}, 0, 5, {{0, 5}, {10, 10}, {40, 10}}},
        {"between two blocks", {{0, 10}, {40, 10}}, 20, 5, {{0, 10}, {20, 5}, {40, 10}}},
        {"covers a block whole", {{10, 10}}, 0, 30, {{0, 30}}},
        {"empty range", {{10, 10}}, 30, 0, {{10, 10}}},
        {"range past the last offset", {{10, 10}}, UINT64_MAX - 5, 10, {{10, 10}}},
        {"into an empty list", {}, 8, 8, {{8, 8}}},
    };
    for (const Case& c : cases)
    {
        CEFUnusedSpace::CFID file(0x4300, CBinString());
        Fill(file, c.before);
        file.Free(In4300(c.offset, c.size));
        EXPECT_EQ(BlocksOf(file), c.after) << c.name;
    }
}

TEST(UnusedSpaceBlocks, RandomAllocationsAndReleasesKeepTheListExact)
{
    // A byte map of a 512-byte object file against the block list: after every
    // step the list is sorted, no two blocks touch, and it covers exactly the
    // free bytes; an allocation that fails finds no free run that long.
    const uint64_t size = 512;
    // A fixed seed: the standard defines this generator's output, so a failing step number can be
    // reproduced.
    std::mt19937 random(1234);
    CEFUnusedSpace::CFID file(0x4300, CBinString());
    file.AddFSB(0, size);
    std::vector<bool> used(size, false);
    // The granted ranges not yet released, as offset and length.
    std::vector<std::pair<uint64_t, uint64_t>> held;
    for (int step = 0; step < 4000; ++step)
    {
        // With nothing held there is nothing to release, so the step must allocate; otherwise it
        // is an even chance.
        if (held.empty() || random() % 2)
        {
            const uint64_t length = 1 + random() % 60;
            BlockPath path = In4300(0, length);
            if (file.Allocate(path))
            {
                for (uint64_t i = path.offset; i < path.offset + length; ++i)
                {
                    // Checked before marking, so a byte that belongs to an earlier grant shows up
                    // at once.
                    ASSERT_FALSE(used[i]) << "step " << step << ": byte " << i << " handed out twice";
                    used[i] = true;
                }
                held.emplace_back(path.offset, length);
            }
            else
            {
                // A refusal is right only if the byte map agrees: the longest run of free bytes
                // must be shorter than the request.
                uint64_t run = 0, longest = 0;
                for (uint64_t i = 0; i < size; ++i)
                {
                    run = used[i] ? 0 : run + 1;
                    longest = std::max(longest, run);
                }
                ASSERT_LT(longest, length) << "step " << step;
            }
        }
        else
        {
            const size_t pick = random() % held.size();
            // Copied before the erase, because the range is still needed for the release and the
            // byte map.
            const auto block = held[pick];
            held.erase(held.begin() + pick);
            file.Free(In4300(block.first, block.second));
            for (uint64_t i = block.first; i < block.first + block.second; ++i)
                used[i] = false;
        }

        const Blocks blocks = BlocksOf(file);
        std::vector<bool> free(size, false);
        for (size_t i = 0; i < blocks.size(); ++i)
        {
            if (i)
            {
                // Strictly greater: equality would mean two touching blocks that should have been
                // joined, and a smaller offset an overlap or a wrong order.
                ASSERT_GT(blocks[i].first, blocks[i - 1].first + blocks[i - 1].second) << "step " << step;
            }
            for (uint64_t b = blocks[i].first; b < blocks[i].first + blocks[i].second; ++b)
                free[b] = true;
        }
        for (uint64_t i = 0; i < size; ++i)
            ASSERT_EQ(free[i], !used[i]) << "step " << step << ", byte " << i;
    }
}

TEST(UnusedSpaceBlocks, AvailableMemoryAndTheAuthenticationNeed)
{
    // Whether an update needs authentication depends on the authId given here: empty for this
    // file, an encoded one for the next.
    CEFUnusedSpace::CFID open(0x4300, CBinString());
    Fill(open, {{0, 100}, {200, 50}});
    EXPECT_EQ(open.AvailableMemory(), 150u);
    EXPECT_FALSE(open.IsAuthenticationRequiredForUpdate());
    CEFUnusedSpace::CFID guarded(0x4301, Hex("04 01 82"));
    EXPECT_EQ(guarded.AvailableMemory(), 0u);
    EXPECT_TRUE(guarded.IsAuthenticationRequiredForUpdate());
}

TEST(UnusedSpaceBlocks, ABlockLinksBeforeAndBehindOthers)
{
    // Each block starts as a circle of its own, so the first link needs no separate list head.
    CEFUnusedSpace::CFSB a(0, 1), b(10, 1), c(20, 1);
    b.LinkBehind(&a);
    c.LinkBefore(&a); // behind b in the circle
    EXPECT_EQ(a.GetNext(), &b);
    EXPECT_EQ(b.GetNext(), &c);
    EXPECT_EQ(c.GetNext(), &a);
    EXPECT_EQ(a.GetPrev(), &c);
    b.Unlink();
    EXPECT_EQ(a.GetNext(), &c);
    EXPECT_EQ(c.GetPrev(), &a);
    // An unlinked block points to itself again and not to its old neighbours.
    EXPECT_EQ(b.GetNext(), &b);
    {
        // The inner scope ends the block's life while c is still in use; without unlinking in the
        // destructor c would keep a pointer to a dead block.
        CEFUnusedSpace::CFSB d(30, 1);
        d.LinkBehind(&c);
        EXPECT_EQ(c.GetNext(), &d);
    }
    EXPECT_EQ(c.GetNext(), &a) << "a destroyed block takes itself out";
}

TEST(UnusedSpaceFile, BlockwiseReadingStopsOnceTheEndMarkerIsIn)
{
    // The map is complete once 00 or FF stands where a record's tag is expected. In 30 02 01 02
    // the record is whole but no marker has come yet, so reading must go on. Lengths in one byte,
    // or after 81 or 82, are followed; 80 and 83 are not, and those rows stay incomplete.
    struct Case
    {
        const char* data;
        bool complete;
    } cases[] = {
        {"", false},
        {"00", true},
        {"FF FF", true},
        {"30", false},
        {"30 02 01", false},
        {"30 02 01 02", false},
        {"30 02 01 02 00", true},
        {"30 00 30 00 FF", true},
        {"30 81", false},
        {"30 81 03 01 02", false},
        {"30 81 03 01 02 03 00", true},
        {"30 82 00 01", false},
        {"30 82 00 01 05 00", true},
        {"30 80 00 00 00", false},
        {"30 83 00 00 01 05 00", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(P15::EndMarkerReached(Hex(c.data)), c.complete) << c.data;
}

TEST(UnusedSpaceFile, ReloadBuildsOneRecordPerFileInTheOrderFilesFirstAppear)
{
    MemoryCard card;
    // The golden formatting records, then a second block of 4300 and a
    // record without authId; the rest of the file is padding.
    const CBinString map = GenerateUnusedSpace(1000, 2000, 0).SubStr(0, 36) + Record(0x4300, 1200, 40) +
                           Hex("30 0D 30 0B 04 02 46 04 02 01 00 80 02 01 00") + End;
    // The map starts with the two formatting records of 18 bytes each. Cutting them off at 36
    // leaves out what follows, so further records can be added before the marker.
    card.files[0x5033] = FileOf(map, 400);
    CEFUnusedSpace space(&card);
    ASSERT_TRUE(space.ReloadEntries());
    EXPECT_EQ(card.reads, 1) << "the end marker lies in the first block";

    ASSERT_EQ(space.GetFileCount(), 3u);
    EXPECT_EQ(space.GetFileAt(0)->GetFID(), 0x4300);
    // The second record for 4300 adds a block to the existing file instead of a fourth entry.
    EXPECT_EQ(BlocksOf(*space.GetFileAt(0)), (Blocks{{0, 1000}, {1200, 40}}));
    EXPECT_EQ(space.GetFileAt(1)->GetFID(), 0x4301);
    EXPECT_EQ(BlocksOf(*space.GetFileAt(1)), (Blocks{{0, 2000}}));
    EXPECT_EQ(ToHex(space.GetFileAt(1)->GetAuthId()), "04 01 82");
    EXPECT_EQ(space.GetFileAt(2)->GetFID(), 0x4604);
    EXPECT_EQ(BlocksOf(*space.GetFileAt(2)), (Blocks{{0, 256}}));
    EXPECT_FALSE(space.GetFileAt(2)->IsAuthenticationRequiredForUpdate());
    EXPECT_TRUE(space.HasFID(0x4604));
    EXPECT_FALSE(space.HasFID(0x4607));

    // The card now holds an empty map, which the object does not notice: a loaded map is used
    // until it is invalidated.
    card.files[0x5033] = FileOf(End, 400);
    EXPECT_TRUE(space.ReloadEntries());
    EXPECT_EQ(card.reads, 1) << "a map already held is not read again";
}

// Damaged records do not make the load fail. Each still creates its file entry, but with no usable
// space in the object file. F0 is negative as a signed byte, and nine value bytes do not fit in 64
// bits, so both count as no free block.
TEST(UnusedSpaceFile, DamagedRecordsFreeNothingInTheObjectFiles)
{
    // A path that is not one file id counts as file 0000, where nothing is
    // ever allocated.
    struct Case
    {
        const char* name;
        const char* record;
        unsigned short fid;
        uint64_t free;
    } cases[] = {
        {"path of three bytes", "30 0D 30 0B 04 03 43 00 01 02 01 00 80 01 10", 0, 16},
        {"negative length", "30 0C 30 0A 04 02 43 00 02 01 00 80 01 F0", 0x4300, 0},
        {"no offset and length", "30 06 30 04 04 02 43 00", 0x4300, 0},
        {"length of nine value bytes", "30 14 30 12 04 02 43 00 02 01 00 80 09 01 00 00 00 00 00 00 00 00",
         0x4300, 0},
    };
    for (const Case& c : cases)
    {
        MemoryCard card;
        card.files[0x5033] = FileOf(Hex(c.record) + End, 64);
        CEFUnusedSpace space(&card);
        ASSERT_TRUE(space.ReloadEntries()) << c.name;
        ASSERT_EQ(space.GetFileCount(), 1u) << c.name;
        EXPECT_EQ(space.GetFileAt(0)->GetFID(), c.fid) << c.name;
        EXPECT_EQ(space.GetFileAt(0)->AvailableMemory(), c.free) << c.name;
    }
}

TEST(UnusedSpaceFile, AMapNamingMoreFilesThanTheTableHoldsIsRefusedWhole)
{
    // One count on each side of the limit: 64 different file ids load and 65 do not.
    for (unsigned files : {64u, 65u})
    {
        MemoryCard card;
        CBinString map;
        for (unsigned i = 0; i < files; ++i)
            map += Record(static_cast<unsigned short>(0x4300 + i), 0, 10);
        // Many blocks of one file are no limit.
        for (unsigned i = 1; i < 100; ++i)
            map += Record(0x4300, static_cast<uint16_t>(20 * i), 10);
        // The size follows the map, so the larger map cannot fail for want of room in the file.
        card.files[0x5033] = FileOf(map + End, map.Length() + 10);
        CEFUnusedSpace space(&card);
        const bool loaded = space.ReloadEntries();
        EXPECT_EQ(loaded, files <= CEFUnusedSpace::MaxFiles) << files;
        EXPECT_EQ(space.GetFileCount(), loaded ? files : 0u) << files;
        BlockPath path = In4300(0, 10);
        // After the refusal no file is known, so even the first record's space is not available.
        EXPECT_EQ(space.Allocate(path), loaded) << "nothing is handed out from a refused map";
        if (loaded)
        {
            // 4300 had 100 separate blocks, at 0, 20, 40 and so on with 10 bytes each. The
            // allocation above used up the first one, which leaves 99.
            EXPECT_EQ(BlocksOf(*space.GetFID(0x4300)).size(), 99u);
        }
    }
}

TEST(UnusedSpaceFile, UnreadableMapGivesFalse)
{
    MemoryCard card;
    CEFUnusedSpace space(&card);
    // The card has no file 5033 yet, so the read fails; that failure must not be remembered as a
    // loaded, empty map.
    EXPECT_FALSE(space.ReloadEntries());
    card.files[0x5033] = FileOf(Record(0x4300, 0, 10) + End, 64);
    EXPECT_TRUE(space.ReloadEntries()) << "a failed read is tried again";
}

TEST(UnusedSpaceFile, UpdateWritesOneRecordPerBlockAndKeepsEmptyFilesKnown)
{
    MemoryCard card;
    card.files[0x5033] = FileOf(GenerateUnusedSpace(100, 300, 5), 128);
    CEFUnusedSpace space(&card);
    ASSERT_TRUE(space.ReloadEntries());
    // Takes all of the free space in 4300, so its record has to be written with length 0 or the
    // file would be unknown after the next load.
    BlockPath whole = In4300(0, 100);
    ASSERT_TRUE(space.Allocate(whole));
    BlockPath inPrivate(0x4301, 5, 0, 50);
    ASSERT_TRUE(space.Allocate(inPrivate));
    // Bytes 400 to 419 do not touch the remaining block 50 to 299, so 4301 needs two records.
    space.Free(BlockPath(0x4301, 5, 400, 20));
    ASSERT_EQ(space.UpdateEntries(), CKR_OK);

    // 32 hex is offset 50 and 00 FA is length 250; the leading 00 is needed because FA alone would
    // read as negative. 01 90 is offset 400 and 14 is length 20. Each record carries the authId 05
    // of its file.
    const CBinString expected = Hex("30 0F 30 0A 04 02 43 00 02 01 00 80 01 00 04 01 05"
                                    "30 10 30 0B 04 02 43 01 02 01 32 80 02 00 FA 04 01 05"
                                    "30 10 30 0B 04 02 43 01 02 02 01 90 80 01 14 04 01 05"
                                    "00");
    // Compares as far as the end marker; what lies behind it in the file does not count.
    EXPECT_EQ(ToHex(card.files[0x5033].SubStr(0, expected.Length())), ToHex(expected));

    // Drops the map in memory, so the checks below see what was really written to the card.
    space.Invalidate();
    ASSERT_TRUE(space.ReloadEntries());
    EXPECT_EQ(BlocksOf(*space.GetFID(0x4300)), Blocks{});
    EXPECT_EQ(BlocksOf(*space.GetFID(0x4301)), (Blocks{{50, 250}, {400, 20}}));
}

TEST(UnusedSpaceFile, ARefusedWriteDropsWhatWasAllocatedInMemory)
{
    // The card's answer to the map write and the error the caller should get for it.
    struct Case
    {
        TarskCard::RV refusal;
        CK_RV expected;
    } cases[] = {
        {TarskCard::RV_INPUT_TOO_LONG, CKR_DEVICE_MEMORY},
        {TarskCard::RV_SECURITY_STATUS, CKR_USER_NOT_LOGGED_IN},
        {TarskCard::RV_NOT_ENOUGH_MEMORY, CKR_DEVICE_ERROR},
    };
    for (const Case& c : cases)
    {
        MemoryCard card;
        card.files[0x5033] = FileOf(GenerateUnusedSpace(100, 100, 0), 128);
        const CBinString before = card.files[0x5033];
        CEFUnusedSpace space(&card);
        ASSERT_TRUE(space.ReloadEntries());
        BlockPath first = In4300(0, 60);
        ASSERT_TRUE(space.Allocate(first));
        // Set after the map is loaded, so the refusal meets the write in UpdateEntries.
        card.refusals = {c.refusal};
        EXPECT_EQ(space.UpdateEntries(), c.expected) << c.refusal;
        EXPECT_EQ(card.files[0x5033], before);

        // The card still lists bytes 0 to 59 as free: the map is read again
        // and hands them out again rather than 60 onwards.
        ASSERT_TRUE(space.ReloadEntries());
        // Had the allocation survived in memory, this request would find just 40 bytes left and be
        // refused.
        BlockPath again = In4300(0, 60);
        ASSERT_TRUE(space.Allocate(again));
        EXPECT_EQ(again.offset, 0u) << c.refusal;
    }
}

TEST(UnusedSpaceFile, AMapThatOutgrowsItsFileIsDeviceMemory)
{
    MemoryCard card;
    // Two records of 18 bytes and the marker make 37, which fits in 40 bytes.
    card.files[0x5033] = FileOf(GenerateUnusedSpace(1000, 1000, 0), 40);
    CEFUnusedSpace space(&card);
    ASSERT_TRUE(space.ReloadEntries());
    BlockPath middle = In4300(0, 10);
    ASSERT_TRUE(space.Allocate(middle));
    space.Free(In4300(0, 5)); // two blocks now: 0-4 and 10-999
    // The map now needs records of 17, 18 and 18 bytes and the marker, 54 in all, which is more
    // than the file's 40.
    EXPECT_EQ(space.UpdateEntries(), CKR_DEVICE_MEMORY);
}

namespace
{
// An object file 4300 of 200 bytes, all free, and its map.
struct StaticCard
{
    MemoryCard card;
    StaticCard()
    {
        card.files[0x5033] = FileOf(GenerateUnusedSpace(200, 0, 0), 128);
        card.files[0x4300] = FileOf(CBinString(), 200);
    }
    CBinString Value(uint64_t offset, uint64_t length) { return card.files[0x4300].SubStr(offset, length); }
};

// Names the file and nothing more; InstallValue fills in offset and length.
BlockPath PublicObjectFile()
{
    return BlockPath(0x4300, 4, 0, 0);
}
} // namespace

TEST(UnusedSpaceValues, InstallPlacesValuesOneBehindTheOtherAndWritesTheMap)
{
    StaticCard s;
    CEFUnusedSpace space(&s.card);
    BlockPath first = PublicObjectFile();
    ASSERT_EQ(space.InstallValue(first, Hex("11 22 33")), CKR_OK);
    // The same object goes on from its own map, so the second value starts right behind the first.
    BlockPath second = PublicObjectFile();
    ASSERT_EQ(space.InstallValue(second, Hex("44 55")), CKR_OK);
    EXPECT_EQ(first.offset, 0u);
    EXPECT_EQ(first.length, 3u);
    EXPECT_EQ(second.offset, 3u);
    EXPECT_EQ(ToHex(s.Value(0, 6)), "11 22 33 44 55 00");

    // Another process reading the card sees the same map.
    CEFUnusedSpace reader(&s.card);
    ASSERT_TRUE(reader.ReloadEntries());
    // 3 and 2 bytes are taken, so 195 of the 200 are left from offset 5.
    EXPECT_EQ(BlocksOf(*reader.GetFID(0x4300)), (Blocks{{5, 195}}));

    BlockPath tooLarge = PublicObjectFile();
    // One byte more than the single free block holds.
    EXPECT_EQ(space.InstallValue(tooLarge, FileOf(CBinString(), 196)), CKR_DEVICE_MEMORY);
    BlockPath nowhere(0x4607, 31, 0, 0);
    EXPECT_EQ(space.InstallValue(nowhere, Hex("01")), CKR_DEVICE_MEMORY) << "no record for the file";
}

TEST(UnusedSpaceValues, ARefusedWriteLeavesTheCardAsItWasAndTheSpaceFree)
{
    struct Case
    {
        const char* name;
        // Consumed in order, one for each write, and 0 lets a write pass. {0, x} therefore stores
        // the value and refuses the map.
        std::vector<TarskCard::RV> refusals; // value write, then map write
        CK_RV expected;
        // When true the bytes have reached the object file, so it may differ from the copy taken
        // before, though just in space that the map still lists as free.
        bool valueWritten;
    } cases[] = {
        {"value refused, 6A84", {TarskCard::RV_NOT_ENOUGH_MEMORY}, CKR_DEVICE_ERROR, false},
        {"value refused, 6982", {TarskCard::RV_SECURITY_STATUS}, CKR_USER_NOT_LOGGED_IN, false},
        {"map refused, 6A84", {0, TarskCard::RV_NOT_ENOUGH_MEMORY}, CKR_DEVICE_ERROR, true},
        {"map refused, 6982", {0, TarskCard::RV_SECURITY_STATUS}, CKR_USER_NOT_LOGGED_IN, true},
    };
    for (const Case& c : cases)
    {
        StaticCard s;
        CEFUnusedSpace space(&s.card);
        BlockPath kept = PublicObjectFile();
        // A value already in place, to show that a later failure does not harm it.
        ASSERT_EQ(space.InstallValue(kept, Hex("AA AA")), CKR_OK);
        const CBinString map = s.card.files[0x5033];
        const CBinString objects = s.card.files[0x4300];

        s.card.refusals = c.refusals;
        BlockPath refused = PublicObjectFile();
        EXPECT_EQ(space.InstallValue(refused, Hex("BB BB BB")), c.expected) << c.name;
        // The map on the card is the old one in all four cases: either its write was not reached
        // or it was refused.
        EXPECT_EQ(s.card.files[0x5033], map) << c.name;
        if (!c.valueWritten)
        {
            EXPECT_EQ(s.card.files[0x4300], objects) << c.name;
        }
        // Only free space may have been written: the kept value is whole.
        EXPECT_EQ(ToHex(s.Value(0, 2)), "AA AA") << c.name;

        // The next value goes where the refused one was meant to, and never
        // over the kept one.
        BlockPath next = PublicObjectFile();
        ASSERT_EQ(space.InstallValue(next, Hex("CC")), CKR_OK) << c.name;
        // Offset 2 shows that the refused three bytes were given back; had they stayed allocated
        // in memory, this would be 5.
        EXPECT_EQ(next.offset, 2u) << c.name;
        EXPECT_EQ(ToHex(s.Value(0, 3)), "AA AA CC") << c.name;
    }
}

TEST(UnusedSpaceValues, ReplaceKeepsTheOldValueWholeUntilTheNewOneIsWritten)
{
    StaticCard s;
    CEFUnusedSpace space(&s.card);
    BlockPath path = PublicObjectFile();
    ASSERT_EQ(space.InstallValue(path, Hex("11 11 11 11")), CKR_OK);

    s.card.refusals = {TarskCard::RV_SECURITY_STATUS};
    // A copy, so the original path stays usable for the second attempt whatever the failing call
    // does to this one.
    BlockPath refused = path;
    EXPECT_EQ(space.ReplaceValue(refused, Hex("22 22")), CKR_USER_NOT_LOGGED_IN);
    // The path must still lead to the old value, because that is the one the card holds.
    EXPECT_EQ(refused.offset, path.offset);
    EXPECT_EQ(refused.length, path.length);
    EXPECT_EQ(ToHex(s.Value(0, 4)), "11 11 11 11");

    // Shorter: a new block behind the old value, then the old block is free.
    ASSERT_EQ(space.ReplaceValue(path, Hex("22 22")), CKR_OK);
    // Two bytes would fit over the old four, but overwriting in place could leave a damaged value
    // if the write broke off. The new one goes to offset 4 instead, and bytes 0 to 3 are freed
    // afterwards.
    EXPECT_EQ(path.offset, 4u);
    EXPECT_EQ(path.length, 2u);
    EXPECT_EQ(ToHex(s.Value(0, 6)), "11 11 11 11 22 22");
    CEFUnusedSpace reader(&s.card);
    ASSERT_TRUE(reader.ReloadEntries());
    // 0 to 3 held the old value and 4 to 5 hold the new one, so 194 bytes are free from 6 on.
    EXPECT_EQ(BlocksOf(*reader.GetFID(0x4300)), (Blocks{{0, 4}, {6, 194}}));

    // Same length: written in place.
    ASSERT_EQ(space.ReplaceValue(path, Hex("33 33")), CKR_OK);
    // No new block is taken, so the offset stays although {0, 4} would have had room.
    EXPECT_EQ(path.offset, 4u);
    EXPECT_EQ(ToHex(s.Value(4, 2)), "33 33");
}

TEST(UnusedSpaceValues, ReleasedValuesJoinTheFreeSpaceAroundThem)
{
    StaticCard s;
    CEFUnusedSpace space(&s.card);
    BlockPath a = PublicObjectFile(), b = PublicObjectFile(), c = PublicObjectFile();
    // Three values of 60 bytes fill 0 to 179 and leave 20 bytes free at the end.
    ASSERT_EQ(space.InstallValue(a, FileOf(CBinString(), 60)), CKR_OK);
    ASSERT_EQ(space.InstallValue(b, FileOf(CBinString(), 60)), CKR_OK);
    ASSERT_EQ(space.InstallValue(c, FileOf(CBinString(), 60)), CKR_OK);
    ASSERT_EQ(space.ReleaseValue(a), CKR_OK);
    ASSERT_EQ(space.ReleaseValue(b), CKR_OK);

    // 120 bytes free at the front: one block, so a value of 100 fits there.
    BlockPath large = PublicObjectFile();
    ASSERT_EQ(space.InstallValue(large, FileOf(CBinString(), 100)), CKR_OK);
    // Had the two released blocks stayed apart, no block would hold 100 bytes and the call would
    // fail.
    EXPECT_EQ(large.offset, 0u);

    s.card.refusals = {TarskCard::RV_SECURITY_STATUS};
    // The release has to be written to the map to count, so a refused write is reported to the
    // caller.
    EXPECT_EQ(space.ReleaseValue(c), CKR_USER_NOT_LOGGED_IN);
    CEFUnusedSpace reader(&s.card);
    ASSERT_TRUE(reader.ReloadEntries());
    // Bytes 120 to 179 still belong to c on the card: the free blocks end before them and start
    // again after them.
    EXPECT_EQ(BlocksOf(*reader.GetFID(0x4300)), (Blocks{{100, 20}, {180, 20}}));
}

TEST(UnusedSpaceValues, UnderALockForUpdateTheMapIsTakenAsTheCardHoldsIt)
{
    struct Case
    {
        const char* name;
        // What this process does under its lock for update, with the map it read before.
        std::function<void(CEFUnusedSpace&, StaticCard&, BlockPath& mineY)> change;
        // The blocks the card's map should list at the end, with the changes of both processes.
        Blocks free;
    } cases[] = {
        {"a value placed",
         [](CEFUnusedSpace& space, StaticCard& s, BlockPath&)
         {
             BlockPath w = PublicObjectFile();
             ASSERT_EQ(space.InstallValue(w, Hex("77 77 77 77")), CKR_OK);
             // After the other process's work the card has 0 to 2 and 11 to 199 free. Four bytes
             // do not fit in the first block, so they go to 11. By the map read earlier they would
             // go to 6, over Z.
             EXPECT_EQ(w.offset, 11u) << "the first block large enough as the card's map has it";
             EXPECT_EQ(ToHex(s.Value(11, 4)), "77 77 77 77");
         },
         {{0, 3}, {15, 185}}},
        {"a value released",
         [](CEFUnusedSpace& space, StaticCard&, BlockPath& y) { ASSERT_EQ(space.ReleaseValue(y), CKR_OK); },
         {{0, 6}, {11, 189}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        StaticCard s;
        // Keeps the map it has read, which is out of date as soon as the other process changes the
        // card.
        CEFUnusedSpace mine(&s.card);
        BlockPath x = PublicObjectFile(), y = PublicObjectFile();
        ASSERT_EQ(mine.InstallValue(x, Hex("11 11 11")), CKR_OK);
        ASSERT_EQ(mine.InstallValue(y, Hex("22 22 22")), CKR_OK);

        // Meanwhile another process frees X and places Z behind Y.
        {
            CEFUnusedSpace theirs(&s.card);
            ASSERT_EQ(theirs.ReleaseValue(x), CKR_OK);
            BlockPath z = PublicObjectFile();
            ASSERT_EQ(theirs.InstallValue(z, Hex("33 33 33 33 33")), CKR_OK);
            // X's three freed bytes are too few for the five of Z, so it goes behind Y at 6 to 10.
            ASSERT_EQ(z.offset, 6u);
        }

        {
            // The lock lasts for this block, and the change has to happen inside it: gaining the
            // lock for update is what makes the older map in mine be replaced by the card's.
            TarskCard::CSmartcardLock lock(&s.card, true, true, true, nullptr);
            ASSERT_TRUE(lock.OK());
            // An ASSERT that fails inside the change ends just that lambda, so the checks below
            // still run.
            c.change(mine, s, y);
        }
        EXPECT_EQ(ToHex(s.Value(6, 5)), "33 33 33 33 33") << "the other process's value is whole";
        CEFUnusedSpace reader(&s.card);
        ASSERT_TRUE(reader.ReloadEntries());
        // Releasing Y at 3 to 5 joins it with X's freed 0 to 2, which gives {0, 6}. A map written
        // from the older copy would still count X as used.
        EXPECT_EQ(BlocksOf(*reader.GetFID(0x4300)), c.free) << "the card's map holds both changes";
    }
}

} // namespace unusedspace_test
