// What a client's first steps cost on the card: the APDUs the Java Card v2 demo token receives
// through pcscd for each step of a cold start, a login, two signatures and two verifications,
// counted (never timed) against a table. A step whose count grows fails with its transcript; after a change
// that rightly costs more, the table is where the new counts go.
#include "OwnHomeModuleTest.h"
#include "cardemu/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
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
const Step kLogin{"C_Login", 8};
const Step kSearch{"the key pair found (two C_FindObjects)", 9};
const Step kFirstSignature{"first signature (C_SignInit, C_Sign)", 2};
const Step kWarmSignature{"warm signature (C_SignInit, C_Sign)", 2};
const Step kVerification{"first verification (C_VerifyInit, C_Verify)", 8};
const Step kWarmVerification{"warm verification (C_VerifyInit, C_Verify)", 7};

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
};

TEST_F(ApduTranscriptPcsc, EachStepSendsNoMoreThanItsCount)
{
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
