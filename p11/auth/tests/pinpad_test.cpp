// PC/SC part 10 pin pads on the PC/SC test double, whose reader holds an
// emulator card and puts the keypad's PIN into the command as a CCID reader
// does: each PIN format verifies on the card, a change, the key conversations
// with the dialog library stand-in, and the driver's edge cases.
#include <algorithm>
#include <ostream>

#include "PinPadTestSupport.h"

using namespace pinpadtest;

namespace
{
// With these two features the reader runs the whole PIN entry in one control call, so tests using
// this list need neither a key script nor a dialog.
const unsigned char DirectFeatures[] = {FEATURE_VERIFY_PIN_DIRECT, FEATURE_MODIFY_PIN_DIRECT};
// Here the host starts the entry, polls for keys and asks for the result in separate calls, and
// shows a dialog meanwhile. Host abort is what lets the dialog be cancelled: a list without it
// makes the dialog open with abortable=0.
const unsigned char ConversationFeatures[] = {FEATURE_VERIFY_PIN_START, FEATURE_VERIFY_PIN_FINISH,
                                              FEATURE_MODIFY_PIN_START, FEATURE_MODIFY_PIN_FINISH,
                                              FEATURE_GET_KEY_PRESSED,  FEATURE_HOST_ABORT};

// Takes the way through CPapDevice::Create, so the reader has to be recognised as a pin pad first,
// unlike PinPadReader::Device(), which builds the device directly. The PIN description comes by
// value because VerifyPin wants a pointer it can write through.
CIntrusivePtr<CTransportRetVal> Verify(const CIntrusivePtr<CTransportAPDU>& transport, const CBinString& body,
                                       struct_pin_info info)
{
    const CIntrusivePtr<CPapDevice> device =
        CPapDevice::Create(transport, CIntrusivePtr<CCardCapabilities>());
    // Create may answer with another kind of device, which would test the wrong path. The failure
    // is recorded without ending the test, and the caller gets a null result.
    if (!device || !dynamic_cast<CPapDevicePin*>(device.get()))
    {
        ADD_FAILURE() << "no part 10 device";
        return CIntrusivePtr<CTransportRetVal>();
    }
    // The header reads CLA 00, INS 20, P1 00, P2 81. The device is released on return, so what it
    // does on closing is already in the logs the caller reads.
    return device->VerifyPin(0x00200081, body, &info);
}

// Only a match at position 0 counts. A control code therefore finds its log line whatever data
// follows, but not a line that merely contains the same digits further on.
bool Contains(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A 32-bit number as four bytes, least significant first.
std::string LittleHex4(unsigned long n)
{
    // 21, for example, gives "15000000". Sixteen characters leave room for the eight digits and
    // the final zero.
    char text[16];
    std::snprintf(text, sizeof text, "%02lX%02lX%02lX%02lX", n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF,
                  (n >> 24) & 0xFF);
    return text;
}

// Written as eight upper-case hex digits, the form in which a line of the control log begins, so
// the result can serve as a prefix for Contains or as the start of a whole line.
std::string Code(unsigned tag)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08lX", FeatureCode(tag));
    return text;
}

// One PIN format seen from each side: the block handed to the device, the format bytes the reader
// should be given, and the command the card should end up with.
struct FormatRow
{
    const char* name;
    // False does not always shorten the command: the unpadded BCD row still sends eight bytes,
    // while the unpadded ASCII and binary rows send just the PIN.
    bool padded;
    uint8_t encoding;
    // The PIN block before entry. The reader writes the PIN over it from the left, and what it
    // leaves untouched is the padding.
    const char* body;
    const char* formatBytes; // bmFormatString, bmPINBlockString, bmPINLengthFormat
    const char* stored;      // the PIN as the card compares it
    const char* command;     // what the card receives for PIN 1234
};

// GoogleTest finds this overload by argument type and prints the row's name in messages instead of
// the raw bytes of the structure.
void PrintTo(const FormatRow& row, std::ostream* os)
{
    *os << row.name;
}

// In the BCD rows PIN 1234 turns 2FFFFFFFFFFFFFFF into 241234FFFFFFFFFF: the second half-byte
// becomes the length 4 and the digits follow, two to a byte. In the two rows with the length in Lc
// the card receives 04 and four bytes, not 08 and eight.
const FormatRow FormatRows[] = {
    {"padded_ascii", true, 0, "FFFFFFFFFFFFFFFF", "820800", "31323334FFFFFFFF", "002000810831323334FFFFFFFF"},
    {"padded_bcd_format_2", true, 1, "2FFFFFFFFFFFFFFF", "894604", "241234FFFFFFFFFF",
     "0020008108241234FFFFFFFFFF"},
    {"padded_binary", true, 2, "FFFFFFFFFFFFFFFF", "800000", "01020304FFFFFFFF",
     "002000810801020304FFFFFFFF"},
    {"unpadded_ascii_length_in_lc", false, 0, "FFFFFFFFFFFFFFFF", "820014", "31323334", "002000810431323334"},
    {"unpadded_bcd", false, 1, "2FFFFFFFFFFFFFFF", "894004", "241234FFFFFFFFFF",
     "0020008108241234FFFFFFFFFF"},
    {"unpadded_binary_length_in_lc", false, 2, "FFFFFFFFFFFFFFFF", "800014", "01020304",
     "002000810401020304"},
};

class Formats : public DoubleReaderTest, public ::testing::WithParamInterface<FormatRow>
{
};
} // namespace

