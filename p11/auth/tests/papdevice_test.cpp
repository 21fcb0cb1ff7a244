// Which PIN-entry device a reader gets: the reader's registry key, the
// built-in prefixes and the part 10 features, read as a table of reader names
// and settings; the pin pad's time-out; and the devices' operations that send
// nothing because they could only send placeholder bytes as a PIN.
#include <ostream>
#include <typeinfo>

#include "PinPadTestSupport.h"

using namespace pinpadtest;

namespace
{
// Says where a row's settings are written before the reader is looked up.
enum class Key
{
    // No key is written, so the reader's name alone decides, by the built-in prefixes.
    None,
    Current, // under "2.0"
    Old,     // under "1.0.9" only
};

// One reader with its settings and the outcome expected of them. The fields up to
// useCredentialManager are input; the rest are what detection and device creation must give.
struct ReaderRow
{
    const char* name;
    const char* reader;
    Key key;
    // Compared with the beginning of the reader's name, case included: "Virtual PCD" matches
    // "Virtual PCD 00 00", while "virtual pcd" and the longer "Virtual PCD 00 00 extra" do not.
    const char* keyName;
    const char* protocolValue;
    // With 0 a matching key gives no keypad at all, even when its protocol is valid; 1 and -1 both
    // leave the protocol in force.
    int useCredentialManager;
    bool detected;
    // Compared only when detected is true; undetected rows carry PAP_OMNIKEY merely to fill the
    // field.
    PapProtocol protocol;
    PinPad kind;
    const char* device; // the device's class, or "" for none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the bytes of the struct.
void PrintTo(const ReaderRow& row, std::ostream* os)
{
    *os << row.name;
}

// Rows with a key and rows without one cover the order of decision: a recognised protocol in a
// matching key wins, otherwise the prefixes are tried. So "OMNIKEY CardMan FINREAD 00 00" with the
// unrecognised value "finread" still ends as PAP_FINREAD, through its prefix. An empty device
// beside detected = true means the protocol is known but no device is created for it.
const ReaderRow Rows[] = {
    {"cardman_3821_by_prefix", "OMNIKEY CardMan 3821 00 00", Key::None, "", "", -1, true, PAP_PCSC2,
     PINPAD_PCSC2, "CPapDevicePin"},
    {"reiner_has_no_driver", "REINER SCT cyberJack pp_a 00 00", Key::None, "", "", -1, true, PAP_REINER,
     PINPAD_REINER, ""},
    {"registry_finread", "Virtual PCD 00 00", Key::Current, "Virtual PCD", "FINREAD", -1, true, PAP_FINREAD,
     PINPAD_FINREAD, "CPapDeviceFinread"},
    {"credential_manager_off_means_host_dialog", "Virtual PCD 00 00", Key::Current, "Virtual PCD", "FINREAD",
     0, false, PAP_OMNIKEY, PINPAD_NONE, "CPapDeviceNone"},
    {"credential_manager_on_keeps_protocol", "Virtual PCD 00 00", Key::Current, "Virtual PCD", "FINREAD", 1,
     true, PAP_FINREAD, PINPAD_FINREAD, "CPapDeviceFinread"},
    {"lower_case_protocol_falls_to_prefixes", "Virtual PCD 00 00", Key::Current, "Virtual PCD", "finread", -1,
     false, PAP_OMNIKEY, PINPAD_NONE, "CPapDeviceNone"},
    {"lower_case_protocol_then_prefix_decides", "OMNIKEY CardMan FINREAD 00 00", Key::Current, "OMNIKEY",
     "finread", -1, true, PAP_FINREAD, PINPAD_FINREAD, "CPapDeviceFinread"},
    {"registry_outranks_prefix", "REINER SCT cyberJack 00 00", Key::Current, "REINER", "PCSC2", -1, true,
     PAP_PCSC2, PINPAD_PCSC2, "CPapDevicePin"},
    {"key_names_beginning_only", "Virtual PCD 00 00", Key::Current, "Virtual PCD 00 00 extra", "FINREAD", -1,
     false, PAP_OMNIKEY, PINPAD_NONE, "CPapDeviceNone"},
    {"key_name_case_sensitive", "Virtual PCD 00 00", Key::Current, "virtual pcd", "FINREAD", -1, false,
     PAP_OMNIKEY, PINPAD_NONE, "CPapDeviceNone"},
    {"old_product_key", "Virtual PCD 00 01", Key::Old, "Virtual PCD", "BIOTOKEN3", -1, true, PAP_BIOTOKEN3,
     PINPAD_BIOTOKEN3, "CPapDeviceBioToken"},
    {"bio_token_by_prefix", "G&D StarSign Bio Token 3.0 0", Key::None, "", "", -1, true, PAP_BIOTOKEN3,
     PINPAD_BIOTOKEN3, "CPapDeviceBioToken"},
    {"finread_by_prefix", "OMNIKEY CardMan FINREAD 1", Key::None, "", "", -1, true, PAP_FINREAD,
     PINPAD_FINREAD, "CPapDeviceFinread"},
    {"cherry_is_omnikey", "Cherry SmartBoard XX44 0", Key::None, "", "", -1, true, PAP_OMNIKEY,
     PINPAD_OMNIKEY, ""},
    {"cardman_3621", "OMNIKEY CardMan 3621 0", Key::None, "", "", -1, true, PAP_OMNIKEY, PINPAD_OMNIKEY, ""},
    {"scm_usb", "SCM Microsystems Inc. SPRx32 USB Smart Card Reader 0", Key::None, "", "", -1, true, PAP_SCM,
     PINPAD_SCM, ""},
    {"scm_str391", "SCM Microsystems STR391 0", Key::None, "", "", -1, true, PAP_SCM, PINPAD_SCM, ""},
    {"wave", "Wave Systems Reader 0", Key::None, "", "", -1, true, PAP_WAVE, PINPAD_WAVE, ""},
    {"beid_only_by_registry", "Some Reader 0", Key::Current, "Some", "BEID", -1, true, PAP_BEID, PINPAD_BEID,
     ""},
    {"plain_reader", "Virtual PCD 00 00", Key::None, "", "", -1, false, PAP_OMNIKEY, PINPAD_NONE,
     "CPapDeviceNone"},
};

class ReaderTable : public ::testing::TestWithParam<ReaderRow>
{
  protected:
    // Settings outlive a single test, so they are cleared first: a row with Key::None must not
    // meet a key left by another. The devices are registered before the test asks
    // CPapDevice::Create for one.
    void SetUp() override
    {
        ClearReaderSettings();
        RegisterPapDevices();
    }
    void TearDown() override { ClearReaderSettings(); }
};

// Turns a device into the text used in the table. A null device gives "", matching the rows that
// expect none, and an unlisted class gives a text no row holds, so it fails the comparison. Since
// dynamic_cast also accepts derived classes, a class derived from another listed here has to be
// asked for before its base.
std::string ClassOf(const CIntrusivePtr<CPapDevice>& device)
{
    if (!device)
        return "";
    if (dynamic_cast<CPapDeviceNone*>(device.get()))
        return "CPapDeviceNone";
    if (dynamic_cast<CPapDevicePin*>(device.get()))
        return "CPapDevicePin";
    if (dynamic_cast<CPapDeviceBioToken*>(device.get()))
        return "CPapDeviceBioToken";
    if (dynamic_cast<CPapDeviceFinread*>(device.get()))
        return "CPapDeviceFinread";
    return "another CPapDevice";
}
} // namespace

// Takes each row through three entry points that must agree: the lookup by name, the detection on
// a transport, and the creation of the device.
TEST_P(ReaderTable, ReaderNameAndSettingsGiveProtocolKindAndDevice)
{
    const ReaderRow& row = GetParam();
    if (row.key != Key::None)
        SetReaderKey(row.key == Key::Current ? ReadersKey : ReadersKeyOld, row.keyName, row.protocolValue,
                     row.useCredentialManager);

    PapProtocol protocol = PAP_OMNIKEY;
    EXPECT_EQ(row.detected, GetPapProtocol(row.reader, protocol));
    if (row.detected)
    {
        EXPECT_EQ(row.protocol, protocol);
    }

    // An unconnected transport offers no part 10 features: the settings decide.
    CIntrusivePtr<CTransportAPDU> transport(new CTransportAPDU(CBinString(row.reader)));
    // Set back to the starting value, so that the result of the lookup by name cannot stand in for
    // one that detection failed to deliver.
    protocol = PAP_OMNIKEY;
    const bool detected = AutoDetectPapProtocol(transport, CIntrusivePtr<CCardCapabilities>(), protocol);
    EXPECT_EQ(row.detected, detected);
    // The flag has to be asked first: PAP_OMNIKEY is both the starting value and a real protocol,
    // so the protocol alone cannot tell an undetected reader from an OMNIKEY pin pad.
    EXPECT_EQ(row.kind, detected ? PinPadOfProtocol(protocol) : PINPAD_NONE);

    const CIntrusivePtr<CPapDevice> device =
        CPapDevice::Create(transport, CIntrusivePtr<CCardCapabilities>());
    EXPECT_EQ(std::string(row.device), ClassOf(device));
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Readers, ReaderTable, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<ReaderRow>& info)
                         { return std::string(info.param.name); });

