// What a client's first steps cost on the card: the APDUs the Java Card v2 demo token receives
// through pcscd for each step of a cold start, a login, two signatures and two verifications,
// counted (never timed) against a table. A step whose count grows fails with its transcript; after a change
// that rightly costs more, the table is where the new counts go. The tables count each call alone
// (no transaction kept between calls); a burst of calls, with the transaction kept, is counted
// apart.
#include "OwnHomeModuleTest.h"
#include "cardemu/Bytes.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/TestKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using CardEmu::Bytes;
using familytest::Text;

// The most APDUs each step may send.
struct Step
{
    const char* name;
    std::size_t expected;
};
const Step kRecognition{"recognition (the first C_GetTokenInfo)", 21};
const Step kTokenInfo{"C_GetTokenInfo", 3};
const Step kOpenSession{"C_OpenSession", 0};
// The first login after the recognition also looks for an import buffer a cut import left with a key
// in plain (select its DF and its EF, then the MF again), the first moment a PIN allows its deletion.
// The login reads the user PIN's last change in the AODF (a SELECT and a READ), and so does every card
// lock while the user is logged in, before it relies on the login: another process may have changed
// the PIN. The search takes two locks, a signature one, a verification two.
const Step kLogin{"C_Login", 10};
const Step kSearch{"the key pair found (two C_FindObjects)", 13};
const Step kFirstSignature{"first signature (C_SignInit, C_Sign)", 4};
const Step kWarmSignature{"warm signature (C_SignInit, C_Sign)", 4};
const Step kVerification{"first verification (C_VerifyInit, C_Verify)", 12};
const Step kWarmVerification{"warm verification (C_VerifyInit, C_Verify)", 11};

// What grows with the token's contents, on the demo token and on the same token holding 60 more
// public certificates: a listing (every object found, each certificate's label, iD and subject), a
// session opened on the unchanged card after it, every certificate's value, and the same listing
// and values in a second run of the library (the certificate cache is this user's).
struct ContentsRow
{
    const char* token;
    std::size_t extraCertificates;
    std::size_t listing, openSession, values, secondListing, secondValues;
};
// A value follows the card as a search does: the C_GetAttributeValue that takes it (not the one that
// asks its length) reads the change stamp, two APDUs.
const ContentsRow kContents[] = {
    {"demo token", 0, 27, 3, 10, 27, 4},
    {"61 certificates", 60, 94, 3, 610, 94, 124},
};
// Flat in the number of objects while the card is unchanged: beyond the directory's own blocks,
// the session's cost stays that of the demo token, a second run's listing takes at most two APDUs
// per extra certificate, and its values the stamp read of each certificate's value.
constexpr std::size_t kSessionSlack = 4;
constexpr std::size_t kSecondRunPerCertificate = 2;
constexpr std::size_t kStampReadsPerValue = 2;

// A burst: ten signatures in a row in one logged-in process, and every certificate's value read
// twice, on the token holding 61. The PIN's change date and the change stamp are read once for it.
// In the first pass each value after the first selects only its own file: the object folder is
// still the card's current one (before, each value selected the master file and the folder again:
// 402 APDUs).
constexpr std::size_t kTenSignaturesInABurst = 22;
constexpr std::size_t kValuesInABurst = 281;
constexpr std::size_t kValuesAgainInABurst = 4;
constexpr std::size_t kBurstCertificates = 60;

// How long the module keeps the card's transaction after a call, for one test: "0" makes each
// call a lock of its own, whatever the machine's load; a minute makes a test's calls one burst.
class CardHold
{
  public:
    explicit CardHold(const char* milliseconds)
    {
        const char* was = std::getenv(kName);
        had = was != nullptr;
        if (had)
            before = was;
        setenv(kName, milliseconds, 1);
    }
    ~CardHold()
    {
        if (had)
            setenv(kName, before.c_str(), 1);
        else
            unsetenv(kName);
    }
    CardHold(const CardHold&) = delete;
    CardHold& operator=(const CardHold&) = delete;

  private:
    static constexpr const char* kName = "DUNVALE_CARD_HOLD_MS";
    bool had = false;
    std::string before;
};

std::string Transcript(const std::vector<Bytes>& apdus)
{
    std::ostringstream out;
    for (const Bytes& apdu : apdus)
    {
        // The header and the start of the data are enough to tell the commands apart.
        const Bytes shown(apdu.begin(),
                          apdu.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(apdu.size(), 12)));
        out << "  > " << CardEmu::ToHex(shown) << (apdu.size() > shown.size() ? " ..." : "") << "\n";
    }
    return out.str();
}