TEST_P(Formats, KeypadPinVerifiesOnTheCard)
{
    // A wrong PIN goes first. Without it a card that accepted anything would pass, and the right
    // PIN's 9000 would prove nothing about the format.
    const FormatRow& row = GetParam();
    EmulatedCard& card = NewCard(CardEmu::FromHex(row.stored));
    Insert(card);
    pad.SetFeatures(Reader, DirectFeatures, sizeof DirectFeatures);
    // The first two numbers are the minimum and maximum PIN length, which appear in the structure
    // in the opposite order as 0804.
    const struct_pin_info info = {4, 8, row.encoding, PIN_KIND_NORMAL, row.padded, 0};

    pad.SetKeypad(Reader, "9999");
    // Outcome shows the PC/SC code, then the status word. Code 0 with 63C2 means that the exchange
    // worked and the card refused the PIN with two tries left.
    EXPECT_EQ("0/63C2", Outcome(Verify(transport, Bin(row.body), info)));
    pad.SetKeypad(Reader, "1234");
    // Only the control log is emptied. The card keeps its list of commands, so the wrong PIN is
    // entry 0 and the right one entry 1.
    pad.ClearControlLog(Reader);
    EXPECT_EQ("0/9000", Outcome(Verify(transport, Bin(row.body), info)));
    ASSERT_EQ(2u, card.Received().size());
    EXPECT_EQ(row.command, card.Received()[1]);

    // The structure: time-out 30 twice, the format row, max 8 and min 4, validation 3, one message.
    const std::vector<std::string> log = pad.Log(Reader);
    ASSERT_FALSE(log.empty());
    const std::string structure = log.back();
    // The length covers four header bytes, Lc and the block: 8 + 5 = 13, logged as 0D000000. It
    // describes the template, so it stays 13 with Lc 08 even in rows where the card then receives
    // only four data bytes.
    EXPECT_EQ(Code(FEATURE_VERIFY_PIN_DIRECT) + " 1E1E" + row.formatBytes + "08040301000000000000" +
                  LittleHex4(Bin(row.body).Length() + 5) + "00200081" + "08" + row.body,
              structure);
}

// The row names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Part10, Formats, ::testing::ValuesIn(FormatRows),
                         [](const ::testing::TestParamInfo<FormatRow>& info)
                         { return std::string(info.param.name); });

