// Through pcscd, with a token behind the emulator's FINREAD-like keypad
// (dunvale-cardemu --keypad 1234 in virtual reader 0): the reader's registry
// key names the FINREAD protocol, so the device sends the plain command with
// pad bytes and the reader puts the PIN in; a PIN typed on the host still
// verifies as before. ctest runs the PKCS#15 demo token's test with --pkcs15
// and the Java Card v2 token's with --jc2 --pkcs15.
#include <gtest/gtest.h>
#include <winscard.h>

#include <cstring>
#include <string>

#include "AppletStatement.h"
#include "CardAuthenticationJavaCardV2.h"
#include "CardTestSupport.h"
#include "DefaultCommands.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "PinPadTestSupport.h"
#include "SCardTable.h"

using namespace pinpadtest;

namespace
{
// vpcd's first reader as pcscd names it.
std::string FirstVirtualReader()
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return std::string();
    char names[4096];
    DWORD length = sizeof names;
    std::string found;
    if (SCardListReaders(context, nullptr, names, &length) == SCARD_S_SUCCESS)
        for (const char* p = names; *p; p += std::strlen(p) + 1)
            if (std::string(p).rfind("Virtual PCD", 0) == 0 &&
                std::string(p).find(" 00 00") != std::string::npos)
                found = p;
    SCardReleaseContext(context);
    return found;
}

class FinreadKeypad : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ClearReaderSettings();
        HookupStaticSCard();
        RegisterPapDevices();
        reader = FirstVirtualReader();
        ASSERT_FALSE(reader.empty()) << "no card in vpcd's first reader";
        SetReaderKey(ReadersKey, "Virtual PCD", "FINREAD");
        transport = new CTransportAPDU(CBinString(reader.c_str()));
        ASSERT_EQ(0u, transport->Connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
        ASSERT_EQ(0u, transport->Transmit(0x00A4040C, Bin("A000000063504B43532D3135")));
    }
    void TearDown() override
    {
        transport = CIntrusivePtr<CTransportAPDU>();
        ClearReaderSettings();
    }
    CIntrusivePtr<CTransportRetVal> Verify(const char* body)
    {
        const CIntrusivePtr<CPapDevice> device =
            CPapDevice::Create(transport, CIntrusivePtr<CCardCapabilities>());
        EXPECT_TRUE(device && dynamic_cast<CPapDeviceFinread*>(device.get()));
        struct_pin_info info = {4, 8, 0, PIN_KIND_NORMAL, true, 0};
        return device ? device->VerifyPin(0x00200082, Bin(body), &info) : CIntrusivePtr<CTransportRetVal>();
    }

    std::string reader;
    CIntrusivePtr<CTransportAPDU> transport;
};
} // namespace

TEST_F(FinreadKeypad, PadBytesGetTheKeypadPinAndTypedPinsVerifyAsBefore)
{
    const CIntrusivePtr<CTransportRetVal> padBytes = Verify("FFFFFFFFFFFFFFFF");
    ASSERT_TRUE(padBytes);
    EXPECT_TRUE(padBytes->SUCCESS()) << std::hex << padBytes->GetStatusWord();

    const CIntrusivePtr<CTransportRetVal> wrong = Verify("39393939FFFFFFFF");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(0x63C2, wrong->GetStatusWord()) << "a typed PIN is left as typed";

    const CIntrusivePtr<CTransportRetVal> typed = Verify("31323334FFFFFFFF");
    ASSERT_TRUE(typed);
    EXPECT_TRUE(typed->SUCCESS()) << std::hex << typed->GetStatusWord();
}

// The Java Card v2 family's card authentication hands the device its VERIFY
// with pad bytes; through the FINREAD reader that logs the user in.
TEST(Jc2FinreadKeypad, CardAuthenticationLogsInThroughTheReader)
{
    // The frame's registrars, linked with the family, may have registered them at load.
    static const bool registered =
        cardtest::Registered<CCardCapabilities>(0, CJavaCardCapabilitiesFactoryFunction) &&
        cardtest::Registered<CCardCommands>(0, CDefaultCommandsFactoryFunction) &&
        cardtest::Registered<CCardCommands>(25, CJavaCardV2CommandsFactoryFunction) &&
        cardtest::Registered<CCardAuthentication>(25, CCardAuthenticationJavaCardV2FactoryFunction);
    ASSERT_TRUE(registered);
    ClearReaderSettings();
    HookupStaticSCard();
    RegisterPapDevices();
    const std::string reader = FirstVirtualReader();
    ASSERT_FALSE(reader.empty()) << "no card in vpcd's first reader";
    SetReaderKey(ReadersKey, "Virtual PCD", "FINREAD");

    cardtest::TestDelegate delegate(reader);
    Prynn23Card::CPrynn23Smartcard card(&delegate, 0);
    ASSERT_EQ(0u, card.RequestCard(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, true));
    ASSERT_EQ(25, card.GetCapabilities()->GetCardType());
    ASSERT_EQ(0u, card.SelectAID(Prynn23Card::Pkcs15ApplicationId(), 0));
    ASSERT_EQ(0u, card.LockCardAccess(true, false, nullptr));
    const CIntrusivePtr<CCardAuthentication> auth = CCardAuthentication::Create(&card);
    ASSERT_TRUE(auth);
    const CIntrusivePtr<CPapDevice> device = CPapDevice::Create(card.GetTransport(), card.GetCapabilities());
    ASSERT_TRUE(device && dynamic_cast<CPapDeviceFinread*>(device.get()));
    CIntrusivePtr<CAuthenticationDevice> asDevice(device);

    const unsigned char user = 2;
    CIntrusivePtr<CTransportRetVal> result = auth->VerifyPin(asDevice, user, 8, 0x00);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->SUCCESS()) << std::hex << result->GetPcscCode() << "/" << result->GetStatusWord();
    // The card's own word on the PIN: VERIFY without data.
    EXPECT_EQ(0u, card.GetTransport()->SignalChannel(0x00200000 | user));
    EXPECT_EQ(0x9000, card.GetTransport()->GetLastResult()->GetStatusWord()) << "logged in";

    const unsigned char typed[] = {'1', '2', '3', '4'};
    result = auth->VerifyPin(asDevice, user, 8, 0x00, typed, sizeof typed);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->SUCCESS()) << "a typed PIN verifies as before";
    card.UnlockCardAccess(false);
    ClearReaderSettings();
}
