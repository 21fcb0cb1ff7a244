// Through pcscd, with the emulator's demo PKCS#15 token behind a FINREAD-like
// keypad (dunvale-cardemu --pkcs15 --keypad 1234 in virtual reader 0): the
// reader's registry key names the FINREAD protocol, so the device sends the
// plain command with pad bytes and the reader puts the PIN in; a PIN typed on
// the host still verifies as before. Run by ctest with that card inserted.
#include <gtest/gtest.h>
#include <winscard.h>

#include <cstring>
#include <string>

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
