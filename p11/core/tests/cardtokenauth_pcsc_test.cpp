// The card token slot's authentication over the emulated Java Card v2 demo
// token, through pcscd and vpcd: the credentials and PIN limits read from the
// AODF, login and logout with the commands the card sees, PIN setting and
// change with the AODF's date of the last change, token initialisation's
// entry checks and the card's random numbers.
#include <ctime>
#include <memory>
#include <string>

#include "AppletStatement.h"
#include "BytesTestSupport.h"
#include "CardTokenSlot.h"
#include "CardTokenTestSupport.h"
#include "CredManBinding.h"
#include "CredentialCodes.h"
#include "CredentialManager.h"
#include "AuthenticationObjectEntry.h"
#include "EFDF.h"
#include "HostStatement.h"
#include "P15Application.h"
#include "PcscCardTest.h"
#include "TransportTestSupport.h"
#include "cardemu/JavaCardPlatform.h"
#include "cardemu/Jc2Applet.h"

using CardEmu::Bytes;

namespace
{
const unsigned char kSo = CardEmu::Jc2Applet::kSoPin;
const unsigned char kUser = CardEmu::Jc2Applet::kUserPin;

using bytestest::ToBytes;

CK_UTF8CHAR_PTR Pin(const std::string& pin)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.c_str()));
}

CK_ULONG Len(const std::string& pin)
{
    return static_cast<CK_ULONG>(pin.size());
}

bool Wrapped(const Bytes& apdu)
{
    // Secure messaging sets bits 3 and 4 of an interindustry CLA.
    return apdu.size() >= 2 && (apdu[0] & 0x80) == 0 && (apdu[0] & 0x0C) != 0;
}

std::string Utc(time_t t)
{
    char text[16];
    struct tm parts
    {
    };
    gmtime_r(&t, &parts);
    strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
    return std::string(text) + "Z";
}

// The GeneralizedTime texts (18 0F ...) of a directory file's bytes, in order.
std::vector<std::string> Times(const Bytes& file)
{
    std::vector<std::string> out;
    for (size_t i = 0; i + 17 <= file.size(); ++i)
        if (file[i] == 0x18 && file[i + 1] == 0x0F && file[i + 16] == 'Z')
            out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                             file.begin() + static_cast<std::ptrdiff_t>(i) + 17);
    return out;
}

class CardTokenAuthPcsc : public cardtest::PcscCardTest
{
  protected:
    void TearDown() override
    {
        slot.reset();
        application.reset();
        cardtest::PcscCardTest::TearDown();
    }

    // The demo token, recognised by a new card token slot; adjust changes its description.
    void Start(CardEmu::Jc2Options options = CardEmu::Jc2Options(),
               const std::function<void(CardEmu::Pkcs15::Description&)>& adjust = {})
    {
        // The built-in credential manager, as C_Initialize binds it.
        ASSERT_TRUE(LoadCredMan(nullptr));
        token = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                      ToBytes(Prynn23Card::GetHostStatement()), options, false, &applet, 1024,
                                      adjust);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
        application = std::make_unique<CP15Application>(card);
        slot = std::make_unique<CCardTokenSlot>(application.get(), true);
        ASSERT_TRUE(tokentest::RecognisedWithin(*slot));
        slot->IsTokenOperational();
        token->ClearReceivedCommands();
    }
    CK_FLAGS Flags()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(slot->GetTokenInfo(&info), CKR_OK);
        return info.flags;
    }
    int TriesLeft(unsigned char ref)
    {
        auto lock = token->Lock();
        return applet->TriesLeft(ref);
    }
    bool VerifiedAnywhere(unsigned char ref)
    {
        auto lock = token->Lock();
        for (std::uint8_t channel = 0; channel < CardEmu::Card::kChannels; ++channel)
            if (applet->Verified(channel, ref))
                return true;
        return false;
    }
    // Commands of this INS since the last clear, wrapped and plain.
    int Sent(std::uint8_t ins, bool wrapped)
    {
        int n = 0;
        for (const Bytes& apdu : token->ReceivedCommands())
            n += apdu.size() >= 2 && apdu[1] == ins && Wrapped(apdu) == wrapped ? 1 : 0;
        return n;
    }
    Bytes Aodf()
    {
        auto lock = token->Lock();
        return token->Ef(CardEmu::Pkcs15::kAodf).data();
    }
    // The user PIN's last change in the AODF on the card (its first entry; the
    // SO PIN, second, has one of its own); empty when it has none.
    std::string UserLastChange()
    {
        const std::vector<std::string> times = Times(Aodf());
        EXPECT_EQ(times.size(), 2u);
        if (times.size() != 2)
            return std::string();
        EXPECT_EQ(times[1], "20260101120000Z") << "the SO PIN's stays";
        return times[0];
    }
    // Secure messaging offered by the applet, with the test keys and the support library.
    void StartSecured()
    {
        const Bytes keys = CardEmu::TestStaticKeys().enc;
        transporttest::StoreStaticKeys(&keys);
        library = std::make_unique<transporttest::SupportLibrary>(DUNVALEJC_LIBRARY);
        ASSERT_TRUE(library->Loaded());
        CardEmu::Jc2Options options;
        options.secureMessaging = CardEmu::SecureMessaging::Optional;
        ASSERT_NO_FATAL_FAILURE(Start(options));
    }

    std::unique_ptr<transporttest::SupportLibrary> library;
    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    std::unique_ptr<CP15Application> application;
    std::unique_ptr<CCardTokenSlot> slot;
};

