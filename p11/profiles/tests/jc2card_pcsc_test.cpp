// The Java Card v2 family against the emulated applet holding the demo token,
// through pcscd and vpcd, under T=0 and T=1: the card object recognises the
// applet (card type 25) and gets this family's command set and authentication
// object; PINs, their state, secure messaging and PIN policies as the applet
// sees them.
#include <fstream>
#include <memory>
#include <string>

#include "AppletStatement.h"
#include "BytesTestSupport.h"
#include "CardAuthenticationJavaCardV2.h"
#include "CardTestSupport.h"
#include "DefaultCommands.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "JavaCardV2Layout.h"
#include "PcscCardTest.h"
#include "TransportLink.h"
#include "TransportTestSupport.h"
#include "cardemu/Jc2Applet.h"

using namespace TarskCard;
using CardEmu::Bytes;

namespace
{
const unsigned char kSo = 1;
const unsigned char kUser = 2;
// PINs go to the card filled up to this many bytes.
const unsigned char kPadLength = 8;

using bytestest::ToBytes;

bool IsPlainVerify(const Bytes& apdu)
{
    // Any logical channel; secure messaging sets bit 3 of CLA.
    return apdu.size() >= 2 && (apdu[0] & 0xFC) == 0x00 && apdu[1] == 0x20;
}

// The parameter picks the protocol, true for T=0 and false for T=1. It comes through
// WithParamInterface because the base already is a test fixture.
class Jc2Bench : public cardtest::PcscCardTest, public ::testing::WithParamInterface<bool>
{
  protected:
    void Prepare() override
    {
        // Type 25 gets command and authentication factories of its own beside those registered
        // under 0. Static, so that the registration runs once for all tests.
        static const bool registered =
            cardtest::Registered<CCardCapabilities>(0, CJavaCardCapabilitiesFactoryFunction) &&
            cardtest::Registered<CCardCommands>(0, CDefaultCommandsFactoryFunction) &&
            cardtest::Registered<CCardCommands>(25, CJavaCardV2CommandsFactoryFunction) &&
            cardtest::Registered<CCardAuthentication>(25, CCardAuthenticationJavaCardV2FactoryFunction);
        ASSERT_TRUE(registered);
    }

    // The token in the first reader, recognised, with its application selected.
    void Start(const CardEmu::Jc2Options& options)
    {
        token = CardEmu::MakeJc2Token(ToBytes(Prynn23Card::GetAppletStatement()),
                                      ToBytes(Prynn23Card::GetHostStatement()), options, GetParam(), &applet,
                                      1024);
        // A failed ASSERT inside a helper leaves only that helper, so the calls are wrapped to
        // stop here as well. The tests wrap Start for the same reason.
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, token));
        ASSERT_EQ(0u, RequestUntil(0));
        ASSERT_EQ(25, card->GetCapabilities()->GetCardType());
        ASSERT_NE(nullptr, dynamic_cast<CJavaCardV2Commands*>(card->GetCommands().get()));
        ASSERT_EQ(0u, card->SelectAID(Prynn23Card::Pkcs15ApplicationId(), 0));
        ASSERT_EQ(0u, card->LockCardAccess(true, false, nullptr));
        // Set only after the lock was obtained, so that TearDown gives back just what is held. A
        // test that unlocks by itself has to clear it.
        locked = true;
        // Created after the card is recognised, because the card type decides which class comes
        // back.
        auth = CCardAuthentication::Create(card);
        ASSERT_TRUE(auth);
        // Drops the commands of the start, so the counts of plain VERIFYs cover the test's own
        // calls.
        token->ClearReceivedCommands();
    }
    void TearDown() override
    {
        // The lock is given back and the authentication object released before the base takes the
        // card and readers down.
        if (locked)
            card->UnlockCardAccess(false);
        auth = nullptr;
        cardtest::PcscCardTest::TearDown();
    }

    RV Verify(unsigned char ref, const char* pin)
    {
        return card->VerifyPIN(ref, kPadLength, CBinString(pin), 0, false);
    }
    // Gives the state as one text to compare, such as 3/2/initialised: maximum, tries left, state,
    // and /expired only when that is set. If the query fails, the figures are not looked at.
    std::string Status(unsigned char ref)
    {
        CredentialStatus s;
        CIntrusivePtr<CTransportRetVal> r = auth->GetStatus(ref, s);
        if (!r->SUCCESS())
            return "failed";
        return std::to_string(s.maxTries) + "/" + std::to_string(s.triesRemaining) + "/" +
               (s.initialized ? "initialised" : "blank") + (s.expired ? "/expired" : "");
    }
    int TriesLeft(unsigned char ref)
    {
        // Asks the applet itself, past the library and the reader, so it costs no command. The
        // lock needs a name: an unnamed one would be released before the next statement.
        auto lock = token->Lock();
        return applet->TriesLeft(ref);
    }
    int PlainVerifies()
    {
        int n = 0;
        for (const Bytes& apdu : token->ReceivedCommands())
            n += IsPlainVerify(apdu) ? 1 : 0;
        return n;
    }
    void StoreKeys(bool present)
    {
        const Bytes keys = CardEmu::TestStaticKeys().enc;
        // Null stands for no stored key. The address is that of a local copy and is good only
        // during this call.
        transporttest::StoreStaticKeys(present ? &keys : nullptr);
    }

    std::shared_ptr<CardEmu::Pkcs15::Pkcs15Card> token;
    std::shared_ptr<CardEmu::Jc2Applet> applet;
    CIntrusivePtr<CCardAuthentication> auth;
    bool locked = false;
};