namespace
{
class PinPadReader : public DoubleReaderTest
{
  protected:
    // Builds the device without Create, so a test can use a reader that detection would turn down.
    // Each call makes a new device, and nothing kept in one carries over to the next call.
    CIntrusivePtr<CPapDevicePin> Device()
    {
        return CIntrusivePtr<CPapDevicePin>(
            new CPapDevicePin(transport, CIntrusivePtr<CCardCapabilities>(),
                              pin_device_t{3, LoadPCSC2, UnloadPCSC2, PCSC2ChangePin, PCSC2VerifyPin}));
    }
    // Tests copy this before use, since the device writes the time-out back into the description
    // it is given.
    const struct_pin_info padded = {4, 8, 0, PIN_KIND_NORMAL, true, 0};
    // Room for one PIN. A change takes two of these joined, the old PIN's place first, which gives
    // sixteen bytes and Lc 10.
    const CBinString pads = Bin("FFFFFFFFFFFFFFFF");
};
} // namespace

TEST_F(PinPadReader, DirectChangePutsOldAndNewPinAtTheirOffsets)
{
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    pad.SetFeatures(Reader, DirectFeatures, sizeof DirectFeatures);
    // The comma separates the old PIN from the new one. The new PIN has six digits so that its
    // bytes 353637383930 leave two FF of padding, and a mix-up of the two places would show.
    pad.SetKeypad(Reader, "1234,567890");
    struct_pin_info info = padded;
    EXPECT_EQ("0/9000", Outcome(Device()->ChangePin(0x00240081, pads + pads, &info)));
    EXPECT_EQ(std::vector<std::string>{"0024008110"
                                       "31323334FFFFFFFF"
                                       "353637383930FFFF"},
              card.Received());
    const std::vector<std::string> log = pad.Log(Reader);
    ASSERT_FALSE(log.empty());
    // Offsets 0 and 8, max 8 min 4, confirmation and current PIN, three messages 0 1 2.
    EXPECT_EQ(Code(FEATURE_MODIFY_PIN_DIRECT) +
                  " 1E1E820800"
                  "0008"
                  "0804"
                  "03"
                  "03"
                  "03"
                  "0000"
                  "000102"
                  "000000" +
                  LittleHex4(21) + "0024008110" + Hex(pads + pads),
              log.back());

    // Verifying with the new PIN shows that the card really stored it and did not merely answer
    // 9000.
    pad.SetKeypad(Reader, "567890");
    EXPECT_EQ("0/9000", Outcome(Device()->VerifyPin(0x00200081, pads, &info)));
}

TEST_F(PinPadReader, ChangeOnAModifyOnlyReader)
{
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    // Detection asks for verification, so Create is no way in for this reader. The device made by
    // Device() can still change a PIN, because each operation depends on its own feature.
    const unsigned char modifyOnly[] = {FEATURE_MODIFY_PIN_DIRECT};
    pad.SetFeatures(Reader, modifyOnly, sizeof modifyOnly);
    pad.SetKeypad(Reader, "1234,5678");
    EXPECT_FALSE(PCSC2DetectFeatures(CBinString(Reader), transport->GetCardHandle()))
        << "no verification: no part 10 pin pad for detection";
    struct_pin_info info = padded;
    EXPECT_EQ("0/9000", Outcome(Device()->ChangePin(0x00240081, pads + pads, &info)));
    EXPECT_EQ("80100001/0000", Outcome(Device()->VerifyPin(0x00200081, pads, &info)))
        << "verification not offered";
}

TEST_F(PinPadReader, DirectVerificationRunsWithoutTheDialogLibrary)
{
    // The path leads to no library, so any attempt to load the dialog fails. The direct way has to
    // succeed without it.
    DialogStandIn none("/nonexistent/libdunvaledlg.so.3.5");
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    pad.SetFeatures(Reader, DirectFeatures, sizeof DirectFeatures);
    pad.SetKeypad(Reader, "1234");
    struct_pin_info info = padded;
    EXPECT_EQ("0/9000", Outcome(Device()->VerifyPin(0x00200081, pads, &info)));
    // The time-out in use is returned in the caller's structure. 30 is the 1E that the direct
    // structures carry.
    EXPECT_EQ(30u, info.timeout);
}

