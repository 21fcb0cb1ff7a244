// The answer-to-reset parser, the rules of the per-card-type registries and
// what the base PIN-entry device answers.
#include <gtest/gtest.h>

#include <string>

#include "ATR.h"
#include "AuthenticationDevice.h"
#include "CardCommands.h"
#include "CardRegistry.h"
#include "ScriptedCard.h"
#include "TestCapabilities.h"

namespace
{
// BinToHex is called twice, and each result is a temporary. The pointer taken from the first stays
// valid until the end of the return statement, by which time the string has been copied.
std::string Hex(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(BinToHex(s))),
                       BinToHex(s).Length());
}

CBinString FromHex(const char* text)
{
    return HexToBin(CBinString(text));
}

// Checks how the format byte T0 and the chained TD bytes divide the answer. In 3B 72 11 00 FF 41
// 42 the upper half of T0 is 7, which announces TA1, TB1 and TC1, and the lower half asks for two
// historical bytes.
TEST(ATR, TakesTheAnswerToResetApart)
{
    struct Case
    {
        const char* name;
        const char* atr;
        // Depends on the length in these rows: one byte and 34 bytes are refused, while 3B 8F 80
        // is valid although it announces far more than it holds. A valid answer is therefore not
        // always a complete one.
        bool valid;
        const char* ts;
        const char* t0;
        const char* interface;
        const char* historical;
        // Empty where no check byte follows. In 3B 80 80 01 01 the first TD byte 80 announces
        // another, and that one, 01, names T=1; the last 01 is then the check byte. The plain 3B
        // 02 14 50 implies T=0 and has none.
        const char* tck;
    } cases[] = {
        {"no interface bytes", "3B 02 14 50", true, "3B", "02", "", "1450", ""},
        {"a chain of TD bytes", "3B 80 80 01 01", true, "3B", "80", "8001", "", "01"},
        {"TA1 TB1 TC1 and historical bytes", "3B 72 11 00 FF 41 42", true, "3B", "72", "1100FF", "4142", ""},
        {"T=1 with a check byte", "3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7", true, "3B", "F8",
         "13 00 00 81 31 FE 45", "4A434F5076323431", "B7"},
        {"truncated: parts beyond the end are cut", "3B 8F 80", true, "3B", "8F", "80", "", ""},
        {"historical bytes cut short", "3B 04 41 42", true, "3B", "04", "", "4142", ""},
        {"two bytes", "3B 00", true, "3B", "00", "", "", ""},
        {"one byte", "3B", false, "", "", "", "", ""},
        {"34 bytes",
         "3B 0F 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E "
         "1F",
         false, "", "", "", "", ""},
    };
    for (const Case& c : cases)
    {
        const CATR atr(FromHex(c.atr));
        EXPECT_EQ(atr.isValid(), c.valid) << c.name;
        // The expected text goes through FromHex and Hex as well, so rows written with spaces
        // compare equal to those without.
        EXPECT_EQ(Hex(atr.getInitialCharacter()), Hex(FromHex(c.ts))) << c.name;
        EXPECT_EQ(Hex(atr.getFormatByte()), Hex(FromHex(c.t0))) << c.name;
        EXPECT_EQ(Hex(atr.getInterfaceBytes()), Hex(FromHex(c.interface))) << c.name;
        EXPECT_EQ(Hex(atr.getHistoricalBytes()), Hex(FromHex(c.historical))) << c.name;
        EXPECT_EQ(Hex(atr.getCheckByte()), Hex(FromHex(c.tck))) << c.name;
    }
}

