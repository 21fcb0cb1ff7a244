// The support library's card entries through pcscd, reached as the desktop
// program reaches them (the function table) and as the token library does
// (by name), against emulated cards in vpcd's readers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <winscard.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "JavaCardSupport.h"
#include "cardemu/CardImage.h"
#include "cardemu/JavaCardPlatform.h"
#include "cardemu/bench/PcscBenchTest.h"

using namespace CardEmu;

namespace
{
// Loads the library at run time and calls it through its function table, against cards emulated in
// two readers. The base fixture must be up before the library is loaded, and the library is closed
// before the base is taken down.
class SupportLibraryPcsc : public Bench::PcscBenchTest
{
  protected:
    void SetUp() override
    {
        PcscBenchTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the rest would run on a bench that is not up.
        if (HasFatalFailure())
            return;
        // RTLD_NOW resolves the library's functions at once, so one that is missing fails here and
        // not in the middle of a test.
        library = dlopen(DUNVALEJC_LIBRARY, RTLD_NOW);
        ASSERT_NE(nullptr, library) << dlerror();
        auto get = reinterpret_cast<const JC_FunctionList* (*)()>(dlsym(library, "JC_GetFunctionList"));
        ASSERT_NE(nullptr, get);
        jc = get();
        ASSERT_NE(nullptr, jc);
    }
    void TearDown() override
    {
        // Null when SetUp stopped before or at dlopen. The table in jc came from the library and
        // must not be used after dlclose.
        if (library != nullptr)
            dlclose(library);
        PcscBenchTest::TearDown();
    }
    // A Java Card in reader 0 (T=1) or 1 (T=0).
    std::shared_ptr<JavaCardPlatform> InsertJavaCard(int reader,
                                                     JavaCardProfile profile = DemoJavaCardProfile())
    {
        // The platform is installed before the card goes into the reader, so the card is complete
        // when it is first seen. The platform is handed back for tests that check the card's own
        // state afterwards.
        std::shared_ptr<Card> card = Demo::MakeCard(reader == 1);
        auto platform = JavaCardPlatform::Install(*card, std::move(profile));
        InsertCard(reader, card);
        return platform;
    }

    void* library = nullptr;
    const JC_FunctionList* jc = nullptr;
};

// Hexadecimal digits in upper case without separators, so that results compare as plain strings:
// the bytes 03 0A give "030A".
std::string Text(const unsigned char* p, std::size_t n)
{
    return ToHex(Bytes(p, p + n), '\0');
}
} // namespace

// Reads the table by byte offset and not by member name, so that a member added, removed or moved
// fails here even though code built with the header would still compile. The offsets assume
// pointers of eight bytes.
TEST_F(SupportLibraryPcsc, TableAsTheDesktopReadsIt)
{
    const auto* raw = reinterpret_cast<const unsigned char*>(jc);
    uint32_t version = 0;
    std::memcpy(&version, raw, sizeof version);
    EXPECT_EQ(8u, version);
    void* entry = nullptr;
    // The version takes four bytes, and four of padding align the first pointer at 8. Offset 128
    // is then the 16th pointer (8 + 15 * 8) and 168 the 21st (8 + 20 * 8).
    std::memcpy(&entry, raw + 8, sizeof entry);
    EXPECT_EQ(dlsym(library, "JC_IsAJavaCard"), entry);
    std::memcpy(&entry, raw + 128, sizeof entry);
    EXPECT_EQ(dlsym(library, "JC_TerminateCurrentApp"), entry);
    std::memcpy(&entry, raw + 168, sizeof entry);
    EXPECT_EQ(dlsym(library, "JC_GetAppletInfo"), entry);
    // The pointer at 168 ends at 176, so JC_GetAppletInfo is the last member.
    EXPECT_EQ(176u, sizeof(JC_FunctionList));
    EXPECT_EQ(JC_E_NOT_SUPPORTED, jc->InitCard("x", 0, 0, 0));
}