TEST_F(PinPadReader, TheCommandCarriesTheLogicalChannel)
{
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    // The card has to offer channels before OpenChannel is called, and the channel has to be open
    // before the device sends its command.
    card.OfferChannels();
    Insert(card);
    pad.SetFeatures(Reader, DirectFeatures, sizeof DirectFeatures);
    pad.SetKeypad(Reader, "1234");
    ASSERT_TRUE(transport->OpenChannel());
    // Drops whatever opening the channel sent, so that the single command counted below is the
    // verification.
    card.card.ClearReceivedCommands();
    struct_pin_info info = padded;
    EXPECT_EQ("0/9000", Outcome(Device()->VerifyPin(0x00200081, pads, &info)));
    ASSERT_EQ(1u, card.Received().size());
    // The header was passed with CLA 00. The reader sends the command itself, so the channel
    // number has to be in the class byte of the structure it is given: channel 1 makes it 01.
    EXPECT_EQ("01200081", card.Received()[0].substr(0, 8));
    EXPECT_TRUE(transport->CloseChannel()) << "while the card is there";
}

namespace
{
struct KeyRow
{
    const char* name;
    // Key codes in hex, in the order the reader reports them. The table uses 2B for a digit, 0D
    // for enter, 08 for correction, 0A for clear, 1B for cancel and 40 for a time-out.
    const char* keys;
    // Reaching this many digits ends the entry without enter: with 4, the fourth 2B is followed at
    // once by Accept.
    unsigned char maxLength;
    const char* outcome;
    // False where the entry ends on the reader before a PIN is complete, so that no command
    // reaches the card.
    bool cardAsked;
    std::vector<std::string> dialog; // the dialog calls after the dialog was shown, before it was hidden
};

void PrintTo(const KeyRow& row, std::ostream* os)
{
    *os << row.name;
}

// A digit key is reported as 2B whatever the digit, so scripts drive only the dialog; the PIN
// itself comes from SetKeypad. In the correction row three digits, one deletion and two more
// digits leave four. Keys 0E and 55 end polling without Accept, yet the finish call still brings
// the card's 9000. A cancel becomes PC/SC code 80100002 with 6401, whereas a time-out keeps code 0
// and shows only in its status word 6400.
const KeyRow KeyRows[] = {
    {"digits_and_enter",
     "2B2B2B2B0D",
     8,
     "0/9000",
     true,
     {"AddChar", "AddChar", "AddChar", "AddChar", "Accept"}},
    {"maximum_digits_accept",
     "2B2B2B2B",
     4,
     "0/9000",
     true,
     {"AddChar", "AddChar", "AddChar", "AddChar", "Accept"}},
    {"correction",
     "2B2B2B082B2B0D",
     8,
     "0/9000",
     true,
     {"AddChar", "AddChar", "AddChar", "DelChar", "AddChar", "AddChar", "Accept"}},
    {"correction_on_empty_entry",
     "082B2B2B2B0D",
     8,
     "0/9000",
     true,
     {"DelChar", "AddChar", "AddChar", "AddChar", "AddChar", "Accept"}},
    {"clear",
     "2B2B0A2B2B2B2B0D",
     8,
     "0/9000",
     true,
     {"AddChar", "AddChar", "ClearChars", "AddChar", "AddChar", "AddChar", "AddChar", "Accept"}},
    {"key_0E_without_its_validation_bit",
     "2B2B2B2B0E",
     8,
     "0/9000",
     true,
     {"AddChar", "AddChar", "AddChar", "AddChar"}},
    {"unknown_key_ends_polling",
     "2B2B2B2B55",
     8,
     "0/9000",
     true,
     {"AddChar", "AddChar", "AddChar", "AddChar"}},
    {"cancel_on_the_reader", "2B2B1B", 8, "80100002/6401", false, {"AddChar", "AddChar", "Cancel"}},
    {"time_out_on_the_reader", "2B40", 8, "0/6400", false, {"AddChar", "Timeout"}},
};

class KeyScripts : public DoubleReaderTest, public ::testing::WithParamInterface<KeyRow>
{
};

// Keeps the lines between the opening of a dialog and its hiding, without the lines that mark
// either end, so rows list just what the keys caused.
std::vector<std::string> DialogCalls(const std::vector<std::string>& log)
{
    std::vector<std::string> calls;
    bool shown = false;
    for (const std::string& line : log)
    {
        // This prefix fits both the verification and the modification dialog.
        if (line.rfind("PinPad", 0) == 0)
            shown = true;
        else if (line.rfind("HideDialog", 0) == 0 || line.rfind("Finalize", 0) == 0)
            shown = false;
        else if (shown)
            calls.push_back(line);
    }
    return calls;
}
} // namespace

