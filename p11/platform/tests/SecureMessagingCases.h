// Secure messaging checks shared by the in-process and the pcscd tests: one
// command under a one-time SCP02 channel, checked by the emulated card.
#pragma once

#include "TransportCases.h"

#include <algorithm>
#include <optional>

namespace transporttest
{
// A connected transport on a test card, with the APDUs it sent.
struct SecureBench
{
    CTransportAPDU& transport;
    RecordingLink& recorder;
    TestCard& card;
    bool t0;
};

inline const Bytes& TestKeys()
{
    static const Bytes keys = CardEmu::TestStaticKeys().enc;
    return keys;
}

// What the support library gets as card data and looks the card's entry up by.
inline Bytes CardKeyOf(const CardEmu::JavaCardProfile& p)
{
    Bytes key = p.chipId;
    key.insert(key.end(), p.cardInfo.begin(), p.cardInfo.end());
    return key;
}

// The scratch file (SFI 4 of the demo application) becomes current.
inline void SelectDemoApplication(SecureBench& b)
{
    const Bytes aid = CardEmu::Demo::Aid();
    ASSERT_EQ(0u, b.transport.TransmitChannel(0x00A4040C, CBinString(aid.data(), aid.size())));
    b.recorder.Clear();
}

inline std::string ScratchContents(SecureBench& b, std::size_t n)
{
    auto lock = b.card.card->Lock();
    const Bytes& data = b.card.card->Fs().Find({CardEmu::Demo::kAppDf, CardEmu::Demo::kScratchEf})->data();
    return Hex(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
}

inline bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The handshake and the wrapped command as the card saw them: GET DATA of the
// card information and of the chip identifier, INITIALIZE UPDATE (fetched with
// GET RESPONSE under T=0), EXTERNAL AUTHENTICATE, then the wrapped command.
inline void ExpectHandshake(const SecureBench& b, const std::vector<Apdu>& seen, std::uint8_t channel,
                            std::size_t upTo)
{
    const std::string ch = CardEmu::ToHex({channel}, '\0');
    const std::string gp = CardEmu::ToHex({static_cast<std::uint8_t>(0x80 | channel)}, '\0');
    const std::string gpSm = CardEmu::ToHex({static_cast<std::uint8_t>(0x84 | channel)}, '\0');
    const CardEmu::JavaCardProfile& p = b.card.platform->Profile();
    std::vector<std::pair<std::string, std::string>> expected = {
        {ch + "CA01010A", Hex(p.cardInfo) + "9000"},
        {ch + "CA010304", Hex(p.chipId) + "9000"},
    };
    if (b.t0)
    {
        expected.push_back({gp + "50000008", "611C"});
        expected.push_back({ch + "C000001C", ""});
    }
    else
    {
        expected.push_back({gp + "50000008", ""});
    }
    // Security level 03: C-MAC and the data enciphered.
    expected.push_back({gpSm + "82030010", "9000"});
    ASSERT_GE(seen.size(), std::min(upTo, expected.size()));
    for (std::size_t i = 0; i < expected.size() && i < upTo; ++i)
    {
        SCOPED_TRACE("APDU " + std::to_string(i) + " " + seen[i].command);
        EXPECT_TRUE(StartsWith(seen[i].command, expected[i].first));
        if (!expected[i].second.empty())
        {
            EXPECT_EQ(expected[i].second, seen[i].response);
        }
    }
    // INITIALIZE UPDATE carries the 8-byte host challenge; its answer is 28 bytes.
    const std::size_t init = 2;
    EXPECT_EQ(5u + 8u + (b.t0 ? 0u : 1u), seen[init].command.size() / 2);
    const std::string& initAnswer = b.t0 ? seen[init + 1].response : seen[init].response;
    EXPECT_EQ(28u + 2u, initAnswer.size() / 2);
}

inline std::size_t HandshakeLength(const SecureBench& b)
{
    return b.t0 ? 5 : 4;
}

// Five APDUs (six under T=0) and the card accepts the wrapped UPDATE BINARY,
// which it refuses in the clear; the data travels enciphered.
inline void CheckSecuredCommandAccepted(SecureBench& b, std::uint8_t channel)
{
    StoreStaticKeys(&TestKeys());
    SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_TRUE(library.Loaded());
    if (channel != 0)
    {
        ASSERT_TRUE(b.transport.OpenChannel());
        ASSERT_EQ(channel, b.transport.GetChannel());
    }
    ASSERT_NO_FATAL_FAILURE(SelectDemoApplication(b));

    EXPECT_EQ(18u, b.transport.TransmitChannel(0x00D68400, Bin("CAFE0123")));
    b.recorder.Clear();

    EXPECT_EQ(0u, b.transport.SecureTransmitChannel(0x00D68400, Bin("CAFE0123")));
    EXPECT_EQ(0x9000, b.transport.GetLastResult()->GetStatusWord());
    const std::vector<Apdu> seen = b.recorder.Transcript();
    ASSERT_EQ(HandshakeLength(b) + 1, seen.size());
    ExpectHandshake(b, seen, channel, seen.size());
    const std::string sm = CardEmu::ToHex({static_cast<std::uint8_t>(0x04 | channel)}, '\0');
    // One block of cryptogram and the MAC.
    EXPECT_TRUE(StartsWith(seen.back().command, sm + "D6840010")) << seen.back().command;
    EXPECT_EQ(5u + 8u + 8u, seen.back().command.size() / 2);
    EXPECT_EQ(std::string::npos, seen.back().command.find("CAFE0123", 10)) << seen.back().command;
    EXPECT_EQ("9000", seen.back().response);

    EXPECT_EQ("CAFE0123", ScratchContents(b, 4));
    auto lock = b.card.card->Lock();
    EXPECT_EQ(1u, b.card.platform->AcceptedWraps());
    EXPECT_TRUE(b.card.platform->SessionOpen(channel));
    // A channel that worked keeps the library loaded.
    EXPECT_NE(nullptr, jclib::JC_Wrap);
}

// A wrapped command changed on the way is refused, and the library let go.
inline void CheckTamperedWrapRefused(SecureBench& b)
{
    StoreStaticKeys(&TestKeys());
    SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_NO_FATAL_FAILURE(SelectDemoApplication(b));
    b.recorder.SetRewrite(
        [](Bytes& command)
        {
            if ((command[0] & 0x04) != 0 && command[1] == 0xD6)
                command.back() ^= 0x01;
        });
    EXPECT_EQ(18u, b.transport.SecureTransmitChannel(0x00D68400, Bin("CAFE0123")));
    b.recorder.SetRewrite(nullptr);
    EXPECT_EQ(0x6982, b.transport.GetLastResult()->GetStatusWord());
    EXPECT_EQ(HandshakeLength(b) + 1, b.recorder.Transcript().size());
    EXPECT_EQ("00000000", ScratchContents(b, 4));
    {
        auto lock = b.card.card->Lock();
        EXPECT_EQ(0u, b.card.platform->AcceptedWraps());
        EXPECT_EQ(1u, b.card.platform->RefusedWraps());
        EXPECT_FALSE(b.card.platform->SessionOpen(0));
    }
    EXPECT_EQ(nullptr, jclib::JC_Wrap);
}

// The three failures of the binding: no library (21), no JC_Wrap (3), and a
// JC_Wrap that fails (no channel, after the handshake, with nothing wrapped sent).
inline void CheckBindingFailures(SecureBench& b)
{
    StoreStaticKeys(&TestKeys());
    ASSERT_NO_FATAL_FAILURE(SelectDemoApplication(b));
    {
        SupportLibrary none;
        EXPECT_EQ(21u, b.transport.SecureTransmitChannel(0x00D68400, Bin("CAFE0123")));
        EXPECT_TRUE(b.recorder.Transcript().empty());
    }
    {
        SupportLibrary withoutWrap(DUNVALEJC_WITHOUT_WRAP_LIBRARY);
        ASSERT_TRUE(withoutWrap.Loaded());
        EXPECT_EQ(3u, b.transport.SecureTransmitChannel(0x00D68400, Bin("CAFE0123")));
        EXPECT_TRUE(b.recorder.Transcript().empty());
        EXPECT_EQ(nullptr, jclib::JC_IsAJavaCard);
    }
    {
        SupportLibrary failingWrap(DUNVALEJC_FAILING_WRAP_LIBRARY);
        ASSERT_TRUE(failingWrap.Loaded());
        EXPECT_EQ(TarskCard::RV_SECURE_CHANNEL,
                  b.transport.SecureTransmitChannel(0x00D68400, Bin("CAFE0123")));
        const std::vector<Apdu> seen = b.recorder.Transcript();
        EXPECT_EQ(HandshakeLength(b), seen.size());
        ExpectHandshake(b, seen, 0, seen.size());
        EXPECT_EQ(nullptr, jclib::JC_IsAJavaCard);
    }
    EXPECT_EQ("00000000", ScratchContents(b, 4));
}

// Keys: the card's own registry entry before the machine's key set; a card the
// library has no keys for, or wrong ones, gets no further than the library's check.
inline void CheckKeySources(SecureBench& b)
{
    SupportLibrary library(DUNVALEJC_LIBRARY);
    ASSERT_NO_FATAL_FAILURE(SelectDemoApplication(b));
    const Bytes cardKey = CardKeyOf(b.card.platform->Profile());
    const Bytes wrong(16, 0x11);

    // Neither the 9000 of the channel's own commands nor a key value is left behind: the
    // transport's last status word is no answer, and one line names the keys at fault.
    const struct
    {
        const char* name;
        std::optional<Bytes> keys;
        std::size_t sent;
        const char* line;
    } refused[] = {
        {"no keys", std::nullopt, 2,
         "no usable channel keys (EncKey missing or unreadable, MacKey missing or unreadable, DekKey missing "
         "or unreadable under "},
        {"short keys", Bytes(8, 0x40), 2,
         "(EncKey not 16 bytes, MacKey not 16 bytes, DekKey not 16 bytes under "},
        {"wrong keys", wrong, HandshakeLength(b) - 1,
         "the card does not hold the channel keys EncKey, MacKey, DekKey"},
    };
    StoreStaticKeys(nullptr, cardKey);
    for (const auto& c : refused)
    {
        SCOPED_TRACE(c.name);
        b.recorder.Clear();
        StoreStaticKeys(c.keys ? &*c.keys : nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(TarskCard::RV_SECURE_CHANNEL, b.transport.SecureTransmitChannel(0x00D68400, Bin("01")));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.sent, b.recorder.Transcript().size());
        EXPECT_EQ(0, b.transport.GetLastResult()->GetStatusWord());
        EXPECT_NE(said.find(c.line), std::string::npos) << said;
        EXPECT_EQ(1, std::count(said.begin(), said.end(), '\n')) << said;
        if (c.keys)
        {
            EXPECT_EQ(said.find(Hex(*c.keys)), std::string::npos) << said;
        }
    }

    b.recorder.Clear();
    StoreStaticKeys(&TestKeys(), cardKey);
    EXPECT_EQ(0u, b.transport.SecureTransmitChannel(0x00D68400, Bin("03")));
    EXPECT_EQ(HandshakeLength(b) + 1, b.recorder.Transcript().size());
    EXPECT_EQ("03", ScratchContents(b, 1));
    StoreStaticKeys(nullptr, cardKey);
}

// What fits: Lc is one byte, so 239 plain bytes (a 240-byte cryptogram and the
// MAC, 248) go and 240 do not (no channel, nothing wrapped sent); 256 are refused before
// the library is asked (10).
inline void CheckSecuredLengths(SecureBench& b)
{
    StoreStaticKeys(&TestKeys());
    SupportLibrary library(DUNVALEJC_LIBRARY);
    EXPECT_EQ(0u, b.transport.SecureTransmitChannel(0x80E40000, Bin(Repeat("A5", 239))));
    EXPECT_EQ("84E40000F8", b.recorder.Transcript().back().command.substr(0, 10));
    b.recorder.Clear();
    EXPECT_EQ(TarskCard::RV_SECURE_CHANNEL,
              b.transport.SecureTransmitChannel(0x80E40000, Bin(Repeat("A5", 240))));
    EXPECT_EQ(HandshakeLength(b), b.recorder.Transcript().size());
    b.recorder.Clear();
    EXPECT_EQ(10u, b.transport.SecureTransmitChannel(0x80E40000, Bin(Repeat("A5", 256))));
    EXPECT_TRUE(b.recorder.Transcript().empty());
}
} // namespace transporttest
