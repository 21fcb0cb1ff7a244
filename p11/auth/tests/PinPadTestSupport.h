// What the PIN-entry device tests share: the PC/SC test double bound as the
// library's PC/SC library, a reader of it holding an emulator card with PINs
// (in process), the double's pin-pad controls, the reader settings in the
// private registry, and the dialog library stand-in with its script and log.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DUNVALEDLG1.h"
#include "PCSC2.h"
#include "PapDevice.h"
#include "PcscTestSupport.h"
#include "RegHelpers.h"
#include "Regwrapper.h"
#include "SCardStatic.h"
#include "ScardDoublePinPad.h"
#include "TransportAPDU.h"
#include "TransportTestSupport.h"
#include "cardemu/Bytes.h"
#include "cardemu/Card.h"
#include "cardemu/PinCommands.h"

namespace pinpadtest
{
using CardEmu::Bytes;

using transporttest::Bin;
using transporttest::Hex;

// A device's result as "PC/SC code/status word" in hexadecimal.
inline std::string Outcome(const CIntrusivePtr<CTransportRetVal>& result)
{
    if (!result)
        return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%lX/%04X", result->GetPcscCode(), result->GetStatusWord());
    return text;
}

const char* const ReadersKey = "Software\\Dunvale\\Morvane\\2.0\\Readers";
const char* const ReadersKeyOld = "Software\\Dunvale\\Morvane\\1.0.9\\Readers";

// One reader key with its values; an empty protocol or a negative number leaves the value out.
inline void SetReaderKey(const char* readersKey, const std::string& name, const std::string& protocol,
                         int useCredentialManager = -1)
{
    Regwrapper::HKEY key = nullptr;
    Regwrapper::DWORD disposition = 0;
    const std::string path = std::string(readersKey) + "\\" + name;
    ASSERT_EQ(Regwrapper::ERROR_SUCCESS,
              Regwrapper::CreateKey(HKEY_LOCAL_MACHINE, path.c_str(), Regwrapper::REG_ACCESS_ALL, &key,
                                    &disposition));
    if (!protocol.empty())
    {
        EXPECT_TRUE(RegSetString(key, "Protocol", CBinString(protocol.c_str())));
    }
    if (useCredentialManager >= 0)
    {
        EXPECT_TRUE(RegSetInteger(key, "UseCredentialManager", static_cast<unsigned>(useCredentialManager)));
    }
    Regwrapper::CloseKey(key);
}

inline void SetReaderTimeout(int seconds)
{
    Regwrapper::HKEY key = nullptr;
    Regwrapper::DWORD disposition = 0;
    ASSERT_EQ(Regwrapper::ERROR_SUCCESS,
              Regwrapper::CreateKey(HKEY_LOCAL_MACHINE, ReadersKey, Regwrapper::REG_ACCESS_ALL, &key,
                                    &disposition));
    if (seconds < 0)
        Regwrapper::DeleteValue(key, "ReaderTimeout");
    else
        EXPECT_TRUE(RegSetInteger(key, "ReaderTimeout", static_cast<unsigned>(seconds)));
    Regwrapper::CloseKey(key);
}

inline void ClearReaderSettings()
{
    pcsctest::UsePrivateRegistry();
    Regwrapper::DeleteKeyTree(HKEY_LOCAL_MACHINE, ReadersKey, Regwrapper::REG_ACCESS_ALL);
    Regwrapper::DeleteKeyTree(HKEY_LOCAL_MACHINE, ReadersKeyOld, Regwrapper::REG_ACCESS_ALL);
}

// An emulator card with PIN 0x81 in process, answering through the double.
struct EmulatedCard
{
    static constexpr unsigned char PinRef = 0x81;
    explicit EmulatedCard(const Bytes& pin, int tries = 3) : card(Bytes{0x3B, 0x02, 0x14, 0x50}), pins(card)
    {
        pins.AddPin(PinRef, pin, tries);
    }
    static unsigned long Answer(void* self, const unsigned char* command, unsigned long length,
                                unsigned char* response, unsigned long room)
    {
        const Bytes r = static_cast<EmulatedCard*>(self)->card.Transmit(Bytes(command, command + length));
        const unsigned long n = r.size() < room ? r.size() : room;
        std::copy(r.begin(), r.begin() + n, response);
        return n;
    }
    // MANAGE CHANNEL: opening gives channel 1, closing closes the one named.
    void OfferChannels()
    {
        card.AddCommand(0x00, 0xFC, 0x70,
                        [](CardEmu::CommandContext& c) -> std::optional<CardEmu::Response>
                        {
                            if (c.apdu.p1 == 0x80)
                            {
                                c.card.CloseChannel(c.apdu.p2);
                                return CardEmu::Response(0x9000);
                            }
                            c.card.OpenChannel(1);
                            return CardEmu::Response(Bytes{0x01}, 0x9000);
                        });
    }
    std::vector<std::string> Received() const
    {
        std::vector<std::string> out;
        for (const Bytes& b : card.ReceivedCommands())
            out.push_back(Hex(b));
        return out;
    }
    CardEmu::Card card;
    CardEmu::PinCommands pins;
};

// The double's pin-pad controls.
struct PinPadControls
{
    decltype(&ScardDoubleSetCard) SetCard = nullptr;
    decltype(&ScardDoubleSetFeatures) SetFeatures = nullptr;
    decltype(&ScardDoubleSetFeatureBytes) SetFeatureBytes = nullptr;
    decltype(&ScardDoubleSetKeypad) SetKeypad = nullptr;
    decltype(&ScardDoubleSetKeyScript) SetKeyScript = nullptr;
    decltype(&ScardDoubleSetFinishReply) SetFinishReply = nullptr;
    decltype(&ScardDoubleControlLog) ControlLog = nullptr;
    decltype(&ScardDoubleClearControlLog) ClearControlLog = nullptr;

