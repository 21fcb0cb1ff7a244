// Card files over a card that keeps its files in memory and writes down every
// call: what is read once, what is written, and the card's listeners and lock.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "SmartcardApplication.h"
#include "SmartcardFile.h"
#include "SmartcardLock.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace smartcardfile_test
{

using TarskCard::BlockPath;
using TarskCard::RV;

namespace
{
// Tests the card file cache, the card's listener table and the scoped lock against MemoryCard,
// which serves files from a map and writes its calls down as text. A test fills the map, drives a
// CSmartcardFile or BlockFile, and compares the calls with an expected list, so both a superfluous
// and a missing card access fail it. Many clear the calls between steps, so that a list covers one
// step alone.
std::string Hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i)
    {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string Hex(const CBinString& s)
{
    return Hex(s, s.Length());
}

CBinString Bytes(std::initializer_list<unsigned char> bytes)
{
    return CBinString(bytes.begin(), bytes.size());
}

// Byte i holds i modulo 256, so a slice taken from the wrong offset shows in its values; in 300
// bytes, byte 256 is 0 again.
CBinString Counting(size_t n)
{
    CBinString s;
    unsigned char* p = s.SetLength(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(i);
    return s;
}

// Prints the open-ended length as a word, so that expected call lists do not depend on its number.
std::string Length(uint64_t length)
{
    return length == BlockPath::All ? "all" : std::to_string(length);
}

// Files by their last file id; every call is written down.
class MemoryCard : public TarskCard::CSmartcard
{
  public:
    // Keyed by the last id alone: the parents in a path are written down but not checked.
    std::map<unsigned short, CBinString> files;
    std::vector<std::string> calls;
    // Set by a test to make the next writes or locks fail; the call is written down all the same.
    RV updateResult = 0;
    RV lockResult = 0;

    RV LockCardAccess(bool, bool, TarskCard::CCredentialAuthenticator*) override
    {
        calls.push_back("lock");
        return lockResult;
    }
    RV UnlockCardAccess(bool post) override
    {
        calls.push_back(post ? "unlock post" : "unlock");
        return 0;
    }
    bool IsCardAccessLocked() override { return false; }
    RV SelectMF() override
    {
        calls.push_back("select MF");
        return 0;
    }
    // The path must hold at least one id. For a missing file the result is 25 and size is left
    // alone.
    RV SelectEF(const BlockPath& path, unsigned long& size) override
    {
        calls.push_back("select " + Fid(path));
        auto file = files.find(path.fids[path.count - 1]);
        if (file == files.end())
            return 25;
        size = file->second.Length();
        return 0;
    }
    // A file that is not in the map throws from at(), so a read that skipped a failed selection
    // does not pass unnoticed.
    RV ReadBinary(const BlockPath& path, CBinString& data, bool) override
    {
        calls.push_back("read " + std::to_string(path.offset) + " " + Length(path.length));
        const CBinString& file = files.at(path.fids[path.count - 1]);
        if (path.offset >= file.Length())
            return 2;
        // The piece is cut at the end of the file: offset 30 and length 128 in a file of 100 give
        // 70 bytes.
        uint64_t n = file.Length() - path.offset;
        if (path.length < n)
            n = path.length;
        data = CBinString(static_cast<const unsigned char*>(file) + path.offset, n);
        return 0;
    }
    // Writes the call down but leaves the stored file as it was, so what a test sees in the cache
    // afterwards comes from the file object, not from the card.
    RV UpdateBinary(const BlockPath& path, const CBinString& data, bool) override
    {
        calls.push_back("write " + std::to_string(path.offset) + " " + Length(path.length) + " " + Hex(data));
        return updateResult;
    }
    RV ReadCounter(const BlockPath&, unsigned long& value) override
    {
        value = 7;
        return 0;
    }
    RV DecreaseCounter(const BlockPath&) override { return 0; }
    RV GetReaderManufacturer(CBinString& text) override
    {
        text = "memory";
        return 0;
    }

  private:
    // Joins the ids in hexadecimal, highest byte first, for example 3F00/5015/5032.
    static std::string Fid(const BlockPath& path)
    {
        std::string out;
        for (uint32_t i = 0; i < path.count; ++i)
        {
            const unsigned char id[2] = {static_cast<unsigned char>(path.fids[i] >> 8),
                                         static_cast<unsigned char>(path.fids[i])};
            out += (i ? "/" : "") + Hex(id, 2);
        }
        return out;
    }
};

// A file read in blocks, as the directory files are.
class BlockFile : public TarskCard::CSmartcardFile
{
  public:
    // The default stopAt is the largest size_t, which no data reaches, so reading goes on to the
    // end of the file.
    BlockFile(TarskCard::CSmartcard* card, unsigned short fid, unsigned long blockSize,
              size_t stopAt = static_cast<size_t>(-1))
        : CSmartcardFile(card, fid, 16), mStopAt(stopAt)
    {
        mBlockSize = blockSize;
    }
    // The data passed in is what has been read so far, not the last block: with blocks of 128 and
    // stopAt 200, the answer turns true at 256.
    bool IgnoreRemainingData(const CBinString& data) override { return data.Length() >= mStopAt; }
    std::vector<unsigned long> resizes;
    bool canGrow = false;
    // Notes the size asked for, then either grants it or leaves the decision to the base class.
    void ResizeFile(unsigned long newSize, unsigned long& size) override
    {
        resizes.push_back(newSize);
        if (canGrow)
            size = newSize;
        else
            CSmartcardFile::ResizeFile(newSize, size);
    }

  private:
    size_t mStopAt;
};

using Calls = std::vector<std::string>;

TEST(SmartcardFile, ReadsInBlocksOnceAndThenAnswersFromTheCache)
{
    MemoryCard card;
    card.files[0x4400] = Counting(300);
    BlockFile file(&card, 0x4400, 128);

    CBinString data;
    ASSERT_TRUE(file.ReadBinary(data));
    EXPECT_EQ(data, Counting(300));
    // 300 bytes are 128 + 128 + 44. The last request already asks for 44, the rest of the size
    // that the selection reported.
    EXPECT_EQ(card.calls, (Calls{"select 4400", "read 0 128", "read 128 128", "read 256 44"}));
    EXPECT_TRUE(file.IsPresent());

    card.calls.clear();
    ASSERT_TRUE(file.ReadBinary(data));
    EXPECT_EQ(data, Counting(300));
    // The selection is still made, though the data comes from the cache.
    EXPECT_EQ(card.calls, (Calls{"select 4400"})) << "nothing is read again";
}

TEST(SmartcardFile, BlockwiseReadStopsAtAShortPieceOrWhenTheFileSaysSo)
{
    // In the second case 128 is below the marker of 200 and 256 is past it, so the third block is
    // not read and the cache ends at a block boundary, not at 200.
    struct Case
    {
        const char* name;
        size_t stopAt;
        Calls expected;
        size_t cached;
    } cases[] = {
        {"the file ends",
         static_cast<size_t>(-1),
         {"select 4400", "read 0 128", "read 128 128", "read 256 44"},
         300},
        {"the end marker was seen", 200, {"select 4400", "read 0 128", "read 128 128"}, 256},
    };
    for (const Case& c : cases)
    {
        MemoryCard card;
        card.files[0x4400] = Counting(300);
        BlockFile file(&card, 0x4400, 128, c.stopAt);
        CBinString data;
        ASSERT_TRUE(file.ReadBinary(data)) << c.name;
        EXPECT_EQ(card.calls, c.expected) << c.name;
        EXPECT_EQ(data.Length(), c.cached) << c.name;
    }
}

TEST(SmartcardFile, ReadsTheRestOfARangeInOnePieceWithoutABlockSize)
{
    MemoryCard card;
    card.files[0x5032] = Counting(100);
    TarskCard::CSmartcardFile file(&card, 0x5032, 2);

    CBinString data;
    ASSERT_TRUE(file.ReadBinary(data, 10, 20));
    EXPECT_EQ(data, Counting(100).SubStr(10, 20));
    // The cache holds bytes 10 to 29 and the range now ends at 59, so 30 bytes from offset 30 are
    // missing.
    ASSERT_TRUE(file.ReadBinary(data, 10, 50));
    EXPECT_EQ(data, Counting(100).SubStr(10, 50));
    // Bytes 40 to 59 are cached, but the cache begins at 10; the new start drops it and all 60
    // bytes from 40 are read.
    ASSERT_TRUE(file.ReadBinary(data, 40, CBinString::npos));
    EXPECT_EQ(data, Counting(100).SubStr(40));
    EXPECT_EQ(card.calls,
              (Calls{"select 5032", "read 10 20", "select 5032", "read 30 30", "select 5032", "read 40 60"}))
        << "only the missing part is read; a new offset starts a new cache";
}

TEST(SmartcardFile, FailedSelectionOrReadReportsFalse)
{
    MemoryCard card;
    TarskCard::CSmartcardFile missing(&card, 0x4401, 17);
    CBinString data;
    EXPECT_FALSE(missing.ReadBinary(data));

    const unsigned short path[] = {0x3F00, 0x5015, 0x5032};
    card.files[0x5032] = Counting(10);
    TarskCard::CSmartcardFile beyond(&card, path, 3);
    card.calls.clear();
    // Offset 12 lies past the 10 bytes. That counts as success with no data, unlike the missing
    // file above, and no read reaches the card.
    EXPECT_TRUE(beyond.ReadBinary(data, 12, 4));
    EXPECT_EQ(data.Length(), 0u);
    EXPECT_TRUE(beyond.ReadBinary(data, 2, 4));
    EXPECT_EQ(data, Counting(10).SubStr(2, 4));
    EXPECT_EQ(card.calls,
              (Calls{"select 3F00/5015/5032", "select MF", "select 3F00/5015/5032", "read 2 4", "select MF"}))
        << "a range past the end reads nothing; a path of several files ends in the MF";
}

TEST(SmartcardFile, IsPresentSelectsAMissingFileOnceUntilInvalidated)
{
    MemoryCard card;
    TarskCard::CSmartcardFile file(&card, 0x4403, 19);
    EXPECT_FALSE(file.IsPresent());
    // The failed selection is remembered, so the second question costs no call; that is also why
    // the file does not count as invalid.
    EXPECT_FALSE(file.IsPresent());
    EXPECT_FALSE(file.IsInvalid());
    EXPECT_EQ(card.calls, (Calls{"select 4403"}));

    // Adding the file is not noticed by itself: Invalidate has to drop the remembered answer
    // first.
    card.files[0x4403] = Counting(3);
    file.Invalidate();
    EXPECT_TRUE(file.IsInvalid());
    EXPECT_TRUE(file.IsPresent());
    EXPECT_TRUE(file.IsPresent());
    EXPECT_EQ(card.calls, (Calls{"select 4403", "select 4403"}));
    BlockPath path;
    file.GetPath(path);
    // The length comes from the selection, the block from the constructor's last argument.
    EXPECT_EQ(path.length, 3u);
    EXPECT_EQ(path.block, 19);
}

TEST(SmartcardFile, WritesOnlyWhatDiffersFromTheCache)
{
    // A write names its offset, the room from there to the end of the resized file, and the bytes.
    // For one byte in the middle the data covers 10 to 12, the difference is at 11, so the room is
    // 2 and the data 02. In the changed range the equal 03 between 07 and 08 is written along, as
    // one write covers first to last difference. Longer data over an equal start is written whole
    // from offset 10.
    struct Case
    {
        const char* name;
        CBinString cached;
        CBinString data;
        Calls writes;
        CBinString cacheAfter;
    } cases[] = {
        {"equal data", Bytes({1, 2, 3}), Bytes({1, 2, 3}), {}, Bytes({1, 2, 3})},
        {"one byte in the middle", Bytes({1, 9, 3}), Bytes({1, 2, 3}), {"write 11 2 02"}, Bytes({1, 2, 3})},
        {"a changed range",
         Bytes({1, 2, 3, 4, 5}),
         Bytes({1, 7, 3, 8, 5}),
         {"write 11 4 070308"},
         Bytes({1, 7, 3, 8, 5})},
        {"longer data over an equal start",
         Bytes({1, 2}),
         Bytes({1, 2, 3, 4}),
         {"write 10 4 01020304"},
         Bytes({1, 2, 3, 4})},
        {"longer data over a different start",
         Bytes({1, 2}),
         Bytes({1, 5, 3, 4}),
         {"write 11 3 050304"},
         Bytes({1, 5, 3, 4})},
        {"shorter data, equal part", Bytes({1, 2, 3}), Bytes({1, 2}), {}, Bytes({1, 2, 3})},
        {"shorter data cuts the cache",
         Bytes({1, 2, 3, 4}),
         Bytes({1, 5, 3}),
         {"write 11 2 05"},
         Bytes({1, 5, 3})},
    };
    for (const Case& c : cases)
    {
        MemoryCard card;
        // The file on the card and its cache start from offset 10.
        CBinString content = Counting(10);
        // Ten bytes of filler put the cached part at offset 10, so an offset counted from the
        // cache instead of the file would show in the expected writes.
        content += c.cached;
        card.files[0x4300] = content;
        BlockFile file(&card, 0x4300, TarskCard::CSmartcardFile::Unknown);
        // Lets the file take the new size; otherwise the longer cases would be addressed with the
        // old room.
        file.canGrow = true;
        CBinString data;
        ASSERT_TRUE(file.ReadBinary(data, 10)) << c.name;
        card.calls.clear();

        // A value the card double does not return, to tell an untouched rv from a successful
        // write.
        RV rv = 99;
        EXPECT_TRUE(file.UpdateBinary(c.data, rv, 10)) << c.name;
        EXPECT_EQ(card.calls, c.writes) << c.name;
        EXPECT_EQ(rv, c.writes.empty() ? 99u : 0u) << c.name << ": rv is left alone when nothing is written";
        EXPECT_EQ(Hex(file.GetCache()), Hex(c.cacheAfter)) << c.name;
    }
}

TEST(SmartcardFile, ResizesBeforeWritingAndRefusesARangeBeyondTheFile)
{
    MemoryCard card;
    card.files[0x4300] = Counting(4);
    BlockFile file(&card, 0x4300, TarskCard::CSmartcardFile::Unknown);
    CBinString data;
    ASSERT_TRUE(file.ReadBinary(data, 0));
    card.calls.clear();

    RV rv = 0;
    // The bytes equal the file's content, so neither a resize nor a write may follow.
    EXPECT_TRUE(file.UpdateBinary(Bytes({0, 1, 2, 3}), rv, 0));
    EXPECT_TRUE(file.resizes.empty()) << "the size did not change";

    EXPECT_TRUE(file.UpdateBinary(Bytes({0, 1, 2, 3, 4, 5}), rv, 0));
    EXPECT_EQ(file.resizes, (std::vector<unsigned long>{6}));
    // The base file cannot grow: the write is addressed with the room the file
    // has, which a command set refuses as too long.
    EXPECT_EQ(card.calls, (Calls{"write 0 4 000102030405"}));

    card.calls.clear();
    // Offset 8 lies beyond the 4 bytes of the file, and 4 - 8 would wrap in unsigned arithmetic.
    EXPECT_TRUE(file.UpdateBinary(Bytes({0, 1, 2, 3, 4, 5, 6}), rv, 8));
    EXPECT_EQ(card.calls, (Calls{"write 8 0 00010203040506"}))
        << "no room at all, rather than a wrapped length";
}

TEST(SmartcardFile, FailedWriteKeepsTheCacheAndReportsTheCardResult)
{
    MemoryCard card;
    card.files[0x4300] = Bytes({1, 2, 3});
    TarskCard::CSmartcardFile file(&card, 0x4300, 4);
    CBinString data;
    ASSERT_TRUE(file.ReadBinary(data));
    card.updateResult = 18;
    RV rv = 0;
    // The changed last byte makes the write happen. The cache must keep the old bytes, or a
    // repeated update would find no difference and write nothing.
    EXPECT_FALSE(file.UpdateBinary(Bytes({1, 2, 4}), rv));
    EXPECT_EQ(rv, 18u);
    EXPECT_EQ(Hex(file.GetCache()), "010203");
}

TEST(SmartcardFile, ApplicationInvalidatesItsFilesWhenTheCardChanges)
{
    MemoryCard card;
    card.files[0x4400] = Counting(5);
    card.files[0x4404] = Counting(6);
    struct Application : TarskCard::CSmartcardApplication
    {
        // Registers with the card, so that the card's Invalidate reaches the application and
        // through it the files added to it.
        explicit Application(TarskCard::CSmartcard* c) : CSmartcardApplication(c) { c->AddListener(this); }
    };
    // Both files are declared outside the inner scope, so they outlive the application that refers
    // to them.
    BlockFile prkdf(&card, 0x4400, 128);
    BlockFile cdf(&card, 0x4404, 128);
    {
        Application application(&card);
        EXPECT_EQ(application.AddFile(&prkdf), 0u);
        EXPECT_EQ(application.AddFile(&cdf), 1u);
        CBinString data;
        ASSERT_TRUE(prkdf.ReadBinary(data));
        ASSERT_TRUE(cdf.ReadBinary(data));
        card.Invalidate("Virtual PCD 00 00");
        EXPECT_TRUE(prkdf.IsInvalid());
        EXPECT_TRUE(cdf.GetCache().Length() == 0);
        // One slot for two files: the application is the listener, not the files.
        EXPECT_EQ(card.ListenerSlotsInUse(), 1u);
    }
    EXPECT_EQ(card.ListenerSlotsInUse(), 0u) << "the application leaves the card with its destruction";
}

struct CountingListener : TarskCard::CSmartcardListener
{
    int calls = 0;
    void Invalidate(const CBinString&) override { ++calls; }
};

TEST(Smartcard, ListenerSlotsAreReusedAndShrinkFromTheEnd)
{
    MemoryCard card;
    CountingListener l[5];
    for (unsigned i = 0; i < 3; ++i)
        EXPECT_EQ(card.AddListener(&l[i]), i);
    EXPECT_EQ(card.AddListener(&l[1]), 1u) << "a listener already present keeps its slot";

    // Slot 1 lies between used ones, so the count stays 3 and slot 2 keeps its number.
    EXPECT_EQ(card.RemoveListener(&l[1]), 1u);
    EXPECT_EQ(card.ListenerSlotsInUse(), 3u) << "a middle slot is freed, not the count";
    EXPECT_EQ(card.AddListener(&l[3]), 1u) << "the free slot is reused";
    // Slot 2 is the last one, so removing it does lower the count, from 3 to 2.
    EXPECT_EQ(card.RemoveListener(&l[2]), 2u);
    EXPECT_EQ(card.ListenerSlotsInUse(), 2u);
    EXPECT_EQ(card.RemoveListener(&l[4]), 2u) << "not found: the number of slots in use";

    card.Invalidate("r");
    // Listeners 0 and 3 hold the two slots left; the removed ones and the one never added must
    // hear nothing.
    EXPECT_EQ(l[0].calls + l[3].calls, 2);
    EXPECT_EQ(l[1].calls + l[2].calls + l[4].calls, 0);
}

TEST(Smartcard, AFullListenerTableRefusesMore)
{
    MemoryCard card;
    // One more than the table holds. The vector has its full size from the start, so the addresses
    // handed to the card stay valid.
    std::vector<CountingListener> listeners(TarskCard::CSmartcard::MaxListeners + 1);
    for (unsigned i = 0; i < TarskCard::CSmartcard::MaxListeners; ++i)
        ASSERT_EQ(card.AddListener(&listeners[i]), i);
    // Valid slots run from 0 to MaxListeners - 1, so MaxListeners itself reports the refusal.
    EXPECT_EQ(card.AddListener(&listeners.back()), TarskCard::CSmartcard::MaxListeners);
    card.Invalidate("r");
    EXPECT_EQ(listeners.back().calls, 0);
}

TEST(SmartcardLock, PostsAModificationOnlyWhenBothSidesAskForIt)
{
    // The post flag is the AND of the constructor's and Unlock's arguments.
    struct Case
    {
        bool constructed;
        bool unlocked;
        const char* expected;
    } cases[] = {{true, true, "unlock post"}, {true, false, "unlock"}, {false, true, "unlock"}};
    for (const Case& c : cases)
    {
        MemoryCard card;
        TarskCard::CSmartcardLock lock(&card, c.constructed, true, false, nullptr);
        ASSERT_TRUE(lock.OK());
        lock.Unlock(c.unlocked);
        EXPECT_FALSE(lock.OK());
        // The second call must add nothing to the list, since the lock was already given back.
        lock.Unlock(c.unlocked);
        EXPECT_EQ(card.calls, (Calls{"lock", c.expected})) << "released once";
    }

    MemoryCard card;
    {
        // No Unlock here: the destructor releases, and the constructor's flag alone decides on the
        // post.
        TarskCard::CSmartcardLock lock(&card, true, true, false, nullptr);
    }
    EXPECT_EQ(card.calls, (Calls{"lock", "unlock post"})) << "the end of the scope releases with post";
}

TEST(SmartcardLock, ALockNotTakenIsNotReleased)
{
    MemoryCard card;
    // The failed attempt is still listed as a lock call; an unlock after it would release
    // something that was never taken.
    card.lockResult = 15;
    {
        TarskCard::CSmartcardLock lock(&card, true, true, false, nullptr);
        EXPECT_FALSE(lock.OK());
        EXPECT_EQ(lock.Result(), 15u);
    }
    EXPECT_EQ(card.calls, (Calls{"lock"}));
    // A null card is accepted and gives a lock that is not held.
    TarskCard::CSmartcardLock none(nullptr, true, true, false, nullptr);
    EXPECT_FALSE(none.OK());
}
} // namespace

} // namespace smartcardfile_test
