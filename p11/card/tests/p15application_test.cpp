// The PKCS#15 application over an emulated PKCS#15 card in process: selection by identifier, the
// directory files read once through the card lock, the file set at fixed identifiers whatever the
// ODF says, where new object values go, and what a refused write becomes.
#include "CardTestSupport.h"
#include "EFUnusedSpace.h"
#include "EmulatedCardTest.h"
#include "P15AppTestSupport.h"
#include "SmartcardLock.h"
#include "cardemu/DerBytes.h"

using namespace cardtest;
using namespace p15apptest;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
const char* const Reader = "Emulated Reader 0";
const std::uint8_t InsSelect = 0xA4;
const std::uint8_t InsReadBinary = 0xB0;

// Connect may run several times in one test: the card object stays while the image and the
// application are replaced. The tests then judge the library by the commands that the image
// counted since the last ClearCounts.
class P15Application : public cardtest::EmulatedCardTest<>
{
  protected:
    P15Application() : EmulatedCardTest(Reader) {}

    // One description serves the whole suite. A test that wants a different image copies it first,
    // because a change made through the pointer would carry over into the tests after it.
    static void SetUpTestSuite() { demo = new Pkcs15::Description(Pkcs15::Demo()); }
    static void TearDownTestSuite()
    {
        delete demo;
        demo = nullptr;
    }

    void SetUp() override
    {
        pcsctest::UsePrivateRegistry();
        RegisterTestFamily();
        UseEmulator();
        MakeCard();
    }
    void TearDown() override
    {
        // The application holds a plain pointer to the card and a listener slot on it, so it goes
        // before the emulator is dropped.
        app.reset();
        DropEmulator();
    }

    // The image in the reader, connected, with the application made for it and selected; the
    // card's count starts afterwards.
    void Connect(const Pkcs15::Description& description)
    {
        // The application of an earlier call goes first, and the old connection is closed, so that
        // RequestCard connects to the image inserted here.
        app.reset();
        card->DisconnectButLeaveCard();
        image = Pkcs15::MakeCard(description);
        emulator->Insert(Reader, image);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), 0u);
        app = std::make_unique<CP15Application>(card.get());
        ASSERT_EQ(app->SelectApplication(), 0u);
        // The selection just made would otherwise show up in the counts that the tests compare
        // exactly.
        image->ClearCounts();
    }
    // Logs in with the first PIN of the connected image, so Connect must have run. The final false
    // leaves the PIN uncached; the held-lock test at the end passes true there and then finds
    // IsPINCached set.
    TarskCard::RV VerifyUserPin()
    {
        const Pkcs15::Pin& user = image->Describe().pins[0];
        return card->VerifyPIN(user.reference, user.storedLength, CBinString(user.value.c_str()),
                               static_cast<char>(user.padChar), false);
    }
    // The instruction bytes in the order the card received them, so that a test can check the
    // sequence as well as the number of commands.
    std::vector<std::uint8_t> Instructions() const
    {
        std::vector<std::uint8_t> out;
        for (const auto& seen : image->Received())
            out.push_back(seen.ins);
        return out;
    }

    static Pkcs15::Description* demo;
    std::shared_ptr<Pkcs15::Pkcs15Card> image;
    std::unique_ptr<CP15Application> app;
};
Pkcs15::Description* P15Application::demo = nullptr;
} // namespace

TEST_F(P15Application, IsSelectedByItsOdfWhenItCanBeElseByItsIdentifier)
{
    // Connect is not used here because it already selects the application, and the first case has
    // to start outside it.
    image = Pkcs15::MakeCard(*demo);
    emulator->Insert(Reader, image);
    ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), 0u);
    CP15Application application(card.get());
    const Bytes aid = Pkcs15::Aid();
    EXPECT_EQ(BytesOf(CP15Application::GetAID()), aid);
    // SELECT with P1 = 04 selects by name, which here means by the application identifier.
    // Selections by file identifier use another P1 and are not counted.
    auto selectsByName = [&]
    { return image->Count([](const auto& s) { return s.ins == 0xA4 && s.p1 == 0x04; }); };

    // The order of the cases matters. The first tries the ODF, does not reach it and falls back to
    // the name, which costs one SELECT of each sort; it leaves the card inside the application,
    // and that is why the second needs the ODF alone. An identifier of 0 skips the ODF attempt.
    const struct
    {
        const char* what;
        unsigned short fid;
        std::size_t odfSelects;
        std::size_t nameSelects;
    } cases[] = {
        {"from the MF the ODF is not in reach", CP15Application::ODF.fid, 1, 1},
        {"inside the application the ODF is enough", CP15Application::ODF.fid, 1, 0},
        {"without a file, always by name", 0, 0, 1},
    };
    for (const auto& c : cases)
    {
        image->ClearCounts();
        EXPECT_EQ(application.SelectApplication(c.fid), 0u) << c.what;
        EXPECT_EQ(image->CountSelects(0x5031), c.odfSelects) << c.what;
        EXPECT_EQ(selectsByName(), c.nameSelects) << c.what;
    }

    // A card without the application refuses it.
    emulator->Insert(Reader, CardEmu::Demo::MakeCard());
    // The same application object is kept while the card under it changes, so the refusal has to
    // come from the new card and not from anything remembered about the old one.
    card->DisconnectButLeaveCard();
    ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true), 0u);
    EXPECT_NE(application.SelectApplication(), 0u);
}