    bool Resolve(void* library)
    {
        Get(library, SetCard, "ScardDoubleSetCard");
        Get(library, SetFeatures, "ScardDoubleSetFeatures");
        Get(library, SetFeatureBytes, "ScardDoubleSetFeatureBytes");
        Get(library, SetKeypad, "ScardDoubleSetKeypad");
        Get(library, SetKeyScript, "ScardDoubleSetKeyScript");
        Get(library, SetFinishReply, "ScardDoubleSetFinishReply");
        Get(library, ControlLog, "ScardDoubleControlLog");
        Get(library, ClearControlLog, "ScardDoubleClearControlLog");
        return SetCard && SetFeatures && SetFeatureBytes && SetKeypad && SetKeyScript && SetFinishReply &&
               ControlLog && ClearControlLog;
    }
    // One line per control call: code, blank, input in hexadecimal.
    std::vector<std::string> Log(const char* reader) const
    {
        std::string text(ControlLog(reader, nullptr, 0) + 1, '\0');
        ControlLog(reader, &text[0], text.size());
        text.resize(text.size() - 1);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    template <typename Fn> static void Get(void* library, Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(dlsym(library, name));
    }
};

// The control code the double gives feature tag t.
inline unsigned long FeatureCode(unsigned tag)
{
    return 0x42330000 + tag;
}

// The dialog library stand-in of one version (0: none at all), with a fresh
// script and log for each test.
class DialogStandIn
{
  public:
    explicit DialogStandIn(const char* path, const std::string& script = std::string())
    {
        CDUNVALEDLG1::SetLibraryName(path);
        char pattern[] = "/tmp/dvdlglog-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0)
            close(fd);
        log_ = pattern;
        setenv("DUNVALE_DLG_LOG", log_.c_str(), 1);
        setenv("DUNVALE_DLG_SCRIPT", script.c_str(), 1);
        unsetenv("DUNVALE_DLG_SCRIPT_POS");
    }
    ~DialogStandIn()
    {
        CDUNVALEDLG1::SetLibraryName(nullptr);
        unsetenv("DUNVALE_DLG_LOG");
        unsetenv("DUNVALE_DLG_SCRIPT");
        unsetenv("DUNVALE_DLG_SCRIPT_POS");
        unlink(log_.c_str());
    }
    std::vector<std::string> Log() const
    {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string LogText() const
    {
        std::string all;
        for (const std::string& l : Log())
            all += l + "\n";
        return all;
    }

  private:
    std::string log_;
};

// A reader of the double with an emulator card, connected through the library's PC/SC binding.
class DoubleReaderTest : public ::testing::Test
{
  protected:
    static constexpr const char* Reader = "Dunvale PinPad 00 00";

    void SetUp() override
    {
        ClearReaderSettings();
        pcsctest::SetSCardName(DUNVALE_SCARD_DOUBLE);
        ASSERT_NE(nullptr, CSCardStatic::Initialize());
        ASSERT_TRUE(scard.Open());
        ASSERT_TRUE(pad.Resolve(scard.library));
        scard.Reset();
        PCSC2ForgetAll();
        RegisterPapDevices();
    }
    void TearDown() override
    {
        // The connection goes first: closing it may still talk to its card.
        transport = CIntrusivePtr<CTransportAPDU>();
        scard.Reset();
        cards.clear();
        PCSC2ForgetAll();
        CSCardStatic::Finalize();
        ClearReaderSettings();
    }
    static void PCSC2ForgetAll() { PCSC2ForgetReader(CBinString()); }

    // A card that lives until the test's connection is gone.
    EmulatedCard& NewCard(const Bytes& pin, int tries = 3)
    {
        cards.push_back(std::make_unique<EmulatedCard>(pin, tries));
        return *cards.back();
    }

    // The reader with `card` in it, connected.
    void Insert(EmulatedCard& card, const char* reader = Reader)
    {
        scard.AddReader(reader);
        const Bytes atr = card.card.Atr();
        scard.InsertCard(reader, atr.data(), atr.size());
        pad.SetCard(reader, &EmulatedCard::Answer, &card);
        transport = new CTransportAPDU(CBinString(reader));
        ASSERT_EQ(0u, transport->Connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
        card.card.ClearReceivedCommands();
    }

    pcsctest::ScardDouble scard;
    PinPadControls pad;
    CIntrusivePtr<CTransportAPDU> transport;
    std::vector<std::unique_ptr<EmulatedCard>> cards;
};
} // namespace pinpadtest