// An empty certificate cache, so every run reads the card alike.
class ApduTranscriptPcsc : public familytest::OwnHomeModuleTest
{
  protected:
    // The APDUs run sends.
    std::size_t Sent(const std::function<void()>& run, const char* name)
    {
        made.card->ClearReceivedCommands();
        run();
        lastSent = made.card->ReceivedCommands();
        const std::size_t n = lastSent.size();
        std::cout << name << ": " << n << " APDUs\n";
        return n;
    }
    // Whether one of the commands selects the file fid by its identifier.
    static bool Selects(const std::vector<Bytes>& commands, unsigned fid)
    {
        for (const Bytes& apdu : commands)
            if (apdu.size() >= 7 && apdu[1] == 0xA4 && apdu[4] == 2 && apdu[5] == (fid >> 8) &&
                apdu[6] == (fid & 0xFF))
                return true;
        return false;
    }
    std::vector<CK_OBJECT_HANDLE> Certificates()
    {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        std::vector<CK_OBJECT_HANDLE> found(256);
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, f->C_FindObjectsInit(session, t, 1));
        EXPECT_EQ(CKR_OK, f->C_FindObjects(session, found.data(), found.size(), &n));
        EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(session));
        found.resize(n);
        return found;
    }
    // Every object, and what a listing shows of each certificate.
    std::size_t List()
    {
        std::vector<CK_OBJECT_HANDLE> all(512);
        CK_ULONG n = 0;
        EXPECT_EQ(CKR_OK, f->C_FindObjectsInit(session, nullptr, 0));
        EXPECT_EQ(CKR_OK, f->C_FindObjects(session, all.data(), all.size(), &n));
        EXPECT_EQ(CKR_OK, f->C_FindObjectsFinal(session));
        for (CK_OBJECT_HANDLE h : Certificates())
            for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_ID, CKA_SUBJECT})
                EXPECT_FALSE(Attribute(h, type).empty());
        return n;
    }
    // Each certificate's value, which must be the card's.
    void Values(const std::vector<Bytes>& onCard)
    {
        std::vector<Bytes> values;
        for (CK_OBJECT_HANDLE h : Certificates())
            values.push_back(Attribute(h, CKA_VALUE));
        std::vector<Bytes> expected = onCard;
        std::sort(values.begin(), values.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, values);
    }

    // The demo token with extra certificates, written to by this library (its stamp); the
    // certificates' values on the card.
    std::vector<Bytes> MakeToken(std::size_t extraCertificates)
    {
        const CardEmu::FamilyInput input = Input();
        made = CardEmu::FamilyCard();
        made.token = CardEmu::MakeJc2Token(
            input.appletStatement, input.hostStatement, CardEmu::Jc2Options(), false, &made.applet, 2048,
            [extraCertificates](CardEmu::Pkcs15::Description& d)
            {
                for (CardEmu::Pkcs15::Pin& pin : d.pins)
                    if (pin.so)
                        pin.lastChange = "20261201101010.471147Z";
                for (std::size_t i = 1; i <= extraCertificates; ++i)
                {
                    CardEmu::Pkcs15::Certificate c;
                    c.label = "extra " + std::to_string(i);
                    c.id = {0xC0, static_cast<std::uint8_t>(i)};
                    c.der = CardEmu::TestKeys::MakeCertificate(d.keys[0].key, c.label, 0x1000 + i);
                    d.certificates.push_back(c);
                }
            });
        made.card = made.token;
        std::vector<Bytes> onCard;
        for (const auto& c : made.token->Describe().certificates)
            onCard.push_back(c.der);
        return onCard;
    }

    // Runs the step and checks what it sent against the table.
    void Count(const Step& step, const std::function<void()>& run)
    {
        made.card->ClearReceivedCommands();
        run();
        const std::vector<Bytes> sent = made.card->ReceivedCommands();
        EXPECT_LE(sent.size(), step.expected) << step.name << " sent " << sent.size() << " APDUs:\n"
                                              << Transcript(sent);
        // The counts as they are now, for the table when it is brought up to date.
        std::cout << step.name << ": " << sent.size() << " APDUs (at most " << step.expected << ")\n";
    }

    // What the last Sent step sent.
    std::vector<Bytes> lastSent;
};

TEST_F(ApduTranscriptPcsc, EachStepSendsNoMoreThanItsCount)
{
    const CardHold alone("0");
    made = familytest::DemoToken(Input());
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
    ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, nullptr, &n));

    CK_TOKEN_INFO info;
    // As pkcs11-tool starts: the token is recognised by the first look at its information.
    Count(kRecognition, [&] { ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(familytest::kSlot, &info)); });
    Count(kTokenInfo, [&] { ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(familytest::kSlot, &info)); });
    Count(kOpenSession,
          [&]
          {
              ASSERT_EQ(CKR_OK, f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                 nullptr, nullptr, &session));
          });
    ASSERT_NE(CK_INVALID_HANDLE, session);
    Count(kLogin, [&] { ASSERT_EQ(CKR_OK, Login("1234")); });
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE, publicKey = CK_INVALID_HANDLE;
    Count(kSearch,
          [&]
          {
              privateKey = Find(CKO_PRIVATE_KEY, id45);
              publicKey = Find(CKO_PUBLIC_KEY, id45);
          });
    ASSERT_NE(CK_INVALID_HANDLE, privateKey);
    ASSERT_NE(CK_INVALID_HANDLE, publicKey);

    const Bytes message = Text("counted, not timed");
    Bytes signature(256);
    const auto sign = [&]
    {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(CKR_OK, f->C_SignInit(session, &m, privateKey));
        CK_ULONG length = signature.size();
        ASSERT_EQ(CKR_OK, f->C_Sign(session, const_cast<unsigned char*>(message.data()), message.size(),
                                    signature.data(), &length));
        signature.resize(length);
    };
    const auto verify = [&]
    {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        ASSERT_EQ(CKR_OK, f->C_VerifyInit(session, &m, publicKey));
        ASSERT_EQ(CKR_OK, f->C_Verify(session, const_cast<unsigned char*>(message.data()), message.size(),
                                      signature.data(), signature.size()));
    };
    Count(kFirstSignature, sign);
    Count(kWarmSignature, sign);
    Count(kVerification, verify);
    Count(kWarmVerification, verify);
}
} // namespace