TEST_F(P15Application, ADirectoryIsReadOnceAtItsFixedIdentifierUntilTheCardChanges)
{
    // An ODF that names other files, and enough certificates that the CDF needs several blocks.
    Pkcs15::Description d = *demo;
    d.odf = CardEmu::FromHex("A006300404026600A806300404026608 00");
    for (int i = 0; i < 4; ++i)
    {
        Pkcs15::Certificate more = d.certificates[0];
        more.label = "Another certificate " + std::to_string(i);
        d.certificates.push_back(more);
    }
    ASSERT_NO_FATAL_FAILURE(Connect(d));

    const struct
    {
        const char* what;
        CEFDF* directory;
        unsigned short fid;
    } files[] = {
        {"PrKDF", app->GetPrivateKeysDF(), 0x4400}, {"PuKDF", app->GetPublicKeysDF(), 0x4401},
        {"SKDF", app->GetSecretKeysDF(), 0x4403},   {"CDF", app->GetCertificatesDF(), 0x4404},
        {"DODF", app->GetDataObjectsDF(), 0x4407},  {"AODF", app->GetAuthenticationObjectsDF(), 0x4408},
    };
    // The second round repeats the first after Invalidate. Each file must then cost its full read
    // again, which shows that the loaded entries were dropped with the card.
    for (int round = 0; round < 2; ++round)
    {
        for (const auto& f : files)
        {
            SCOPED_TRACE(std::string(f.what) + (round == 0 ? ", first read" : ", after the card changed"));
            const std::size_t n = image->Written(f.fid).size(); // the entries and the end marker
            // Rounds up to whole reads of 254 bytes: 508 bytes take 761 / 254 = 2 reads and 509
            // take 762 / 254 = 3. A directory with nothing but its end marker still takes one,
            // since 254 / 254 = 1.
            const std::size_t blocks = (n + 253) / 254;
            image->ClearCounts();
            // No lock is held here, so LoadDirectory takes its own, and the SELECT of that lock
            // belongs to the expected sequence.
            ASSERT_TRUE(app->LoadDirectory(f.directory));
            // The lock selects the application again; then one SELECT of the file and its blocks.
            std::vector<std::uint8_t> expected{InsSelect, InsSelect};
            expected.insert(expected.end(), blocks, InsReadBinary);
            EXPECT_EQ(Instructions(), expected);
            EXPECT_EQ(image->CountSelects(f.fid), 1u);

            image->ClearCounts();
            ASSERT_TRUE(app->LoadDirectory(f.directory));
            // Zero covers the lock as well: a loaded directory is answered before any lock could
            // select the application.
            EXPECT_EQ(image->Count(), 0u) << "read again";
        }
        EXPECT_GT(image->Written(0x4404).size(), 2 * 254u) << "the CDF takes more than two blocks";
        EXPECT_EQ(image->CountSelects(0x5031), 0u) << "the ODF is never read";
        // The card tells its listeners that it is not the same card any more.
        card->Invalidate(CBinString(Reader));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectImageEntries(*app, *image));
}

TEST_F(P15Application, ListsTheEntriesOfTheCardImage)
{
    ASSERT_NO_FATAL_FAILURE(Connect(*demo));
    // No directory has been loaded yet, so this is the identifier the application starts with.
    EXPECT_EQ(Hex(app->GetUserAuthId()), "040182");
    ASSERT_NO_FATAL_FAILURE(ExpectImageEntries(*app, *image));

    // The values lie where the entries say.
    CBinString value;
    ASSERT_TRUE(app->ReadValue(app->GetCertificatesDF()->GetEntryAtIndex(0)->GetPath(), value));
    EXPECT_EQ(BytesOf(value), demo->certificates[0].der);
    ASSERT_TRUE(app->ReadValue(app->GetDataObjectsDF()->GetEntryAtIndex(0)->GetPath(), value));
    EXPECT_EQ(BytesOf(value), demo->dataObjects[0].value);
}

