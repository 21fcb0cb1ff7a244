/*
 * Tests single credentials, the collection that owns them, and the translation of card results
 * into manager codes and PKCS #11 codes. A fake authentication family replaces the card: it
 * reports a preset status, answers operations with preset status words and records their names. A
 * credential reads the status when it is built, so a test sets it first, builds the credential,
 * clears the recorded calls and then acts. Where a PIN change or an enrolment has to be recorded,
 * an AODF in memory takes the write and is read back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <openssl/evp.h>

#include "CredentialCodes.h"
#include "CredentialTestSupport.h"
#include "DerCodec.h"
#include "PapCredential.h"
#include "PapCredentials.h"
#include "PinEncryption.h"
#include "pkcs11.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace credentials_test
{

using namespace credtest;
using credtest::Hex;

namespace
{
// A credential state with three tries at most and the given flags and tries, the starting point
// that a card result is applied to.
T_CMI_CREDENTIAL Block(uint64_t flags, uint64_t tries)
{
    T_CMI_CREDENTIAL b{};
    b.flags = flags;
    b.triesRemaining = tries;
    b.maxTries = 3;
    return b;
}

// One card result and the state it should leave. In the rows, op is 1 for a login, 2 for a change
// and 0 for a fingerprint capture.
struct TransCase
{
    const char* name;
    unsigned long pcsc;
    uint16_t sw;
    unsigned char op;
    unsigned long code;
    // Expected state afterwards; flags 99: unchanged.
    uint64_t flags;
    uint64_t tries;
    bool authenticated;
};

// A PC/SC error decides before the status word does: a removed card gives 0x32 even with 9000.
// With 63Cx the last digit is the tries left, so 63C2 turns flags 5 and tries 3 into flags 1 and
// tries 2 and drops the login. Zero tries give flags 2. Results that say nothing about the PIN,
// such as a cancel or a time-out, leave state and login alone.
TEST(TransToCmi, MapsCardResultsAndUpdatesTheState)
{
    const TransCase cases[] = {
        {"cancelled", 0x80100002, 0, 1, 0x50, 99, 3, true},
        {"card removed", 0x80100069, 0x9000, 1, 0x32, 99, 3, true},
        {"other PC/SC error", 0x80100016, 0x9000, 1, 0x30, 99, 3, true},
        {"success of a login", 0, 0x9000, 1, 0, 99, 3, true},
        {"success of a change leaves the mark", 0, 0x9000, 2, 0, 99, 3, false},
        {"63C2: two tries left", 0, 0x63C2, 1, 0x80100002, 1, 2, false},
        {"6301: one try left", 0, 0x6301, 2, 0x80100002, 1, 1, false},
        {"63CF", 0, 0x63CF, 1, 0x80100002, 1, 15, false},
        {"63C0 blocked", 0, 0x63C0, 1, 0x8010000B, 2, 0, false},
        {"6300 counts as blocked", 0, 0x6300, 1, 0x8010000B, 2, 0, false},
        {"6983 blocked", 0, 0x6983, 2, 0x8010000B, 2, 0, false},
        {"6400 on a login", 0, 0x6400, 1, 0x8010000A, 99, 3, true},
        {"6400 on a change", 0, 0x6400, 2, 0x80100009, 99, 3, true},
        {"6401 cancelled on the pad", 0, 0x6401, 1, 0x50, 99, 3, true},
        {"6402", 0, 0x6402, 1, 0xA1, 99, 3, true},
        {"6403", 0, 0x6403, 1, 0xA2, 99, 3, true},
        {"6480", 0, 0x6480, 1, 0xA1, 99, 3, true},
        {"A711 capture again", 0, 0xA711, 0, 0x80F1A711, 99, 3, true},
        {"A781 capture again", 0, 0xA781, 0, 0x80F1A781, 99, 3, true},
        {"A716 capture failed", 0, 0xA716, 0, 0x80F2A716, 99, 3, true},
        {"6A82 anything else", 0, 0x6A82, 1, 0x30, 99, 3, true},
        {"63D0 is no counter", 0, 0x63D0, 1, 0x30, 99, 3, true},
    };
    for (const TransCase& c : cases)
    {
        // Flags 5 and three tries differ from what a wrong or blocked PIN leaves, so an update
        // that did not happen would show.
        T_CMI_CREDENTIAL block = Block(5, 3);
        // Logged in before, except where a success must show whether it logs in.
        bool authenticated = !(c.pcsc == 0 && c.sw == 0x9000);
        CTransportRetVal result(c.pcsc, c.sw);
        EXPECT_EQ(__TRANStoCMI(&result, c.op, block, authenticated), c.code) << c.name;
        EXPECT_EQ(block.flags, c.flags == 99 ? 5u : c.flags) << c.name;
        EXPECT_EQ(block.triesRemaining, c.tries) << c.name;
        EXPECT_EQ(authenticated, c.authenticated) << c.name;
    }
    T_CMI_CREDENTIAL block = Block(1, 3);
    bool authenticated = false;
    // A missing result is treated as a device error, 0x30, instead of being dereferenced.
    EXPECT_EQ(__TRANStoCMI(nullptr, 1, block, authenticated), 0x30u) << "no result at all";
}

// Codes below 0x80000000 are already PKCS #11 values and pass unchanged, up to 0x7FFFFFFF. Among
// the manager's own codes, a wrong value becomes 0xA0 (CKR_PIN_INCORRECT), a blocked one 0xA4
// (CKR_PIN_LOCKED), and both time-out codes 0x50 (CKR_FUNCTION_CANCELED). The capture codes
// 0x80F1A711 and 0x80F2xxxx count as incorrect too. Codes without a mapping end as 7,
// CKR_ARGUMENTS_BAD.
TEST(CmiToCk, MapsManagerCodesToCkRv)
{
    const struct
    {
        unsigned long cmi, ck;
    } cases[] = {
        {0, 0},
        {0x30, 0x30},
        {0x150, 0x150},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0x80100002, 0xA0},
        {0x80100003, 0xA0},
        {0x80100006, 0x31},
        {0x80100009, 0x50},
        {0x8010000A, 0x50},
        {0x8010000B, 0xA4},
        {0x8010000C, 0xA1},
        {0x8010000D, 0xA2},
        {0x80100001, 7},
        {0x80100004, 7},
        {0x8010000E, 7},
        {0x8010000F, 7},
        {0x80100010, 7},
        {0x80F1A711, 0xA0},
        {0x80F20000, 0xA0},
        {0x80F2FFFF, 0xA0},
        {0x80000000, 7},
        {0x80100011, 7},
        {0x80F30000, 7},
        {0xFFFFFFFF, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CMItoCK(c.cmi), c.ck) << std::hex << c.cmi;
}

// The attributes run without a break from 0x8000001E, and the table gives the card parameter for
// each offset. For example, 0x80000024 is offset 6 and maps to 35.
TEST(PolicyAttributes, NameTheCardParameters)
{
    // 0xFF means that no parameter exists. It also occurs inside the range, at offset 16, which is
    // attribute 0x8000002E.
    const unsigned char expected[20] = {0,  1,  16, 17, 32, 33, 35,   48, 49, 50,
                                        51, 64, 65, 66, 2,  37, 0xFF, 18, 52, 67};
    for (unsigned long i = 0; i < 20; ++i)
        EXPECT_EQ(PolicyAttribute2ParameterID(0x8000001E + i), expected[i]) << i;
    // The values just below and just above the range, zero, and the gap within it.
    for (unsigned long attribute : {0x8000001DUL, 0x80000032UL, 0UL, 0x8000002EUL})
        EXPECT_EQ(PolicyAttribute2ParameterID(attribute), 0xFF) << std::hex << attribute;
}

// The type bits count outwards from the thumbs' end of the table: hand 0 gives 21 - finger and
// hand 1 gives 22 + finger. Hand 0 with finger 2 is 19, hand 1 with finger 2 is 24. The valid
// numbers are thus 17 to 26, and 16, the general fingerprint type, names no finger.
TEST(MapFingerprint, FingerTableBothWays)
{
    const struct
    {
        unsigned char hand, finger;
        unsigned long bits;
    } table[] = {{0, 0, 21}, {0, 1, 20}, {0, 2, 19}, {0, 3, 18}, {0, 4, 17},
                 {1, 0, 22}, {1, 1, 23}, {1, 2, 24}, {1, 3, 25}, {1, 4, 26}};
    for (const auto& row : table)
    {
        asn1::pkcs15::FingerPrint print;
        ASSERT_TRUE(MapFingerprint(row.bits, print)) << row.bits;
        unsigned long bits = 0;
        // The last argument is the value handed out when the template names no finger; the failing
        // cases below show it with 99.
        EXPECT_TRUE(MapFingerprint(print, bits, 16)) << row.bits;
        EXPECT_EQ(bits, row.bits);
        EXPECT_EQ((*print.hand.mValue)[0], row.hand);
        EXPECT_EQ((*print.finger.mValue)[0], row.finger);
    }
    for (unsigned long bits : {0UL, 1UL, 16UL, 27UL})
    {
        asn1::pkcs15::FingerPrint print;
        EXPECT_FALSE(MapFingerprint(bits, print)) << bits;
    }
    // Hand and finger must each be present as a single byte, the hand at most 1 and the finger at
    // most 4. Two bytes are refused even when the first one would be valid.
    const struct
    {
        const char* name;
        const char* hand;
        const char* finger;
    } bad[] = {{"no hand", nullptr, "01"},
               {"hand 2", "02", "01"},
               {"finger 5", "00", "05"},
               {"two bytes", "0001", "01"}};
    for (const auto& b : bad)
    {
        asn1::pkcs15::FingerPrint print;
        if (b.hand)
            print.hand.mValue = HexToBin(CBinString(b.hand));
        print.finger.mValue = HexToBin(CBinString(b.finger));
        // Starts at 0, so the 99 below must have been written by the failed call.
        unsigned long bits = 0;
        EXPECT_FALSE(MapFingerprint(print, bits, 99)) << b.name;
        EXPECT_EQ(bits, 99u) << b.name;
    }
}

// A credential over the fake family with a test device.
struct Fixture
{
    CIntrusivePtr<FakeAuthentication> auth{new FakeAuthentication()};
    CredentialDevice NoDevice() { return CredentialDevice(); }
    // The capabilities decide what can be entered on the device: 1 for a PIN, 16 for a finger, 17
    // for both. Type 3 is what the credential later reports as its device type.
    CredentialDevice Device(uint64_t capabilities)
    {
        CredentialDevice d;
        d.device = CIntrusivePtr<CAuthenticationDevice>(new CAuthenticationDevice(nullptr, nullptr));
        d.type = 3;
        d.capabilities = capabilities;
        return d;
    }
};

// The flags add up from bits: 1 usable, 2 locked, 4 expired, 8 change disabled. An expired PIN
// with tries left is 1 + 4 = 5, one that may not be changed 1 + 8 = 9. A locked PIN has 2 without
// the usable bit. The transport PIN gets the expired bit from its entry, although the card reports
// no expiry.
TEST(CredentialRefresh, StateBlockFollowsTheCard)
{
    const struct
    {
        const char* name;
        const char* entry;
        uint64_t max, tries;
        bool expired, changeDisabled;
        uint64_t flags;
        // A low count means fewer tries than the maximum and includes zero. The final try is
        // exactly one, so a locked PIN is low but not on its final try.
        bool countLow, finalTry, locked;
    } cases[] = {
        {"all tries", entrytest::kUserPin, 3, 3, false, false, 1, false, false, false},
        {"two left", entrytest::kUserPin, 3, 2, false, false, 1, true, false, false},
        {"final try", entrytest::kUserPin, 3, 1, false, false, 1, true, true, false},
        {"locked", entrytest::kUserPin, 3, 0, false, false, 2, true, false, true},
        {"expired", entrytest::kUserPin, 3, 3, true, false, 5, false, false, false},
        {"change disabled", entrytest::kUserPin, 5, 5, false, true, 9, false, false, false},
        {"transport PIN", kTransportPin, 3, 3, false, false, 5, false, false, false},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        auto entry = Entry(c.entry);
        ASSERT_TRUE(entry) << c.name;
        f.auth->status.maxTries = c.max;
        f.auth->status.triesRemaining = c.tries;
        f.auth->status.initialized = 1;
        f.auth->status.expired = c.expired;
        f.auth->status.changeDisabled = c.changeDisabled;
        // The constructor reads the status prepared above, so the state can be checked without a
        // refresh.
        CPapCredentialPinWithCR pin(nullptr, f.auth, f.NoDevice(), entry.get(), 1, 2);
        T_CMI_CREDENTIAL info{};
        pin.GetCredentialInfo(&info);
        EXPECT_EQ(info.credentialId, 2u) << c.name;
        EXPECT_EQ(info.typeBits, 1u) << c.name;
        EXPECT_EQ(info.flags, c.flags) << c.name;
        EXPECT_EQ(info.maxTries, c.max) << c.name;
        EXPECT_EQ(info.triesRemaining, c.tries) << c.name;
        EXPECT_EQ(info.minLength, 4u) << c.name;
        EXPECT_EQ(info.maxLength, 8u) << c.name;
        EXPECT_EQ(info.deviceType, 1u) << c.name;
        EXPECT_EQ(info.cardAuthenticationBits, 1u) << c.name;
        EXPECT_EQ(pin.CountLow(), c.countLow) << c.name;
        EXPECT_EQ(pin.FinalTry(), c.finalTry) << c.name;
        EXPECT_EQ(pin.IsLocked(), c.locked) << c.name;
        EXPECT_EQ(pin.IsExpired(), (c.flags & 4) != 0) << c.name;
        EXPECT_EQ(pin.IsWritable(), (c.flags & 8) == 0) << c.name;
    }
}

// The card has the last word on whether a PIN is initialised. The fake reports the opposite of
// what the entry says, so the test holds for either starting value, and building the credential
// corrects the entry in memory.
TEST(CredentialRefresh, CardsInitialisedFlagReachesTheEntry)
{
    Fixture f;
    auto entry = Entry(entrytest::kUserPin);
    ASSERT_TRUE(entry);
    const bool before = entry->IsInitialized();
    f.auth->status.maxTries = f.auth->status.triesRemaining = 3;
    f.auth->status.initialized = before ? 0 : 1;
    CPapCredentialPinWithCR pin(nullptr, f.auth, f.NoDevice(), entry.get(), 1, 2);
    EXPECT_NE(entry->IsInitialized(), before);
    EXPECT_EQ(pin.IsInitialized(), !before);
    // When the card gives no status, the refresh reports failure to its caller.
    f.auth->statusFails = true;
    EXPECT_FALSE(pin.RefreshCredentialInfo());
}

// The dates are GeneralizedTime texts, so "20240101120000Z" is noon UTC on 1 January 2024. An
// entry without a date gives an empty text and no error.
TEST(CredentialTexts, LabelAndLastChangeFromTheEntry)
{
    Fixture f;
    auto user = Entry(entrytest::kUserPin);
    auto so = Entry(entrytest::kSoPin);
    auto bio = Entry(kBiometric);
    ASSERT_TRUE(user && so && bio);
    CPapCredentialPinWithCR userPin(nullptr, f.auth, f.NoDevice(), user.get(), 1, 2);
    CPapCredentialPinWithCR soPin(nullptr, f.auth, f.NoDevice(), so.get(), 0, 1);
    CPapCredentialFingerprint finger(nullptr, f.auth, f.NoDevice(), bio.get(), 1, 3);
    CPapCredentialAuthKey key(nullptr, f.auth, f.NoDevice(), so.get(), 0, CMI_ID_AUTH_KEY);
    EXPECT_EQ(Text(userPin.GetLabel()), "User PIN");
    EXPECT_EQ(Text(userPin.GetLastChange()), "20240101120000Z");
    EXPECT_EQ(Text(soPin.GetLastChange()), "") << "no last-change date";
    EXPECT_EQ(Text(finger.GetLastChange()), "20230615000000Z");
    EXPECT_EQ(Text(finger.GetLabel()), "") << "only PINs show a label";
    EXPECT_EQ(Text(key.GetLastChange()), "");
}

// A protected path needs both a device and the capability for the credential's kind. A PIN on a
// finger reader has none, even though the device type is still reported as 3. The callbacks follow
// the same rule: without a path they are 0, so the caller has nothing to call.
TEST(ProtectedPath, DeviceCapabilitiesMeetTheCredentialType)
{
    // These are global and are set before the credentials are built. The addresses are made up and
    // just compared here, so nothing may call them.
    CredentialEnrolCallback = reinterpret_cast<T_CMI_ENROL_CALLBACK>(0x1000);
    CredentialAuthenticateCallback = reinterpret_cast<T_CMI_AUTHENTICATE_CALLBACK>(0x2000);
    const struct
    {
        const char* name;
        bool device;
        uint64_t capabilities;
        bool pin, finger;
    } cases[] = {
        {"no device", false, 1, false, false},    {"PIN pad", true, 1, true, false},
        {"finger reader", true, 16, false, true}, {"device that enters nothing", true, 0, false, false},
        {"both", true, 17, true, true},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        auto user = Entry(entrytest::kUserPin);
        auto bio = Entry(kBiometric);
        const CredentialDevice device = c.device ? f.Device(c.capabilities) : f.NoDevice();
        CPapCredentialPinWithCR pin(nullptr, f.auth, device, user.get(), 1, 2);
        CPapCredentialFingerprint finger(nullptr, f.auth, device, bio.get(), 1, 3);
        T_CMI_CREDENTIAL info{};
        pin.GetCredentialInfo(&info);
        EXPECT_EQ(pin.HasProtectedAuthenticationPath(), c.pin) << c.name;
        EXPECT_EQ(info.enrolCallback, c.pin ? 0x1000u : 0u) << c.name;
        EXPECT_EQ(info.authenticateCallback, c.pin ? 0x2000u : 0u) << c.name;
        EXPECT_EQ(info.deviceType, c.device ? 3u : 1u) << c.name;
        EXPECT_EQ(finger.HasProtectedAuthenticationPath(), c.finger) << c.name;
    }
    // The callbacks are global and would otherwise reach into later tests with addresses that lead
    // nowhere.
    CredentialEnrolCallback = nullptr;
    CredentialAuthenticateCallback = nullptr;
}

// A PIN given as a value outside its entry's lengths (4 to 8) is refused before the card is asked;
// within them it goes on to the card, which this credential has not.
TEST(CredentialValue, APinOutsideItsLengthsIsRefusedUnsent)
{
    Fixture f;
    auto user = Entry(entrytest::kUserPin);
    CPapCredentialPinWithCR pin(nullptr, f.auth, f.NoDevice(), user.get(), 1, 2);
    // Ten digits, so that the longest length tried, 9, still lies inside the buffer.
    unsigned char digits[] = "1234567890";
    const struct
    {
        unsigned long length;
        // The four lengths sit on both sides of the limits. 3 and 9 get a length error; 4 and 8
        // pass the check and then fail with a device error because there is no card object.
        unsigned long code;
    } rows[] = {{3, CKR_PIN_LEN_RANGE}, {4, CKR_DEVICE_ERROR}, {8, CKR_DEVICE_ERROR}, {9, CKR_PIN_LEN_RANGE}};
    for (const auto& row : rows)
        EXPECT_EQ(pin.Authenticate(row.length, digits), row.code) << row.length;
}

// Calls without a value rely on entry at a device. Without one they are refused up front, and the
// empty call list proves that no try was spent on the card.
TEST(ProtectedPath, WithoutDeviceNothingIsSent)
{
    Fixture f;
    auto user = Entry(entrytest::kUserPin);
    auto bio = Entry(kBiometric);
    CPapCredentialPinWithCR pin(nullptr, f.auth, f.NoDevice(), user.get(), 1, 2);
    CPapCredentialFingerprint finger(nullptr, f.auth, f.NoDevice(), bio.get(), 1, 3);
    // Anything recorded while the credentials were built is dropped, so the list shows just what
    // follows.
    f.auth->calls.clear();
    EXPECT_EQ(pin.Authenticate(), CMI_NOT_SUPPORTED);
    EXPECT_EQ(pin.Change(), CMI_NOT_SUPPORTED);
    EXPECT_EQ(pin.Enroll(0), CMI_NOT_SUPPORTED);
    EXPECT_EQ(finger.Authenticate(), CMI_NOT_SUPPORTED);
    EXPECT_EQ(finger.Enroll(23), CMI_NOT_SUPPORTED);
    EXPECT_TRUE(f.auth->calls.empty());
    EXPECT_FALSE(pin.IsAuthenticated());
}

// The fake's status keeps saying three tries throughout. The lower counts therefore come from the
// status word of the failed entry: 63C1 leaves 1 and 63C0 leaves 0. A cancel or time-out leaves 3.
TEST(ProtectedPath, PinPadResultsReachTheState)
{
    const struct
    {
        const char* name;
        uint16_t sw;
        unsigned long code;
        bool authenticated;
        uint64_t tries;
    } cases[] = {
        {"right", 0x9000, 0, true, 3},
        {"wrong, two left", 0x63C2, 0x80100002, false, 2},
        {"wrong, one left", 0x63C1, 0x80100002, false, 1},
        {"blocked", 0x63C0, 0x8010000B, false, 0},
        {"cancelled on the pad", 0x6401, 0x50, false, 3},
        {"timed out", 0x6400, 0x8010000A, false, 3},
    };
    for (const auto& c : cases)
    {
        Fixture f;
        auto user = Entry(entrytest::kUserPin);
        f.auth->status.maxTries = f.auth->status.triesRemaining = 3;
        CPapCredentialPinWithCR pin(nullptr, f.auth, f.Device(1), user.get(), 1, 2);
        f.auth->answers["VerifyPin"] = c.sw;
        EXPECT_EQ(pin.Authenticate(), c.code) << c.name;
        EXPECT_EQ(pin.IsAuthenticated(), c.authenticated) << c.name;
        EXPECT_EQ(pin.TriesRemaining(), c.tries) << c.name;
    }
}

// A successful change has two parts: the card takes the PIN, then the entry is written to the
// AODF. The second part may fail without undoing the first, so Change still returns CKR_OK. In
// that case the entry in memory has to go back to what the card holds.
TEST(CredentialRecord, ASetPinIsRecordedInTheAodfOrLeftAsTheCardHoldsIt)
{
    const struct
    {
        const char* name;
        const char* entry;
        unsigned char keyRef;
        TarskCard::RV refusal;
        unsigned long result;
        bool written;
    } cases[] = {
        {"an uninitialised PIN becomes initialised with a last change", entrytest::kSoPin, 2, 0, CKR_OK,
         true},
        {"the last change moves to now", entrytest::kUserPin, 1, 0, CKR_OK, true},
        {"a directory that asks for a login counts as done", entrytest::kUserPin, 1,
         TarskCard::RV_SECURITY_STATUS, CKR_OK, false},
        {"another refusal leaves the entry; the card took the PIN all the same", entrytest::kSoPin, 2,
         TarskCard::RV_CARD_ERROR, CKR_OK, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fixture f;
        MemoryAodf card(c.entry);
        CAuthenticationObjectEntry* entry = card.Entry(c.keyRef);
        ASSERT_TRUE(entry);
        CPapCredentialPinWithCR pin(nullptr, f.auth, f.Device(1), entry, 1, 2);
        const std::string before = Hex(entry->Encode());
        // The time is taken before and after the change. The recorded date must lie between the
        // two, which avoids depending on the exact second. Comparing the texts works because they
        // have a fixed width and run from year to second.
        const std::string start = Text(GeneralizedTimeEncodeValueNow());
        card.refusal = c.refusal;
        EXPECT_EQ(pin.Change(), c.result);
        const std::string end = Text(GeneralizedTimeEncodeValueNow());
        // Reads the entry back from the stored directory, independent of the object the credential
        // changed.
        const std::unique_ptr<CAuthenticationObjectEntry> written = card.Written(c.keyRef);
        ASSERT_TRUE(written);
        if (c.written)
        {
            EXPECT_TRUE(written->IsInitialized());
            const std::string last = Text(written->GetLastChange());
            EXPECT_TRUE(start <= last && last <= end) << last;
            EXPECT_EQ(Hex(entry->Encode()), Hex(written->Encode())) << "memory says what the card holds";
        }
        else
        {
            // Neither refusal counts as a write, and the encoded entry in memory is the same as
            // before the change.
            EXPECT_EQ(card.writes, 0);
            EXPECT_EQ(Hex(entry->Encode()), before) << "memory keeps what the card holds";
        }
    }
}

// An enrolment is spread over several Enroll calls, one per capture, and the credential remembers
// where it is. With a merge count of 3 the results are more captures, one left, done. The count
// and the init step are asked for once, and the AODF is written after the last capture.
TEST(Fingerprint, StagedEnrolmentCountsCaptures)
{
    Fixture f;
    MemoryAodf card(kBlankBiometric);
    CAuthenticationObjectEntry* bio = card.Entry(7);
    ASSERT_TRUE(bio);
    f.auth->status.maxTries = f.auth->status.triesRemaining = 3;
    CPapCredentialFingerprint finger(nullptr, f.auth, f.Device(16), bio, 1, 3);
    T_CMI_CREDENTIAL info{};
    finger.GetCredentialInfo(&info);
    // The card reports three tries, but a template without an enrolled finger is still shown with
    // the locked bit.
    EXPECT_EQ(info.flags, 2u) << "a blank fingerprint cannot be used";
    EXPECT_EQ(info.typeBits, 16u);

    f.auth->calls.clear();
    // 30 lies outside 17 to 26, so it is refused before the card is asked for anything.
    EXPECT_EQ(finger.Enroll(30), CKR_FUNCTION_FAILED) << "no finger";
    EXPECT_TRUE(f.auth->calls.empty());

    f.auth->mergeCount = 3;
    EXPECT_EQ(finger.Enroll(21), CMI_MORE_CAPTURES);
    EXPECT_EQ(finger.Enroll(21), CMI_ONE_CAPTURE_LEFT);
    EXPECT_EQ(finger.Enroll(21), 0u);
    const std::unique_ptr<CAuthenticationObjectEntry> written = card.Written(7);
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->IsInitialized()) << "the last capture is recorded in the AODF";
    // A date down to the second with its closing Z, such as 20230615000000Z, has 15 characters.
    EXPECT_EQ(written->GetLastChange().Length(), 15u);
    const std::vector<std::string> expected = {"EnrollMergeCount", "EnrollFingerprintInit",
                                               "EnrollFingerprintUpdate", "EnrollFingerprintUpdate",
                                               "EnrollFingerprintFinal"};
    EXPECT_EQ(f.auth->calls, expected);
    finger.GetCredentialInfo(&info);
    // The type bits have moved from the general 16 to the enrolled finger, 21.
    EXPECT_EQ(info.typeBits, 21u);
    unsigned long bits = 0;
    EXPECT_TRUE(MapFingerprint(
        bio->GetAuthenticationObject().biometricTemplate.typeAttributes.bioType.fingerPrint, bits, 16));
    EXPECT_EQ(bits, 21u) << "the entry's template names the finger";
    // Generalising takes the finger away again and gives the type common to all fingerprints.
    EXPECT_EQ(finger.GeneralizeCredentialType(), 16u);
}

// Two kinds of failure are told apart by their code. 0x80F1 with the status word behind it asks
// for the same capture again and keeps the count; 0x80F2 ends the enrolment, and the next call
// begins with the first capture.
TEST(Fingerprint, FailedCaptureStartsAgainAndRepeatKeepsGoing)
{
    Fixture f;
    auto bio = Entry(kBlankBiometric);
    CPapCredentialFingerprint finger(nullptr, f.auth, f.Device(16), bio.get(), 1, 3);
    f.auth->mergeCount = 3;
    EXPECT_EQ(finger.Enroll(22), CMI_MORE_CAPTURES);
    f.auth->answers["EnrollFingerprintUpdate"] = 0xA711;
    EXPECT_EQ(finger.Enroll(22), 0x80F1A711u);
    f.auth->answers.erase("EnrollFingerprintUpdate");
    f.auth->calls.clear();
    // The repeated capture counts as the second of three, so one is left. Had the enrolment
    // started over, the answer would be CMI_MORE_CAPTURES.
    EXPECT_EQ(finger.Enroll(22), CMI_ONE_CAPTURE_LEFT) << "a capture to repeat keeps the count";
    f.auth->answers["EnrollFingerprintFinal"] = 0xA716;
    EXPECT_EQ(finger.Enroll(22), 0x80F2A716u);
    f.auth->answers.clear();
    f.auth->calls.clear();
    EXPECT_EQ(finger.Enroll(22), CMI_MORE_CAPTURES) << "a failed capture starts again";
    // Asking for the merge count belongs to the start of an enrolment, so finding it first proves
    // the restart.
    EXPECT_EQ(f.auth->calls.front(), "EnrollMergeCount");

    f.auth->mergeCount = 0;
    // A new credential is used because the first one is in the middle of its enrolment and would
    // not ask for the count again.
    CPapCredentialFingerprint other(nullptr, f.auth, f.Device(16), bio.get(), 1, 4);
    f.auth->calls.clear();
    EXPECT_EQ(other.Enroll(22), CKR_FUNCTION_FAILED) << "nothing to merge";
    EXPECT_EQ(f.auth->calls, std::vector<std::string>{"EnrollMergeCount"});
}

// An enrolled entry names its finger, so the type bits are 23 (hand 1, finger 1) straight after
// construction. Reading the template follows the usual two steps of PKCS #11: ask for the length
// with a null buffer, then fetch the bytes.
TEST(Fingerprint, InitialisedTemplateGivesTheFingerAndTemplateReads)
{
    Fixture f;
    auto bio = Entry(kBiometric);
    f.auth->status.maxTries = f.auth->status.triesRemaining = 3;
    f.auth->status.initialized = 1;
    CPapCredentialFingerprint finger(nullptr, f.auth, f.NoDevice(), bio.get(), 1, 3);
    T_CMI_CREDENTIAL info{};
    finger.GetCredentialInfo(&info);
    EXPECT_EQ(info.typeBits, 23u);
    EXPECT_EQ(info.flags, 1u);

    f.auth->templ = HexToBin(CBinString("A1A2A3A4"));
    EXPECT_EQ(finger.GetPublicTemplate(nullptr, nullptr), CKR_ARGUMENTS_BAD);
    unsigned long length = 0;
    EXPECT_EQ(finger.GetPublicTemplate(nullptr, &length), 0u);
    EXPECT_EQ(length, 4u);
    unsigned char small[2];
    length = 2;
    // A buffer that is too small gives an error, but the length is still set to the 4 bytes
    // needed, so the caller can try again with the right size.
    EXPECT_EQ(finger.GetPublicTemplate(small, &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4u);
    unsigned char buffer[8] = {};
    // Going in, the length is the room in the buffer; coming out, it is the size of the template.
    length = sizeof buffer;
    EXPECT_EQ(finger.GetPublicTemplate(buffer, &length), 0u);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(buffer[0], 0xA1);
    EXPECT_EQ(buffer[3], 0xA4);
}

// Here the caller computes the response. The credential hands the eight bytes to the family
// unchanged, and the result of the check decides the login as it does for a PIN. The limits are
// both 8 because a response has a fixed length.
TEST(AuthKey, ChallengesAndResponsesGoToTheFamily)
{
    Fixture f;
    auto so = Entry(entrytest::kSoChallengeKey);
    ASSERT_TRUE(so);
    f.auth->status.maxTries = f.auth->status.triesRemaining = 3;
    CPapCredentialAuthKey key(nullptr, f.auth, f.NoDevice(), so.get(), 0, CMI_ID_AUTH_KEY);
    T_CMI_CREDENTIAL info{};
    key.GetCredentialInfo(&info);
    EXPECT_EQ(info.minLength, 8u);
    EXPECT_EQ(info.maxLength, 8u);
    EXPECT_EQ(info.typeBits, 0u);
    CBinString challenge;
    EXPECT_EQ(key.GetChallenge(challenge), 0u);
    EXPECT_EQ(Hex(challenge), "0102030405060708");
    EXPECT_EQ(key.GetWitnessChallenge(challenge), 0u);
    const unsigned char response[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(key.Authenticate(8, const_cast<unsigned char*>(response)), 0u);
    EXPECT_EQ(Hex(f.auth->lastResponse), "0807060504030201");
    EXPECT_TRUE(key.IsAuthenticated());
    f.auth->answers["VerifyResponse"] = 0x63C1;
    // A later wrong response, here with one try left, also drops the login that the earlier one
    // gained.
    EXPECT_EQ(key.VerifyResponse(CBinString(response, 8)), CMI_WRONG_VALUE);
    EXPECT_FALSE(key.IsAuthenticated());
    // An authentication key has no device entry, no enrolment, no change and no public template.
    // The list runs these calls before the loop compares their results.
    for (unsigned long rv : {key.Authenticate(), key.Enroll(0), key.Enroll(0, 0, nullptr), key.Change(),
                             key.Change(0, nullptr, 0, nullptr), key.GetPublicTemplate(nullptr, nullptr)})
        EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
}

// The caller gives a PIN, but the card checks a challenge and response. The credential derives a
// key from the PIN, encrypts the card's challenge with it and sends the result. The test works out
// the same value with OpenSSL and compares it with what the fake received.
TEST(FalsePin, ProofIsTheChallengeUnderTheKeyOfThePin)
{
    Fixture f;
    auto so = Entry(entrytest::kSoChallengeKey);
    f.auth->status.maxTries = f.auth->status.triesRemaining = 3;
    CPapCredentialFalsePin falsePin(nullptr, f.auth, f.NoDevice(), so.get(), 1, 2);
    T_CMI_CREDENTIAL info{};
    falsePin.GetCredentialInfo(&info);
    EXPECT_EQ(info.minLength, 8u) << "the key's rule at construction";
    // The refresh replaces the limits of the key, 8 to 8, by those of a PIN, 4 to 8. Limits read
    // before the first refresh would refuse a short PIN.
    falsePin.RefreshCredentialInfo();
    falsePin.GetCredentialInfo(&info);
    EXPECT_EQ(info.minLength, 4u);
    EXPECT_EQ(info.maxLength, 8u);

    char pin[] = "4321";
    EXPECT_EQ(falsePin.Authenticate(4, pin), 0u);
    CBinString key;
    ASSERT_TRUE(Prynn23Card::GetKeyFromPin(CBinString("4321"), key));
    // Twice the block size, because EVP_EncryptUpdate may write up to one block more than it is
    // given.
    unsigned char expected[16];
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr);
    // The challenge is exactly one block of eight bytes. Without padding the update call delivers
    // the whole result, so no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, expected, &n, f.auth->challenge, 8);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(Hex(f.auth->lastResponse), Hex(CBinString(expected, 8)));
    EXPECT_TRUE(falsePin.IsAuthenticated());

    f.auth->answers["VerifyResponse"] = 0x63C0;
    // The blocked answer goes through the same state update as a PIN, so the credential is locked
    // afterwards although the card never saw a PIN.
    EXPECT_EQ(falsePin.Authenticate(4, pin), CMI_BLOCKED);
    EXPECT_TRUE(falsePin.IsLocked());
}

// GetChallenge allows one VerifyResponse. That call uses the challenge up whatever its outcome, so
// a response cannot be offered twice and each new try needs a new challenge.
TEST(ChallengeResponse, OneResponsePerChallenge)
{
    Fixture f;
    auto so = Entry(entrytest::kSoChallengeKey);
    CPapCredentialFalsePin falsePin(nullptr, f.auth, f.NoDevice(), so.get(), 1, 2);
    const CBinString response = HexToBin(CBinString("00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(falsePin.VerifyResponse(response), CKR_FUNCTION_FAILED) << "no challenge yet";
    CBinString challenge;
    EXPECT_EQ(falsePin.GetChallenge(challenge), 0u);
    // Whether the card accepts this response does not matter here; it matters that the call got
    // past the check for an open challenge.
    EXPECT_NE(falsePin.VerifyResponse(response), CKR_FUNCTION_FAILED);
    EXPECT_EQ(falsePin.VerifyResponse(response), CKR_FUNCTION_FAILED) << "the challenge was used";
    EXPECT_EQ(falsePin.GetWitnessChallenge(challenge), CKR_FUNCTION_FAILED);

    auto user = Entry(entrytest::kUserPin);
    // A PIN credential that never got a challenge refuses a response in the same way, and it has
    // neither a witness challenge nor a public template.
    CPapCredentialPinWithCR pin(nullptr, f.auth, f.NoDevice(), user.get(), 1, 2);
    EXPECT_EQ(pin.VerifyResponse(response), CKR_FUNCTION_FAILED);
    EXPECT_EQ(pin.GetWitnessChallenge(challenge), CKR_FUNCTION_FAILED);
    EXPECT_EQ(pin.GetPublicTemplate(nullptr, nullptr), CKR_FUNCTION_FAILED);
}

// The time limit is one static value shared by the PIN credentials, while each has its own clock.
// A success code starts the clock and an error code stops it. Asking about the time-out is no
// plain query: when the time is up, it also logs the credential out.
TEST(PinTimeout, ClockRunsOnlyAfterASuccess)
{
    Fixture f;
    auto user = Entry(entrytest::kUserPin);
    f.auth->status.maxTries = f.auth->status.triesRemaining = 3;
    CPapCredentialPinWithCR pin(nullptr, f.auth, f.Device(1), user.get(), 1, 2);
    // The limit is static, so it is saved here and put back at the end; otherwise the later tests
    // would run with a limit of 0.
    const uint64_t saved = CPapCredentialPin::ulAuthenticationTimeout;

    CPapCredentialPin::ulAuthenticationTimeout = ~uint64_t(0);
    EXPECT_EQ(pin.Authenticate(), 0u);
    pin.SetAuthenticationStartTime(0);
    EXPECT_FALSE(pin.HasAuthenticationTimedOut()) << "all ones never expires";

    // With a limit of zero a running clock has expired at once, so the test needs no waiting.
    CPapCredentialPin::ulAuthenticationTimeout = 0;
    EXPECT_TRUE(pin.HasAuthenticationTimedOut());
    EXPECT_FALSE(pin.IsAuthenticated()) << "a time-out drops the login";

    EXPECT_EQ(pin.Authenticate(), 0u);
    // The limit is still 0, so a running clock would expire here. With the clock stopped there is
    // no time-out, and the login from the line above stays.
    pin.SetAuthenticationStartTime(CMI_WRONG_VALUE);
    EXPECT_FALSE(pin.HasAuthenticationTimedOut()) << "a failed login stops the clock";
    EXPECT_TRUE(pin.IsAuthenticated());
    CPapCredentialPin::ulAuthenticationTimeout = saved;
}

// The collection keeps credentials in the order they were added and lists their IDs by kind and by
// owner. Owners 0 to 2 are accepted and 3 is refused.
TEST(Credentials, CollectionKeepsOrderAndLists)
{
    Fixture f;
    auto so = Entry(entrytest::kSoPin);
    auto user = Entry(entrytest::kUserPin);
    auto bio = Entry(kBiometric);
    auto key = Entry(entrytest::kSoChallengeKey);
    CPapCredentials credentials;
    EXPECT_FALSE(credentials.AddCredential(nullptr));
    EXPECT_TRUE(credentials.AddCredential(
        new CPapCredentialPinWithCR(nullptr, f.auth, f.NoDevice(), so.get(), 0, 1)));
    EXPECT_TRUE(credentials.AddCredential(
        new CPapCredentialFingerprint(nullptr, f.auth, f.NoDevice(), bio.get(), 1, 3)));
    EXPECT_TRUE(credentials.AddCredential(
        new CPapCredentialPinWithCR(nullptr, f.auth, f.NoDevice(), user.get(), 1, 2)));
    EXPECT_TRUE(credentials.AddCredential(
        new CPapCredentialAuthKey(nullptr, f.auth, f.NoDevice(), key.get(), 2, CMI_ID_AUTH_KEY)));
    EXPECT_FALSE(credentials.AddCredential(
        new CPapCredentialPinWithCR(nullptr, f.auth, f.NoDevice(), user.get(), 3, 2)))
        << "owner 3";
    EXPECT_EQ(credentials.GetCount(), 4u);
    // The lookup goes by ID, not by position. In this set the user PIN happens to have ID 2 and to
    // sit at index 2, while an unknown ID gives null.
    EXPECT_EQ(credentials.GetCredential(2), credentials.At(2));
    EXPECT_EQ(credentials.GetCredential(99), nullptr);
    // The key reference is the number the card uses, and it differs from the ID: the fingerprint
    // has reference 7 and ID 3.
    EXPECT_EQ(credentials.GetCredentialWithKID(7), credentials.At(1));
    EXPECT_EQ(credentials.GetCredentialWithKID(1), credentials.At(2)) << "first with key reference 1";
    ASSERT_EQ(credentials.FingerprintCount(), 1u);
    EXPECT_EQ(credentials.FingerprintIDs()[0], 3u);
    // The authentication key is listed with the PINs, so the three are the two PINs and the key.
    ASSERT_EQ(credentials.PinCount(), 3u);
    EXPECT_EQ(credentials.PinIDs()[0], 1u);
    EXPECT_EQ(credentials.PinIDs()[1], 2u);
    EXPECT_EQ(credentials.PinIDs()[2], CMI_ID_AUTH_KEY);
    const uint64_t* ids = nullptr;
    unsigned long count = 0;
    // The IDs follow the order of adding, so the fingerprint comes first here. The ordering by
    // kind is made later, when the manager builds its scenarios.
    ASSERT_TRUE(credentials.GetCredentialIDs(1, ids, count));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 3u);
    EXPECT_EQ(ids[1], 2u);
    EXPECT_FALSE(credentials.GetCredentialIDs(3, ids, count));
    credentials.Clear();
    EXPECT_EQ(credentials.GetCount(), 0u);
    EXPECT_EQ(credentials.PinCount(), 0u);
    // For a valid owner an empty list is a success with a count of 0. Only an owner out of range,
    // as with 3 above, makes the call fail.
    ASSERT_TRUE(credentials.GetCredentialIDs(1, ids, count));
    EXPECT_EQ(count, 0u);
}

// Counts its destruction.
class CountedPin : public CPapCredentialPinWithCR
{
  public:
    CountedPin(CIntrusivePtr<FakeAuthentication> auth, CAuthenticationObjectEntry* entry, int& destroyed)
        : CPapCredentialPinWithCR(nullptr, auth, CredentialDevice(), entry, 1, 2), mDestroyed(destroyed)
    {
    }
    ~CountedPin() override { ++mDestroyed; }

  private:
    // Refers to the test's counter, which therefore has to outlive the credentials. The test
    // declares it outside the block that holds the collection.
    int& mDestroyed;
};

// The collection holds 32 credentials. Ownership passes with the call even when it refuses: the
// 33rd is destroyed at once, so the caller must not delete it. The other 32 go with the collection
// at the end of the block, 33 in total.
TEST(Credentials, ThirtyThirdIsRefusedAndDestroyed)
{
    Fixture f;
    auto user = Entry(entrytest::kUserPin);
    int destroyed = 0;
    {
        CPapCredentials credentials;
        for (int i = 0; i < 32; ++i)
            EXPECT_TRUE(credentials.AddCredential(new CountedPin(f.auth, user.get(), destroyed)));
        EXPECT_FALSE(credentials.AddCredential(new CountedPin(f.auth, user.get(), destroyed)));
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(credentials.GetCount(), 32u);
    }
    EXPECT_EQ(destroyed, 33);
}

// Copying the state lets a second credential for the same PIN count as logged in without a new
// entry. A null target is refused.
TEST(Credentials, CopyStateAndGeneralize)
{
    Fixture f;
    auto user = Entry(entrytest::kUserPin);
    CPapCredentialPinWithCR a(nullptr, f.auth, f.Device(1), user.get(), 1, 2);
    CPapCredentialPinWithCR b(nullptr, f.auth, f.Device(1), user.get(), 1, 2);
    EXPECT_EQ(a.Authenticate(), 0u);
    EXPECT_FALSE(a.CopyStateTo(nullptr));
    EXPECT_TRUE(a.CopyStateTo(&b));
    EXPECT_TRUE(b.IsAuthenticated());
    EXPECT_EQ(a.GeneralizeCredentialType(), 1u) << "a PIN stays a PIN";
}
} // namespace

} // namespace credentials_test