// Each AODF gives the credentials (owner and identifier, in directory order)
// and the PIN limits of the token, the user and the SO. Rows other than the
// demo token's own have no multi-factor file unless they say so.
TEST_F(CardTokenAuthPcsc, TheAodfGivesTheCredentialsAndPinLimits)
{
    using CardEmu::Pkcs15::Description;
    using CardEmu::Pkcs15::Pin;
    struct Row
    {
        const char* name;
        std::function<void(Description&)> adjust;
        std::vector<std::pair<uint64_t, uint64_t>> credentials; // owner, id
        const char* limits;                                     // token, user and SO: min/max
        bool userPinInitialised;
        int state;
    };
    auto userLabel = [](const char* label)
    {
        return [label](Description& d)
        {
            for (Pin& p : d.pins)
                if (!p.so)
                    p.label = label;
        };
    };
    const auto demo = std::vector<std::pair<uint64_t, uint64_t>>{{1, CMI_ID_USER_PIN}, {0, CMI_ID_SO_PIN}};
    const auto soOnly = std::vector<std::pair<uint64_t, uint64_t>>{{0, CMI_ID_SO_PIN}};
    const int initialised = CCardTokenSlot::Operational;
    const Row rows[] = {
        {"the demo token", {}, demo, "4/8 4/8 6/8", true, initialised},
        {"user PIN 6 to 12, SO PIN without limits",
         [](Description& d)
         {
             for (Pin& p : d.pins)
             {
                 p.minLength = p.so ? 0 : 6;
                 p.storedLength = p.so ? 0 : 12;
             }
         },
         demo, "0/12 6/12 0/12", true, initialised},
        {"no entries", [](Description& d) { d.pins.clear(); }, {}, "4/8 4/8 4/8", false, initialised},
        // The entry still gives the user PIN's limits.
        {"a fingerprint on a card without bio", userLabel("User FingerPrint"), soOnly, "4/8 4/8 6/8", false,
         initialised},
        // Not a user PIN: nothing gives the token a minimum.
        {"the signer's PIN",
         userLabel("Signer Pin"),
         {{2, CMI_ID_SIGNER_PIN}, {0, CMI_ID_SO_PIN}},
         "0/8 0/8 6/8",
         false,
         initialised},
        {"the SO's response key",
         userLabel("SO Challenge Response Key"),
         {{0, CMI_ID_USER_PIN}, {0, CMI_ID_SO_PIN}},
         "4/8 4/8 6/8",
         false,
         initialised},
        {"a system PIN", userLabel("System Pin"), soOnly, "4/8 4/8 6/8", false, initialised},
        // The user's scenario names a key reference no credential has: recognised, not initialised.
        {"multi-factor information without its PIN",
         [](Description& d)
         {
             d.pins.erase(d.pins.begin());
             d.multiFactorInfo = {0x04, 0x01, 0x02};
         },
         soOnly, "0/8 0/8 6/8", false, CCardTokenSlot::Recognised},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(Start(CardEmu::Jc2Options(),
                                      [&row](Description& d)
                                      {
                                          if (!row.adjust)
                                              return;
                                          d.multiFactorInfo.clear();
                                          row.adjust(d);
                                      }));
        EXPECT_EQ(slot->GetTokenState(), row.state);
        CPapCredentialManager* manager = slot->GetCredMan();
        ASSERT_NE(manager, nullptr);
        std::vector<std::pair<uint64_t, uint64_t>> credentials;
        for (unsigned long i = 0; i < manager->GetNumCredentials(); ++i)
            credentials.emplace_back(manager->GetCredentials().At(i)->GetOwner(),
                                     manager->GetCredentials().At(i)->GetID());
        EXPECT_EQ(credentials, row.credentials);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(slot->GetTokenInfo(&info), CKR_OK);
        unsigned long long userMin = 0, userMax = 0, soMin = 0, soMax = 0;
        slot->GetPinLimits(userMin, userMax, soMin, soMax);
        const std::string limits = std::to_string(info.ulMinPinLen) + "/" + std::to_string(info.ulMaxPinLen) +
                                   " " + std::to_string(userMin) + "/" + std::to_string(userMax) + " " +
                                   std::to_string(soMin) + "/" + std::to_string(soMax);
        EXPECT_EQ(limits, row.limits);
        EXPECT_EQ((info.flags & CKF_USER_PIN_INITIALIZED) != 0, row.userPinInitialised);
        EXPECT_EQ(slot->GetSoPinReference(), row.credentials.empty() ? 0 : kSo);
        slot.reset();
        application.reset();
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    }
}