TEST_P(KeyScripts, ConversationFollowsTheKeys)
{
    const KeyRow& row = GetParam();
    DialogStandIn dialog(DUNVALE_DLG_V12);
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    pad.SetFeatures(Reader, ConversationFeatures, sizeof ConversationFeatures);
    // The PIN the reader will insert is set apart from the key script below, which only says which
    // kinds of key were pressed.
    pad.SetKeypad(Reader, "1234");
    const Bytes keys = CardEmu::FromHex(row.keys);
    pad.SetKeyScript(Reader, keys.data(), keys.size());

    struct_pin_info info = {4, row.maxLength, 0, PIN_KIND_NORMAL, true, 0};
    EXPECT_EQ(row.outcome, Outcome(Verify(transport, Bin("FFFFFFFFFFFFFFFF"), info)));
    EXPECT_EQ(row.cardAsked ? 1u : 0u, card.Received().size());
    EXPECT_EQ(row.dialog, DialogCalls(dialog.Log()));
    const std::vector<std::string> log = dialog.Log();
    ASSERT_FALSE(log.empty());
    // The abort button is on because the feature list contains host abort. The dialog has to be
    // the first entry and Finalize the last, so the library is let go even when the user cancels.
    EXPECT_EQ("PinPadVerificationDialog abortable=1", log.front());
    EXPECT_TRUE(Contains(log, "HideDialog"));
    EXPECT_EQ("Finalize", log.back());
    // Holds for every row: after a cancel or time-out on the reader, too, the finish call is made,
    // and its reply supplies the outcome.
    EXPECT_TRUE(Contains(pad.Log(Reader), Code(FEATURE_VERIFY_PIN_FINISH)));
}

INSTANTIATE_TEST_SUITE_P(Part10, KeyScripts, ::testing::ValuesIn(KeyRows),
                         [](const ::testing::TestParamInfo<KeyRow>& info)
                         { return std::string(info.param.name); });

TEST_F(PinPadReader, DialogAbortFinishesWithHostAbort)
{
    DialogStandIn dialog(DUNVALE_DLG_V12, "abort-after 2");
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    pad.SetFeatures(Reader, ConversationFeatures, sizeof ConversationFeatures);
    // Six digits without enter stay below the maximum of eight, so the keys alone do not complete
    // the entry and the dialog's abort is what stops it.
    const Bytes keys = CardEmu::FromHex("2B2B2B2B2B2B");
    pad.SetKeyScript(Reader, keys.data(), keys.size());
    struct_pin_info info = padded;
    EXPECT_EQ("80100002/6401", Outcome(Device()->VerifyPin(0x00200081, pads, &info)));
    const std::vector<std::string> log = pad.Log(Reader);
    EXPECT_TRUE(Contains(log, Code(FEATURE_HOST_ABORT)));
    // Host abort takes the place of finish. The result is still the same 80100002/6401 as for a
    // cancel on the reader.
    EXPECT_FALSE(Contains(log, Code(FEATURE_VERIFY_PIN_FINISH)));
    EXPECT_TRUE(card.Received().empty());
    EXPECT_TRUE(Contains(dialog.Log(), "ShouldAbort -> 1"));
}

TEST_F(PinPadReader, ConversationChangeTakesThreePins)
{
    DialogStandIn dialog(DUNVALE_DLG_V12);
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    pad.SetFeatures(Reader, ConversationFeatures, sizeof ConversationFeatures);
    // Two PINs are enough here although the user enters three: the third entry repeats the new
    // PIN, and the command holds only the old and the new one.
    pad.SetKeypad(Reader, "1234,5678");
    // Three entries of four digits, each closed by 0D. That gives three Accept calls and two
    // NextPin calls, one between each pair of entries.
    const Bytes keys = CardEmu::FromHex("2B2B2B2B0D2B2B2B2B0D2B2B2B2B0D");
    pad.SetKeyScript(Reader, keys.data(), keys.size());
    struct_pin_info info = padded;
    EXPECT_EQ("0/9000", Outcome(Device()->ChangePin(0x00240081, pads + pads, &info)));
    EXPECT_EQ(std::vector<std::string>{"0024008110"
                                       "31323334FFFFFFFF"
                                       "35363738FFFFFFFF"},
              card.Received());
    const std::vector<std::string> calls = DialogCalls(dialog.Log());
    EXPECT_EQ(3, std::count(calls.begin(), calls.end(), "Accept"));
    EXPECT_EQ(2, std::count(calls.begin(), calls.end(), "NextPin"));
    EXPECT_EQ("PinPadModificationDialog abortable=1", dialog.Log().front());
    EXPECT_TRUE(Contains(pad.Log(Reader), Code(FEATURE_MODIFY_PIN_FINISH)));
}

