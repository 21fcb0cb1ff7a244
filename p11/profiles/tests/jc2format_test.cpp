// Formatting a token on the emulated Java Card v2 applet, in process: the
// files, sizes and lists the layout writer makes, the fixed files and the AODF
// formatting writes, the profile edge cases and what goes on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ACList.h"
#include "AppletStatement.h"
#include "AuthenticationObjectEntry.h"
#include "CardTestSupport.h"
#include "DefaultCommands.h"
#include "DerString.h"
#include "EFAOPDF.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV1.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2Layout.h"
#include "P15Application.h"
#include "P15Generators.h"
#include "P15LayoutWriter.h"
#include "P15LayoutWriterJavaCardV2.h"
#include "PcscTestSupport.h"
#include "RegHelpers.h"
#include "SmartcardLock.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace jc2format_test
{

using namespace TarskCard;
using CardEmu::Bytes;
using Prynn23Card::CPrynn23Smartcard;

namespace
{
// The emulator inserts cards under this name and the delegate hands the same name to the card
// object; the two must agree for a card to be found.
const char* const Reader = "Format Reader 0";
const char* const SoPin = "87654321";

using transporttest::ToBytes;

CBinString Bin(const Bytes& b)
{
    return CBinString(b.data(), b.size());
}

std::string Label32(const char* label)
{
    // Pads to the fixed 32 characters of a PKCS #11 label; a longer text would be cut.
    std::string s(label);
    s.resize(32, ' ');
    return s;
}

// Card type 24 with its family's command set (the default one with the first applet's own
// selection) and a test writer in place of the family's: the applet seen as a card that keeps
// its structure.
const unsigned char TestType = 24;

// A writer that keeps the structure: re-initialising verifies the SO PIN and
// replaces the user PIN, and the ODF is not written again.
class KeepingWriter : public CP15LayoutWriter
{
  public:
    using CP15LayoutWriter::CP15LayoutWriter;
    // An error on purpose: when the structure is kept nobody may ask for a new one, and a
    // formatting that did so would fail.
    RV CreateLayout(CCredentialAuthenticator*, const CP15CardProfile&, const CBinString&,
                    KeyRefCollection&) override
    {
        return RV_CARD_ERROR;
    }
    // Destroys nothing and does not look at the PIN, so a wrong SO PIN has to be refused by the
    // code around the writer; the end of the kept-structure test relies on that.
    RV DestroyLayout(CCredentialAuthenticator*, const CP15CardProfile&, const CBinString&,
                     KeyRefCollection& refs, bool& rebuild) override
    {
        // Starts from an empty collection so that no reference of the caller survives. What
        // follows describes the demo token: SO PIN 1, user PIN 2, both stored in 8 bytes, and no
        // authentication key.
        refs = KeyRefCollection();
        refs.padLength = 8;
        refs.soPinRef = 1;
        refs.userPinRef = 2;
        refs.userPinMaxLength = 8;
        // Tells the caller that the files are still there, which keeps it from calling
        // CreateLayout and from writing the ODF.
        rebuild = false;
        return RV_OK;
    }
    RV ActivateLayout() override { return RV_OK; }
};

// Has the signature the registry asks for; SetUp puts it in the place of the factory registered
// for type 24.
CIntrusivePtr<CP15LayoutWriter> KeepingWriterFactory(CPrynn23Smartcard* card)
{
    return CIntrusivePtr<CP15LayoutWriter>(new KeepingWriter(card));
}

// Formats in process, without a PC/SC service. A test inserts a card, may change the profile or
// intercept commands, then formats and looks at the emulated files and at the APDUs in seen.
// Format leaves the card powered here, so a test that wants a fresh look disconnects and inserts
// current again.
class Jc2Format : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Comes first because the profiles and machine settings of the tests are stored through
        // the registry functions.
        pcsctest::UsePrivateRegistry();
        // Static, so the chain runs once per process. Its last two links set up type 24: the
        // command set of its family, and KeepingWriter by Replace, which puts it there even if the
        // type has a writer.
        static const bool registered =
            cardtest::Registered<CCardCapabilities>(0, CJavaCardCapabilitiesFactoryFunction) &&
            cardtest::Registered<CCardCommands>(0, CDefaultCommandsFactoryFunction) &&
            cardtest::Registered<CCardCommands>(25, CJavaCardV2CommandsFactoryFunction) &&
            cardtest::Registered<CP15LayoutWriter>(25, CP15LayoutWriterJavaCardV2FactoryFunction) &&
            cardtest::Registered<CCardCommands>(TestType, CJavaCardV1CommandsFactoryFunction) &&
            CP15LayoutWriter::Registry().Replace(TestType, KeepingWriterFactory);
        ASSERT_TRUE(registered);
        card = std::make_unique<CPrynn23Smartcard>(&delegate, 0);
    }
    void TearDown() override
    {
        // The tests' interceptions hold their locals.
        intercept = nullptr;
        // The active profile name is shared by the whole process. Without this step a profile made
        // by UseProfile would shape the formatting of the next test.
        CP15CardProfileList::SetActiveProfileName("Default profile");
        // The application holds a plain pointer to the card and must be gone first.
        app.reset();
        card.reset();
    }

    // Puts a card in the reader and builds a new application on it. The parameter is a copy of the
    // shared pointer, so passing current itself is fine and is how a test inserts the same card
    // again.
    void Insert(std::shared_ptr<CardEmu::Card> inserted)
    {
        current = inserted;
        // Dropped before the card changes, so that nothing cached about the previous card is used
        // with the new one.
        app.reset();
        card->DisconnectButLeaveCard();
        recorded.link->Insert(Reader, inserted);
        ASSERT_EQ(card->RequestCard(SCARD_PROTOCOL_T1, true), 0u);
        app = std::make_unique<CP15Application>(card.get());
        // Leaves out the commands that recognised the card; checks such as an empty list or a
        // count then speak of the test's own commands.
        seen.clear();
    }
    void InsertBlank(const CardEmu::Jc2Options& options = CardEmu::Jc2Options())
    {
        Insert(CardEmu::MakeJc2Card(ToBytes(Prynn23Card::GetAppletStatement()),
                                    ToBytes(Prynn23Card::GetHostStatement()), options, &applet));
        // Type 25 selects the command set and writer under test. With another type the rest would
        // exercise different code.
        ASSERT_EQ(card->GetCapabilities()->GetCardType(), 25);
    }
    // The card model's default profile changed, stored in the registry and made the active profile.
    void UseProfile(const std::function<void(CP15CardProfile&)>& change)
    {
        // The model is read from the card, so a card must be inserted before a profile can be
        // changed.
        CBinString modelId;
        ASSERT_TRUE(CP15Layout::FindModelID(card.get(), modelId));
        // The identifier carries its length and need not end in a zero byte, so the string is
        // built from both.
        const std::string model(reinterpret_cast<const char*>(static_cast<const unsigned char*>(modelId)),
                                modelId.Length());
        CP15CardProfile profile;
        ASSERT_TRUE(CP15CardProfileList(model).GetDefaultProfile(profile));
        // Runs before the two names are set, so a change cannot break the link between the stored
        // profile, its model and the active name.
        change(profile);
        std::snprintf(profile.Name, sizeof profile.Name, "%s", "Format test");
        std::snprintf(profile.ModelID, sizeof profile.ModelID, "%s", model.c_str());
        // FormatTest is just the key it is stored under; the profile is found by its Name, the
        // "Format test" used in the next step.
        ASSERT_TRUE(profile.SaveToConfiguration("FormatTest"));
        ASSERT_EQ(CP15CardProfileList::SetActiveProfileName("Format test"), Regwrapper::ERROR_SUCCESS);
    }
    CK_RV Format(const char* so = SoPin, const char* label = "Fresh")
    {
        const std::string label32 = Label32(label);
        // Held until the method returns, so the whole formatting is one transaction with the card.
        CSmartcardLock lock(card.get(), false, true, false, nullptr);
        EXPECT_TRUE(lock.OK());
        return app->Format(nullptr, reinterpret_cast<const CK_UTF8CHAR*>(so), std::strlen(so),
                           reinterpret_cast<const CK_UTF8CHAR*>(label32.data()));
    }
    // The applet's MF (its DF) and its files.
    const CardEmu::File* FileAt(std::uint16_t fid) const { return applet->Maker()->Df().Child(fid); }
    // Looks at the instruction byte alone, whatever the class. Use SentCommand where P1 and P2
    // matter.
    int Count(unsigned char ins) const
    {
        int n = 0;
        for (const Bytes& apdu : seen)
            n += apdu.size() > 1 && apdu[1] == ins ? 1 : 0;
        return n;
    }
    bool Sent(const Bytes& prefix) const
    {
        for (const Bytes& apdu : seen)
            if (apdu.size() >= prefix.size() &&
                std::equal(prefix.begin(), prefix.end(), apdu.begin(),
                           [](unsigned char a, unsigned char b) { return a == b; }))
                return true;
        return false;
    }
    // Class byte without the channel and secure-messaging bits.
    bool SentCommand(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2) const
    {
        // Masking with F0 makes 80 match 84 or 8C too, so a check holds whether or not the command
        // went under secure messaging. cla must therefore be given with a zero low half.
        for (const Bytes& apdu : seen)
            if (apdu.size() >= 4 && (apdu[0] & 0xF0) == cla && apdu[1] == ins && apdu[2] == p1 &&
                apdu[3] == p2)
                return true;
        return false;
    }

    // Declared before seen and intercept, which are references into it: members are initialised in
    // order of declaration.
    transporttest::RecordedEmulator recorded;
    std::vector<Bytes>& seen = recorded.seen;
    // Sees each command on its way. Bytes returned here are the card's answer and the applet never
    // gets the command; nullopt lets it through.
    std::function<std::optional<Bytes>(const Bytes&)>& intercept = recorded.intercept;
    cardtest::TestDelegate delegate{Reader};
    std::unique_ptr<CPrynn23Smartcard> card;
    std::unique_ptr<CP15Application> app;
    // Set by the function that makes the card. It gives the tests a direct view of files, lists
    // and keys without sending a command.
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    // Kept so that a test can insert the very same card again, with what formatting wrote on it.
    std::shared_ptr<CardEmu::Card> current;
};