// A card recognised again without being replaced keeps one credential per entry.
TEST_F(CardTokenAuthPcsc, RecognisingTheCardAgainDoesNotDoubleItsCredentials)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(slot->GetCredMan()->GetNumCredentials(), 2u);
    card->DisconnectAndUnpowerCard();
    bool anew = false;
    ASSERT_TRUE(slot->IsTokenConnectedAndRecognized(anew));
    EXPECT_TRUE(anew);
    EXPECT_EQ(slot->GetCredMan()->GetNumCredentials(), 2u);
    EXPECT_EQ(slot->LoginUser(Pin("1234"), 4), CKR_OK);
}

TEST_F(CardTokenAuthPcsc, LoginsGoWrappedAndLogoutLeavesNoVerifiedPin)
{
    ASSERT_NO_FATAL_FAILURE(StartSecured());
    EXPECT_EQ(slot->Logout(), CKR_USER_NOT_LOGGED_IN);
    EXPECT_FALSE(slot->IsTokenLoggedIn());

    EXPECT_EQ(slot->LoginUser(Pin("1234"), 4), CKR_OK);
    EXPECT_TRUE(slot->IsTokenLoggedIn());
    EXPECT_FALSE(slot->HasTokenLoginTimedOut());
    EXPECT_GE(Sent(0x20, true), 1);
    EXPECT_EQ(Sent(0x20, false), 0);
    EXPECT_EQ(slot->Logout(), CKR_OK);
    EXPECT_FALSE(slot->IsTokenLoggedIn());
    EXPECT_FALSE(VerifiedAnywhere(kUser));

    token->ClearReceivedCommands();
    EXPECT_EQ(slot->LoginSO(Pin("87654321"), 8), CKR_OK);
    EXPECT_TRUE(slot->IsTokenLoggedIn());
    EXPECT_GE(Sent(0x20, true), 1);
    EXPECT_EQ(Sent(0x20, false), 0);
    // The login state asked about is the current user's.
    slot->SetCurrentUser(CKU_USER);
    EXPECT_FALSE(slot->IsTokenLoggedIn());
    slot->SetCurrentUser(CKU_SO);
    EXPECT_TRUE(slot->IsTokenLoggedIn());
    EXPECT_EQ(slot->Logout(), CKR_OK);
    EXPECT_FALSE(VerifiedAnywhere(kSo));
    EXPECT_EQ(slot->Logout(), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(CardTokenAuthPcsc, WrongUserPinsCountDownToLocked)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const CK_FLAGS userFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    const struct
    {
        const char* pin;
        CK_RV rv;
        int triesLeft;
        CK_FLAGS flags;
    } rows[] = {
        {"0000", CKR_PIN_INCORRECT, 2, CKF_USER_PIN_COUNT_LOW},
        {"0000", CKR_PIN_INCORRECT, 1, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        // The applet's 63C0 counts as blocked.
        {"0000", CKR_PIN_LOCKED, 0, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED},
        {"1234", CKR_PIN_LOCKED, 0, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED},
    };
    EXPECT_EQ(Flags() & userFlags, 0u);
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.pin) + " with " + std::to_string(row.triesLeft) + " left after");
        EXPECT_EQ(slot->LoginUser(Pin(row.pin), 4), row.rv);
        EXPECT_EQ(TriesLeft(kUser), row.triesLeft);
        EXPECT_EQ(Flags() & userFlags, row.flags);
        EXPECT_FALSE(slot->IsTokenLoggedIn());
    }
    EXPECT_EQ(Flags() & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED), 0u);
}