TEST_F(P15Application, TheUserPinOfTheAodfNamesNewEntries)
{
    Pkcs15::Description d = *demo;
    // A reference unlike the starting one, so that the new value can only have come from the AODF.
    // The identifier is the reference as a DER octet string: 04, length 01, then 91.
    d.pins[0].reference = 0x91;
    ASSERT_NO_FATAL_FAILURE(Connect(d));
    EXPECT_EQ(Hex(app->GetUserAuthId()), "040182") << "until the AODF is read";
    ASSERT_TRUE(app->LoadDirectory(app->GetAuthenticationObjectsDF()));
    EXPECT_EQ(Hex(app->GetUserAuthId()), "040191");
}

TEST_F(P15Application, OwnsItsFilesAndListensToItsCard)
{
    ASSERT_NO_FATAL_FAILURE(Connect(*demo));
    EXPECT_EQ(app->GetFileCount(), 7u) << "UnusedSpace and the six directory files";
    // The fixture's application is already among the listeners, so this is the baseline. The
    // second application adds one slot and must give it back when its block ends.
    const unsigned listening = card->ListenerSlotsInUse();
    {
        CP15Application second(card.get());
        EXPECT_EQ(card->ListenerSlotsInUse(), listening + 1);
    }
    EXPECT_EQ(card->ListenerSlotsInUse(), listening);
    // The test card family knows no card model: there is no profile to load.
    EXPECT_FALSE(app->LoadStructure());
}

TEST_F(P15Application, NothingIsReadWithoutTheCardLock)
{
    ASSERT_NO_FATAL_FAILURE(Connect(*demo));
    // Set after Connect, so that the selection there goes through. From here on the lock cannot
    // get its transaction, and both calls must fail before sending a command. The directory must
    // also stay unloaded, or a later load would take it for an empty one.
    emulator->SetFault("BeginTransaction", SCARD_E_SHARING_VIOLATION);
    CBinString value;
    EXPECT_FALSE(app->LoadDirectory(app->GetPrivateKeysDF()));
    EXPECT_FALSE(app->ReadValue(TarskCard::BlockPath(0x4604, 28, 0, 16), value));
    EXPECT_EQ(image->Count(), 0u);
    EXPECT_FALSE(app->GetPrivateKeysDF()->IsLoaded());
}