TEST_F(SupportLibraryPcsc, RecognitionAndIdentity)
{
    const JavaCardProfile profile = DemoJavaCardProfile();
    ASSERT_NO_FATAL_FAILURE(InsertJavaCard(1));
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, Demo::MakeCard()));
    const std::string javaCard = ReaderName(1);

    // 9 is neither answer, so a flag that the call leaves unwritten shows up.
    unsigned char isJavaCard = 9;
    unsigned char applet = 9;
    EXPECT_EQ(JC_OK, jc->IsAJavaCard(javaCard.c_str(), &isJavaCard, &applet));
    EXPECT_EQ(1, isJavaCard);
    EXPECT_EQ(1, applet);
    // Both flags still hold 1 from the Java Card, so the zeros prove that they are written along
    // with this error too.
    EXPECT_EQ(JC_E_NOT_A_JAVACARD, jc->IsAJavaCard(ReaderName(0).c_str(), &isJavaCard, &applet));
    EXPECT_EQ(0, isJavaCard);
    EXPECT_EQ(0, applet);
    EXPECT_EQ(JC_E_READER, jc->IsAJavaCard("No Such Reader 00 00", &isJavaCard, nullptr));

    uint32_t length = 0;
    // With no buffer the call only reports the length needed.
    EXPECT_EQ(JC_OK, jc->GetCardInfo(javaCard.c_str(), nullptr, &length));
    EXPECT_EQ(10u, length);
    char info[256] = {};
    length = sizeof info;
    EXPECT_EQ(JC_OK, jc->GetCardInfo(javaCard.c_str(), info, &length));
    EXPECT_EQ(ToHex(profile.cardInfo, '\0'), Text(reinterpret_cast<unsigned char*>(info), length));

    unsigned char key[32] = {};
    // Four bytes are too few: the call fails but stores the 14 it needs, and the next call passes
    // that length on unchanged. The key is the chip identifier of 4 bytes followed by the card
    // information of 10.
    length = 4;
    EXPECT_EQ(JC_E_BUFFER_TOO_SMALL, jc->GetCardKey(javaCard.c_str(), key, &length));
    EXPECT_EQ(14u, length);
    EXPECT_EQ(JC_OK, jc->GetCardKey(javaCard.c_str(), key, &length));
    EXPECT_EQ(ToHex(profile.chipId, '\0') + ToHex(profile.cardInfo, '\0'), Text(key, length));

    // No length is passed here, so the caller has to provide the full eight bytes.
    unsigned char model[8] = {};
    EXPECT_EQ(JC_OK, jc->GetCardModelString(javaCard.c_str(), model));
    EXPECT_EQ(ToHex(profile.modelString, '\0'), Text(model, sizeof model));
}

TEST_F(SupportLibraryPcsc, AppletInformation)
{
    JavaCardProfile profile = DemoJavaCardProfile();
    profile.recyclesUsed = 3;
    ASSERT_NO_FATAL_FAILURE(InsertJavaCard(0, profile));
    const std::string reader = ReaderName(0);

    uint32_t length = 0;
    EXPECT_EQ(JC_OK, jc->GetAppletInfo(reader.c_str(), JC_APPLET_INFO_RECYCLE_COUNTER, nullptr, &length));
    ASSERT_EQ(2u, length);
    unsigned char counter[2] = {};
    EXPECT_EQ(JC_OK, jc->GetAppletInfo(reader.c_str(), JC_APPLET_INFO_RECYCLE_COUNTER, counter, &length));
    // Recycles used, then the limit: 03 of 0A, which is 10.
    EXPECT_EQ("030A", Text(counter, length));

    const unsigned char* address = nullptr;
    // This kind of information is not copied out: the buffer receives a pointer to the bytes. The
    // length goes in as the size of that pointer and comes back as the number of bytes it points
    // to.
    length = sizeof address;
    EXPECT_EQ(JC_OK, jc->GetAppletInfo(reader.c_str(), JC_APPLET_INFO_CAPABILITIES, &address, &length));
    ASSERT_NE(nullptr, address);
    EXPECT_EQ(ToHex(profile.capabilities, '\0'), Text(address, length));
    EXPECT_EQ(JC_E_NOT_SUPPORTED, jc->GetAppletInfo(reader.c_str(), 3, counter, &length));
}

TEST_F(SupportLibraryPcsc, AppletVersionOnlyFromACardWithTheApplet)
{
    const JavaCardProfile profile = DemoJavaCardProfile();
    ASSERT_NO_FATAL_FAILURE(InsertJavaCard(0, profile));
    JavaCardProfile bare = DemoJavaCardProfile();
    bare.appletInstalled = false;
    ASSERT_NO_FATAL_FAILURE(InsertJavaCard(1, bare));

    uint32_t length = 0;
    EXPECT_EQ(JC_OK, jc->GetAppletInfo(ReaderName(0).c_str(), JC_APPLET_INFO_VERSION, nullptr, &length));
    ASSERT_EQ(4u, length);
    unsigned char version[8] = {};
    length = 2;
    EXPECT_EQ(JC_E_BUFFER_TOO_SMALL,
              jc->GetAppletInfo(ReaderName(0).c_str(), JC_APPLET_INFO_VERSION, version, &length));
    EXPECT_EQ(4u, length);
    length = sizeof version;
    EXPECT_EQ(JC_OK, jc->GetAppletInfo(ReaderName(0).c_str(), JC_APPLET_INFO_VERSION, version, &length));
    // The applet's data object 01 03, four bytes.
    EXPECT_EQ(ToHex(profile.chipId, '\0'), Text(version, length));

    // The pattern shows that a refused call leaves the caller's buffer alone.
    unsigned char untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    length = sizeof untouched;
    EXPECT_EQ(JC_E_CARD_REFUSED,
              jc->GetAppletInfo(ReaderName(1).c_str(), JC_APPLET_INFO_VERSION, untouched, &length));
    EXPECT_EQ("EEEEEEEE", Text(untouched, sizeof untouched));
}

