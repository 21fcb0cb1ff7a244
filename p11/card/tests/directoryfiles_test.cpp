// Directory files on the emulated card in process, through the default command set: read once in
// 128-byte blocks up to the end marker, then served from memory; rewritten whole with one 00 at the
// end; the table of 256 entries never overflows. The PKCS#15 application is selected by its name
// here, as the application object does it before it reads a directory.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "AuthenticationObjectEntry.h"
#include "CardTestSupport.h"
#include "DerCodec.h"
#include "DefaultCommands.h"
#include "EFDF.h"
#include "EmulatedCardTest.h"
#include "EntryTestSupport.h"
#include "SmartcardLock.h"
#include "schemas/P15.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace directoryfiles_test
{

using namespace cardtest;
using Prynn23Card::CPrynn23Smartcard;
using transporttest::Hex;
using Strings = std::vector<std::string>;
using namespace entrytest;

namespace
{
const char* const Reader = "Emulated Reader 0";
const std::uint16_t AppDf = 0x5015;
const std::size_t FileSize = 1024;

Bytes Pkcs15Aid()
{
    return CardEmu::FromHex("A000000063504B43532D3135");
}

Bytes B(const char* hex)
{
    return CardEmu::FromHex(entrytest::Strip(hex));
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One element of exactly `size` bytes (at least 2): tag, length and content zero.
Bytes Header(std::uint8_t tag, std::size_t size)
{
    Bytes out{tag};
    const std::size_t content = size <= 129 ? size - 2 : size <= 258 ? size - 3 : size - 4;
    if (content < 0x80)
        out.push_back(static_cast<uint8_t>(content));
    else if (content <= 0xFF)
        out.insert(out.end(), {0x81, static_cast<uint8_t>(content)});
    else
        out.insert(out.end(), {0x82, static_cast<uint8_t>(content >> 8), static_cast<uint8_t>(content)});
    out.resize(out.size() + content, 0x00);
    return out;
}

// A SEQUENCE of exactly `size` bytes (at least 2) around one OCTET STRING of zeros, as far as
// room allows: an entry of that size whose fields all read empty.
Bytes Element(std::size_t size)
{
    Bytes out = Header(0x30, size);
    const std::size_t header = size <= 129 ? 2 : size <= 258 ? 3 : 4;
    if (size - header >= 2)
    {
        const Bytes inner = Header(0x04, size - header);
        std::copy(inner.begin(), inner.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
    }
    return out;
}

std::string Str(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}

Bytes Repeat(const Bytes& element, std::size_t count)
{
    Bytes out;
    for (std::size_t i = 0; i < count; ++i)
        out.insert(out.end(), element.begin(), element.end());
    return out;
}

class DirectoryFiles : public cardtest::EmulatedCardTest<>
{
  protected:
    DirectoryFiles() : EmulatedCardTest(Reader) {}

    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        // The test family's recognition, with the card's own command set.
        static const bool registered = CCardCapabilities::Register(0, Recognize) &&
                                       CCardCommands::Register(0, CDefaultCommandsFactoryFunction);
        ASSERT_TRUE(registered);
        UseRecordedEmulator();
        MakeCard();
        CardEmu::FileSystem& fs = emulated.card->Fs();
        app = &fs.AddDf(fs.Mf(), AppDf, Pkcs15Aid());
    }
    void TearDown() override { DropEmulator(); }

    // A directory file of FileSize bytes: contents, then 00 bytes.
    CardEmu::File& AddFile(std::uint16_t fid, const Bytes& contents, std::size_t size = FileSize)
    {
        Bytes data = contents;
        data.resize(size, 0x00);
        // The card answers to the block numbers as short EF identifiers, as the command set uses them.
        static const std::map<std::uint16_t, std::uint8_t> blocks = {
            {0x4400, 16}, {0x4401, 17}, {0x4403, 19}, {0x4404, 20}, {0x4407, 23}, {0x4408, 24}};
        return emulated.card->Fs().AddEf(*app, fid, data, blocks.at(fid));
    }
    const Bytes& FileData(std::uint16_t fid) { return app->Child(fid)->data(); }

    void Connect()
    {
        emulator->Insert(Reader, emulated.card);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        const Bytes aid = Pkcs15Aid();
        ASSERT_EQ(card->SelectAID(CBinString(aid.data(), aid.size()), 0), 0u);
        recorder->Clear();
    }
    Strings Commands() const { return recorder->Commands(); }

    EmulatedCard emulated;
    CardEmu::File* app = nullptr;
};

using Factory = std::function<std::unique_ptr<CEFDF>(CPrynn23Smartcard*)>;
template <class DF> Factory Make()
{
    return [](CPrynn23Smartcard* c) { return std::unique_ptr<CEFDF>(new DF(nullptr, c)); };
}

TEST_F(DirectoryFiles, ARereadCostsOneSelectAndTheBlocksUpToTheEndMarkerOnceThenNothing)
{
    const struct
    {
        const char* name;
        std::uint16_t fid;
        Factory make;
        Bytes contents; // before the end marker
        size_t entries;
        size_t reads;
    } cases[] = {
        {"empty, as formatting writes it", 0x4400, Make<CEFPrivateKeysDF>(), {}, 0, 1},
        {"253 bytes: the marker is the last byte of the first block", 0x4401, Make<CEFPublicKeysDF>(),
         Element(253), 1, 1},
        {"254 bytes: the marker opens the second block", 0x4403, Make<CEFSecretKeysDF>(), Element(254), 1, 2},
        {"600 bytes in two entries", 0x4407, Make<CEFDataObjectsDF>(), Cat({Element(400), Element(200)}), 2,
         3},
    };
    for (const auto& c : cases)
        AddFile(c.fid, Cat({c.contents, Bytes{0x00}, Bytes(FileSize, 0xA5)}));
    Connect();

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<CEFDF> df = c.make(card.get());
        for (int round = 0; round < 2; ++round)
        {
            recorder->Clear();
            ASSERT_TRUE(df->ReloadEntries());
            EXPECT_EQ(df->NumEntries(), c.entries);
            const Strings sent = Commands();
            if (round == 0)
            {
                EXPECT_EQ(WithIns(sent, "A4").size(), 1u);
                EXPECT_EQ(WithIns(sent, "B0").size(), c.reads);
                EXPECT_EQ(sent.size(), 1 + c.reads);
            }
            else
                EXPECT_TRUE(sent.empty()) << "read once, then from memory";
        }
        df->Invalidate();
        recorder->Clear();
        ASSERT_TRUE(df->ReloadEntries());
        EXPECT_EQ(WithIns(Commands(), "B0").size(), c.reads) << "invalidated: read again";
    }
}

std::string HexOf(const Bytes& b, std::size_t from, std::size_t n)
{
    return Hex(Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(from + n)));
}

TEST_F(DirectoryFiles, TheAodfListsItsAuthenticationObjectsAndNamesTheUserPin)
{
    AddFile(0x4408, Cat({B(kSoPin), B(kUserPin), B(kSoChallengeKey), Bytes{0x00}}));
    Connect();
    CEFAuthenticationObjectsDF aodf(nullptr, card.get());
    ASSERT_TRUE(aodf.ReloadEntries());
    ASSERT_EQ(aodf.NumEntries(), 3u);
    EXPECT_TRUE(aodf.GetAuthenticationEntry(0)->IsSoPin());
    EXPECT_TRUE(aodf.GetAuthenticationEntry(1)->IsUserPin());
    EXPECT_TRUE(aodf.GetAuthenticationEntry(2)->IsAFalsePin());
    EXPECT_EQ(Hex(aodf.GetUserAuthId()), "040101");

    // The other directories give their new entries that authId.
    AddFile(0x4404, {0x00});
    CEFCertificatesDF cdf(nullptr, card.get());
    cdf.SetUserAuthIdSource(&aodf);
    ASSERT_TRUE(cdf.ReloadEntries());
    std::unique_ptr<CEntry> fresh(cdf.NewEntry(CDerString(Bin("3000"))));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(Hex(fresh->GetAuthId()), "") << "an entry that says nothing has no authId";
}

TEST_F(DirectoryFiles, TheDirectoryIsRewrittenWholeWithOneEndMarker)
{
    const Bytes prk = B(kPrivateKey);
    const Bytes second = Element(40);
    AddFile(0x4400, Cat({prk, second, Bytes{0x00}}));
    Connect();
    CEFPrivateKeysDF prkdf(nullptr, card.get());
    ASSERT_TRUE(prkdf.ReloadEntries());
    ASSERT_EQ(prkdf.NumEntries(), 2u);

    // Shrink: the first entry goes.
    ASSERT_TRUE(prkdf.DeleteEntryByHandle(prkdf.GetEntryAtIndex(0)->GetHandle()));
    ASSERT_EQ(prkdf.UpdateEntries(), CKR_OK);
    const Bytes secondOut = [&]
    {
        CPrKEntry e(nullptr, CBinString());
        e.Decode(CDerString(CBinString(second.data(), second.size())));
        const CDerString der = e.Encode();
        return Bytes(static_cast<const unsigned char*>(der),
                     static_cast<const unsigned char*>(der) + der.Length());
    }();
    EXPECT_EQ(HexOf(FileData(0x4400), 0, secondOut.size() + 1), Hex(Cat({secondOut, Bytes{0x00}})));

    // Extend: a new entry after it.
    CPrKEntry* added = new CPrKEntry(card.get(), CBinString());
    added->Decode(CDerString(CBinString(prk.data(), prk.size())));
    added->SetKeyReference(6);
    recorder->Clear();
    ASSERT_EQ(prkdf.AddEntryAndUpdate(added), CKR_OK);
    EXPECT_EQ(prkdf.NumEntries(), 2u);
    EXPECT_EQ(WithIns(Commands(), "B0").size(), 0u) << "the table was read already";
    const CDerString addedDer = added->Encode();
    EXPECT_EQ(HexOf(FileData(0x4400), secondOut.size(), addedDer.Length() + 1), Hex(addedDer) + "00");

    // What was written reads back as the same entries.
    CEFPrivateKeysDF again(nullptr, card.get());
    ASSERT_TRUE(again.ReloadEntries());
    ASSERT_EQ(again.NumEntries(), 2u);
    EXPECT_EQ(again.GetEntryAtIndex(1)->GetKeyReference(), 6);
    EXPECT_TRUE(again.HasKeyReference(6));
    EXPECT_FALSE(again.HasKeyReference(5));
}

TEST_F(DirectoryFiles, AddingToAnUnreadDirectoryReadsItFirst)
{
    AddFile(0x4407, Cat({Element(20), Element(30), Bytes{0x00}}));
    Connect();
    CEFDataObjectsDF dodf(nullptr, card.get());
    ASSERT_EQ(dodf.AddEntryAndUpdate(new CDataObjectEntry(card.get(), CBinString())), CKR_OK);
    EXPECT_EQ(dodf.NumEntries(), 3u) << "the two on the card are kept";
    CEFDataObjectsDF again(nullptr, card.get());
    ASSERT_TRUE(again.ReloadEntries());
    EXPECT_EQ(again.NumEntries(), 3u);
}

TEST_F(DirectoryFiles, TheTableNeverTakesA257thEntry)
{
    const Bytes tiny = B("3000");
    AddFile(0x4400, Cat({Repeat(tiny, 256), Bytes{0x00}}));
    AddFile(0x4401, Cat({Repeat(tiny, 257), Bytes{0x00}}));
    Connect();

    CEFPrivateKeysDF full(nullptr, card.get());
    ASSERT_TRUE(full.ReloadEntries());
    ASSERT_EQ(full.NumEntries(), CEFDF::MaxEntries);
    const Bytes before = FileData(0x4400);
    recorder->Clear();
    EXPECT_EQ(full.AddEntryAndUpdate(new CPrKEntry(card.get(), CBinString())), CKR_DEVICE_MEMORY);
    EXPECT_FALSE(full.AddEntry(new CPrKEntry(card.get(), CBinString())));
    EXPECT_FALSE(full.InsertEntryAtIndex(0, new CPrKEntry(card.get(), CBinString())));
    EXPECT_EQ(full.NumEntries(), CEFDF::MaxEntries);
    EXPECT_TRUE(WithIns(Commands(), "D6").empty()) << "nothing is written";
    EXPECT_EQ(FileData(0x4400), before);

    CEFPublicKeysDF over(nullptr, card.get());
    EXPECT_FALSE(over.ReloadEntries());
    EXPECT_EQ(over.NumEntries(), CEFDF::MaxEntries) << "the entries read until then stay";
    EXPECT_FALSE(over.IsLoaded());
    recorder->Clear();
    EXPECT_EQ(over.AddEntryAndUpdate(new CPuKEntry(card.get(), CBinString())), CKR_DEVICE_MEMORY);
    EXPECT_FALSE(WithIns(Commands(), "B0").empty()) << "not loaded: read again";
    EXPECT_TRUE(WithIns(Commands(), "D6").empty());
}

TEST(DirectoryTable, InsertsRemovesAndFindsEntriesInTableOrder)
{
    CEFPrivateKeysDF table(nullptr, nullptr);
    const auto Entry = [](int32_t keyRef)
    {
        CEntry* entry = new CPrKEntry(nullptr, CBinString());
        entry->SetKeyReference(keyRef);
        return entry;
    };
    const auto Order = [&table]
    {
        std::vector<int32_t> refs;
        for (unsigned i = 0; i < table.NumEntries(); ++i)
            refs.push_back(table.GetEntryAtIndex(i)->GetKeyReference());
        return refs;
    };
    using Refs = std::vector<int32_t>;

    CEntry* a = Entry(1);
    CEntry* b = Entry(2);
    CEntry* c = Entry(3);
    ASSERT_TRUE(table.AddEntry(a));
    ASSERT_TRUE(table.AddEntry(c));
    ASSERT_TRUE(table.InsertEntryAtIndex(1, b));
    ASSERT_TRUE(table.InsertEntryAtIndex(3, Entry(4))) << "at the end";
    ASSERT_TRUE(table.InsertEntryAtIndex(0, Entry(5))) << "at the front";
    EXPECT_FALSE(table.InsertEntryAtIndex(6, Entry(6))) << "past the end: refused (and deleted)";
    EXPECT_FALSE(table.AddEntry(nullptr));
    EXPECT_EQ(Order(), (Refs{5, 1, 2, 3, 4}));
    EXPECT_EQ(table.GetEntryAtIndex(5), nullptr);

    const struct
    {
        const CEntry* entry;
        unsigned index;
    } found[] = {{a, 1}, {b, 2}, {c, 3}};
    for (const auto& f : found)
    {
        unsigned index = 99;
        ASSERT_TRUE(table.FindEntryIndex(f.entry, index));
        EXPECT_EQ(index, f.index);
        EXPECT_EQ(table.GetEntryByHandle(f.entry->GetHandle()), f.entry);
        EXPECT_EQ(table.GetEntryByKeyRef(f.entry->GetKeyReference()), f.entry);
    }
    CPrKEntry stranger(nullptr, CBinString());
    unsigned index = 99;
    EXPECT_FALSE(table.FindEntryIndex(&stranger, index));
    EXPECT_EQ(index, 99u) << "left alone when not found";
    EXPECT_EQ(table.GetEntryByHandle(stranger.GetHandle()), nullptr);
    EXPECT_EQ(table.GetEntryByKeyRef(77), nullptr);

    // Taken out, not deleted: the caller has it.
    std::unique_ptr<CEntry> taken(table.RemoveEntryAtIndex(1));
    EXPECT_EQ(taken.get(), a);
    EXPECT_EQ(table.RemoveEntryAtIndex(4), nullptr);
    EXPECT_EQ(Order(), (Refs{5, 2, 3, 4}));
    EXPECT_FALSE(table.FindEntryIndex(a, index));

    const uint32_t handleOfC = c->GetHandle();
    EXPECT_TRUE(table.DeleteEntryByHandle(handleOfC));
    EXPECT_FALSE(table.DeleteEntryByHandle(handleOfC));
    EXPECT_EQ(Order(), (Refs{5, 2, 4}));
    table.DeleteLastEntry();
    EXPECT_EQ(Order(), (Refs{5, 2}));
    table.ClearEntries();
    EXPECT_EQ(table.NumEntries(), 0u);
    table.DeleteLastEntry();
    EXPECT_EQ(table.NumEntries(), 0u);
}

TEST_F(DirectoryFiles, WriteFailuresKeepTheTableAsItWas)
{
    AddFile(0x4401, Cat({Element(30), Bytes{0x00}}), 64);
    CardEmu::File& locked = AddFile(0x4403, Cat({B(kDes3Key), Bytes{0x00}}));
    locked.update = CardEmu::AccessRule::Pin(EmulatedCard::PinRef);
    Connect();

    CEFPublicKeysDF pukdf(nullptr, card.get());
    ASSERT_TRUE(pukdf.ReloadEntries());
    CPuKEntry* large = new CPuKEntry(card.get(), CBinString());
    large->SetLabel(CBinString(std::string(40, 'x').c_str()));
    // The file's size is known from its FCI, so the write is refused unsent: no room, no login matter.
    EXPECT_EQ(pukdf.AddEntryAndUpdate(large), CKR_DEVICE_MEMORY) << "the file has no room for it";
    EXPECT_TRUE(WithIns(Commands(), "D6").empty());
    EXPECT_EQ(pukdf.NumEntries(), 1u);

    CEFSecretKeysDF skdf(nullptr, card.get());
    ASSERT_TRUE(skdf.ReloadEntries());
    EXPECT_EQ(skdf.AddEntryAndUpdate(new CSKEntry(card.get(), CBinString())), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(skdf.NumEntries(), 1u);
}

TEST_F(DirectoryFiles, SecretKeysOfOtherKindsKeepTheirBytes)
{
    const Bytes des3 = B(kDes3Key);
    const Bytes other = B(kOtherKey);
    AddFile(0x4403, Cat({des3, other, Bytes{0x00}}));
    Connect();
    CEFSecretKeysDF skdf(nullptr, card.get());
    ASSERT_TRUE(skdf.ReloadEntries());
    ASSERT_EQ(skdf.NumEntries(), 2u);
    ASSERT_TRUE(skdf.DeleteEntryByHandle(skdf.GetEntryAtIndex(0)->GetHandle()));
    ASSERT_EQ(skdf.UpdateEntries(), CKR_OK);
    EXPECT_EQ(HexOf(FileData(0x4403), 0, other.size() + 1), Hex(Cat({other, Bytes{0x00}})));

    CEFSecretKeysDF again(nullptr, card.get());
    ASSERT_TRUE(again.ReloadEntries());
    ASSERT_EQ(again.NumEntries(), 1u);
    EXPECT_EQ(again.GetEntryAtIndex(0)->GetKeyReference(), 9) << "still readable";
}

TEST_F(DirectoryFiles, WhatEndsTheListAndWhatEndsTheRead)
{
    const struct
    {
        const char* name;
        std::uint16_t fid;
        Factory make;
        Bytes contents;
        bool result;
        size_t entries;
    } cases[] = {
        {"30 .. 30 .. 00 00 00: two entries", 0x4400, Make<CEFPrivateKeysDF>(),
         Cat({Element(10), Element(12), B("000000")}), true, 2},
        {"FF padding ends the list", 0x4401, Make<CEFPublicKeysDF>(),
         Cat({Element(10), Bytes(FileSize - 10, 0xFF)}), true, 1},
        {"an spkiCertificate (A1) in the CDF", 0x4404, Make<CEFCertificatesDF>(),
         Cat({Element(10), B("A1023000"), Bytes{0x00}}), false, 1},
        {"an entry the AODF cannot decode", 0x4408, Make<CEFAuthenticationObjectsDF>(),
         Cat({B(kUserPin), Element(10), Bytes{0x00}}), false, 1},
        {"an entry cut off by the end of the file: what a cut left, the list before it read", 0x4407,
         Make<CEFDataObjectsDF>(), Cat({Element(10), B("3081FF"), Bytes(100, 0x11)}), true, 1},
    };
    for (const auto& c : cases)
        AddFile(c.fid, c.contents, c.fid == 0x4407 ? c.contents.size() : FileSize);
    Connect();
    for (const auto& c : cases)
    {
        const std::unique_ptr<CEFDF> df = c.make(card.get());
        EXPECT_EQ(df->ReloadEntries(), c.result) << c.name;
        EXPECT_EQ(df->NumEntries(), c.entries) << c.name;
        EXPECT_EQ(df->IsLoaded(), c.result) << c.name;
    }
}

TEST_F(DirectoryFiles, ACredentialsUpdateRecordsItsFlagAndLastChangeOnTheCard)
{
    // User PIN 1, SO PIN 2 (not initialised), authentication key 5, blank fingerprint 7.
    AddFile(0x4408, Cat({B(kUserPin), B(kSoPin), B(kSoChallengeKey), B(kBlankBiometric), Bytes{0x00}}));
    Connect();
    const struct
    {
        const char* name;
        unsigned char keyRef;
        bool initialized;
        CK_RV result;
        bool dated; // and so written
    } cases[] = {
        {"a PIN set again", 1, true, CKR_OK, true},
        {"a PIN marked not initialised", 2, false, CKR_OK, true},
        {"a fingerprint enrolled", 7, true, CKR_OK, true},
        {"an authentication key keeps no date: nothing to write", 5, true, CKR_OK, false},
        {"no credential has the reference", 9, true, CKR_TOKEN_WRITE_PROTECTED, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CEFAuthenticationObjectsDF aodf(nullptr, card.get());
        const std::string start = Str(GeneralizedTimeEncodeValueNow());
        recorder->Clear();
        EXPECT_EQ(aodf.UpdateObject(c.keyRef, c.initialized), c.result);
        const std::string end = Str(GeneralizedTimeEncodeValueNow());
        EXPECT_EQ(WithIns(Commands(), "D6").empty(), !c.dated);

        CEFAuthenticationObjectsDF reread(nullptr, card.get());
        ASSERT_TRUE(reread.ReloadEntries());
        ASSERT_EQ(reread.NumEntries(), 4u) << "every entry is written back";
        const CAuthenticationObjectEntry* entry = reread.GetCredentialEntry(c.keyRef);
        if (c.result != CKR_OK)
        {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->IsInitialized(), c.initialized);
        const std::string last = Str(entry->GetLastChange());
        if (c.dated)
            EXPECT_TRUE(start <= last && last <= end) << last;
        else
            EXPECT_EQ(last, "");
    }
}

TEST_F(DirectoryFiles, ACredentialsUpdateWithoutAReadableAodfWritesNothing)
{
    Connect();
    CEFAuthenticationObjectsDF aodf(nullptr, card.get());
    EXPECT_EQ(aodf.UpdateObject(1, true), CKR_DEVICE_ERROR);
    EXPECT_TRUE(WithIns(Commands(), "D6").empty());
}
} // namespace

// Every write of a directory cut at each of its commands, by a refusal (6581) or by the card
// leaving right after the command (nothing later reaches it): the card's file still decodes to its
// end and holds the old entries or the new ones, never one joined from two; the new ones whenever
// the write said CKR_OK, the old ones whenever it did not. Removals and moves in the middle go
// over more than one command too.
TEST_F(DirectoryFiles, AWriteCutAtAnyCommandLeavesTheOldEntriesOrTheNew)
{
    AddFile(0x4401, Bytes{0x00});
    Connect();
    auto big = [&](std::size_t label, char c = 'x')
    {
        CPuKEntry* e = new CPuKEntry(card.get(), CBinString());
        e->SetLabel(CBinString(std::string(label, c).c_str()));
        // Whole, and each its own key: a reader takes the later of two entries of one key.
        const unsigned char id[] = {0x04, 0x02, static_cast<unsigned char>(label),
                                    static_cast<unsigned char>(c)};
        const unsigned char usage[] = {0x03, 0x02, 0x06, 0x40};
        e->SetID(CDerString(id, sizeof id));
        e->SetUsage(CDerString(usage, sizeof usage));
        return e;
    };
    // Four entries as the library writes them, so that only what a change touches differs.
    {
        CEFPublicKeysDF d(nullptr, card.get());
        ASSERT_TRUE(d.ReloadEntries());
        for (std::size_t label : {40, 150, 70, 100})
            ASSERT_EQ(d.AddEntryAndUpdate(big(label, static_cast<char>('a' + label % 26))), CKR_OK);
    }
    const Bytes initial = FileData(0x4401);
    auto removed = [](unsigned index)
    {
        return [index](CEFPublicKeysDF& d)
        {
            delete d.RemoveEntryAtIndex(index);
            return d.UpdateEntries();
        };
    };
    const struct
    {
        const char* name;
        std::function<CK_RV(CEFPublicKeysDF&)> change;
        // Made in a file with room for one entry past the end only.
        bool inSmallFile = false;
    } cases[] = {
        {"an entry appended in one command",
         [&](CEFPublicKeysDF& d) { return d.AddEntryAndUpdate(big(10)); }},
        {"an entry appended over three commands",
         [&](CEFPublicKeysDF& d) { return d.AddEntryAndUpdate(big(300)); }},
        {"the last entry removed", removed(3), true},
        {"the first entry removed", removed(0), true},
        {"the second entry removed", removed(1), true},
        {"the first entry grown, moving the others",
         [&](CEFPublicKeysDF& d)
         {
             d.GetEntryAtIndex(0)->SetLabel(CBinString(std::string(90, 'y').c_str()));
             return d.UpdateEntries();
         },
         true},
        {"the second entry shrunk, moving the others",
         [&](CEFPublicKeysDF& d)
         {
             d.GetEntryAtIndex(1)->SetLabel(CBinString("short"));
             return d.UpdateEntries();
         },
         true},
        {"the third entry shrunk, moving the last",
         [&](CEFPublicKeysDF& d)
         {
             d.GetEntryAtIndex(2)->SetLabel(CBinString("short"));
             return d.UpdateEntries();
         },
         true},
    };
    auto entries = [&]() -> std::optional<Strings>
    {
        CEFPublicKeysDF d(nullptr, card.get());
        if (!d.ReloadEntries())
            return std::nullopt;
        Strings out;
        for (unsigned i = 0; i < d.NumEntries(); ++i)
            out.push_back(Hex(d.GetEntryAtIndex(i)->Encode()));
        // A removal in a file without room to stage may leave them in another order.
        std::sort(out.begin(), out.end());
        return out;
    };
    // The file as made, with room to stage the entries that move; then one with room for one entry
    // past the end only, where a removal moves them one by one and a changed entry goes after the
    // others before its old one is taken out.
    for (const std::size_t size : {initial.size(), std::size_t(620)})
        for (const auto& c : cases)
        {
            if (size < initial.size() && !c.inSmallFile)
                continue;
            SCOPED_TRACE("a file of " + std::to_string(size) + " bytes");
            auto reset = [&] { app->Child(0x4401)->data() = Bytes(initial.begin(), initial.begin() + size); };
            auto run = [&](int cut, bool pull) -> CK_RV
            {
                reset();
                CEFPublicKeysDF d(nullptr, card.get());
                EXPECT_TRUE(d.ReloadEntries());
                int writes = 0;
                emulator->SetResponder(
                    [&](const Bytes& apdu) -> std::optional<Bytes>
                    {
                        const bool write = apdu.size() > 1 && apdu[1] == 0xD6;
                        writes += write ? 1 : 0;
                        if ((write && writes == cut && !pull) ||
                            (pull && cut > 0 && writes >= cut && !(write && writes == cut)))
                            return Bytes{0x65, 0x81};
                        return std::nullopt;
                    });
                const CK_RV rv = c.change(d);
                emulator->SetResponder({});
                if (cut == 0)
                {
                    EXPECT_GT(writes, 0) << c.name;
                }
                return cut == 0 ? static_cast<CK_RV>(writes) : rv;
            };
            reset();
            const std::optional<Strings> before = entries();
            const int total = static_cast<int>(run(0, false));
            const std::optional<Strings> after = entries();
            ASSERT_TRUE(before && after) << c.name;
            ASSERT_NE(*before, *after) << c.name;
            for (int cut = 1; cut <= total; ++cut)
                for (bool pull : {false, true})
                {
                    const CK_RV rv = run(cut, pull);
                    const std::optional<Strings> now = entries();
                    const std::string at = std::string(c.name) +
                                           (pull ? ", pulled after write " : ", write refused ") +
                                           std::to_string(cut);
                    ASSERT_TRUE(now) << at << ": the directory no longer decodes";
                    EXPECT_EQ(*now, rv == CKR_OK ? *after : *before) << at;
                }
        }
}

namespace
{
// A data-object entry with that label, its value at offset in 4300.
CDataObjectEntry* LabelledEntry(CPrynn23Smartcard* card, const char* label, unsigned offset)
{
    auto* entry = new CDataObjectEntry(card, CBinString());
    entry->SetLabel(CBinString(label));
    entry->SetPath(TarskCard::BlockPath(0x4300, 4, offset, 10));
    return entry;
}

Strings Labels(const CEFDF& df)
{
    Strings out;
    for (unsigned i = 0; i < df.NumEntries(); ++i)
        out.push_back(Str(df.GetEntryAtIndex(i)->GetLabel()));
    return out;
}
} // namespace

// An element whose inner lengths run past their parents (what a cut between the pieces of a rewrite
// leaves when it joins one entry's start to another's end) is no entry, whatever its path seems to
// name: the read takes the whole entries around it, tells that the file is half written, and the
// next write leaves the element out.
TEST_F(DirectoryFiles, AnElementWhoseInnerLengthsRunPastItIsNoEntry)
{
    const Bytes whole = B("30 0F 30 03 0C 01 41 30 00 A1 06 30 04 04 02 43 00");
    const Bytes joined = B("30 0F 30 03 0C 01 42 30 00 A1 06 30 06 04 02 43 01");
    const Bytes after = B("30 0F 30 03 0C 01 43 30 00 A1 06 30 04 04 02 43 02");
    AddFile(0x4407, Cat({whole, joined, after, Bytes{0x00}}));
    Connect();
    {
        CEFDataObjectsDF d(nullptr, card.get());
        ASSERT_TRUE(d.ReloadEntries());
        ASSERT_EQ(Labels(d), (Strings{"A", "C"}));
        EXPECT_EQ(d.GetEntryAtIndex(1)->GetPath().fids[0], 0x4302);
        EXPECT_TRUE(d.IsHalfWritten());
        ASSERT_EQ(d.RewriteIfHalfWritten(), CKR_OK);
    }
    CEFDataObjectsDF d(nullptr, card.get());
    ASSERT_TRUE(d.ReloadEntries());
    EXPECT_EQ(Labels(d), (Strings{"A", "C"}));
    EXPECT_FALSE(d.IsHalfWritten());
    const Bytes& data = FileData(0x4407);
    EXPECT_EQ(std::search(data.begin(), data.end(), joined.begin() + 2, joined.begin() + 7), data.end())
        << "the joined element stays on the card";
}

TEST_F(DirectoryFiles, AChangeUnderALockForUpdateGoesOntoTheFileAsTheCardHoldsIt)
{
    struct Case
    {
        const char* name;
        // What this process does, under its lock for update, to the directory it read before.
        std::function<void(CEFDataObjectsDF&, uint32_t second, const CEntry* before)> change;
        Strings expected;
    } cases[] = {
        {"an entry added",
         [&](CEFDataObjectsDF& df, uint32_t second, const CEntry* before)
         {
             ASSERT_EQ(df.AddEntryAndUpdate(LabelledEntry(card.get(), "mine", 60)), CKR_OK);
             EXPECT_EQ(df.GetEntryByHandle(second), before) << "an entry read again unchanged stays the same";
         },
         {"second", "theirs", "mine"}},
        {"an entry removed",
         [&](CEFDataObjectsDF& df, uint32_t second, const CEntry*)
         {
             ASSERT_TRUE(df.ReloadEntries());
             ASSERT_TRUE(df.DeleteEntryByHandle(second)) << "the entry read before keeps its handle";
             ASSERT_EQ(df.UpdateEntries(), CKR_OK);
         },
         {"theirs"}},
        {"a label rewritten",
         [&](CEFDataObjectsDF& df, uint32_t second, const CEntry*)
         {
             ASSERT_TRUE(df.ReloadEntries());
             CEntry* entry = df.GetEntryByHandle(second);
             ASSERT_TRUE(entry) << "the entry read before keeps its handle";
             entry->SetLabel(CBinString("renamed"));
             ASSERT_EQ(df.UpdateEntries(), CKR_OK);
         },
         {"renamed", "theirs"}},
    };
    AddFile(0x4407, {0x00});
    Connect();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // This process reads the directory with two entries.
        CEFDataObjectsDF setup(nullptr, card.get());
        ASSERT_TRUE(setup.ReloadEntries());
        while (setup.NumEntries() > 0)
            setup.DeleteLastEntry();
        setup.AddEntry(LabelledEntry(card.get(), "first", 0));
        setup.AddEntry(LabelledEntry(card.get(), "second", 10));
        ASSERT_EQ(setup.UpdateEntries(), CKR_OK);
        CEFDataObjectsDF mine(nullptr, card.get());
        ASSERT_TRUE(mine.ReloadEntries());
        ASSERT_EQ(mine.NumEntries(), 2u);
        const uint32_t second = mine.GetEntryAtIndex(1)->GetHandle();

        // Meanwhile another process removes the first entry and adds one of its own.
        {
            CEFDataObjectsDF theirs(nullptr, card.get());
            ASSERT_TRUE(theirs.ReloadEntries());
            ASSERT_TRUE(theirs.DeleteEntryByHandle(theirs.GetEntryAtIndex(0)->GetHandle()));
            ASSERT_EQ(theirs.AddEntryAndUpdate(LabelledEntry(card.get(), "theirs", 20)), CKR_OK);
        }

        {
            TarskCard::CSmartcardLock lock(card.get(), true, true, true, nullptr);
            ASSERT_TRUE(lock.OK());
            c.change(mine, second, mine.GetEntryAtIndex(1));
        }
        EXPECT_EQ(Labels(mine), c.expected);
        CEFDataObjectsDF fresh(nullptr, card.get());
        ASSERT_TRUE(fresh.ReloadEntries());
        EXPECT_EQ(Labels(fresh), c.expected) << "the card holds both changes";
    }
}

namespace
{
// Data-object entries with labels of these lengths (each its own value), as the library writes
// them; encoded: each entry's bytes in hex.
Bytes Entries(std::vector<std::size_t> labels, Strings& encoded)
{
    Bytes out;
    encoded.clear();
    unsigned offset = 0;
    for (std::size_t label : labels)
    {
        CDataObjectEntry e(nullptr, CBinString());
        e.SetLabel(CBinString(std::string(label, static_cast<char>('a' + offset / 10)).c_str()));
        e.SetPath(TarskCard::BlockPath(0x4300, 4, offset, 10));
        offset += 10;
        const CDerString der = e.Encode();
        const unsigned char* p = der;
        encoded.push_back(Hex(Bytes(p, p + der.Length())));
        out.insert(out.end(), p, p + der.Length());
    }
    out.push_back(0x00);
    return out;
}

Strings ReadEntries(CEFDF& d)
{
    Strings out;
    for (unsigned i = 0; i < d.NumEntries(); ++i)
    {
        const CDerString der = d.GetEntryAtIndex(i)->Encode();
        const unsigned char* p = der;
        out.push_back(Hex(Bytes(p, p + der.Length())));
    }
    return out;
}

bool Holds(const Strings& list, const std::string& entry)
{
    return std::find(list.begin(), list.end(), entry) != list.end();
}
} // namespace

// An entry made shorter or longer moves the entries after it. In a file without room to stage
// them, the new entry goes after the others and the old one is taken out in place; only a new
// entry that has no room there is refused, before any command changes the card.
TEST_F(DirectoryFiles, AChangeWithoutRoomToStageIsMadeWhereTheNewEntryFits)
{
    const struct
    {
        std::size_t label;
        std::size_t room; // past the end marker
        bool made;
    } cases[] = {{5, 20, false}, {120, 20, false}, {5, 40, true}, {120, 200, true}};
    Strings encoded;
    const Bytes contents = Entries({40, 150, 70, 100}, encoded);
    AddFile(0x4407, contents);
    Connect();
    for (const auto& c : cases)
    {
        SCOPED_TRACE("a label of " + std::to_string(c.label) + ", " + std::to_string(c.room) + " bytes free");
        app->Child(0x4407)->data() = Cat({contents, Bytes(c.room, 0x00)});
        CEFDataObjectsDF d(nullptr, card.get());
        ASSERT_TRUE(d.ReloadEntries());
        d.GetEntryAtIndex(1)->SetLabel(CBinString(std::string(c.label, 'y').c_str()));
        Strings expected = ReadEntries(d);
        recorder->Clear();
        ASSERT_EQ(d.UpdateEntries(), c.made ? CKR_OK : CKR_DEVICE_MEMORY);
        CEFDataObjectsDF fresh(nullptr, card.get());
        ASSERT_TRUE(fresh.ReloadEntries());
        Strings read = ReadEntries(fresh);
        if (!c.made)
        {
            for (const std::string& command : Commands())
                EXPECT_NE(command.substr(0, 5), "00 D6") << command;
            EXPECT_EQ(read, encoded);
            continue;
        }
        std::sort(expected.begin(), expected.end());
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, expected);
    }
}