// The current key exists but names another reader, while the old one would match. Failing to match
// under the current key therefore does not lead on to the old one; the row old_product_key shows
// the old key in use when it stands alone.
TEST(PapDevices, CurrentProductKeyHidesTheOldOne)
{
    ClearReaderSettings();
    SetReaderKey(ReadersKey, "Unrelated", "FINREAD");
    SetReaderKey(ReadersKeyOld, "Virtual PCD", "FINREAD");
    PapProtocol protocol = PAP_OMNIKEY;
    EXPECT_FALSE(GetPapProtocol("Virtual PCD 00 00", protocol))
        << "the old key is read only when the current is missing";
    ClearReaderSettings();
}

TEST(PapDevices, DeviceTypesAndCapabilities)
{
    ClearReaderSettings();
    RegisterPapDevices();
    // The pin pad and the FINREAD reader must look alike to a caller: same type, same capability.
    // The host dialog has a type of its own and an empty mask.
    struct
    {
        const char* reader;
        uint64_t type;
        uint64_t mask;
    } const rows[] = {
        {"Virtual PCD 00 00", 1, 0},
        {"OMNIKEY CardMan 3821 0", 3, CPapDevice::ENTERS_PINS},
        {"G&D StarSign Bio Token 3.0", 2, CPapDevice::CAPTURES_FINGERPRINTS},
        {"OMNIKEY CardMan FINREAD", 3, CPapDevice::ENTERS_PINS},
    };
    for (const auto& row : rows)
    {
        CIntrusivePtr<CTransportAPDU> transport(new CTransportAPDU(CBinString(row.reader)));
        const CIntrusivePtr<CPapDevice> device =
            CPapDevice::Create(transport, CIntrusivePtr<CCardCapabilities>());
        ASSERT_TRUE(device) << row.reader;
        EXPECT_EQ(row.type, device->GetDeviceType()) << row.reader;
        EXPECT_EQ(row.mask, device->GetCapabilityMask()) << row.reader;
    }
}

