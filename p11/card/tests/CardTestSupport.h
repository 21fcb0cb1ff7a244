// What the card-layer tests share: a card manager stand-in, the test card
// family (recognised by the historical bytes of the emulated card's ATR), and
// the emulator in process behind a recording transport link.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ATR.h"
#include "DefaultCommands.h"
#include "HostStatement.h"
#include "Prynn23Smartcard.h"
#include "TestCapabilities.h"
#include "TestCommands.h"
#include "TransportTestSupport.h"
#include "cardemu/CardImage.h"
#include "cardemu/PinCommands.h"

namespace cardtest
{
using CardEmu::Bytes;
using transporttest::Bin;
using transporttest::Hex;

// A card manager for one reader whose answers the test sets.
class TestDelegate : public Prynn23Card::CPrynn23SmartcardDelegate
{
  public:
    explicit TestDelegate(std::string reader) : name(std::move(reader)) {}

    std::string name;
    bool disconnected = false; // answered once by WasDisconnected
    int forcedDisconnects = 0;
    int modifications = 0;
    // The ATR a reader monitor would know; empty: it knows of no card.
    CBinString monitorAtr;

    CBinString GetReaderName(unsigned long) override { return CBinString(name.c_str()); }
    void PostModificationEvent(unsigned long) override { ++modifications; }
    bool GetATRHist(const CBinString& atr, unsigned long, CBinString& historicalBytes) override
    {
        const CATR parsed(atr);
        if (!parsed.isValid())
            return false;
        historicalBytes = parsed.getHistoricalBytes();
        return true;
    }
    bool IsReaderUnavailable(unsigned long) override { return false; }
    bool IsCardAbsent(unsigned long) override { return false; }
    bool GetATR(unsigned long, CBinString& atr) override
    {
        atr = monitorAtr;
        return !monitorAtr.IsEmpty();
    }
    bool WasDisconnected(unsigned long) override
    {
        const bool was = disconnected;
        disconnected = false;
        return was;
    }
    void ForceDisconnect(unsigned long) override
    {
        ++forcedDisconnects;
        disconnected = true;
    }
};

// The test family, by the historical bytes of the ATR: every card is of type 0
// until detection, which may settle another type.
inline const char* const DetectsType77 = "TESTCARD77"; // no command set of its own
inline const char* const DetectsType99 = "TESTCARD99"; // a command set of its own
inline const char* const FailsDetection = "TESTNODETECT";
inline const char* const HasRawDES = "TESTRAWDES";
inline const char* const SpeaksIso = "TESTISO98"; // type 98: the default command set
inline const char* const NotRecognised = "NOTACARD";

inline CIntrusivePtr<CCardCapabilities> Recognize(const CBinString& historical, CIntrusivePtr<CTransportAPDU>)
{
    CTestCapabilities* capabilities = nullptr;
    if (historical == CBinString(NotRecognised))
        return CIntrusivePtr<CCardCapabilities>();
    if (historical == CBinString(DetectsType77))
        capabilities = new CTestCapabilities(0, 77);
    else if (historical == CBinString(DetectsType99))
        capabilities = new CTestCapabilities(0, 99);
    else if (historical == CBinString(SpeaksIso))
        capabilities = new CTestCapabilities(0, 98);
    else
        capabilities = new CTestCapabilities(0);
    capabilities->detectFails = historical == CBinString(FailsDetection);
    capabilities->rawDES = historical == CBinString(HasRawDES);
    return CIntrusivePtr<CCardCapabilities>(capabilities);
}

// The command set of card type 99: the test set under another type.
class CType99Commands : public CTestCommands
{
  public:
    using CTestCommands::CTestCommands;
    static CIntrusivePtr<CCardCommands> Make(TarskCard::CSmartcard* card,
                                             CIntrusivePtr<CTransportAPDU> transport,
                                             CIntrusivePtr<CCardCapabilities> capabilities)
    {
        return CIntrusivePtr<CCardCommands>(new CType99Commands(card, transport, capabilities));
    }
};

// Registers the factory, or finds it registered already (by the frame's
// registrars at load, when the test links them): true when it is the one in use.
template <class Registrant, class Factory> bool Registered(unsigned char cardType, Factory factory)
{
    Registrant::Register(cardType, factory);
    return Registrant::Registry().Find(cardType) == factory;
}

inline void RegisterTestFamily()
{
    static const bool registered = CCardCapabilities::Register(0, Recognize) &&
                                   CCardCommands::Register(0, CTestCommands::Make) &&
                                   CCardCommands::Register(99, CType99Commands::Make) &&
                                   CCardCommands::Register(98, CDefaultCommandsFactoryFunction);
    ASSERT_TRUE(registered);
}

inline Bytes Text(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

// The demo card with a user PIN (key reference 81, stored padded to 8 bytes with FF).
struct EmulatedCard
{
    static constexpr unsigned char PinRef = 0x81;
    static constexpr unsigned char PadLength = 8;
    static constexpr char PadByte = static_cast<char>(0xFF);

    explicit EmulatedCard(const char* historical = "DunvaleEmu", bool t0 = false)
        : card(CardEmu::Demo::MakeCard(t0)), pins(*card)
    {
        card->SetAtr(CardEmu::MakeAtr(Text(historical), !t0));
        pins.AddPin(PinRef, Padded("1234"), 3);
        // As the maker's applets do: selecting the application ends a login.
        card->AddCommand(0x00, 0xFF, 0xA4,
                         [](CardEmu::CommandContext& c) -> std::optional<CardEmu::Response>
                         {
                             if (c.apdu.p1 == 0x04)
                                 c.card.SetVerified(PinRef, false);
                             return std::nullopt;
                         });
    }
    static Bytes Padded(const char* pin)
    {
        Bytes value = Text(pin);
        value.resize(PadLength, 0xFF);
        return value;
    }

    std::shared_ptr<CardEmu::Card> card;
    CardEmu::PinCommands pins;
};

inline std::string HexOf(const Bytes& b)
{
    return Hex(b);
}

inline std::string HexOf(const char* text)
{
    return Hex(Text(text));
}

// Commands with this instruction byte, from a transcript.
inline std::vector<std::string> WithIns(const std::vector<std::string>& commands, const char* ins)
{
    std::vector<std::string> out;
    for (const std::string& c : commands)
    {
        if (c.size() >= 4 && c.compare(2, 2, ins) == 0)
            out.push_back(c);
    }
    return out;
}

// A statement of the library as a machine setting (HostStatement,
// AppletStatement); null removes the value, so the built-in one applies.
inline void SetStatementSetting(const char* valueName, const Bytes* value)
{
    Regwrapper::HKEY key = nullptr;
    Regwrapper::DWORD disposition = 0;
    ASSERT_EQ(Regwrapper::CreateKey(HKEY_LOCAL_MACHINE, Prynn23Card::HostStatementKeyPath,
                                    Regwrapper::REG_ACCESS_ALL, &key, &disposition),
              Regwrapper::ERROR_SUCCESS);
    if (value)
        ASSERT_TRUE(RegSetBinary(key, valueName, transporttest::ByteView(*value)));
    else
        Regwrapper::DeleteValue(key, valueName);
    Regwrapper::CloseKey(key);
}

// A card authenticator that says what it was given.
class RecordingAuthenticator : public TarskCard::CCredentialAuthenticator
{
  public:
    TarskCard::RV answer = 0;
    int calls = 0;
    unsigned char keyRef = 0;
    std::string pin;
    // What LoginStillHolds answers, and how often it was asked.
    bool holds = true;
    int checks = 0;

    bool LoginStillHolds() override
    {
        ++checks;
        return holds;
    }

    TarskCard::RV AuthenticateCredential(unsigned char ref, unsigned long length, const void* bytes) override
    {
        ++calls;
        keyRef = ref;
        pin.assign(static_cast<const char*>(bytes), length);
        return answer;
    }
};
} // namespace cardtest