// Lengths out of range and a PIN that must be changed are answered without a command to the card.
TEST_F(CardTokenAuthPcsc, RefusedBeforeTheCardIsAsked)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string sixteen(16, '1');
    const struct
    {
        const char* name;
        std::function<CK_RV()> call;
        CK_RV rv;
    } rows[] = {
        {"user PIN too short", [&] { return slot->LoginUser(Pin("123"), 3); }, CKR_PIN_LEN_RANGE},
        {"user PIN too long", [&] { return slot->LoginUser(Pin("123456789"), 9); }, CKR_PIN_LEN_RANGE},
        {"SO PIN too short", [&] { return slot->LoginSO(Pin("12345"), 5); }, CKR_PIN_LEN_RANGE},
        {"new user PIN too long", [&] { return slot->InitPIN(Pin("123456789"), 9); }, CKR_PIN_LEN_RANGE},
        {"old user PIN too short", [&] { return slot->SetUserPIN(Pin("123"), 3, Pin("5678"), 4); },
         CKR_PIN_LEN_RANGE},
        {"new SO PIN too long", [&] { return slot->SetSOPIN(Pin("87654321"), 8, Pin("123456789"), 9); },
         CKR_PIN_LEN_RANGE},
        {"selected PIN: new one too short",
         [&] { return slot->SetSelectedPIN(Pin("1234"), 4, Pin("12"), 2); }, CKR_PIN_LEN_RANGE},
        {"token initialisation beyond 15 bytes",
         [&] { return slot->InitToken(Pin(sixteen), Len(sixteen), Pin("JC2 Demo Token                  ")); },
         CKR_PIN_LEN_RANGE},
        {"seeding", [&] { return slot->SeedRandom(Pin("1234"), 4); }, CKR_RANDOM_SEED_NOT_SUPPORTED},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        token->ClearReceivedCommands();
        EXPECT_EQ(row.call(), row.rv);
        EXPECT_TRUE(token->ReceivedCommands().empty());
    }
    EXPECT_EQ(TriesLeft(kUser), 3);
    EXPECT_EQ(TriesLeft(kSo), 3);
}