// The setting is cut to its low byte: 300 gives 300 - 256 = 44, and 256 gives 0. The -1 row gives
// the default of 30, not 255, which would be its low byte.
TEST(PapDevices, ReaderTimeoutIsOneByteOfTheSetting)
{
    ClearReaderSettings();
    struct
    {
        int setting;
        unsigned char seconds;
    } const rows[] = {{-1, 30}, {300, 44}, {20, 20}, {0, 0}, {256, 0}};
    for (const auto& row : rows)
    {
        SetReaderTimeout(row.setting);
        EXPECT_EQ(row.seconds, ReaderTimeout()) << row.setting;
        // Made anew after each setting, so the check holds whether the device reads the time-out
        // when built or when asked. Null transport and functions suffice, as nothing is sent.
        CPapDevicePin device(CIntrusivePtr<CTransportAPDU>(), CIntrusivePtr<CCardCapabilities>(),
                             pin_device_t{3, nullptr, nullptr, nullptr, nullptr});
        EXPECT_EQ(row.seconds, device.GetReaderTimeout()) << row.setting;
    }
    ClearReaderSettings();
    EXPECT_EQ(30, ReaderTimeout()) << "no Readers key at all";
}

// Operations a device can only answer by sending its placeholder bytes as a PIN.
class UnsentOperations : public DoubleReaderTest
{
};