// A removal in a file without room past its entries, where the entries after the hole are just
// as long as it: each moves into the hole, shown next to its old copy before that goes, so the
// list ends in order and tidy; cut at any write, the entries are the old ones or the new.
TEST_F(DirectoryFiles, EntriesAsLongAsTheHoleMoveIntoItInOrder)
{
    Strings encoded;
    const Bytes contents = Entries({60, 60, 60, 60}, encoded);
    AddFile(0x4407, contents, contents.size() + 10);
    Connect();
    const Strings after(encoded.begin() + 1, encoded.end());
    // cut 0: no fault; else write cut refused, or with pull every write from the one after it.
    auto run = [&](int cut, bool pull, int& writes)
    {
        app->Child(0x4407)->data() = Cat({contents, Bytes(10, 0x00)});
        CEFDataObjectsDF d(nullptr, card.get());
        EXPECT_TRUE(d.ReloadEntries());
        writes = 0;
        emulator->SetResponder(
            [&](const Bytes& apdu) -> std::optional<Bytes>
            {
                const bool write = apdu.size() > 1 && apdu[1] == 0xD6;
                writes += write ? 1 : 0;
                if (cut > 0 && write && (pull ? writes > cut : writes == cut))
                    return Bytes{0x65, 0x81};
                return std::nullopt;
            });
        delete d.RemoveEntryAtIndex(0);
        const CK_RV rv = d.UpdateEntries();
        emulator->SetResponder({});
        CEFDataObjectsDF fresh(nullptr, card.get());
        EXPECT_TRUE(fresh.ReloadEntries());
        return std::make_pair(rv, ReadEntries(fresh));
    };
    int total = 0;
    const auto [rv, read] = run(0, false, total);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(read, after) << "moved in order";
    EXPECT_EQ(
        Hex(Bytes(FileData(0x4407).begin(), FileData(0x4407).begin() + static_cast<long>(contents.size()) -
                                                static_cast<long>(encoded[0].size() / 2))),
        Hex(Cat({Bytes(contents.begin() + static_cast<long>(encoded[0].size() / 2), contents.end())})))
        << "no filler left";
    for (int cut = 1; cut <= total; ++cut)
        for (const bool pull : {false, true})
        {
            int writes = 0;
            auto [cutRv, now] = run(cut, pull, writes);
            std::sort(now.begin(), now.end());
            Strings expected = cutRv == CKR_OK ? after : encoded;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(now, expected) << (pull ? "pulled after write " : "write refused ") << cut;
        }
}