TEST_F(PinPadReader, ConversationWithoutTheDialogLibrarySendsNothing)
{
    struct
    {
        // Each row names a library the driver cannot use, and the result has to be the same for
        // all of them.
        const char* library;
    } const rows[] = {{"/nonexistent/libdunvaledlg.so.3.5"}, {DUNVALE_DLG_NOENTRY}, {DUNVALE_DLG_V9}};
    for (const auto& row : rows)
    {
        DialogStandIn dialog(row.library);
        EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
        Insert(card);
        pad.SetFeatures(Reader, ConversationFeatures, sizeof ConversationFeatures);
        pad.ClearControlLog(Reader);
        struct_pin_info info = padded;
        // An error code with status word 0000 tells the caller that no card answer exists, so no
        // try of the PIN was spent.
        EXPECT_EQ("80100001/0000", Outcome(Device()->VerifyPin(0x00200081, pads, &info))) << row.library;
        EXPECT_EQ("80100001/0000", Outcome(Device()->ChangePin(0x00240081, pads + pads, &info)))
            << row.library;
        const std::vector<std::string> log = pad.Log(Reader);
        // The library is needed before the start call. A reader already started would wait for
        // keys with no dialog on the screen.
        EXPECT_FALSE(Contains(log, Code(FEATURE_VERIFY_PIN_START))) << row.library;
        EXPECT_FALSE(Contains(log, Code(FEATURE_MODIFY_PIN_START))) << row.library;
        EXPECT_TRUE(card.Received().empty()) << row.library;
        // The transport gives up its connection before the double is reset. NewCard and Insert set
        // up both again for the next row.
        transport = CIntrusivePtr<CTransportAPDU>();
        scard.Reset();
    }
}

TEST_F(PinPadReader, FinishReplies)
{
    struct
    {
        // 6480 and 6401 both come out as a cancel with 6401. The other two-byte replies pass
        // through with code 0, the card's 63C1 included. The single byte 90 is too short for a
        // status word and becomes an error.
        const char* reply;
        const char* outcome;
    } const rows[] = {
        {"6480", "80100002/6401"}, {"6401", "80100002/6401"}, {"6400", "0/6400"}, {"6402", "0/6402"},
        {"6403", "0/6403"},        {"6404", "0/6404"},        {"63C1", "0/63C1"}, {"90", "80100001/0000"},
    };
    DialogStandIn dialog(DUNVALE_DLG_V12);
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    // Leaves out host abort, which is why the dialog is expected with abortable=0 at the end.
    const unsigned char onlyStartAndKeys[] = {FEATURE_VERIFY_PIN_START, FEATURE_VERIFY_PIN_FINISH,
                                              FEATURE_GET_KEY_PRESSED};
    pad.SetFeatures(Reader, onlyStartAndKeys, sizeof onlyStartAndKeys);
    for (const auto& row : rows)
    {
        const Bytes reply = CardEmu::FromHex(row.reply);
        pad.SetFinishReply(Reader, reply.data(), reply.size());
        // Each row runs a whole conversation of its own, so the script is loaded again every time.
        const Bytes keys = CardEmu::FromHex("2B2B2B2B0D");
        pad.SetKeyScript(Reader, keys.data(), keys.size());
        struct_pin_info info = padded;
        EXPECT_EQ(row.outcome, Outcome(Device()->VerifyPin(0x00200081, pads, &info))) << row.reply;
    }
    EXPECT_TRUE(Contains(dialog.Log(), "PinPadVerificationDialog abortable=0")) << "no host abort offered";
}