TEST_F(UnsentOperations, PlaceholdersNeverReachTheCard)
{
    EmulatedCard& card = NewCard(Bytes{'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF});
    Insert(card);
    // The reader is given features and a keypad with entries, so a refusal below cannot be put
    // down to a reader without a keypad.
    const unsigned char features[] = {1, 2, 5, 6, 7};
    pad.SetFeatures(Reader, features, sizeof features);
    pad.SetKeypad(Reader, "1234,5678");

    const CBinString pads = Bin("FFFFFFFFFFFFFFFF");
    struct_pin_info info = {4, 8, 0, PIN_KIND_NORMAL, true, 0};
    CPapDeviceNone none(transport, CIntrusivePtr<CCardCapabilities>());
    CPapDevicePin pinPad(transport, CIntrusivePtr<CCardCapabilities>(),
                         pin_device_t{3, LoadPCSC2, UnloadPCSC2, PCSC2ChangePin, PCSC2VerifyPin});
    CPapDeviceBioToken bio(transport, CIntrusivePtr<CCardCapabilities>());

    // The initialisers run all the operations, in order, before the loop starts; the checks on the
    // card after the loop thus cover every row.
    struct
    {
        const char* name;
        CIntrusivePtr<CTransportRetVal> result;
    } const rows[] = {
        {"host dialog InitPin", none.InitPin(0x80F40100, pads, 4, 8)},
        {"host dialog ChangePin", none.ChangePin(0x00240081, pads + pads, &info)},
        {"pin pad InitPin", pinPad.InitPin(0x80F40100, pads, 4, 8)},
        {"bio token InitPin", bio.InitPin(0x80F40100, pads, 4, 8)},
        {"bio token ChangePin", bio.ChangePin(0x00240081, pads + pads, &info)},
        {"bio token VerifyPin", bio.VerifyPin(0x00200081, pads, &info)},
        {"bio token finger with data", bio.VerifyFingerprint(0x80200081, pads)},
    };
    for (const auto& row : rows)
    {
        ASSERT_TRUE(row.result) << row.name;
        // A refusal is a result object with a PC/SC error and the status word 0xFFFF, not a null
        // pointer, so callers can read it like a failed transmission.
        EXPECT_EQ(0x80100001u, row.result->GetPcscCode()) << row.name;
        EXPECT_EQ(0xFFFF, row.result->GetStatusWord()) << row.name;
    }
    EXPECT_TRUE(card.Received().empty());
    // The pad bytes differ from the stored PIN, so a verification that slipped through would have
    // cost a try.
    EXPECT_EQ(3, card.pins.TriesLeft(EmulatedCard::PinRef));
}

// Without data the command goes out as its four header bytes alone, with no length byte. The card
// answers 63C3, whose last digit is the tries left. The same operation given data is refused in
// the test above.
TEST_F(UnsentOperations, BioTokenSendsAHeaderOnlyFingerCommand)
{
    EmulatedCard& card = NewCard(Bytes{'1', '2', '3', '4'});
    Insert(card);
    CPapDeviceBioToken bio(transport, CIntrusivePtr<CCardCapabilities>());
    const CIntrusivePtr<CTransportRetVal> result = bio.VerifyFingerprint(0x00200081, CBinString());
    ASSERT_TRUE(result);
    EXPECT_EQ(std::vector<std::string>{"00200081"}, card.Received());
    EXPECT_EQ(0x63C3, result->GetStatusWord()) << "the card's state of the PIN, not verified";
}

// The PIN given by the caller travels in the command itself: header 00200081, length 04, then
// 31323334 for "1234".
TEST_F(UnsentOperations, FinreadSendsThePlainCommand)
{
    EmulatedCard& card = NewCard(Bytes{'1', '2', '3', '4'});
    Insert(card);
    CPapDeviceFinread finread(transport, CIntrusivePtr<CCardCapabilities>());
    struct_pin_info info = {4, 4, 0, PIN_KIND_NORMAL, true, 0};
    const CIntrusivePtr<CTransportRetVal> result = finread.VerifyPin(0x00200081, CBinString("1234"), &info);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->SUCCESS());
    EXPECT_EQ(std::vector<std::string>{"002000810431323334"}, card.Received());
}

// The device must carry the open channel into the class byte: the caller passes 00200081 and
// 00240081, and the card sees them begin with 01.
TEST_F(UnsentOperations, FinreadSendsOnTheOpenLogicalChannel)
{
    EmulatedCard& card = NewCard(Bytes{'1', '2', '3', '4'});
    card.OfferChannels();
    Insert(card);
    ASSERT_TRUE(transport->OpenChannel());
    // Drops what the card received while the channel was opened, so the list compared below holds
    // just the two PIN commands.
    card.card.ClearReceivedCommands();
    CPapDeviceFinread finread(transport, CIntrusivePtr<CCardCapabilities>());
    struct_pin_info info = {4, 4, 0, PIN_KIND_NORMAL, true, 0};
    EXPECT_TRUE(finread.VerifyPin(0x00200081, CBinString("1234"), &info)->SUCCESS());
    // The data is the old PIN followed by the new, 1234 then 5678, with length 08. The change has
    // to come after the verification, which still uses 1234.
    EXPECT_TRUE(finread.ChangePin(0x00240081, CBinString("12345678"), &info)->SUCCESS());
    EXPECT_EQ((std::vector<std::string>{"012000810431323334", "01240081083132333435363738"}),
              card.Received());
}