TEST_F(SupportLibraryPcsc, InstallingAndRecycling)
{
    JavaCardProfile profile = DemoJavaCardProfile();
    // With 8 of 10 used, one recycle is still allowed: the first TerminateCurrentApp succeeds and
    // brings the count to 9, and the second is refused.
    profile.recyclesUsed = 8;
    auto platform = InsertJavaCard(1, profile);
    const std::string reader = ReaderName(1);
    unsigned char isJavaCard = 0;
    unsigned char applet = 0;

    EXPECT_EQ(JC_OK, jc->ReinstallCardApp(reader.c_str(), 0, 0, 0));
    // Installing needs a card without the applet, while ReinstallCardApp needs one that has it;
    // after the recycle below the two answers are reversed.
    EXPECT_EQ(JC_E_CARD_REFUSED, jc->InitCardApp(reader.c_str(), 25, 0, 0, 0));
    EXPECT_EQ(JC_OK, jc->TerminateCurrentApp(reader.c_str()));
    EXPECT_EQ(JC_OK, jc->IsAJavaCard(reader.c_str(), &isJavaCard, &applet));
    EXPECT_EQ(1, isJavaCard);
    EXPECT_EQ(0, applet);
    EXPECT_EQ(JC_E_CARD_REFUSED, jc->ReinstallCardApp(reader.c_str(), 0, 0, 0));
    // 0x100 is one more than a byte can hold and is turned down as an argument, though the card is
    // now ready for an installation.
    EXPECT_EQ(JC_E_ARGUMENTS, jc->InitCardApp(reader.c_str(), 0x100, 0, 0, 0));
    EXPECT_EQ(JC_OK, jc->InitCardApp(reader.c_str(), 25, 0, 0, 0));
    EXPECT_EQ(JC_OK, jc->IsAJavaCard(reader.c_str(), &isJavaCard, &applet));
    EXPECT_EQ(1, applet);
    // 9 of 10: the limit allows no further recycle.
    EXPECT_EQ(JC_E_CARD_REFUSED, jc->TerminateCurrentApp(reader.c_str()));
    // The lock is kept in a named object so that it covers both reads of the profile. A count of 9
    // also shows that neither the reinstallation nor the refused recycle was counted.
    auto lock = Inserted(1)->card().Lock();
    EXPECT_EQ(9, platform->Profile().recyclesUsed);
    EXPECT_TRUE(platform->Profile().appletInstalled);
}

TEST_F(SupportLibraryPcsc, CardKeyWithOrWithoutTheApplet)
{
    JavaCardProfile bare = DemoJavaCardProfile();
    bare.appletInstalled = false;
    ASSERT_NO_FATAL_FAILURE(InsertJavaCard(0, bare));
    const std::string reader = ReaderName(0);

    unsigned char key[16] = {};
    uint32_t length = sizeof key;
    EXPECT_EQ(JC_OK, jc->GetCardKey(reader.c_str(), key, &length));
    EXPECT_EQ(ToHex(bare.chipId, '\0') + ToHex(bare.cardInfo, '\0'), Text(key, length));
    // Installing the applet changes nothing of it.
    EXPECT_EQ(JC_OK, jc->InitCardApp(reader.c_str(), 25, 0, 0, 0));
    unsigned char again[16] = {};
    // The length is both input and output and holds 14 after the first call, so each buffer's own
    // size is set anew.
    length = sizeof again;
    EXPECT_EQ(JC_OK, jc->GetCardKey(reader.c_str(), again, &length));
    EXPECT_EQ(Text(key, 14), Text(again, length));
}