// What a write in place left when cut after any of its pieces (as cards written before the staged
// writes may hold: what lies past the old end marker first, then the rest front to back): the entries whose
// bytes it did not reach are read, and no entry the read takes is one joined from two.
TEST_F(DirectoryFiles, AReadGoesOnPastAJoinedEntry)
{
    Strings before;
    const Bytes old = Entries({40, 150, 70, 100, 60}, before);
    AddFile(0x4407, old);
    Connect();
    for (const std::size_t label : {10, 200})
    {
        Strings after;
        const Bytes changed = Entries({40, label, 70, 100, 60}, after);
        const std::size_t start = std::mismatch(old.begin(), old.end(), changed.begin()).first - old.begin();
        // Where each entry ends in the old file and in the new.
        std::vector<std::size_t> oldAt{0};
        std::vector<std::size_t> newAt{0};
        for (std::size_t i = 0; i < before.size(); ++i)
        {
            oldAt.push_back(oldAt.back() + before[i].size() / 2);
            newAt.push_back(newAt.back() + after[i].size() / 2);
        }
        // What went past the old end marker first, then the rest front to back.
        const std::size_t oldEnd = old.size() - 1;
        const std::size_t last = changed.size() > old.size() ? oldEnd + 1 : changed.size();
        for (std::size_t written = start + 128; written < last; written += 128)
        {
            SCOPED_TRACE("a label of " + std::to_string(label) + ", cut at " + std::to_string(written));
            Bytes image = old;
            image.resize(FileSize, 0x00);
            if (changed.size() > old.size())
                std::copy(changed.begin() + oldEnd + 1, changed.end(), image.begin() + oldEnd + 1);
            std::copy(changed.begin(), changed.begin() + written, image.begin());
            app->Child(0x4407)->data() = image;
            CEFDataObjectsDF d(nullptr, card.get());
            ASSERT_TRUE(d.ReloadEntries());
            const Strings read = ReadEntries(d);
            for (const std::string& entry : read)
                EXPECT_TRUE(Holds(before, entry) || Holds(after, entry)) << "joined: " << entry;
            for (std::size_t i = 0; i < before.size(); ++i)
            {
                if (newAt[i + 1] <= written)
                {
                    EXPECT_TRUE(Holds(read, after[i])) << "entry " << i << " lost";
                }
                else if (oldAt[i] >= written)
                {
                    EXPECT_TRUE(Holds(read, before[i])) << "entry " << i << " lost";
                }
            }
            EXPECT_TRUE(d.IsHalfWritten());
        }
    }
}

} // namespace directoryfiles_test