CardEmu::Jc2Options WithSm(CardEmu::SecureMessaging sm)
{
    CardEmu::Jc2Options o;
    o.secureMessaging = sm;
    return o;
}

std::string ProtocolName(const ::testing::TestParamInfo<bool>& info)
{
    // The test framework takes only letters, digits and underscores in such a name, hence T0 and
    // not T=0.
    return info.param ? "T0" : "T1";
}
} // namespace

TEST_P(Jc2Bench, ASecuredVerifyIsAccepted)
{
    StoreKeys(true);
    transporttest::SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_TRUE(library.Loaded());
    ASSERT_NO_FATAL_FAILURE(Start(WithSm(CardEmu::SecureMessaging::Optional)));
    EXPECT_EQ(0u, Verify(kUser, "1234"));
    // A successful verify with no plain VERIFY received means it went out wrapped; the accepted
    // wrap counted by the platform confirms it.
    EXPECT_EQ(0, PlainVerifies());
    auto lock = token->Lock();
    EXPECT_EQ(1u, applet->Maker()->Platform()->AcceptedWraps());
}

TEST_P(Jc2Bench, UnderMandatoryAPlainVerifyIsRefusedWithoutATry)
{
    StoreKeys(true);
    transporttest::SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_NO_FATAL_FAILURE(Start(WithSm(CardEmu::SecureMessaging::Mandatory)));
    CBinString wrong("9999");
    // Padded by hand, because the next command goes straight to the transport and not through the
    // command set, which would have wrapped it.
    wrong.Pad(kPadLength, 0x00);
    const CIntrusivePtr<CTransportAPDU> transport = card->GetTransport();
    EXPECT_EQ(RV_SECURITY_STATUS, transport->TransmitChannel(0x00200000 | kUser, wrong));
    // The refusal comes before the PIN is compared, so all three tries are left. The same wrong
    // PIN sent through the command set does cost one.
    EXPECT_EQ(3, TriesLeft(kUser));
    // The command set never sends it plain.
    EXPECT_EQ(RV_PIN_INCORRECT, Verify(kUser, "9999"));
    EXPECT_EQ(2, TriesLeft(kUser));
    EXPECT_EQ(0u, Verify(kUser, "1234"));
    EXPECT_EQ(1, PlainVerifies()) << "only the test's own";
}