// Access lists are a 01, a length and then three bytes for each credential: 02 01 and its
// reference. Length 0 names nobody and so leaves the access free.
const Bytes Always = {0x01, 0x00};
// Three bytes naming reference 1, the SO PIN. A list for user PIN and SO PIN has length 6 and
// names 3 and 1.
const Bytes So = {0x01, 0x03, 0x02, 0x01, 0x01};

// Compares each file with the profile that formatting used and each access list with its bytes,
// then the two directories and the initialisation command.
TEST_F(Jc2Format, TheBlankAppletGetsTheFilesOfItsLayoutWithTheirSizesAndLists)
{
    ASSERT_NO_FATAL_FAILURE(InsertBlank());
    ASSERT_EQ(Format(), CKR_OK);

    // The user PIN follows the authentication key (2) at 3: the multi-factor information names it.
    const Bytes soOrUser = {0x01, 0x06, 0x02, 0x01, 0x03, 0x02, 0x01, 0x01};
    // Taken after formatting, so the expected sizes come from the layout the application really
    // applied and not from numbers repeated here.
    const CP15CardProfile& profile = app->GetLayout();
    const struct
    {
        std::uint16_t fid;
        // The short identifier used in P1 of READ and UPDATE BINARY; 0 for the three client space
        // files, which have none.
        std::uint8_t sfi;
        std::size_t size;
        Bytes read, update;
    } rows[] = {
        {0x5031, 1, profile.ODF, Always, So},
        {0x5032, 2, profile.TokenInfo, Always, So},
        {0xAE0A, 10, 64, Always, So},
        {0xAE0B, 11, 64, Always, soOrUser},
        {0x4400, 16, profile.PrKDF, Always, soOrUser},
        {0x4401, 17, profile.PuKDF, Always, soOrUser},
        {0x4403, 19, profile.SKDF, Always, soOrUser},
        {0x4404, 20, profile.CDF, Always, soOrUser},
        {0x4407, 23, profile.DODF, Always, soOrUser},
        {0x4408, 24, profile.AODF, Always, soOrUser},
        {0x5362, 0, profile.SafeBootPublicSpace, Always, Always},
        {0x5342, 0, profile.SafeBootPrivateSpace, soOrUser, soOrUser},
        {0x4947, 0, profile.IgelClientPublicSpace, Always, soOrUser},
    };
    // The model's default profile.
    ASSERT_NE(profile.SafeBootPublicSpace, 0);
    // A space of size 0 gets no file, so with a zero here the rows for these files would fail for
    // a reason other than the writer.
    ASSERT_NE(profile.SafeBootPrivateSpace, 0);
    ASSERT_NE(profile.IgelClientPublicSpace, 0);
    for (const auto& row : rows)
    {
        // Shows the identifier in decimal: 5031 hex appears as 20529.
        SCOPED_TRACE(std::to_string(row.fid));
        const CardEmu::File* f = FileAt(row.fid);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->IsEf());
        EXPECT_EQ(f->sfi(), row.sfi);
        EXPECT_EQ(f->data().size(), row.size);
        // Fatal because the next two lines dereference what the applet returns.
        ASSERT_NE(applet->ReadList(*f), nullptr);
        EXPECT_EQ(*applet->ReadList(*f), row.read);
        EXPECT_EQ(*applet->UpdateList(*f), row.update);
    }
    // These two are directories, so they have one list in place of the read and update pair, and
    // no size to compare.
    for (std::uint16_t df : {CJavaCardV2Layout::DynamicDF, CJavaCardV2Layout::ImportBufferFid})
    {
        const CardEmu::File* f = FileAt(df);
        ASSERT_NE(f, nullptr) << df;
        EXPECT_TRUE(f->IsDf());
        ASSERT_NE(applet->DfList(*f), nullptr);
        EXPECT_EQ(*applet->DfList(*f), soOrUser);
    }
    // Objects get files of their own: no free-space map.
    EXPECT_EQ(FileAt(0x5033), nullptr);

    // The applet as delivered was initialised with the SO PIN padded to MaxPukLen.
    Bytes initialize = {0x4F, profile.MaxPukRetries, '8', '7', '6', '5', '4', '3', '2', '1'};
    // The 8 digits sit behind two leading bytes, so 2 + 15 makes the PIN field 15 bytes long with
    // 7 zeros of filling. Three more bytes follow, 20 in all.
    initialize.resize(2 + 15, 0x00);
    initialize.insert(initialize.end(), {0x40, static_cast<unsigned char>(profile.NumRsaKeys), 0x0C});
    bool initialized = false;
    // Skips the 5-byte header and compares the data. Each AE command overwrites the result, so
    // with several of them the last one decides.
    for (const Bytes& apdu : seen)
        if (apdu.size() > 5 && apdu[1] == 0xAE)
            initialized = Bytes(apdu.begin() + 5, apdu.end()) == initialize;
    EXPECT_TRUE(initialized);
    // Without a transport PIN the new user PIN gets no value and is not expired.
    EXPECT_FALSE(SentCommand(0x80, 0x3D, 0x00, 0x03));
    // State is asked for reference 3, the user PIN; the masked bit would say that the PIN has to
    // be changed.
    EXPECT_EQ(applet->State(3) & 0x02, 0x00);
}