// 0x5A is 0101 1010 and so has four bits set; 0x80 checks that the top bit is counted too.
TEST(ATR, CountsSetBits)
{
    const struct
    {
        unsigned char byte;
        unsigned bits;
    } cases[] = {{0x00, 0}, {0x01, 1}, {0x80, 1}, {0xF0, 4}, {0xFF, 8}, {0x5A, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(CATR::bitcount(c.byte), c.bits) << int(c.byte);
}

// The registry is a template over the factory type, so plain functions that return a number will
// do here. The number tells which registration was found.
typedef int (*Counter)();
int One()
{
    return 1;
}
int Two()
{
    return 2;
}

// Refused registrations use no place. The second 7 and the null factory are turned down, so 7, 8
// and 0 fill the three places and 9 comes too late.
TEST(CardRegistry, KeepsTheFirstRegistrationOfATypeAndRefusesWhenFull)
{
    CCardRegistry<Counter, 3> registry;
    EXPECT_TRUE(registry.Register(7, One));
    EXPECT_FALSE(registry.Register(7, Two)) << "a second registration of a type";
    EXPECT_EQ(registry.Find(7)(), 1) << "the first factory stays in use";
    EXPECT_FALSE(registry.Register(8, nullptr)) << "a null factory";
    EXPECT_TRUE(registry.Register(8, Two));
    // Type 0 is an ordinary key and must not be mistaken for an empty place.
    EXPECT_TRUE(registry.Register(0, One));
    EXPECT_FALSE(registry.Register(9, One)) << "full";
    EXPECT_EQ(registry.Count(), 3u);
    EXPECT_EQ(registry.Find(9), nullptr);
    // Positions count from 0, so position 1 is type 8 with its factory Two. Position 3 is past the
    // last entry and gives null.
    EXPECT_EQ(registry.FactoryAt(1)(), 2) << "registration order";
    EXPECT_EQ(registry.FactoryAt(3), nullptr);
}

// Serves only to fill places in the registry; the test never calls it.
CIntrusivePtr<CCardCapabilities> Recognizer(const CBinString&, CIntrusivePtr<CTransportAPDU>)
{
    return CIntrusivePtr<CCardCapabilities>(new CTestCapabilities(1));
}

TEST(CardRegistry, RegistriesHoldTheirFixedNumberOfCardTypes)
{
    const struct
    {
        const char* name;
        unsigned capacity;
        unsigned expected;
    } cases[] = {
        {"capabilities", CCardCapabilities::RegistryType::capacity, 30},
        {"command sets", CCardCommands::RegistryType::capacity, 32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.capacity, c.expected) << c.name;

    // A registry of its own, so the shared one behind CCardCapabilities::Create stays empty for
    // the test that expects nothing to be registered yet.
    CCardCapabilities::RegistryType capabilities;
    for (unsigned type = 0; type < 30; ++type)
        ASSERT_TRUE(capabilities.Register(static_cast<unsigned char>(type), Recognizer));
    // Types 0 to 29 are taken, so 31 is not a duplicate and can only be refused for lack of room.
    EXPECT_FALSE(capabilities.Register(31, Recognizer)) << "the 31st recogniser";
    EXPECT_EQ(capabilities.Count(), 30u);
}

// Recognisers by the historical bytes: the first one that answers wins, so the
// catch-all must come last.
CIntrusivePtr<CCardCapabilities> Picky(const CBinString& historical, CIntrusivePtr<CTransportAPDU>)
{
    // An empty pointer means that this recogniser does not know the card, and the search goes on
    // to the next.
    if (historical != CBinString("PICKY"))
        return CIntrusivePtr<CCardCapabilities>();
    return CIntrusivePtr<CCardCapabilities>(new CTestCapabilities(201));
}
// Accepts the same bytes as Picky, so the order of registration alone decides between 201 and 202.
CIntrusivePtr<CCardCapabilities> AlsoPicky(const CBinString& historical, CIntrusivePtr<CTransportAPDU>)
{
    if (historical != CBinString("PICKY"))
        return CIntrusivePtr<CCardCapabilities>();
    return CIntrusivePtr<CCardCapabilities>(new CTestCapabilities(202));
}
// Accepts everything, the empty historical bytes included. Registered any earlier, it would hide
// the recognisers after it.
CIntrusivePtr<CCardCapabilities> CatchAll(const CBinString&, CIntrusivePtr<CTransportAPDU>)
{
    return CIntrusivePtr<CCardCapabilities>(new CTestCapabilities(203));
}

TEST(CardRegistry, CapabilitiesComeFromTheFirstRecognizerThatAnswers)
{
    EXPECT_FALSE(CCardCapabilities::Create(CBinString("PICKY"), nullptr)) << "nothing registered yet";
    ASSERT_TRUE(CCardCapabilities::Register(201, Picky));
    ASSERT_TRUE(CCardCapabilities::Register(202, AlsoPicky));
    ASSERT_TRUE(CCardCapabilities::Register(203, CatchAll));

    // 202 appears in no row: PICKY goes to 201, which was registered first, and everything else
    // falls through to 203.
    const struct
    {
        const char* historical;
        unsigned char type;
    } cases[] = {{"PICKY", 201}, {"OTHER", 203}, {"", 203}};
    for (const auto& c : cases)
    {
        CIntrusivePtr<CCardCapabilities> capabilities =
            CCardCapabilities::Create(CBinString(c.historical), nullptr);
        ASSERT_TRUE(capabilities) << c.historical;
        EXPECT_EQ(capabilities->GetCardType(), c.type) << c.historical;
        EXPECT_EQ(capabilities->m_refCount, 1) << "the holder owns the only reference";
    }
}

// A command set that only says what it was made for.
class CNamedCommands;
CIntrusivePtr<CCardCommands> MakeNamed(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                                       CIntrusivePtr<CCardCapabilities> capabilities);
} // namespace

#include "TestCommands.h"

namespace
{
CIntrusivePtr<CCardCommands> MakeNamed(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                                       CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CCardCommands>(new CTestCommands(card, transport, capabilities));
}

// Create picks the factory by the card type that the capabilities report, so it needs no card and
// no transport here. Without capabilities there is no type to look up and the result is empty.
TEST(CardRegistry, CommandSetsFollowTheCardType)
{
    ASSERT_TRUE(CCardCommands::Register(210, MakeNamed));
    CIntrusivePtr<CCardCapabilities> known(new CTestCapabilities(210));
    CIntrusivePtr<CCardCapabilities> unknown(new CTestCapabilities(211));

    CIntrusivePtr<CCardCommands> commands = CCardCommands::Create(nullptr, nullptr, known);
    ASSERT_TRUE(commands);
    EXPECT_EQ(commands->GetCardType(), 210);
    // Compares the pointers, so the command set must hold the very object it was made with, not an
    // equal one.
    EXPECT_EQ(commands->GetCapabilities(), known);
    EXPECT_FALSE(CCardCommands::Create(nullptr, nullptr, unknown)) << "no factory for the type";
    EXPECT_FALSE(CCardCommands::Create(nullptr, nullptr, nullptr)) << "no capabilities";

    // A better implementation is reported when the other capabilities have a different type, here
    // 211 against 210. The same type or a null pointer gives false.
    EXPECT_FALSE(commands->IsBetterImplementationAvailable(known));
    EXPECT_TRUE(commands->IsBetterImplementationAvailable(unknown));
    EXPECT_FALSE(commands->IsBetterImplementationAvailable(nullptr));

    // The count is taken relative to its earlier value, because the test holds a reference too and
    // the object lives on after the command set is gone.
    const int before = known->m_refCount;
    commands = nullptr;
    EXPECT_EQ(known->m_refCount, before - 1) << "the command set lets its capabilities go";
}

// The card-based registries ask the card's capabilities for the card type.
struct FakeCard
{
    CIntrusivePtr<CCardCapabilities> capabilities;
    CIntrusivePtr<CCardCapabilities> GetCapabilities() const { return capabilities; }
};
typedef int (*CardFactory)(FakeCard*);
// Returns 42 so that a made object can be told from the 0 that CreateForCard gives when nothing
// was made.
int MadeForCard(FakeCard*)
{
    return 42;
}

// Three cases end in 0 without calling a factory: a type that is not registered, a card without
// capabilities and no card at all.
TEST(CardRegistry, CardObjectsAreMadeForTheCardsType)
{
    CCardRegistry<CardFactory, 30> registry;
    ASSERT_TRUE(registry.Register(25, MadeForCard));
    FakeCard javaCard{CIntrusivePtr<CCardCapabilities>(new CTestCapabilities(25))};
    FakeCard otherCard{CIntrusivePtr<CCardCapabilities>(new CTestCapabilities(26))};
    FakeCard unrecognised{};
    EXPECT_EQ(CreateForCard(registry, &javaCard), 42);
    EXPECT_EQ(CreateForCard(registry, &otherCard), 0);
    EXPECT_EQ(CreateForCard(registry, &unrecognised), 0);
    // The cast gives the null pointer a type, from which the template can deduce the kind of card.
    EXPECT_EQ(CreateForCard(registry, static_cast<FakeCard*>(nullptr)), 0);
}

// Starts at a value that Device would not have written, so the test can see that the factory ran
// and which kind it was passed.
int gDeviceKind = -1;
CIntrusivePtr<CAuthenticationDevice> Device(PinPad kind, CIntrusivePtr<CTransportAPDU> transport,
                                            CIntrusivePtr<CCardCapabilities> capabilities)
{
    gDeviceKind = kind;
    return CIntrusivePtr<CAuthenticationDevice>(new CAuthenticationDevice(transport, capabilities));
}
// Returns nothing on purpose. If the first registration stayed in use, the later Create would be
// empty and the test would fail.
CIntrusivePtr<CAuthenticationDevice> OtherDevice(PinPad, CIntrusivePtr<CTransportAPDU>,
                                                 CIntrusivePtr<CCardCapabilities>)
{
    return CIntrusivePtr<CAuthenticationDevice>();
}

// Unlike CCardRegistry, which keeps the first entry for a type, this table lets a later
// registration win. A kind outside the table is refused both when registering and when creating.
TEST(CardRegistry, DeviceFactoriesAreReplacedByKind)
{
    EXPECT_FALSE(CAuthenticationDevice::Create(PINPAD_PCSC2, nullptr, nullptr));
    EXPECT_TRUE(CAuthenticationDevice::Register(PINPAD_PCSC2, OtherDevice));
    EXPECT_TRUE(CAuthenticationDevice::Register(PINPAD_PCSC2, Device)) << "a later registration replaces";
    EXPECT_TRUE(CAuthenticationDevice::Create(PINPAD_PCSC2, nullptr, nullptr));
    EXPECT_EQ(gDeviceKind, PINPAD_PCSC2);
    EXPECT_FALSE(CAuthenticationDevice::Register(static_cast<PinPad>(9), Device)) << "outside the table";
    EXPECT_FALSE(CAuthenticationDevice::Create(static_cast<PinPad>(9), nullptr, nullptr));
    EXPECT_FALSE(CAuthenticationDevice::Create(PINPAD_NONE, nullptr, nullptr));
}

// A failed PIN command must not pass off the 9000 of the command before as its own. Each row
// therefore starts with a successful verification on the same transport.
TEST(AuthenticationDevice, AnswersTheResultOfItsOwnCommandOnly)
{
    CBinString tooLong;
    // A short command counts its body in one byte, so 255 is the limit and 256 bytes are one too
    // many.
    tooLong.Pad(256, 0x31);
    const struct
    {
        const char* what;
        CBinString body;
        // The response in hex. The single byte 63 is only half a status word, so the result must
        // report 0x0000 and not a value made up from it.
        const char* answer;
        bool sent;
        unsigned short statusWord;
        bool transportsOwn; // the transport's last result itself, as the card answered
    } cases[] = {
        {"a body one command cannot carry", tooLong, "", false, 0x0000, false},
        {"an answer without status bytes", CBinString("1234"), "63", true, 0x0000, false},
        {"the card's answer", CBinString("1234"), "63C2", true, 0x63C2, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        cardtest::ScriptedCard card;
        ASSERT_TRUE(card.Connected());
        CIntrusivePtr<CAuthenticationDevice> device(new CAuthenticationDevice(card.Transport(), nullptr));
        // The command before answers 9000, which a refused one must not report as its own.
        ASSERT_TRUE(device->VerifyPin(0x00200081, CBinString("0000"), nullptr)->SUCCESS());
        card.ClearSent();
        // The oversized body is turned down before anything is sent, so that row has no answer to
        // script.
        if (c.sent)
            card.Script({c.answer});
        const CIntrusivePtr<CTransportRetVal> result = device->VerifyPin(0x00200081, c.body, nullptr);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->SUCCESS());
        EXPECT_EQ(result->GetStatusWord(), c.statusWord);
        EXPECT_EQ(result->GetPcscCode(), 0u);
        EXPECT_EQ(card.Sent().size(), c.sent ? 1u : 0u);
        // Compares the objects themselves. Only a real answer from the card may hand out the
        // transport's last result; in the other two rows the device has to return a separate one.
        EXPECT_EQ(result == card.Transport()->GetLastResult(), c.transportsOwn);
    }
}
} // namespace