TEST_P(Jc2Bench, WithoutTheKeysVerifyFailsAndNothingGoesOutPlain)
{
    StoreKeys(false);
    transporttest::SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_NO_FATAL_FAILURE(Start(WithSm(CardEmu::SecureMessaging::Optional)));
    // Any error will do. What counts is that there is no fall back to a plain command: none is
    // received, and the tries stay at 3.
    EXPECT_NE(0u, Verify(kUser, "1234"));
    EXPECT_EQ(0, PlainVerifies());
    EXPECT_EQ(3, TriesLeft(kUser));
}

TEST_P(Jc2Bench, WrongPinsCountDownToBlocked)
{
    ASSERT_NO_FATAL_FAILURE(Start(WithSm(CardEmu::SecureMessaging::Off)));
    EXPECT_EQ("3/3/initialised", Status(kUser));
    EXPECT_EQ(RV_PIN_INCORRECT, Verify(kUser, "9999"));
    EXPECT_EQ(0x63C2, card->GetTransport()->GetLastResult()->GetStatusWord());
    EXPECT_EQ("3/2/initialised", Status(kUser));
    EXPECT_EQ(RV_PIN_INCORRECT, Verify(kUser, "9998"));
    // The third wrong PIN already reports blocked, not incorrect, as no try is left after it. From
    // then on the right PIN is refused too, with 6983.
    EXPECT_EQ(RV_AUTH_BLOCKED, Verify(kUser, "9997"));
    EXPECT_EQ(RV_AUTH_BLOCKED, Verify(kUser, "1234"));
    EXPECT_EQ(0x6983, card->GetTransport()->GetLastResult()->GetStatusWord());
    EXPECT_EQ("3/0/initialised", Status(kUser));
}

