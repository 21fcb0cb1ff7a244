// The dialog library binding and the host PIN dialog, with the library's
// stand-in answering from a script and logging each call: the dialogs of a
// verification with wrong PINs, a cancel, the statuses that end it, the
// library's versions, and no library at all.
#include <algorithm>
#include <ostream>

#include "PinPadTestSupport.h"

using namespace pinpadtest;

namespace
{

class HostDialog : public DoubleReaderTest
{
  protected:
    // The default is a PIN of 4 to 8 characters, ASCII encoding (0), normal kind, padded. Tests
    // change one field at a time: kind, encoding or padding.
    CIntrusivePtr<CTransportRetVal> Verify(struct_pin_info info = {4, 8, 0, PIN_KIND_NORMAL, true, 0})
    {
        transport->SetCardLabel(CBinString("Demo Token"));
        CPapDeviceNone device(transport, CIntrusivePtr<CCardCapabilities>());
        // 0x00200081 becomes the four header bytes 00 20 00 81 of the command. The eight FF bytes
        // are the padding that a shorter PIN overwrites from the left.
        return device.VerifyPin(0x00200081, Bin("FFFFFFFFFFFFFFFF"), &info);
    }
    // Keeps log order and drops lines such as "Finalize". The locked and legal dialogs stay in, as
    // their names contain "Dialog" too.
    static std::vector<std::string> Dialogs(const DialogStandIn& dialog)
    {
        std::vector<std::string> shown;
        for (const std::string& line : dialog.Log())
            if (line.find("Dialog") != std::string::npos)
                shown.push_back(line);
        return shown;
    }
};
} // namespace

TEST_F(HostDialog, WrongWrongRightShowsThreeDialogs)
{
    // The script holds one answer per dialog, separated by semicolons. Only the third matches the
    // card's 31323334FFFFFFFF, which is 1234 in ASCII with padding.
    DialogStandIn dialog(DUNVALE_DLG_V12, "pin 1111;pin 2222;pin 1234");
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    EXPECT_EQ("0/9000", Outcome(Verify()));
    // The flags follow the attempts: first is set only in the opening dialog, final only in the
    // one after two wrong entries.
    EXPECT_EQ((std::vector<std::string>{"PinDialog label=Demo Token min=4 max=8 first=1 final=0",
                                        "PinDialog label=Demo Token min=4 max=8 first=0 final=0",
                                        "PinDialog label=Demo Token min=4 max=8 first=0 final=1"}),
              Dialogs(dialog));
    ASSERT_EQ(3u, card.Received().size());
    // Header 00200081, length 08, then 1111 as 31313131 and four padding bytes.
    EXPECT_EQ("002000810831313131FFFFFFFF", card.Received()[0]);
    EXPECT_EQ("002000810831323334FFFFFFFF", card.Received()[2]);
    EXPECT_EQ("Finalize", dialog.Log().back());
    const std::string log = dialog.LogText();
    // The last entry is 1234 as hex, so neither the typed text nor the encoded bytes may show up.
    for (const char* pin : {"1111", "2222", "1234", "31323334"})
        EXPECT_EQ(std::string::npos, log.find(pin)) << "a PIN in the log";
}

TEST_F(HostDialog, CancelSendsNothing)
{
    DialogStandIn dialog(DUNVALE_DLG_V12, "cancel");
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    // The part after the slash is the status word. It is FFFF here because no command was sent and
    // so no card answered.
    EXPECT_EQ("80100002/FFFF", Outcome(Verify()));
    EXPECT_TRUE(card.Received().empty());
}

TEST_F(HostDialog, AnswerLongerThanTheMaximumIsRefusedUnsent)
{
    // Nine digits against a maximum of eight. The outcome carries a status word although the card
    // never saw a command.
    DialogStandIn dialog(DUNVALE_DLG_V12, "pin 123456789");
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    // Refused for its length, as a short one is and as a pin pad answers it.
    EXPECT_EQ("0/6403", Outcome(Verify()));
    EXPECT_TRUE(card.Received().empty());
}

TEST_F(HostDialog, LegalPinAndNonAsciiEncoding)
{
    DialogStandIn dialog(DUNVALE_DLG_V12, "pin 1234;pin 1234");
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    EXPECT_EQ("0/9000", Outcome(Verify({4, 8, 0, PIN_KIND_LEGAL, true, 0})));
    EXPECT_EQ("80100001/FFFF", Outcome(Verify({4, 8, 1, PIN_KIND_NORMAL, true, 0})))
        << "host entry is ASCII only";
    // Two dialogs but one command: the second PIN is refused after it was asked for and before
    // anything is sent.
    EXPECT_EQ(1u, card.Received().size());
    const std::vector<std::string> shown = Dialogs(dialog);
    ASSERT_EQ(2u, shown.size());
    // rfind with position 0 tests for a prefix. A plain search for "PinDialog" would also match
    // inside "LegalPinDialog" and could not tell the two apart.
    EXPECT_EQ(0u, shown[0].rfind("LegalPinDialog ", 0));
    EXPECT_EQ(0u, shown[1].rfind("PinDialog ", 0));
}