// Checks content where the test before checked sizes and rights: the files must begin with exactly
// what the generators produce.
TEST_F(Jc2Format, FixedFilesHoldTheGeneratedBytes)
{
    ASSERT_NO_FATAL_FAILURE(InsertBlank());
    ASSERT_EQ(Format(), CKR_OK);
    const Bytes odf = ToBytes(GenerateODF());
    // Pins the length down, because the comparison below uses 49 as a number.
    ASSERT_EQ(odf.size(), 49u);
    const Bytes& odfFile = FileAt(0x5031)->data();
    // Keeps the range below inside the file; the file is larger than its content.
    ASSERT_GE(odfFile.size(), odf.size());
    EXPECT_EQ(Bytes(odfFile.begin(), odfFile.begin() + 49), odf);

    CBinString serial;
    // TokenInfo contains the serial number of the card, so the expected bytes have to be made with
    // the same one.
    ASSERT_EQ(card->GetCapabilities()->GetSerialNumber(serial), 0u);
    // The last argument asks for the long form. The short one, made with false, is what a card
    // gets after refusing this.
    const Bytes tokenInfo = ToBytes(GenerateTokenInfo(serial, CBinString(Label32("Fresh").c_str()), true));
    const Bytes& tokenInfoFile = FileAt(0x5032)->data();
    ASSERT_GE(tokenInfoFile.size(), tokenInfo.size());
    EXPECT_EQ(Bytes(tokenInfoFile.begin(), tokenInfoFile.begin() + tokenInfo.size()), tokenInfo);
    // The directory files are empty.
    for (std::uint16_t fid : {0x4400, 0x4401, 0x4403, 0x4404, 0x4407})
        EXPECT_EQ(FileAt(fid)->data().at(0), 0x00) << fid;
    // The multi-factor information names the user PIN the map gave.
    const Bytes& multiFactor = FileAt(0xAE0A)->data();
    // An octet string of one byte, 04 01, with the value 3. With a fixed reference 2 it would name
    // the authentication key.
    EXPECT_EQ(Bytes(multiFactor.begin(), multiFactor.begin() + 3), (Bytes{0x04, 0x01, 0x03}));
}