TEST_F(PinPadReader, FeatureListEdgeCases)
{
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    unsigned long features[PCSC2_FEATURES] = {};

    // An entry takes six bytes: tag, length 04 and a four-byte code. Two entries make twelve, so
    // the thirteenth byte belongs to none and the whole list is refused.
    const Bytes thirteen = CardEmu::FromHex("06044233000607044233000701");
    pad.SetFeatureBytes(Reader, thirteen.data(), thirteen.size());
    EXPECT_EQ(static_cast<long>(0x80100013),
              PCSC2GetFeatures(transport->GetCardHandle(), features, PCSC2_FEATURES));
    EXPECT_FALSE(PCSC2DetectFeatures(CBinString(Reader), transport->GetCardHandle()));

    // Tags past the table are skipped; the PIN properties feature is asked and its answer is the answer.
    PCSC2ForgetAll();
    // The list holds tag 06 with a code, tag 14 beyond the table, and tag 0A with a code the
    // double cannot answer. Remembered answers were dropped first, as the handle is still the
    // same.
    const Bytes raw = CardEmu::FromHex("0604AABBCCDD"
                                       "1404FFFFFFFF"
                                       "0A0442330010");
    pad.SetFeatureBytes(Reader, raw.data(), raw.size());
    // Cleared so that a code left from the first call cannot satisfy the check below.
    std::fill(features, features + PCSC2_FEATURES, 0);
    EXPECT_EQ(SCARD_E_UNSUPPORTED_FEATURE,
              PCSC2GetFeatures(transport->GetCardHandle(), features, PCSC2_FEATURES))
        << "the double does not know the properties code it was given";
    // The table is filled even though the call returns an error. Codes are read most significant
    // byte first, so AA BB CC DD becomes 0xAABBCCDD.
    EXPECT_EQ(0xAABBCCDDul, features[FEATURE_VERIFY_PIN_DIRECT]);

    // A tag without a name is printed in hex, two places wide and filled with a blank: 0x0C gives
    // " C".
    EXPECT_STREQ("FEATURE_VERIFY_PIN_DIRECT", featurestr(6));
    EXPECT_STREQ("FEATURE_HOST_ABORT", featurestr(11));
    EXPECT_STREQ("14", featurestr(0x14));
    EXPECT_STREQ(" C", featurestr(0x0C));
}

TEST_F(PinPadReader, DetectionIsRememberedPerReaderAndHandle)
{
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    pad.SetFeatures(Reader, DirectFeatures, sizeof DirectFeatures);
    // A log line starting with this code is a request for the feature list. Counting such lines
    // shows whether an answer came from memory or from the reader.
    const std::string request = "42000D48";
    auto requests = [&]
    {
        const std::vector<std::string> log = pad.Log(Reader);
        return std::count_if(log.begin(), log.end(),
                             [&](const std::string& l) { return l.rfind(request, 0) == 0; });
    };
    EXPECT_TRUE(PCSC2DetectFeatures(CBinString(Reader), transport->GetCardHandle()));
    EXPECT_TRUE(PCSC2DetectFeatures(CBinString(Reader), transport->GetCardHandle()));
    // Two detections on one handle cost one request.
    EXPECT_EQ(1, requests());

    // A new connection of the reader asks again; its old handle is forgotten.
    CIntrusivePtr<CTransportAPDU> second(new CTransportAPDU(CBinString(Reader)));
    ASSERT_EQ(0u, second->Connect(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
    EXPECT_TRUE(PCSC2DetectFeatures(CBinString(Reader), second->GetCardHandle()));
    EXPECT_EQ(2, requests());
    // One handle is remembered per reader, so going back to the first connection costs a third
    // request.
    EXPECT_TRUE(PCSC2DetectFeatures(CBinString(Reader), transport->GetCardHandle()));
    EXPECT_EQ(3, requests());

    CSCardHandle unconnected;
    EXPECT_FALSE(PCSC2DetectFeatures(CBinString(Reader), unconnected)) << "no connection, no pin pad";
}