TEST_F(HostDialog, UnpaddedPinIsSentAsTyped)
{
    DialogStandIn dialog(DUNVALE_DLG_V12, "pin 1234");
    // The reference has no padding, so the command must carry length 04 and only 31323334; the
    // padded form would be 08 with four FF bytes.
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334"));
    Insert(card);
    EXPECT_EQ("0/9000", Outcome(Verify({4, 8, 0, PIN_KIND_NORMAL, false, 0})));
    EXPECT_EQ(std::vector<std::string>{"002000810431323334"}, card.Received());
}

namespace
{
struct StatusRow
{
    const char* name;
    std::vector<uint16_t> statuses; // the card's answers in turn
    // Counts PIN dialogs only; the locked dialog is checked through its own flag.
    int dialogs;
    bool locked;
    const char* outcome;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StatusRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const StatusRow& row, std::ostream* os)
{
    *os << row.name;
}

// Only 63Cx with x above zero asks again. In last_try_then_blocked, 63C1 leads to a second PIN
// dialog, then 63C0 ends the run with the locked dialog, giving two PIN dialogs and one locked.
// 6300 has no C digit and is not taken as a count of tries.
const StatusRow StatusRows[] = {
    {"tries_left_ask_again", {0x63C2, 0x9000}, 2, false, "0/9000"},
    {"blocked_63C0_shows_locked", {0x63C0}, 1, true, "0/63C0"},
    {"blocked_6983_shows_locked", {0x6983}, 1, true, "0/6983"},
    {"last_try_then_blocked", {0x63C1, 0x63C0}, 2, true, "0/63C0"},
    {"wrong_length_ends", {0x6700}, 1, false, "0/6700"},
    {"no_such_pin_ends", {0x6A88}, 1, false, "0/6A88"},
    {"plain_6300_ends", {0x6300}, 1, false, "0/6300"},
};

class HostDialogStatuses : public HostDialog, public ::testing::WithParamInterface<StatusRow>
{
};
} // namespace

TEST_P(HostDialogStatuses, OnlyTriesLeftAskAgain)
{
    const StatusRow& row = GetParam();
    // Four answers are more than any row uses, so the number of dialogs is decided by the statuses
    // and not by the script running out, which would count as a cancel.
    DialogStandIn dialog(DUNVALE_DLG_V12, "pin 1111;pin 2222;pin 3333;pin 4444");
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    size_t next = 0;
    const std::vector<uint16_t> statuses = row.statuses;
    // Replaces the card's own PIN check with the scripted statuses. The index stops at the last
    // one, so {63C2, 9000} answers 63C2, then 9000 for every later command. The handler holds next
    // and statuses by reference, so no command may reach the card once the test body has ended.
    card.card.AddCommand(0x00, 0xFF, 0x20,
                         [&](CardEmu::CommandContext&) -> std::optional<CardEmu::Response>
                         { return CardEmu::Response(statuses[std::min(next++, statuses.size() - 1)]); });
    Insert(card);
    EXPECT_EQ(row.outcome, Outcome(Verify()));
    const std::vector<std::string> shown = Dialogs(dialog);
    const auto pins = std::count_if(shown.begin(), shown.end(),
                                    [](const std::string& l) { return l.rfind("PinDialog", 0) == 0; });
    const auto locked = std::count_if(shown.begin(), shown.end(),
                                      [](const std::string& l) { return l.rfind("LockedDialog", 0) == 0; });
    EXPECT_EQ(row.dialogs, pins);
    EXPECT_EQ(row.locked ? 1 : 0, locked);
    // The locked dialog has to come after the PIN dialogs, not merely be present.
    if (row.locked)
    {
        EXPECT_EQ("LockedDialog label=Demo Token", shown.back());
    }
    // Each PIN dialog leads to exactly one command; the locked dialog sends none.
    EXPECT_EQ(static_cast<size_t>(row.dialogs), card.Received().size());
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Statuses, HostDialogStatuses, ::testing::ValuesIn(StatusRows),
                         [](const ::testing::TestParamInfo<StatusRow>& info)
                         { return std::string(info.param.name); });