TEST_F(Jc2Format, TheAodfHoldsTheCredentialsTheWriterMade)
{
    ASSERT_NO_FATAL_FAILURE(InsertBlank());
    ASSERT_EQ(Format(), CKR_OK);
    const Bytes& file = FileAt(0x4408)->data();
    // Reads the whole file, not just the written part, so the count below also shows that the
    // filling after the last entry is not taken for one.
    CDerIterator entries(Bin(file));
    // In the order of the file. The stored lengths differ by design: the user PIN is padded to 15
    // bytes, while the SO PIN is kept at the 8 bytes under which the card accepted it.
    const struct
    {
        const char* label;
        CAuthenticationObjectEntry::EKind kind;
        Bytes authId;
        int keyRef;
        unsigned minLength;
        unsigned storedLength;
        bool so, user, initialized;
    } rows[] = {
        {"User Pin", CAuthenticationObjectEntry::Pin, {0x04, 0x01, 0x01}, 3, 4, 15, false, true, false},
        {"SO Pin", CAuthenticationObjectEntry::Pin, {}, 1, 4, 8, true, false, true},
        {"Challenge Response Key",
         CAuthenticationObjectEntry::AuthKey,
         {0x04, 0x01, 0x01},
         2,
         0,
         0,
         false,
         false,
         false},
    };
    // Fatal, as the loop takes entries by the index of the row.
    ASSERT_EQ(entries.NumDers(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
    {
        const auto& row = rows[i];
        SCOPED_TRACE(row.label);
        CAuthenticationObjectEntry entry(card.get(), CBinString(), nullptr);
        ASSERT_TRUE(entry.Decode(entries.GetDer(i)));
        EXPECT_EQ(entry.GetKind(), row.kind);
        EXPECT_EQ(ToBytes(entry.GetLabel()), Bytes(row.label, row.label + std::strlen(row.label)));
        EXPECT_EQ(ToBytes(entry.GetAuthId()), row.authId);
        auto& object = entry.GetAuthenticationObject();
        // A key has no PIN lengths, flags or path, so its entry is checked by identifier alone:
        // both the key itself and the object it belongs to are 2.
        if (row.kind == CAuthenticationObjectEntry::AuthKey)
        {
            EXPECT_EQ(ToBytes(*object.authKey.typeAttributes.authKeyId.mValue), Bytes{0x02});
            EXPECT_EQ(ToBytes(*object.authKey.classAttributes.authId.mValue), Bytes{0x02});
            continue;
        }
        EXPECT_EQ(entry.GetKeyReference(), row.keyRef);
        EXPECT_EQ(entry.MinPinLen(), row.minLength);
        EXPECT_EQ(entry.GetStoredLength(), row.storedLength);
        // The filling byte a PIN is padded with must be the one used when the PINs were made, or a
        // correct PIN would not verify later.
        EXPECT_EQ(entry.GetPadChar(), 0x00);
        EXPECT_EQ(entry.IsSoPin(), row.so);
        EXPECT_EQ(entry.IsUserPin(), row.user);
        // The SO PIN has a value from the start. The user PIN has none without a transport PIN and
        // must say so, or software would ask for a PIN that nobody set.
        EXPECT_EQ(entry.IsInitialized(), row.initialized);
        EXPECT_TRUE(entry.GetLastChange().Length() == 0);
        auto& pin = object.pin.typeAttributes;
        // case-sensitive, local, needs-padding, disable-allowed, exchangeRefData; soPin for the SO.
        for (int bit : {0, 1, 5, 8, 11})
            EXPECT_TRUE(pin.pinFlags.IsBitSet(bit)) << bit;
        EXPECT_EQ(pin.pinFlags.IsBitSet(7), row.so);
        // In PKCS #15 bit 6 marks an unblocking PIN. Neither entry carries it, the SO PIN
        // included.
        EXPECT_FALSE(pin.pinFlags.IsBitSet(6));
        // The padded PINs state their stored length and leave the optional maximum out.
        EXPECT_FALSE(pin.maxLength.mValue.IsAssigned());
        // The applet keeps its authentication objects in the MF.
        EXPECT_EQ(ToBytes(*pin.path.path.mValue), (Bytes{0x3F, 0x00}));
    }
}

// Calls the generator without a card and with credentials the blank applet does not get, a signer
// PIN and two fingerprints, to show which references turn into which entries and in what order.
TEST_F(Jc2Format, TheAodfGeneratorFollowsTheKeyReferences)
{
    KeyRefCollection refs;
    refs.padLength = 8;
    refs.soPinRef = 1;
    refs.userPinRef = 2;
    refs.signerPinRef = 4;
    // The order of this array is the order of the entries: 5 has to come out first.
    refs.fingerprintRefs[0] = 5;
    refs.fingerprintRefs[1] = 6;
    refs.soPinMaxLength = 8;
    refs.userPinMaxLength = 8;
    refs.signerPinMaxLength = 8;
    const unsigned char path[] = {0x3F, 0x00};
    const struct
    {
        const char* name;
        // Whether the user PIN was given a transport value. It changes the flags of that entry,
        // not the list of labels.
        bool transport;
        // Turns the user PIN and SO PIN entries into challenge response keys; fingerprints and
        // signer PIN stay as they are.
        bool authKeys;
        std::vector<std::string> labels;
    } rows[] = {
        {"PINs", false, false, {"User FingerPrint", "User FingerPrint", "User Pin", "SO Pin", "Signer Pin"}},
        {"transport PIN",
         true,
         false,
         {"User FingerPrint", "User FingerPrint", "User Pin", "SO Pin", "Signer Pin"}},
        {"keys",
         false,
         true,
         {"User FingerPrint", "User FingerPrint", "User Challenge Response Key", "SO Challenge Response Key",
          "Signer Pin"}},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        const CBinString aodf = GenerateAODF(refs, 4, row.transport, true, 6, 6, 0x00, row.authKeys,
                                             CBinString(path, sizeof path));
        CDerIterator entries(aodf);
        ASSERT_EQ(entries.NumDers(), row.labels.size());
        for (size_t i = 0; i < row.labels.size(); ++i)
        {
            // Decoding needs no card, so the entry is made with a null one.
            CAuthenticationObjectEntry entry(nullptr, CBinString(), nullptr);
            ASSERT_TRUE(entry.Decode(entries.GetDer(i))) << i;
            EXPECT_EQ(ToBytes(entry.GetLabel()), Bytes(row.labels[i].begin(), row.labels[i].end())) << i;
        }
        CAuthenticationObjectEntry fingerprint(nullptr, CBinString(), nullptr);
        ASSERT_TRUE(fingerprint.Decode(entries.GetDer(0)));
        EXPECT_TRUE(fingerprint.IsBiometricTemplate());
        EXPECT_EQ(fingerprint.GetKeyReference(), 5);
        // With keys, entry 2 is the user's key and has none of the PIN attributes checked below.
        if (row.authKeys)
            continue;
        CAuthenticationObjectEntry user(nullptr, CBinString(), nullptr);
        ASSERT_TRUE(user.Decode(entries.GetDer(2)));
        // Without a transport value the PIN exists but is not initialised; with one it is both
        // initialised and marked as temporary.
        EXPECT_EQ(user.IsInitialized(), row.transport);
        EXPECT_EQ(user.HasTransportPin(), row.transport);
        CAuthenticationObjectEntry signer(nullptr, CBinString(), nullptr);
        ASSERT_TRUE(signer.Decode(entries.GetDer(4)));
        EXPECT_EQ(signer.GetKeyReference(), 4);
        EXPECT_EQ(signer.MinPinLen(), 6u);
        // A time of the form YYYYMMDDhhmmssZ has 15 characters. The SO PIN and user PIN of a
        // freshly formatted card carry no such date.
        EXPECT_EQ(signer.GetLastChange().Length(), 15u);
    }
    // Variable-length PINs store 0 and keep their maximum.
    PinLengths lengths;
    // Arguments are padded length, minimum and maximum. A padded length of 0 means that the PIN is
    // stored as long as it is.
    setPinLengths(lengths, 0, 4, 12);
    EXPECT_EQ(lengths.storedLength, 0);
    EXPECT_EQ(lengths.maxLength, 12);
    setPinLengths(lengths, 8, 4, 0);
    EXPECT_EQ(lengths.storedLength, 8);
    // A maximum of 0 means that none is given and becomes -1, which is different from a maximum of
    // zero characters.
    EXPECT_EQ(lengths.maxLength, -1);
}

// Refuses one write to show the fallback: the formatting must go on with the shorter TokenInfo and
// still end well.
TEST_F(Jc2Format, ACardRefusingTheLongTokenInfoGetsItWithoutIssuer)
{
    ASSERT_NO_FATAL_FAILURE(InsertBlank());
    bool refused = false;
    intercept = [&](const Bytes& apdu) -> std::optional<Bytes>
    {
        // The first UPDATE BINARY of TokenInfo (short identifier 2).
        if (!refused && apdu.size() > 3 && apdu[1] == 0xD6 && apdu[2] == 0x82)
        {
            // Refuses once. The second write goes to the same place and would be refused too if
            // this were not remembered.
            refused = true;
            return Bytes{0x6A, 0x87};
        }
        return std::nullopt;
    };
    ASSERT_EQ(Format(), CKR_OK);
    // Without this the test would also pass if the write had taken another form and the
    // interception never matched.
    EXPECT_TRUE(refused);
    CBinString serial;
    ASSERT_EQ(card->GetCapabilities()->GetSerialNumber(serial), 0u);
    const Bytes shortInfo = ToBytes(GenerateTokenInfo(serial, CBinString(Label32("Fresh").c_str()), false));
    const Bytes& file = FileAt(0x5032)->data();
    EXPECT_EQ(Bytes(file.begin(), file.begin() + shortInfo.size()), shortInfo);
    // The byte right after the short form is still filling, so nothing of the long one is left
    // behind it.
    EXPECT_EQ(file.at(shortInfo.size()), 0x00);
}

// Each profile asks for something the writer cannot map to credentials. It has to find that out
// from the profile alone, while the card is still as it was.
TEST_F(Jc2Format, ProfilesTheWriterCannotPutOnTheCardAreRefusedBeforeAnyCommand)
{
    ASSERT_NO_FATAL_FAILURE(InsertBlank());
    const struct
    {
        const char* name;
        std::function<void(CP15CardProfile&)> change;
    } rows[] = {
        {"one fingerprint without scenarios", [](CP15CardProfile& p) { p.NumFingerPrints = 1; }},
        {"three PINs without scenarios", [](CP15CardProfile& p) { p.NumPins = 3; }},
        {"nine fingerprints",
         [](CP15CardProfile& p)
         {
             // The scenarios are well formed here, so the number of fingerprints is the one reason
             // for the refusal.
             p.NumFingerPrints = 9;
             p.SetCredentialScenarios(HexToBin(CBinString("01030201 02")));
         }},
        {"a scenario naming 13",
         [](CP15CardProfile& p) { p.SetCredentialScenarios(HexToBin(CBinString("0103020D"))); }},
        {"nine scenario entries",
         [](CP15CardProfile& p)
         {
             // The length is right, which leaves the count as the fault: nine entries of 3 bytes
             // are 27, hence 1B.
             p.SetCredentialScenarios(
                 HexToBin(CBinString("011B 020102 020102 020102 020102 020102 020102 020102 "
                                     "020102 020102")));
         }},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A profile with default values and not the one of the card model; each row changes just
        // what it is about.
        CP15CardProfile profile;
        row.change(profile);
        KeyRefCollection refs;
        seen.clear();
        EXPECT_EQ(
            CP15LayoutWriterJavaCardV2(card.get()).CreateLayout(nullptr, profile, CBinString(SoPin), refs),
            20u);
        // The result alone would not do: a refusal after the first commands could leave a
        // half-made card.
        EXPECT_TRUE(seen.empty());
    }
}

// The blank applet starts with its SO PIN padded to 15 bytes, yet accepts it in 8. The writer has
// to notice this and hand the length that worked to the AODF.
TEST_F(Jc2Format, TheSoPinRefusedForItsLengthIsTriedPaddedToEight)
{
    ASSERT_NO_FATAL_FAILURE(InsertBlank());
    // Needed because the writer is called directly; otherwise Format takes the lock.
    CSmartcardLock lock(card.get(), false, true, false, nullptr);
    CP15CardProfile profile;
    KeyRefCollection refs;
    ASSERT_EQ(CP15LayoutWriterJavaCardV2(card.get()).CreateLayout(nullptr, profile, CBinString(SoPin), refs),
              0u);
    // The length the card accepted, not the one tried first. It reappears as the stored length 8
    // of the SO PIN entry.
    EXPECT_EQ(refs.soPinMaxLength, 8);
    EXPECT_EQ(refs.soPinRef, 1);
    EXPECT_EQ(refs.userPinRef, 3);
    // The key takes 2, the next reference after the SO PIN, which moves the user PIN to 3.
    EXPECT_EQ(refs.challengeResponseKeyRef, 2);
    EXPECT_EQ(refs.padLength, 15);
    EXPECT_EQ(refs.userPinMaxLength, 15);
    // Collects the data length of each VERIFY for reference 1, so both the attempts and their
    // order are visible.
    std::vector<size_t> verifyLengths;
    for (const Bytes& apdu : seen)
        if ((apdu[0] & 0xF0) == 0x00 && apdu[1] == 0x20 && apdu[3] == 0x01)
            verifyLengths.push_back(apdu[4]);
    // Exactly two attempts. More of them would use up tries of the PIN, and the other order would
    // hide that the long form was refused.
    EXPECT_EQ(verifyLengths, (std::vector<size_t>{15, 8}));
}

// Shows how far the writer gets: the PINs are there, the file system is not, and the caller gets
// an error code of its own.
TEST_F(Jc2Format, ATransportPinShorterThanTheMinimumStopsAfterThePinsWereMade)
{
    ASSERT_NO_FATAL_FAILURE(InsertBlank());
    CSmartcardLock lock(card.get(), false, true, false, nullptr);
    CP15CardProfile profile;
    std::strcpy(profile.TransportPin, "1234");
    // Four digits against a minimum of six; either value by itself would be accepted.
    profile.MinPinLen = 6;
    KeyRefCollection refs;
    EXPECT_EQ(CP15LayoutWriterJavaCardV2(card.get()).CreateLayout(nullptr, profile, CBinString(SoPin), refs),
              13u);
    // 0x30 commands were sent, so the stop is not one of the early profile refusals, which send
    // nothing.
    EXPECT_GE(Count(0x30), 1);
    // E0 is CREATE FILE: the writer must not go on to the files when the user PIN could not be
    // given its value.
    EXPECT_EQ(Count(0xE0), 0);
}

TEST_F(Jc2Format, SpaceFilesComeOnlyWithASize)
{
    for (unsigned size : {0u, 512u})
    {
        SCOPED_TRACE(size);
        // A new blank card for each size, since a file made in one pass would otherwise be found
        // in the next.
        ASSERT_NO_FATAL_FAILURE(InsertBlank());
        ASSERT_NO_FATAL_FAILURE(
            UseProfile([size](CP15CardProfile& p) { p.SafeBootPublicSpace = uint16_t(size); }));
        ASSERT_EQ(Format(), CKR_OK);
        const CardEmu::File* f = FileAt(0x5362);
        if (size == 0)
        {
            // With size 0 the file must be missing, not present and empty.
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->data().size(), size);
        // Reading and writing are both free: this space must be reachable before a PIN has been
        // entered.
        EXPECT_EQ(*applet->ReadList(*f), Always);
        EXPECT_EQ(*applet->UpdateList(*f), Always);
    }
}

// Checks ActivateLayout by itself: unless the setting is 1, it sends the command that switches
// secure messaging off.
TEST_F(Jc2Format, SecureMessagingIsSwitchedOffUnlessTheMachineSettingKeepsIt)
{
    const struct
    {
        const char* name;
        // An absent value must act like 0, so it gets a case of its own.
        int setting; // -1: absent
        bool sent;
    } rows[] = {{"absent", -1, true}, {"0", 0, true}, {"1", 1, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Regwrapper::HKEY key = nullptr;
        Regwrapper::DWORD disposition = 0;
        ASSERT_EQ(Regwrapper::CreateKey(HKEY_LOCAL_MACHINE, "Software\\Dunvale\\Morvane\\2.0",
                                        Regwrapper::REG_ACCESS_ALL, &key, &disposition),
                  Regwrapper::ERROR_SUCCESS);
        // Deletes what an earlier pass may have left, as the key itself stays between the passes.
        if (row.setting < 0)
            Regwrapper::DeleteValue(key, CP15LayoutWriterJavaCardV2::EnableSecureMessagingValue);
        else
            ASSERT_TRUE(RegSetInteger(key, CP15LayoutWriterJavaCardV2::EnableSecureMessagingValue,
                                      static_cast<unsigned>(row.setting)));
        Regwrapper::CloseKey(key);
        ASSERT_NO_FATAL_FAILURE(InsertBlank());
        EXPECT_EQ(CP15LayoutWriterJavaCardV2(card.get()).ActivateLayout(), 0u);
        EXPECT_EQ(SentCommand(0x80, 0x3F, 0x00, 0x00), row.sent);
        // Stronger than the check before it: when the setting keeps secure messaging, no command
        // of any kind goes out.
        EXPECT_EQ(seen.empty(), !row.sent);
    }
    // The setting belongs to the machine branch, which other tests read too; left at 1 it would
    // keep their formattings from sending this command.
    Regwrapper::HKEY key = nullptr;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, "Software\\Dunvale\\Morvane\\2.0", Regwrapper::REG_ACCESS_ALL,
                            &key) == Regwrapper::ERROR_SUCCESS)
    {
        Regwrapper::DeleteValue(key, CP15LayoutWriterJavaCardV2::EnableSecureMessagingValue);
        Regwrapper::CloseKey(key);
    }
}

TEST_F(Jc2Format, ThePinTimeoutPolicyIsWrittenOnlyWithATimeout)
{
    // FFFF stands for no timeout, so the first pass expects an untouched file and the second a
    // written one.
    for (uint16_t timeout : {uint16_t(0xFFFF), uint16_t(300)})
    {
        SCOPED_TRACE(timeout);
        // Needed before UseProfile, which reads the model from the inserted card.
        ASSERT_NO_FATAL_FAILURE(InsertBlank());
        ASSERT_NO_FATAL_FAILURE(UseProfile([timeout](CP15CardProfile& p) { p.PinTimeout = timeout; }));
        ASSERT_EQ(Format(), CKR_OK);
        // The policy file exists in both cases; the timeout decides on its content alone.
        const Bytes& policy = FileAt(0xAE0B)->data();
        if (timeout == 0xFFFF)
            EXPECT_EQ(policy, Bytes(policy.size(), 0x00));
        else
        {
            // Made by the same generator as the file, so this checks that the timeout of the
            // profile reaches it and where it is written, not the encoding.
            const Bytes content = ToBytes(CEFAOPDF::GenerateContent(timeout));
            EXPECT_EQ(Bytes(policy.begin(), policy.begin() + content.size()), content);
        }
    }
}

// Formats a blank card, then tries once with a wrong SO PIN and once with the right one. The wrong
// one must leave no trace and the right one must take the card down to nothing first.
TEST_F(Jc2Format, AFormattedCardIsClearedAndBuiltAgainOnlyUnderTheSoPin)
{
    ASSERT_NO_FATAL_FAILURE(InsertBlank());
    ASSERT_EQ(Format(), CKR_OK);
    // A fresh look at the card, as the token takes after formatting.
    card->DisconnectAndUnpowerCard();
    ASSERT_NO_FATAL_FAILURE(Insert(current));
    // A copy and not a reference, as the comparison after the refused attempt needs the bytes of
    // before.
    const Bytes tokenInfo = FileAt(0x5032)->data();

    EXPECT_EQ(Format("11111111", "Other"), CKR_PIN_INCORRECT);
    EXPECT_EQ(FileAt(0x5032)->data(), tokenInfo);
    EXPECT_FALSE(SentCommand(0x80, 0xE4, 0x00, 0x00));

    // Drops the refused attempt so that the next checks see the second formatting alone.
    seen.clear();
    ASSERT_EQ(Format(SoPin, "Again"), CKR_OK);
    EXPECT_TRUE(SentCommand(0x80, 0xE4, 0x00, 0x00)); // DELETE FILE 3F00
    EXPECT_TRUE(SentCommand(0x80, 0xAE, 0x00, 0x00)); // initialised anew
    ASSERT_NE(FileAt(0x5031), nullptr);
    const Bytes& info = FileAt(0x5032)->data();
    const std::string again = Label32("Again");
    // Searches for all 32 characters, blanks included, so the label must be stored at its full
    // length.
    EXPECT_NE(std::search(info.begin(), info.end(), again.begin(), again.end()), info.end());
}

// Formatting over the demo token with one deletion refused once: no OK with the key or a PIN of the
// old token left; formatting again then removes what stayed. A key slot already empty is no failure.
TEST_F(Jc2Format, AFormattingThatCannotDeleteAKeyOrPinAnswersAnErrorAndTheNextOneDeletesIt)
{
    // The bytes identify the one command to refuse. For the key, P2 is the slot 0; for the PINs it
    // is the reference.
    const struct
    {
        const char* name;
        unsigned char ins, p1, p2;
    } rows[] = {{"key pair 0", 0x39, 0x00, 0x00},
                {"user PIN", 0x33, 0x00, CardEmu::Jc2Applet::kUserPin},
                {"SO PIN", 0x33, 0x00, CardEmu::Jc2Applet::kSoPin}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // The demo token comes with keys and PINs in place; a blank applet would have nothing to
        // delete.
        Insert(CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                     ToBytes(Prynn23Card::GetHostStatement()), CardEmu::Jc2Options(), false,
                                     &applet, 1024));
        ASSERT_EQ(card->GetCapabilities()->GetCardType(), 25);
        ASSERT_TRUE(applet->Crypto().HasKey(0));
        bool refused = false;
        intercept = [&refused, &row](const Bytes& apdu) -> std::optional<Bytes>
        {
            if (!refused && apdu.size() >= 4 && apdu[1] == row.ins && apdu[2] == row.p1 && apdu[3] == row.p2)
            {
                refused = true;
                // 6581 is a memory failure, an error of the card itself. An empty slot answers
                // differently and must not stop the formatting.
                return Bytes{0x65, 0x81};
            }
            return std::nullopt;
        };
        // An OK here would tell the owner that the old key or PIN is gone while it is still on the
        // card.
        EXPECT_NE(Format(), CKR_OK);
        ASSERT_TRUE(refused);
        if (row.ins == 0x39)
        {
            // The refused command never reached the applet, so the key has to be there still; this
            // is what the second formatting must clear.
            EXPECT_TRUE(applet->Crypto().HasKey(0));
        }
        // Taken away before the card is inserted again, so that the second run meets a card that
        // answers normally.
        intercept = nullptr;
        card->DisconnectAndUnpowerCard();
        ASSERT_NO_FATAL_FAILURE(Insert(current));
        ASSERT_EQ(Format(), CKR_OK);
        // Asks for the whole list and not just slot 0: no key of the old token may remain in any
        // slot.
        EXPECT_TRUE(applet->Crypto().RsaKeyRefs().empty());
    }
}