TEST_F(SupportLibraryPcsc, ACardThatNamesNoModelIsNamedByItsRegistryEntry)
{
    char pattern[] = "/tmp/jcmodel-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string home = pattern;
    ASSERT_EQ(0, mkdir((home + "/.morvane").c_str(), 0700));
    // The library runs inside this process and so sees the variable set here.
    setenv("DUNVALE_HOME", home.c_str(), 1);
    const std::string registry = home + "/.morvane/registry";
    std::ofstream(registry, std::ios::binary) << "REGEDIT4\r\n\r\n";

    JavaCardProfile unknown = DemoJavaCardProfile();
    unknown.appletInstalled = false;
    unknown.chipId = {0xC0, 0xFF, 0xEE, 0x99};
    // With no model on the card and only a header in the registry, neither source can name it, so
    // the first call below is refused.
    unknown.modelString.clear();
    ASSERT_NO_FATAL_FAILURE(InsertJavaCard(0, unknown));
    const std::string reader = ReaderName(0);

    unsigned char model[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(JC_E_CARD_REFUSED, jc->GetCardModelString(reader.c_str(), model));
    EXPECT_EQ("EEEEEEEEEEEEEEEE", Text(model, sizeof model));

    // Registered while the library stays loaded, as the desktop program writes the entry.
    const std::string cardKey = ToHex(unknown.chipId, '\0') + ToHex(unknown.cardInfo, '\0');
    // The key is in upper case here and in lower case in cardentry_test.cpp; the entry has to be
    // found under either spelling.
    std::ofstream(registry, std::ios::binary | std::ios::trunc)
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dunvale\\Morvane\\2.0\\Java Card\\Cards\\"
        << cardKey << "]\r\n\"AppletType\"=dword:00000019\r\n\"Name\"=\"Registered card\"\r\n\r\n";
    EXPECT_EQ(JC_OK, jc->GetCardModelString(reader.c_str(), model));
    // The type byte 0x19, then the first seven letters of "Registered card".
    EXPECT_EQ("19" + ToHex(Bytes{'R', 'e', 'g', 'i', 's', 't', 'e'}, '\0'), Text(model, sizeof model));

    // A card that names its model keeps it, entry or not.
    ASSERT_NO_FATAL_FAILURE(InsertJavaCard(1));
    EXPECT_EQ(JC_OK, jc->GetCardModelString(ReaderName(1).c_str(), model));
    EXPECT_EQ(ToHex(DemoJavaCardProfile().modelString, '\0'), Text(model, sizeof model));

    std::remove(registry.c_str());
    rmdir((home + "/.morvane").c_str());
    rmdir(home.c_str());
    // The variable would outlive this test and leave later ones in the same process with a home
    // directory that is gone.
    unsetenv("DUNVALE_HOME");
}

// Another program's connection (a token library's) learns that the card changed: it
// finds the card reset after a recycle, and untouched after a refused one.
TEST_F(SupportLibraryPcsc, ARecycleResetsTheCardForEveryConnection)
{
    JavaCardProfile profile = DemoJavaCardProfile();
    // One recycle is left, so the same card shows both cases: a recycle that is carried out and
    // one that is refused.
    profile.recyclesUsed = 8;
    InsertJavaCard(0, profile);
    const std::string reader = ReaderName(0);
    SCARDHANDLE other = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCARD_S_SUCCESS, SCardConnect(Context(), reader.c_str(), SCARD_SHARE_SHARED,
                                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &other, &protocol));
    // Sends a GET DATA command over the other connection and returns only what PC/SC says of the
    // transmission; the card's own answer is not looked at. SCARD_PCI_T1 fits because reader 0
    // holds the T=1 card.
    const auto status = [&]
    {
        const unsigned char getData[] = {0x00, 0xCA, 0x01, 0x01, 0x0A};
        unsigned char answer[32];
        DWORD length = sizeof answer;
        return SCardTransmit(other, SCARD_PCI_T1, getData, sizeof getData, nullptr, answer, &length);
    };
    ASSERT_EQ(SCARD_S_SUCCESS, status());

    ASSERT_EQ(JC_OK, jc->TerminateCurrentApp(reader.c_str()));
    EXPECT_EQ(SCARD_W_RESET_CARD, status());
    // PC/SC goes on reporting the reset to this connection until it reconnects. Without this step
    // the last check would see the first recycle's reset again.
    ASSERT_EQ(SCARD_S_SUCCESS,
              SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_LEAVE_CARD, &protocol));
    unsigned char isJavaCard = 0;
    // Starts at 1, so the 0 expected below must have been written by the call.
    unsigned char applet = 1;
    ASSERT_EQ(JC_OK, jc->IsAJavaCard(reader.c_str(), &isJavaCard, &applet));
    EXPECT_EQ(0, applet);

    ASSERT_EQ(JC_OK, jc->InitCardApp(reader.c_str(), 25, 0, 0, 0));
    ASSERT_EQ(JC_E_CARD_REFUSED, jc->TerminateCurrentApp(reader.c_str())) << "9 of 10";
    // Success here means that neither the installation nor the refused recycle reset the card
    // since the reconnect.
    EXPECT_EQ(SCARD_S_SUCCESS, status());
    SCardDisconnect(other, SCARD_LEAVE_CARD);
}