TEST_F(P15Application, NewValuesGoToTheSpaceOfTheirKind)
{
    using Space = std::vector<std::uint16_t>;
    const Space all{0x4300, 0x4301, 0x4604, 0x4607};
    const Space objectFilesOnly{0x4300, 0x4301};
    const Space certificatesOnly{0x4604};
    const auto Cert = CP15Application::CertificateValue;
    const auto Data = CP15Application::DataObjectValue;
    // A certificate goes to 4604 and a data object to 4607 when the card lists that file, private
    // or not. Otherwise the value falls back to the object files, 4301 for private and 4300 for
    // public. The last case has neither 4607 nor 4301, and 4604 is not borrowed for a data object,
    // so nothing is placed.
    const struct
    {
        const char* what;
        Space files;
        CP15Application::EObjectValue kind;
        bool isPrivate;
        bool placed;
        unsigned short fid;
        unsigned char block;
    } cases[] = {
        {"private certificate, 4604 known", all, Cert, true, true, 0x4604, 28},
        {"public certificate, 4604 known", all, Cert, false, true, 0x4604, 28},
        {"private certificate, object files only", objectFilesOnly, Cert, true, true, 0x4301, 5},
        {"public certificate, object files only", objectFilesOnly, Cert, false, true, 0x4300, 4},
        {"private data object, 4607 known", all, Data, true, true, 0x4607, 31},
        {"public data object, object files only", objectFilesOnly, Data, false, true, 0x4300, 4},
        {"private data object, only 4604 known", certificatesOnly, Data, true, false, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Pkcs15::Description d = *demo;
        d.unusedSpaceFiles = c.files;
        // The list of files with free space belongs to the image, so each case needs a new one.
        ASSERT_NO_FATAL_FAILURE(Connect(d));
        TarskCard::CSmartcardLock lock(card.get(), false, true, false, nullptr);
        ASSERT_TRUE(lock.OK());
        TarskCard::BlockPath path;
        ASSERT_EQ(app->AllocateObjectValue(c.kind, c.isPrivate, 100, path), c.placed);
        if (!c.placed)
            continue;
        EXPECT_EQ(path.fids[0], c.fid);
        EXPECT_EQ(path.block, c.block);
        EXPECT_EQ(path.length, 100u);
        // First fit behind what the image already holds there.
        std::size_t used = 0;
        // The new value starts right after the one already there, so its offset equals that
        // value's length. Nothing is looked up for 4301, where the offset must be 0.
        if (c.fid == 0x4604)
            used = image->CertificateValue(0).length;
        else if (c.fid == 0x4607)
            used = image->DataObjectValue(0).length;
        else if (c.fid == 0x4300)
            used = image->PublicKeyValue(0).length;
        EXPECT_EQ(path.offset, used);
        app.reset();
    }
    // Nothing is allotted for a value larger than any free block.
    ASSERT_NO_FATAL_FAILURE(Connect(*demo));
    TarskCard::CSmartcardLock lock(card.get(), false, true, false, nullptr);
    TarskCard::BlockPath path;
    EXPECT_FALSE(app->AllocateObjectValue(Data, false, 5000, path));
}

TEST_F(P15Application, RefusedWritesBecomeTokenResults)
{
    // Input that is too long means the file has no room, hence device memory. Running out of
    // memory in the card layer's own result is not the same thing and becomes a plain device
    // error.
    const struct
    {
        TarskCard::RV card;
        CK_RV token;
    } results[] = {
        {TarskCard::RV_OK, CKR_OK},
        {TarskCard::RV_INPUT_TOO_LONG, CKR_DEVICE_MEMORY},
        {TarskCard::RV_SECURITY_STATUS, CKR_USER_NOT_LOGGED_IN},
        {TarskCard::RV_PCSC_ERROR, CKR_DEVICE_ERROR},
        {TarskCard::RV_CARD_ERROR, CKR_DEVICE_ERROR},
        {TarskCard::RV_FILE_NOT_FOUND, CKR_DEVICE_ERROR},
        {TarskCard::RV_NOT_ENOUGH_MEMORY, CKR_DEVICE_ERROR},
    };
    for (const auto& r : results)
        EXPECT_EQ(CP15Application::ConvertWriteResult(r.card), r.token) << r.card;

    // The same through the card: a directory file rewritten with one entry more.
    enum Situation
    {
        LoggedIn,
        NotLoggedIn,
        FileFull,
        CardFails
    };
    const struct
    {
        const char* what;
        Situation situation;
        CK_RV expected;
    } cases[] = {
        {"logged in", LoggedIn, CKR_OK},
        {"not logged in", NotLoggedIn, CKR_USER_NOT_LOGGED_IN},
        {"the file has no room", FileFull, CKR_DEVICE_MEMORY},
        {"the card fails", CardFails, CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Pkcs15::Description d = *demo;
        if (c.situation == FileFull)
            d.directorySize = 0; // each directory file just holds what it has
        ASSERT_NO_FATAL_FAILURE(Connect(d));
        // Answers every UPDATE BINARY with an error status. Reads are untouched, so ReloadEntries
        // below still succeeds and the write is what fails. It is added after Connect because
        // Connect makes a new image.
        if (c.situation == CardFails)
            image->AddCommand(0x00, 0xFF, 0xD6,
                              [](CardEmu::CommandContext&) -> std::optional<CardEmu::Response>
                              { return CardEmu::Response(0x6581); });
        // The card object is the one the previous case logged in on. VerifyUserPin leaves no PIN
        // cached, so this lock has none to verify and the case without a login really runs without
        // one.
        TarskCard::CSmartcardLock lock(card.get(), true, true, false, nullptr);
        ASSERT_TRUE(lock.OK());
        if (c.situation != NotLoggedIn)
        {
            ASSERT_EQ(VerifyUserPin(), 0u);
        }
        CEFDF* dodf = app->GetDataObjectsDF();
        ASSERT_TRUE(dodf->ReloadEntries());
        // The last byte written is the end marker. It is cut off so that the additional entry
        // follows the existing ones instead of standing behind the end of the list.
        const CBinString entries(image->Written(0x4407).data(), image->Written(0x4407).size() - 1);
        const CBinString entry = dodf->GetEntryAtIndex(0)->Encode();
        // UpdateEntries takes the whole new list, not just the addition. Repeating the first entry
        // is enough to make the file grow.
        EXPECT_EQ(dodf->UpdateEntries(entries + entry), c.expected);
        app.reset();
    }
}

TEST_F(P15Application, CardsThatShowDataObjectsAfterALoginHaveTheirDodfReadEveryTime)
{
    const struct
    {
        bool reloadDataObjects;
        std::size_t dodfReadsAgain;
    } cases[] = {{false, 0}, {true, 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.reloadDataObjects ? "reloading card" : "plain card");
        ASSERT_NO_FATAL_FAILURE(Connect(*demo));
        auto* capabilities = dynamic_cast<CTestCapabilities*>(card->GetCapabilities().get());
        ASSERT_NE(capabilities, nullptr);
        // Set before the first load and in both cases, so that neither depends on what the other
        // left behind.
        capabilities->reloadDataObjects = c.reloadDataObjects;
        ASSERT_TRUE(app->LoadDirectory(app->GetDataObjectsDF()));
        ASSERT_TRUE(app->LoadDirectory(app->GetPrivateKeysDF()));
        image->ClearCounts();
        ASSERT_TRUE(app->LoadDirectory(app->GetDataObjectsDF()));
        ASSERT_TRUE(app->LoadDirectory(app->GetPrivateKeysDF()));
        EXPECT_EQ(image->CountSelects(0x4407), c.dodfReadsAgain);
        // This counts the reads of both files, so it also shows that the PrKDF is not read again.
        // One read is enough for the DODF because it fits in a block.
        EXPECT_EQ(image->Count(0xB0), c.dodfReadsAgain);
        EXPECT_EQ(image->CountSelects(0x4400), 0u);
        // Still one entry after the second read: a reload replaces the list and does not append to
        // it.
        EXPECT_EQ(app->GetDataObjectsDF()->NumEntries(), 1u);
    }
}

TEST_F(P15Application, ReadsInsideAHeldLockKeepTheOuterLogin)
{
    ASSERT_NO_FATAL_FAILURE(Connect(*demo));
    const Pkcs15::Pin& user = image->Describe().pins[0];
    // The final true caches the PIN, which lets the outer lock log in by itself. ClearCounts
    // follows, so this VERIFY is not among those counted below.
    ASSERT_EQ(card->VerifyPIN(user.reference, user.storedLength, CBinString(user.value.c_str()),
                              static_cast<char>(user.padChar), true),
              0u);
    ASSERT_TRUE(card->IsPINCached());
    image->ClearCounts();
    {
        TarskCard::CSmartcardLock outer(card.get(), true, true, false, nullptr);
        ASSERT_TRUE(outer.OK());
        CEFDF* dodf = app->GetDataObjectsDF();
        // LoadDirectory and ReadValue take locks of their own inside the outer one. If an inner
        // lock selected the application on its way in or out, the login would be lost and the
        // write below refused.
        ASSERT_TRUE(app->LoadDirectory(dodf));
        CBinString value;
        ASSERT_TRUE(app->ReadValue(dodf->GetEntryAtIndex(0)->GetPath(), value));
        EXPECT_EQ(BytesOf(value), demo->dataObjects[0].value);
        // A private write after the inner locks still finds the card logged in.
        const CBinString entries(image->Written(0x4407).data(), image->Written(0x4407).size() - 1);
        EXPECT_EQ(dodf->UpdateEntries(entries + dodf->GetEntryAtIndex(0)->Encode()), CKR_OK);
    }
    const auto byName = [](const CardEmu::CountingCard::Seen& s)
    { return s.ins == InsSelect && s.p1 == 0x04; };
    // Taken after the block has closed, because the SELECT that ends the login is sent when the
    // outer lock is released.
    const std::vector<std::uint8_t> seen = Instructions();
    // Guards the indexed checks that follow.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], InsSelect) << "the outer lock selects the application";
    EXPECT_EQ(seen[1], 0x20) << "and verifies the cached PIN";
    EXPECT_EQ(image->Count(0x20), 1u) << "no VERIFY inside";
    EXPECT_EQ(image->Count(byName), 2u) << "the application is selected at the outer lock and unlock only";
    EXPECT_EQ(seen.back(), InsSelect) << "the outer unlock ends the login";
    // Ending the login on the card does not forget the PIN, so a later lock can log in again.
    EXPECT_TRUE(card->IsPINCached());
}