// Formatting the blank applet with one of its writes refused once (6581, nothing written): no OK,
// and formatting again ends well and makes that write. An applet that does not take the
// authentication key (6D00) gets the user PIN alone, as before.
TEST_F(Jc2Format, AFormattingWithAWriteRefusedAnswersAnErrorAndFormatsAgain)
{
    Regwrapper::HKEY key = nullptr;
    Regwrapper::DWORD disposition = 0;
    // A policy named Sweep, stored where the layout looks policies up by name. Without it the
    // profile would name a policy that does not exist and no policy command would be sent to
    // refuse.
    const std::string policyPath = std::string(CJavaCardV2Layout::PoliciesKeyPath) + "\\Sweep";
    ASSERT_EQ(Regwrapper::CreateKey(HKEY_LOCAL_MACHINE, policyPath.c_str(), Regwrapper::REG_ACCESS_ALL, &key,
                                    &disposition),
              Regwrapper::ERROR_SUCCESS);
    ASSERT_TRUE(RegSetInteger(key, "P1Threshold", 3));
    Regwrapper::CloseKey(key);
    // The last column says whether the formatting may still end well. 6D00, an unknown
    // instruction, means the applet has no such feature and is accepted; 6581 on the same command
    // means a write was lost and is not.
    const struct
    {
        const char* name;
        unsigned char ins;
        int p2; // -1: any
        unsigned char sw1, sw2;
        bool formatted;
    } rows[] = {{"authentication key", 0x36, 0x01, 0x65, 0x81, false},
                {"authentication key not offered", 0x36, 0x01, 0x6D, 0x00, true},
                {"PIN policy", 0x52, -1, 0x65, 0x81, false},
                // The last write too: a formatting is OK only with every write it sent taken.
                {"secure messaging off, the applet's off already", 0x3F, 0x00, 0x65, 0x81, false}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(InsertBlank());
        // Both PIN kinds get the policy, so the 0x52 command occurs; the refusal hits the first
        // one sent.
        ASSERT_NO_FATAL_FAILURE(UseProfile(
            [](CP15CardProfile& p)
            {
                std::snprintf(p.PukPolicy, sizeof p.PukPolicy, "%s", "Sweep");
                std::snprintf(p.PinPolicy, sizeof p.PinPolicy, "%s", "Sweep");
            }));
        bool refused = false;
        intercept = [&refused, &row](const Bytes& apdu) -> std::optional<Bytes>
        {
            if (!refused && apdu.size() >= 4 && apdu[1] == row.ins && (row.p2 < 0 || apdu[3] == row.p2))
            {
                refused = true;
                return Bytes{row.sw1, row.sw2};
            }
            return std::nullopt;
        };
        // Compared as two truth values, because the rows fix whether it succeeds and not which
        // error comes back.
        EXPECT_EQ(Format() == CKR_OK, row.formatted);
        ASSERT_TRUE(refused);
        intercept = nullptr;
        card->DisconnectAndUnpowerCard();
        ASSERT_NO_FATAL_FAILURE(Insert(current));
        // Holds for each row, the successful one included: a card left by a broken formatting must
        // not need special treatment.
        ASSERT_EQ(Format(), CKR_OK);
        // Insert emptied seen, so a match must come from the second formatting and shows that the
        // command refused before was sent again.
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                [&row](const Bytes& apdu)
                                { return apdu.size() >= 4 && apdu[1] == row.ins; }));
    }
}