namespace
{
struct VersionRow
{
    const char* name;
    const char* library;
    bool loaded;
    // 0 when the library was not loaded.
    unsigned long version;
    bool verification; // pin-pad verification and modification dialogs
    bool legalAndNoPin;
    // Whether "Finalize" is the last line logged once the binding is gone.
    bool finalise;
};

void PrintTo(const VersionRow& row, std::ostream* os)
{
    *os << row.name;
}

// Each version adds to the one before: the pin-pad dialogs start at 10, finalising at 11, the
// legal and no-PIN dialogs at 12. Version 9 loads but has none of them. A missing file and a
// library without the entry both count as not loaded.
const VersionRow VersionRows[] = {
    {"absent", "/nonexistent/libdunvaledlg.so.3.5", false, 0, false, false, false},
    {"without_entry", DUNVALE_DLG_NOENTRY, false, 0, false, false, false},
    {"version_9", DUNVALE_DLG_V9, true, 9, false, false, false},
    {"version_10", DUNVALE_DLG_V10, true, 10, true, false, false},
    {"version_11", DUNVALE_DLG_V11, true, 11, true, false, true},
    {"version_12", DUNVALE_DLG_V12, true, 12, true, true, true},
};

class DialogVersions : public ::testing::TestWithParam<VersionRow>
{
};
} // namespace

TEST_P(DialogVersions, VersionGatesThePinPadDialogsAndFinalise)
{
    const VersionRow& row = GetParam();
    DialogStandIn dialog(row.library);
    {
        // Lives in its own block so that it is destroyed before the log is read; the "Finalize"
        // line is looked for only after that.
        CDUNVALEDLG1 binding;
        EXPECT_EQ(row.loaded, binding.IsLoaded());
        EXPECT_EQ(row.version, binding.Version());
        EXPECT_EQ(row.verification, binding.ShowPinPadVerificationDialog(true));
        EXPECT_EQ(row.verification, binding.ShowModificationDialog(false));
        EXPECT_EQ(row.legalAndNoPin, binding.ShowPinPadLegalVerificationDialog(true));
        EXPECT_EQ(row.legalAndNoPin, binding.ShowPinPadNoPinVerificationDialog(false));
        EXPECT_EQ(row.legalAndNoPin, binding.ShowPinPadLegalNoPinVerificationDialog(false));
        tagPinEntryDialogParams params = {"x", 4, 8, true, false, true};
        // One byte more than the length of 8 passed on, and zeroed, so the text stays terminated
        // even if all eight are filled.
        char buffer[9] = {};
        tagPinEntryDialogRV rv = {buffer, 8};
        // The ordinary host dialog does not depend on the version: version 9 answers it as well,
        // and only a library that did not load gives DLG_NO_LIBRARY.
        EXPECT_EQ(row.loaded ? DLG_CANCELLED : DLG_NO_LIBRARY, binding.ShowPinDialog(&params, &rv))
            << "an empty script cancels";
        EXPECT_EQ(row.loaded ? DLG_OK : DLG_NO_LIBRARY, binding.ShowLockedDialog(const_cast<char*>("x")));
        // Notifications go only to a shown dialog.
        binding.HideDialog();
        binding.KeyboardInputAddChar();
        EXPECT_FALSE(binding.KeyboardInputShouldAbort());
    }
    const std::vector<std::string> log = dialog.Log();
    // The log may be empty when no library was loaded, and back() must not be called on an empty
    // vector.
    EXPECT_EQ(row.finalise, !log.empty() && log.back() == "Finalize");
    EXPECT_EQ(log.end(), std::find(log.begin(), log.end(), "AddChar"));
}

INSTANTIATE_TEST_SUITE_P(Library, DialogVersions, ::testing::ValuesIn(VersionRows),
                         [](const ::testing::TestParamInfo<VersionRow>& info)
                         { return std::string(info.param.name); });

TEST_F(HostDialog, WithoutTheLibraryHostEntryAnswersNotSupportedUnsent)
{
    for (const char* library :
         {"/nonexistent/libdunvaledlg.so.3.5", static_cast<const char*>(DUNVALE_DLG_NOENTRY)})
    {
        DialogStandIn dialog(library, "pin 1234");
        EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
        Insert(card);
        EXPECT_EQ("80100001/FFFF", Outcome(Verify())) << library;
        EXPECT_TRUE(card.Received().empty()) << library;
        // The loop runs twice on one fixture. The transport from this pass is let go before the
        // reader state is reset, so the next Insert starts afresh.
        transport = CIntrusivePtr<CTransportAPDU>();
        scard.Reset();
    }
}

