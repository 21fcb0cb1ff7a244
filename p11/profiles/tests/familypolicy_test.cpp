// The family policy over the Java Card v2 code: a family registered with its
// own PIN references, fixed lists, no secure messaging, a two-file master file
// and its buffer limit gets exactly those from the v2 command set and lists,
// while a card type without a policy keeps the maker's applet's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ACList.h"
#include "CardTestSupport.h"
#include "CommandBytesTestSupport.h"
#include "FamilyPolicy.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "ScriptedCard.h"

using namespace TarskCard;
using cardtest::H;
using cardtest::Hex;
using cardtest::NoBlanks;
using cardtest::ScriptedCard;

namespace
{
const unsigned char kFamilyType = 0xE7;

// Java Card capabilities that require secure messaging, under a card type of the test's choosing.
class TypedCapabilities : public CJavaCardCapabilities
{
  public:
    explicit TypedCapabilities(unsigned char type) : mType(type)
    {
        const unsigned char bits[] = {0x03, 0x04, 0x00, 0x00, 0x02, 0x06};
        EXPECT_TRUE(ApplyCapabilityBits(CBinString(bits, sizeof bits)));
    }
    unsigned char GetCardType() override { return mType; }

  private:
    unsigned char mType;
};

CBinString Filled(size_t length)
{
    CBinString data;
    data.Pad(length, 0x5A);
    return data;
}

jc2::FamilyPolicy TestPolicy()
{
    jc2::FamilyPolicy policy;
    policy.soRef = 2;
    policy.userRef = 3;
    policy.userList = H("01030201 03");
    policy.soOrUserList = H("01060201 02020103");
    policy.secureMessaging = false;
    policy.masterFile = {0x3F00, 0x5015};
    policy.cryptoBufferLimit = 128;
    return policy;
}

class FamilyPolicyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        jc2::RegisterFamilyPolicy(kFamilyType, TestPolicy());
        ASSERT_TRUE(card.Connected());
    }
    void TearDown() override { jc2::DeregisterFamilyPolicy(kFamilyType); }

    CIntrusivePtr<CJavaCardV2Commands> Commands(unsigned char type)
    {
        return CIntrusivePtr<CJavaCardV2Commands>(new CJavaCardV2Commands(
            nullptr, card.Transport(), CIntrusivePtr<CCardCapabilities>(new TypedCapabilities(type))));
    }

    std::vector<std::string> Sent(std::vector<std::string> apdus)
    {
        for (std::string& a : apdus)
            a = NoBlanks(a);
        return apdus;
    }

    transporttest::SupportLibrary none;
    ScriptedCard card;
};

TEST_F(FamilyPolicyTest, TheFamilyGetsItsOwnAnswers)
{
    CIntrusivePtr<CJavaCardV2Commands> commands = Commands(kFamilyType);

    // Every return to the master file goes on to the family's DF; the last result counts.
    card.Script({"6A82", "9000"});
    EXPECT_EQ(RV_OK, commands->SelectMF());
    card.Script({"9000", "6A82"});
    EXPECT_NE(RV_OK, commands->SelectFID(0x3F00));
    EXPECT_EQ(Sent({"00A4000C 02 3F00", "00A4000C 02 5015", "00A4000C 02 3F00", "00A4000C 02 5015"}),
              card.Sent());
    card.ClearSent();
    EXPECT_EQ(RV_OK, commands->SelectFID(0x5031));
    EXPECT_EQ(Sent({"00A4000C 02 5031"}), card.Sent());
    card.ClearSent();

    // Secure messaging required by the capabilities, yet nothing is secured: the PIN goes plain.
    const CIntrusivePtr<CCardCapabilities> typed(new TypedCapabilities(kFamilyType));
    EXPECT_FALSE(jc2::IsSecured(typed.get(), jc2::SM_PIN));
    EXPECT_EQ(RV_OK, commands->VerifyPIN(3, 8, CBinString("1234"), 0));
    EXPECT_EQ(Sent({"00200003 08 3132333400000000"}), card.Sent());
    card.ClearSent();

    // The buffer limit of the family.
    EXPECT_EQ(RV_INPUT_TOO_LONG, commands->WriteCryptoInputBuffer(Filled(129)));
    EXPECT_TRUE(card.Sent().empty());
    EXPECT_EQ(RV_OK, commands->WriteCryptoInputBuffer(Filled(128)));
    EXPECT_EQ(1u, card.Sent().size());

    // Authentication-object numbers 1 and 2 start on the family's references.
    const jc2::KeyRefMap& refs = commands->KeyRefs();
    EXPECT_EQ(0, refs.refs[0]);
    EXPECT_EQ(2, refs.refs[1]);
    EXPECT_EQ(3, refs.refs[2]);
    EXPECT_EQ(3, refs.refs[3]);
}

TEST_F(FamilyPolicyTest, ATypeWithoutAPolicyKeepsTheMakersApplet)
{
    CIntrusivePtr<CJavaCardV2Commands> commands = Commands(25);
    card.Script({"9000"});
    EXPECT_EQ(RV_OK, commands->SelectMF());
    EXPECT_EQ(Sent({"00A4000C 02 3F00"}), card.Sent());
    card.ClearSent();
    // Required secure messaging without the support library: refused unsent.
    EXPECT_EQ(RV_NO_JAVACARD_LIBRARY, commands->VerifyPIN(2, 8, CBinString("1234"), 0));
    EXPECT_TRUE(card.Sent().empty());
    EXPECT_EQ(RV_INPUT_TOO_LONG, commands->WriteCryptoInputBuffer(Filled(257)));
    const jc2::KeyRefMap& refs = commands->KeyRefs();
    EXPECT_EQ(1, refs.refs[1]);
    EXPECT_EQ(2, refs.refs[2]);

    const jc2::FamilyPolicy policy = jc2::PolicyFor(static_cast<unsigned char>(25));
    EXPECT_EQ(1, policy.soRef);
    EXPECT_TRUE(policy.secureMessaging);
    EXPECT_EQ(std::vector<unsigned short>{0x3F00}, policy.masterFile);
    EXPECT_EQ(256u, policy.cryptoBufferLimit);
}

TEST_F(FamilyPolicyTest, DeregisteredFamilyFallsBackToTheMakersApplet)
{
    jc2::DeregisterFamilyPolicy(kFamilyType);
    EXPECT_EQ(1, jc2::PolicyFor(kFamilyType).soRef);
    EXPECT_EQ(0u, jc2::PolicyFor(kFamilyType).userList.Length());
}
} // namespace