// Uses the demo token under type 24, whose writer keeps the files. Formatting then may replace the
// user PIN, TokenInfo and AODF but has to leave the ODF alone.
TEST_F(Jc2Format, ReinitialisingAKeptStructureKeepsTheOdfAndReplacesTheUserPin)
{
    CardEmu::Jc2Options options;
    // The third byte is the card type. It makes the card choose the commands and the writer
    // registered for 24 in place of those for 25.
    options.cardInfo = {0x00, 0x00, TestType, 0xC1, 0x84, 0x00, 0x00, 0x0D, 0x00, 0x00};
    Insert(CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                 ToBytes(Prynn23Card::GetHostStatement()), options, false, &applet, 1024));
    ASSERT_EQ(card->GetCapabilities()->GetCardType(), TestType);
    // Copied before formatting, to be compared with the file afterwards.
    const Bytes odf = FileAt(0x5031)->data();
    // The demo token's TokenInfo file has room for its own TokenInfo only, and it has no 4601: both
    // writes are taken as written.
    std::optional<Bytes> keyCount;
    intercept = [&keyCount](const Bytes& apdu) -> std::optional<Bytes>
    {
        // 99 is 80 plus the short identifier 25 (19 hex). The data is kept here because the
        // command is answered below and never reaches a file.
        if (apdu.size() > 5 && apdu[1] == 0xD6 && apdu[2] == 0x99)
            keyCount = Bytes(apdu.begin() + 5, apdu.end());
        if (apdu.size() > 2 && apdu[1] == 0xD6 && (apdu[2] == 0x82 || apdu[2] == 0x99))
            return Bytes{0x90, 0x00};
        return std::nullopt;
    };
    ASSERT_EQ(Format(SoPin, "Kept"), CKR_OK);
    // Without dynamic key allocation the key count goes to the public-key file 4601 (block 25).
    ASSERT_NE(keyCount, std::nullopt);
    // A single byte, the low one of the count.
    EXPECT_EQ(*keyCount, Bytes{static_cast<unsigned char>(app->GetLayout().NumRsaKeys & 0xFF)});
    EXPECT_EQ(FileAt(0x5031)->data(), odf);
    // 81 addresses short identifier 1, the ODF. The comparison above would miss a write of
    // identical bytes; this one does not.
    EXPECT_FALSE(SentCommand(0x00, 0xD6, 0x81, 0x00));
    // A card that does not expire PINs gets a random user PIN of 8 bytes without 00 (the default
    // command set's PIN update: C2, length, key reference, offset, value).
    std::vector<Bytes> updates;
    // Collects the data of the PIN updates without their 5-byte header.
    for (const Bytes& apdu : seen)
        if (apdu.size() > 5 && apdu[0] == 0x80 && apdu[1] == 0xF4)
            updates.emplace_back(apdu.begin() + 5, apdu.end());
    ASSERT_EQ(updates.size(), 1u);
    // Five leading bytes and the PIN of 8. The length 0B counts what follows it: reference, two
    // offset bytes and the value, 1 + 2 + 8 = 11.
    ASSERT_EQ(updates[0].size(), 13u);
    EXPECT_EQ(Bytes(updates[0].begin(), updates[0].begin() + 5), (Bytes{0xC2, 0x0B, 0x02, 0x00, 0x00}));
    // Zero is the filling byte, so a zero inside the PIN could not be told from padding.
    EXPECT_EQ(std::count(updates[0].begin() + 5, updates[0].end(), 0x00), 0);
    const Bytes& aodf = FileAt(0x4408)->data();
    CDerIterator entries(Bin(aodf));
    // One entry each for the two PINs the writer reported; it gave no reference for an
    // authentication key.
    ASSERT_EQ(entries.NumDers(), 2u);

    // KeepingWriter accepts whatever it is given, so this refusal shows that the SO PIN is checked
    // even when the structure stays.
    EXPECT_EQ(Format("11111111", "Kept"), CKR_PIN_INCORRECT);
}