namespace
{
struct KeyboardRow
{
    const char* name;
    unsigned char validation;
    unsigned char maxLength;
    // One key code per byte, in hex: the rows use 2B for a digit and 0D for enter.
    const char* keys;
    int accepts; // PINs accepted after the keys
};

void PrintTo(const KeyboardRow& row, std::ostream* os)
{
    *os << row.name;
}

// With validation 3 and a maximum of 6, the sixth digit accepts the PIN and the fifth does not.
// With validation 2 the length does not matter: seven digits accept nothing, while four and 0D do.
// Validation 4 accepts on 0E, and validation 1 ignores 0D.
const KeyboardRow KeyboardRows[] = {
    {"sixth_digit_accepts_with_validation_3", 3, 6, "2B2B2B2B2B2B", 1},
    {"fifth_digit_does_not", 3, 6, "2B2B2B2B2B", 0},
    {"validation_2_only_enter_accepts", 2, 6, "2B2B2B2B2B2B2B", 0},
    {"validation_2_enter", 2, 6, "2B2B2B2B0D", 1},
    {"validation_4_key_0E", 4, 6, "2B2B2B2B0E", 1},
    {"validation_1_enter_ignored", 1, 6, "2B2B0D", 0},
};
class Keyboard : public DoubleReaderTest, public ::testing::WithParamInterface<KeyboardRow>
{
};
} // namespace

TEST_P(Keyboard, KeysAndValidationConditions)
{
    const KeyboardRow& row = GetParam();
    DialogStandIn dialog(DUNVALE_DLG_V12);
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334"));
    Insert(card);
    const unsigned char features[] = {FEATURE_VERIFY_PIN_START, FEATURE_GET_KEY_PRESSED};
    pad.SetFeatures(Reader, features, sizeof features);
    const Bytes keys = CardEmu::FromHex(row.keys);
    pad.SetKeyScript(Reader, keys.data(), keys.size());
    // Indexed by feature number. Only the key query gets a code; the other entries stay 0.
    unsigned long codes[PCSC2_FEATURES] = {};
    codes[FEATURE_GET_KEY_PRESSED] = FeatureCode(FEATURE_GET_KEY_PRESSED);
    CDUNVALEDLG1 binding;
    // A dialog has to be showing before the keys are handled, because notifications go only to a
    // shown dialog.
    ASSERT_TRUE(binding.ShowPinPadVerificationDialog(false));
    // Declared outside the loop because they carry over from key to key. pinsLeft drops by one for
    // each accepted PIN, so a row with one accept ends at 1.
    int pinsLeft = 2, keyState = 0;
    // One call for each scripted key, and each must return 0, including the one that accepts the
    // PIN.
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(0, binding.HandleKeyboard(transport->GetCardHandle(), codes, pinsLeft, keyState,
                                            row.validation, row.maxLength));
    EXPECT_EQ(2 - row.accepts, pinsLeft);
    pad.SetKeyScript(Reader, nullptr, 0);
    // With the card gone the key query itself fails, which is reported as 2 and so kept apart from
    // the 0 of a handled key.
    scard.RemoveCard(Reader);
    EXPECT_EQ(2, binding.HandleKeyboard(transport->GetCardHandle(), codes, pinsLeft, keyState, row.validation,
                                        row.maxLength))
        << "a failed key query";
}

INSTANTIATE_TEST_SUITE_P(Dialog, Keyboard, ::testing::ValuesIn(KeyboardRows),
                         [](const ::testing::TestParamInfo<KeyboardRow>& info)
                         { return std::string(info.param.name); });

TEST_F(HostDialog, ACommandWithoutAnswerEndsTheDialog)
{
    // The older 63C2 must not be read as this command's answer and ask again.
    DialogStandIn dialog(DUNVALE_DLG_V12, "pin 1111;pin 2222;pin 1234");
    EmulatedCard& card = NewCard(CardEmu::FromHex("31323334FFFFFFFF"));
    Insert(card);
    struct Silent
    {
        // Static, because SetCard takes a plain function pointer; the counter arrives through the
        // void pointer. The first call answers 63C2 in two bytes. Later calls return length 0 and
        // leave the response buffer untouched, so stale bytes could be mistaken for an answer.
        static unsigned long Answer(void* calls, const unsigned char*, unsigned long, unsigned char* response,
                                    unsigned long)
        {
            if ((*static_cast<int*>(calls))++ > 0)
                return 0;
            response[0] = 0x63;
            response[1] = 0xC2;
            return 2;
        }
    };
    int calls = 0;
    // Takes over from the emulated card inserted above, so the commands reach Silent::Answer.
    // calls must stay alive for as long as commands can arrive.
    pad.SetCard(Reader, &Silent::Answer, &calls);
    const CIntrusivePtr<CTransportRetVal> result = Verify();
    // 1111 gets 63C2 and a second dialog; 2222 gets no answer and ends the run. The right PIN,
    // third in the script, is never asked for.
    EXPECT_EQ(2, calls);
    EXPECT_FALSE(result->SUCCESS());
    EXPECT_NE(0x63C2, result->GetStatusWord());
    EXPECT_EQ(2u, Dialogs(dialog).size());
}
