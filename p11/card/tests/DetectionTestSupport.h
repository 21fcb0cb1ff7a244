// What the recognition tests share: the catch-all registered as the library
// registers it, the emulated identities with the library's statements, and the
// commands a recognition sends, as hexadecimal text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppletStatement.h"
#include "BytesTestSupport.h"
#include "DefaultCommands.h"
#include "HostStatement.h"
#include "JavaCardCapabilities.h"
#include "TransportTestSupport.h"
#include "cardemu/MakerApplet.h"

namespace detecttest
{
using CardEmu::Bytes;
using transporttest::Hex;
using Strings = std::vector<std::string>;

// The Java Card v2 command set as far as the capabilities ask it.
class CAppletCommands : public CDefaultCommands
{
  public:
    using CDefaultCommands::CDefaultCommands;
    static CIntrusivePtr<CCardCommands> Make(TarskCard::CSmartcard* card,
                                             CIntrusivePtr<CTransportAPDU> transport,
                                             CIntrusivePtr<CCardCapabilities> capabilities)
    {
        return CIntrusivePtr<CCardCommands>(new CAppletCommands(card, transport, capabilities));
    }
    RV GetAppletCapability(unsigned char capability) override
    {
        return capability == 1 ? 0 : CDefaultCommands::GetAppletCapability(capability);
    }
};

inline void RegisterCatchAll()
{
    static const bool registered = CCardCapabilities::Register(0, CJavaCardCapabilitiesFactoryFunction) &&
                                   CCardCommands::Register(0, CDefaultCommandsFactoryFunction) &&
                                   CCardCommands::Register(25, CAppletCommands::Make);
    ASSERT_TRUE(registered);
}

using bytestest::ToBytes;

inline CardEmu::MakerAppletIdentity Identity(std::uint8_t cardType)
{
    return CardEmu::MakerAppletType(cardType, ToBytes(Prynn23Card::GetAppletStatement()),
                                    ToBytes(Prynn23Card::GetHostStatement()));
}

inline std::string Lc(const Bytes& data)
{
    return Hex(Bytes{static_cast<std::uint8_t>(data.size())}) + Hex(data);
}

// The commands of a recognition, on the basic channel unless cla says otherwise.
struct Apdus
{
    std::string cla = "00";

    // The host statement to an applet found already selected: no answer is expected.
    std::string StatementToSelectedApplet() const
    {
        return cla + "DA0100" + Lc(ToBytes(Prynn23Card::GetHostStatement()));
    }
    std::string SelectOdf() const { return cla + "A4000C025031"; }
    std::string SelectPkcs15() const { return cla + "A40400" + Lc(CardEmu::Pkcs15Aid()) + "00"; }
    std::string PutData() const
    {
        return cla + "DA0100" + Lc(ToBytes(Prynn23Card::GetHostStatement())) + "00";
    }
    std::string SelectApplet() const { return cla + "A40400" + Lc(CardEmu::MakerAppletAid()) + "00"; }
    std::string SelectMF() const { return cla + "A4000C023F00"; }
    static std::string OlderCardInfo() { return "80F600010A"; }
    static std::string OlderSerial() { return "80F6000008"; }
    static std::string CardInfo() { return "00CA01010A"; }
    static std::string Serial() { return "00CA010008"; }
    static std::string CapabilityBits() { return "00CA010500"; }
    static std::string PinPolicy() { return "8054010100"; }
    static std::string UnwrapProbe() { return "803C0000"; }
    static std::string OpenChannel() { return "0070000001"; }
    static std::string ModelString() { return "B0E6000008"; }
};

inline Strings Received(const CardEmu::Card& card)
{
    Strings out;
    for (const Bytes& apdu : card.ReceivedCommands())
        out.push_back(Hex(apdu));
    return out;
}
} // namespace detecttest