TEST_P(Jc2Bench, ANewValueNeedsTheSoOnThatChannel)
{
    ASSERT_NO_FATAL_FAILURE(Start(WithSm(CardEmu::SecureMessaging::Off)));
    // Uses up one try first, so that the 3 seen after the update shows the counter was set back.
    EXPECT_EQ(RV_PIN_INCORRECT, Verify(kUser, "9999"));
    EXPECT_EQ(RV_SECURITY_STATUS, card->UpdatePIN(kUser, kPadLength, CBinString("4321"), 0, 3));
    EXPECT_EQ(0u, Verify(kSo, "87654321"));
    EXPECT_EQ(0u, card->UpdatePIN(kUser, kPadLength, CBinString("4321"), 0, 3));
    EXPECT_EQ(3, TriesLeft(kUser));
    EXPECT_EQ(0u, Verify(kUser, "4321"));
    // Selecting the applet again on the channel ends the SO's verification.
    ASSERT_EQ(0u, card->GetCommands()->SelectAID(Prynn23Card::Pkcs15ApplicationId()));
    EXPECT_EQ(RV_SECURITY_STATUS, card->UpdatePIN(kUser, kPadLength, CBinString("1234"), 0, 3));

    // The SO verified on another connection's channel does not count on this one.
    ASSERT_EQ(0u, card->UnlockCardAccess(false));
    locked = false;
    {
        CIntrusivePtr<CTransportAPDU> other(
            new CTransportAPDU(ReaderName(0).c_str(), std::make_shared<CPcscTransportLink>()));
        ASSERT_EQ(0u, other->Connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
        // The case means something only if the two connections have different channels, so this is
        // made sure before the SO is verified.
        ASSERT_NE(other->GetChannel(), card->GetTransport()->GetChannel());
        CJavaCardV2Commands commands(nullptr, other, CIntrusivePtr<CCardCapabilities>());
        ASSERT_EQ(0u, commands.SelectAID(Prynn23Card::Pkcs15ApplicationId()));
        EXPECT_EQ(0u, commands.VerifyPIN(kSo, kPadLength, CBinString("87654321"), 0));
    }
    ASSERT_EQ(0u, card->LockCardAccess(true, false, nullptr));
    locked = true;
    EXPECT_EQ(RV_SECURITY_STATUS, card->UpdatePIN(kUser, kPadLength, CBinString("1234"), 0, 3));
    // The value set at the start still verifies, so neither of the refused updates has changed the
    // PIN.
    EXPECT_EQ(0u, Verify(kUser, "4321"));
}

TEST_P(Jc2Bench, ExpiryShowsInTheState)
{
    ASSERT_NO_FATAL_FAILURE(Start(WithSm(CardEmu::SecureMessaging::Off)));
    EXPECT_EQ(0u, Verify(kSo, "87654321"));
    EXPECT_EQ(0u, card->ExpirePIN(kUser));
    // Expiry is a mark of its own: the tries and the initialised state stay as they were.
    EXPECT_EQ("3/3/initialised/expired", Status(kUser));
}

// Each policy version takes the parameters it carries, from a REGEDIT4 policy.
TEST_P(Jc2Bench, PoliciesFollowThePolicyVersion)
{
    // Comes first, since the path below is built from DUNVALE_HOME and the policy must land in the
    // test's own registry.
    pcsctest::UsePrivateRegistry();
    const std::string registry = std::string(getenv("DUNVALE_HOME")) + "/.morvane/registry";
    // Binary mode keeps the written line ends as they are. The stream is a temporary, closed at
    // the end of the statement, so the file is complete before Discard is called.
    std::ofstream(registry, std::ios::binary)
        << "REGEDIT4\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Dunvale\\Morvane\\2.0\\Policies\\Strict]\r\n"
           "\"P1Threshold\"=dword:00000003\r\n"
           "\"P2MinLen\"=dword:00000106\r\n"
           "\"PoliciesEnabled\"=dword:00000001\r\n"
           "\"P2ClassMask\"=dword:0000000f\r\n"
           "\"P1FullPinCheck\"=dword:00000001\r\n"
           "\"P4CharList\"=hex:61,62,63\r\n"
           "\"PoliciesEditable\"=dword:00000000\r\n\r\n";
    ASSERT_EQ(Regwrapper::ERROR_SUCCESS, Regwrapper::Discard());

    // P1Threshold gives 16, P2MinLen 35 and P4CharList 64 in each version; 2 and 37 come with
    // version 2, and 18, the full PIN check, with version 3. Of the minimum length 00000106 just
    // the low byte 06 is written.
    const struct
    {
        std::uint8_t version;
        std::string written; // parameter=value, in parameter order
    } rows[] = {
        {1, "0=00 16=03 35=06 64=616263"},
        {2, "0=00 2=01 16=03 35=06 37=0F 64=616263"},
        {3, "0=00 2=01 16=03 18=01 35=06 37=0F 64=616263"},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE("policy version " + std::to_string(row.version));
        CardEmu::Jc2Options options;
        options.policyVersion = row.version;
        ASSERT_NO_FATAL_FAILURE(Start(options));
        EXPECT_EQ(0u, Verify(kSo, "87654321"));
        CJavaCardV2Layout layout(card);
        // Before a policy is written, an unknown name is an error. The same call after Strict
        // returns 0, which shows that the name is no longer looked up.
        EXPECT_EQ(RV_FILE_NOT_FOUND, layout.SetPINPolicy(kUser, "Missing"));
        EXPECT_EQ(0u, layout.SetPINPolicy(kUser, "Strict"));
        // Written not editable: the PIN takes no policy any more.
        EXPECT_EQ(0u, layout.SetPINPolicy(kUser, "Missing"));
        std::string written;
        {
            // Held in a block of its own so that it is released before the card is unlocked and
            // removed.
            auto lock = token->Lock();
            for (const auto& [parameter, value] : applet->WrittenPolicy(kUser))
                written += (written.empty() ? "" : " ") + std::to_string(parameter) + "=" +
                           transporttest::Hex(value);
        }
        EXPECT_EQ(row.written, written);
        card->UnlockCardAccess(false);
        locked = false;
        // Each version needs a fresh token in the first reader, so the old one has to go before
        // Start inserts the next.
        RemoveCard(0);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Jc2Bench, ::testing::Bool(), ProtocolName);