TEST_F(CardTokenAuthPcsc, AnExpiredUserPinLogsInOnlyAfterItsChange)
{
    CardEmu::Jc2Options options;
    options.userPinExpired = true;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    EXPECT_NE(Flags() & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    token->ClearReceivedCommands();
    EXPECT_EQ(slot->LoginUser(Pin("1234"), 4), CKR_PIN_EXPIRED);
    EXPECT_TRUE(token->ReceivedCommands().empty());
    // While it must be changed, a new PIN below the minimum is taken.
    EXPECT_EQ(slot->SetUserPIN(Pin("1234"), 4, Pin("987"), 3), CKR_OK);
    EXPECT_EQ(Flags() & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    EXPECT_EQ(slot->LoginUser(Pin("987"), 3), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(slot->SetUserPIN(Pin("987"), 3, Pin("4321"), 4), CKR_PIN_LEN_RANGE);
}

// Nobody logged in: the card's access rule refuses a new user PIN (6982, a
// device error the caller can read) and spends no try. The SO then sets it,
// unblocking it, and the AODF dates the change.
TEST_F(CardTokenAuthPcsc, InitPinNeedsTheSoAndDatesTheChange)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const Bytes before = Aodf();
    EXPECT_EQ(slot->InitPIN(Pin("5678"), 4), CKR_DEVICE_ERROR);
    EXPECT_EQ(slot->GetDeviceError(), 0x6982u);
    EXPECT_EQ(TriesLeft(kUser), 3);
    EXPECT_EQ(Aodf(), before);
    EXPECT_EQ(slot->LoginUser(Pin("1234"), 4), CKR_OK);
    EXPECT_EQ(slot->Logout(), CKR_OK);
    EXPECT_EQ(slot->LoginUser(Pin("5678"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(slot->LoginUser(Pin("5678"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(slot->LoginUser(Pin("5678"), 4), CKR_PIN_LOCKED);
    ASSERT_NE(Flags() & CKF_USER_PIN_LOCKED, 0u);

    EXPECT_EQ(slot->LoginSO(Pin("87654321"), 8), CKR_OK);
    const time_t from = time(nullptr);
    EXPECT_EQ(slot->InitPIN(Pin("2468"), 4), CKR_OK);
    const time_t to = time(nullptr);
    EXPECT_EQ(TriesLeft(kUser), 3);
    EXPECT_EQ(Flags() & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), 0u);
    const std::string changed = UserLastChange();
    EXPECT_GE(changed, Utc(from));
    EXPECT_LE(changed, Utc(to));
    EXPECT_EQ(slot->Logout(), CKR_OK);
    EXPECT_EQ(slot->LoginUser(Pin("2468"), 4), CKR_OK);

    // The rewritten AODF reads back with both PINs and the new date.
    CP15Application reader(card);
    ASSERT_TRUE(reader.LoadDirectory(static_cast<CEFDF*>(reader.GetAuthenticationObjectsDF())));
    CEFAuthenticationObjectsDF* aodf = reader.GetAuthenticationObjectsDF();
    ASSERT_EQ(aodf->NumEntries(), 2u);
    EXPECT_TRUE(aodf->GetAuthenticationEntry(0)->IsUserPin());
    EXPECT_EQ(std::string(aodf->GetAuthenticationEntry(0)->GetLastChange().c_str()), changed);
    EXPECT_TRUE(aodf->GetAuthenticationEntry(1)->IsSoPin());
    EXPECT_EQ(aodf->GetAuthenticationEntry(1)->GetKeyReference(), kSo);
}

// The user's change goes wrapped and is dated; the SO's is not dated.
TEST_F(CardTokenAuthPcsc, SetPinAsUserIsDatedAsSoNot)
{
    ASSERT_NO_FATAL_FAILURE(StartSecured());
    EXPECT_EQ(slot->LoginUser(Pin("1234"), 4), CKR_OK);
    token->ClearReceivedCommands();
    const time_t from = time(nullptr);
    EXPECT_EQ(slot->SetUserPIN(Pin("1234"), 4, Pin("5678"), 4), CKR_OK);
    const time_t to = time(nullptr);
    EXPECT_EQ(Sent(0x24, true), 1);
    EXPECT_EQ(Sent(0x24, false), 0);
    const std::string changed = UserLastChange();
    EXPECT_GE(changed, Utc(from));
    EXPECT_LE(changed, Utc(to));
    EXPECT_EQ(slot->Logout(), CKR_OK);
    EXPECT_EQ(slot->LoginUser(Pin("5678"), 4), CKR_OK);
    EXPECT_EQ(slot->Logout(), CKR_OK);

    EXPECT_EQ(slot->LoginSO(Pin("87654321"), 8), CKR_OK);
    EXPECT_EQ(slot->SetSOPIN(Pin("87654321"), 8, Pin("13572468"), 8), CKR_OK);
    // The credential dates its own entry; the slot leaves the user PIN's date alone.
    const std::vector<std::string> times = Times(Aodf());
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], changed);
    EXPECT_NE(times[1], "20260101120000Z");
    EXPECT_EQ(slot->Logout(), CKR_OK);
    EXPECT_EQ(slot->LoginSO(Pin("13572468"), 8), CKR_OK);
}

// Without a selected credential the public session's change is the user's.
TEST_F(CardTokenAuthPcsc, SetSelectedPinWithoutASelectionChangesTheUserPin)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(slot->SetSelectedPIN(Pin("1234"), 4, Pin("9753"), 4), CKR_OK);
    EXPECT_NE(UserLastChange(), "");
    EXPECT_EQ(slot->SetSelectedPIN(Pin("1234"), 4, Pin("1111"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(TriesLeft(kUser), 2);
    EXPECT_EQ(slot->LoginUser(Pin("9753"), 4), CKR_OK);
}

// 8-byte challenges fill a buffer of any length, the last one in part; an
// empty challenge ends it as a device error.
TEST_F(CardTokenAuthPcsc, RandomNumbersComeFromChallenges)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const struct
    {
        CK_ULONG length;
        int challenges;
    } rows[] = {{20, 3}, {16, 2}, {1, 1}, {0, 0}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.length);
        token->ClearReceivedCommands();
        Bytes buffer(row.length + 8, 0xA5);
        EXPECT_EQ(slot->GenerateRandom(buffer.data(), row.length), CKR_OK);
        EXPECT_EQ(Sent(0x84, false), row.challenges);
        EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(row.length), buffer.end()),
                  Bytes(8, 0xA5))
            << "nothing written past the length";
    }
    Bytes first(20), second(20);
    ASSERT_EQ(slot->GenerateRandom(first.data(), 20), CKR_OK);
    ASSERT_EQ(slot->GenerateRandom(second.data(), 20), CKR_OK);
    EXPECT_NE(first, second);

    token->AddCommand(0x00, 0xFF, 0x84,
                      [](CardEmu::CommandContext&)
                      { return std::optional<CardEmu::Response>(CardEmu::Response(CardEmu::Sw::kOk)); });
    token->ClearReceivedCommands();
    EXPECT_EQ(slot->GenerateRandom(first.data(), 20), CKR_DEVICE_ERROR);
    EXPECT_EQ(Sent(0x84, false), 1);
}

// The entry checks run before any command, and after formatting the card is
// disconnected and unpowered so that the next use recognises it anew.
TEST_F(CardTokenAuthPcsc, InitTokenEndsWithTheCardRecognisedAnew)
{
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::Jc2Options(),
                                  [](CardEmu::Pkcs15::Description& d)
                                  {
                                      for (CardEmu::Pkcs15::Pin& p : d.pins)
                                          p.storedLength = 20;
                                  }));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(slot->GetTokenInfo(&info), CKR_OK);
    ASSERT_EQ(info.ulMaxPinLen, 20u);
    const std::string sixteen(16, '8');
    CK_UTF8CHAR label[33] = "New Token                       ";
    token->ClearReceivedCommands();
    EXPECT_EQ(slot->InitToken(Pin(sixteen), Len(sixteen), label), CKR_PIN_LEN_RANGE);
    EXPECT_TRUE(token->ReceivedCommands().empty());
    EXPECT_EQ(slot->InitToken(Pin("87654321"), 8, label), CKR_OK);
    bool anew = false;
    EXPECT_TRUE(slot->IsTokenConnectedAndRecognized(anew));
    EXPECT_TRUE(anew);
    CK_TOKEN_INFO formatted{};
    ASSERT_EQ(slot->GetTokenInfo(&formatted), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(formatted.label), 32),
              std::string(reinterpret_cast<const char*>(label), 32));
    EXPECT_NE(formatted.flags & CKF_TOKEN_INITIALIZED, 0u);
}
} // namespace