namespace
{
TEST_F(ApduTranscriptPcsc, ListingAndSessionsStayFlatInTheNumberOfCertificates)
{
    const CardHold alone("0");
    std::size_t demo[5] = {};
    for (const ContentsRow& row : kContents)
    {
        SCOPED_TRACE(row.token);
        std::cout << "-- " << row.token << "\n";
        const std::vector<Bytes> onCard = MakeToken(row.extraCertificates);
        ASSERT_EQ(row.extraCertificates + 1, onCard.size());
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));

        std::size_t counts[5] = {};
        for (int run = 0; run < 2; ++run)
        {
            ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
            CK_ULONG n = 0;
            ASSERT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, nullptr, &n));
            ASSERT_EQ(CKR_OK,
                      f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session));
            std::size_t listed = 0;
            const std::size_t listing = Sent([&] { listed = List(); }, "listing");
            EXPECT_GE(listed, onCard.size());
            // The Java Card v2 card makes a file for each value and has no free-space map: a
            // select of one would be answered "not found".
            EXPECT_FALSE(Selects(lastSent, 0x5033)) << "the listing looked for the free-space map:\n"
                                                    << Transcript(lastSent);
            if (run == 0)
            {
                CK_SESSION_HANDLE second = CK_INVALID_HANDLE;
                counts[1] = Sent(
                    [&] {
                        ASSERT_EQ(CKR_OK, f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION, nullptr,
                                                           nullptr, &second));
                    },
                    "C_OpenSession on the unchanged card");
                EXPECT_EQ(CKR_OK, f->C_CloseSession(second));
            }
            const std::size_t values = Sent([&] { Values(onCard); }, "every certificate's value");
            counts[run == 0 ? 0 : 3] = listing;
            counts[run == 0 ? 2 : 4] = values;
            ASSERT_EQ(CKR_OK, f->C_Finalize(nullptr));
            session = CK_INVALID_HANDLE;
        }
        const std::size_t expected[5] = {row.listing, row.openSession, row.values, row.secondListing,
                                         row.secondValues};
        const char* names[5] = {"listing", "C_OpenSession", "values", "second run's listing",
                                "second run's values"};
        for (int i = 0; i < 5; ++i)
            EXPECT_LE(counts[i], expected[i]) << names[i];
        if (row.extraCertificates == 0)
            std::copy(std::begin(counts), std::end(counts), std::begin(demo));
        else
        {
            EXPECT_LE(counts[1], demo[1] + kSessionSlack);
            EXPECT_LE(counts[3], demo[3] + kSecondRunPerCertificate * row.extraCertificates);
            EXPECT_LE(counts[4], demo[4] + kStampReadsPerValue * row.extraCertificates);
        }
        ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
    }
}
} // namespace

namespace
{
TEST_F(ApduTranscriptPcsc, ABurstOfCallsReadsWhatGuardsItOnce)
{
    const CardHold burst("60000");
    const std::vector<Bytes> onCard = MakeToken(kBurstCertificates);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
    ASSERT_EQ(CKR_OK, f->C_Initialize(nullptr));
    CK_ULONG n = 0;
    ASSERT_EQ(CKR_OK, f->C_GetSlotList(CK_TRUE, nullptr, &n));
    ASSERT_EQ(CKR_OK, f->C_OpenSession(familytest::kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session));
    ASSERT_EQ(CKR_OK, Login("1234"));
    const CK_OBJECT_HANDLE privateKey = Find(CKO_PRIVATE_KEY, id45);
    ASSERT_NE(CK_INVALID_HANDLE, privateKey);

    const Bytes message = Text("ten in a row");
    const std::size_t signatures = Sent(
        [&]
        {
            for (int i = 0; i < 10; ++i)
            {
                CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
                Bytes signature(256);
                CK_ULONG length = signature.size();
                ASSERT_EQ(CKR_OK, f->C_SignInit(session, &m, privateKey));
                ASSERT_EQ(CKR_OK, f->C_Sign(session, const_cast<unsigned char*>(message.data()),
                                            message.size(), signature.data(), &length));
            }
        },
        "ten signatures in a row");
    EXPECT_LE(signatures, kTenSignaturesInABurst);

    const std::size_t first = Sent([&] { Values(onCard); }, "every certificate's value");
    EXPECT_LE(first, kValuesInABurst);
    const std::size_t again = Sent([&] { Values(onCard); }, "every certificate's value again");
    EXPECT_LE(again, kValuesAgainInABurst);
}
} // namespace