TEST(LayoutWriterRegistry, TakesTwentyOneCardTypesAndKeepsTheFirstFactory)
{
    // A registry of its own, so that filling it does not disturb the shared one which the other
    // tests use.
    CP15LayoutWriter::RegistryType registry;
    auto factory = [](CPrynn23Smartcard*) { return CIntrusivePtr<CP15LayoutWriter>(); };
    auto other = [](CPrynn23Smartcard*) { return CIntrusivePtr<CP15LayoutWriter>(); };
    CP15LayoutWriter::FactoryFunction first = factory, second = other;
    EXPECT_TRUE(registry.Register(25, first));
    // The type is taken. The first factory stays, as the lookup after this confirms, and the
    // caller learns it from the result.
    EXPECT_FALSE(registry.Register(25, second));
    EXPECT_EQ(registry.Find(25), first);
    // One place is used already, so this registers types 100 to 119 and stops at the capacity of
    // 21.
    for (unsigned type = 100; registry.Count() < CP15LayoutWriter::Capacity; ++type)
        EXPECT_TRUE(registry.Register(static_cast<unsigned char>(type), second));
    EXPECT_EQ(registry.Count(), 21u);
    // Type 200 is still free, so the refusal can only come from the lack of room.
    EXPECT_FALSE(registry.Register(200, second));
}

TEST(LayoutWriterRandom, PinsHaveNoZeroBytesAndIdentifiersStayInRange)
{
    // Repeated because the values are random: one PIN of 8 bytes would rarely contain a zero even
    // if nothing prevented it.
    for (int i = 0; i < 200; ++i)
    {
        CBinString pin;
        ASSERT_TRUE(CP15LayoutWriter::GenerateRandomPin(8, pin));
        ASSERT_EQ(pin.Length(), 8u);
        const unsigned char* p = pin;
        EXPECT_EQ(std::memchr(p, 0, 8), nullptr);
        uint16_t value = 0;
        // Both limits belong to the range, as the two checks below allow.
        ASSERT_TRUE(CP15LayoutWriter::GetRandom(1, 0x3000, value));
        EXPECT_GE(value, 1);
        EXPECT_LE(value, 0x3000);
    }
    uint16_t value = 0;
    // The smallest range, with a single value in it. A width computed as the plain difference
    // would be 0 here.
    ASSERT_TRUE(CP15LayoutWriter::GetRandom(7, 7, value));
    EXPECT_EQ(value, 7);
}
} // namespace

} // namespace jc2format_test
