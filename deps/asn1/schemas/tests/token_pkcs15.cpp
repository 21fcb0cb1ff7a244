// The pkcs15 module of the token library: authentication objects as cards hold them in the AODF
// and security conditions, decoded and written back byte for byte.
#include "schemas/Pkcs15.h"
#include "tests/Asn1TestSupport.h"

#include <functional>
#include <vector>

// Own names: this file shares a translation unit with others in unity builds.
namespace token_pkcs15_test
{

namespace
{

using namespace asn1test;
using namespace asn1::pkcs15;

// Authentication objects of the kinds a card holds, as PKCS #15 writes them.
const char* const kUserPin =
    "30 48 30 0E 0C 08 55 73 65 72 20 50 49 4E 03 02 06 40 30 03 04 01 01 A1 31 30 2F 03 02 "
    "02 4C 0A 01 01 02 01 04 02 01 08 02 01 08 80 01 01 04 01 FF 18 0F 32 30 32 34 30 31 30 "
    "31 31 32 30 30 30 30 5A 30 06 04 04 3F 00 50 15";
// The class authId 02 names this PIN, while the 01 in the common attributes names another object.
// One access rule follows, whose condition is authId 02. After storedLength 08 comes tag 80 at
// once, so the decoder has to leave maxLength unassigned and still take pinReference. The flags CD
// use all eight bits, hence the unused count 00.
const char* const kSoPinWithRules =
    "30 38 30 1A 0C 06 53 4F 20 50 49 4E 03 02 06 40 04 01 01 30 09 30 07 03 02 06 "
    "40 04 01 02 30 03 04 01 02 A1 15 30 13 03 02 00 CD 0A 01 01 02 01 04 02 01 08 "
    "80 01 02 04 01 FF";
const char* const kAuthKey =
    "A1 29 30 1B 0C 19 53 4F 20 43 68 61 6C 6C 65 6E 67 65 20 52 65 73 70 6F 6E 73 65 20 "
    "4B 65 79 30 03 04 01 04 A1 05 30 03 04 01 05";
// The flags 08 with three unused bits have just their fifth bit set, which the test reads as
// Initialized. The template type is a SEQUENCE of two ENUMERATED values, both 01.
const char* const kBiometric =
    "A0 3C 30 0C 0C 06 46 69 6E 67 65 72 03 02 07 80 30 03 04 01 05 A1 27 30 25 03 02 "
    "03 08 06 03 2A 03 04 30 06 0A 01 01 0A 01 01 02 01 07 18 0F 32 30 32 33 30 36 31 35 "
    "30 30 30 30 30 30 5A";
// Its type attributes are an empty SEQUENCE, which is accepted under [2]; the same 30 00 in an
// entry with the outer tag 30 is refused further down.
const char* const kExternal = "A2 15 30 0A 0C 08 45 78 74 65 72 6E 61 6C 30 03 04 01 06 A1 02 30 00";

// Collects the flag fields of three alternatives at once, because the caller can't know before
// decoding which one the entry holds. The pointers lead into the argument and are valid only while
// it lives.
std::vector<bit_string*> FlagsOf(AuthenticationType& a)
{
    return {&a.pin.commonObjectAttributes.flags, &a.biometricTemplate.commonObjectAttributes.flags,
            &a.authKey.commonObjectAttributes.flags, &a.pin.typeAttributes.pinFlags,
            &a.biometricTemplate.typeAttributes.bioFlags};
}

// Decoded as the directory entries do it: flags as bit arrays, so that single flags can be read and
// set; flags the entry does not have stay absent.
bool DecodeWithBits(const CBinString& der, AuthenticationType& a)
{
    // Has to come before decoding, so that the decoder finds the bit arrays in place and fills
    // them.
    for (bit_string* b : FlagsOf(a))
        b->AllocateBits();
    const bool ok = Decode(der, a);
    // Takes the arrays away again where the entry had no such field, including those of the
    // alternatives not chosen. This also happens after a failed decode.
    for (bit_string* b : FlagsOf(a))
        if (!b->mValue.IsAssigned())
            b->mBits.reset();
    return ok;
}

// The values are labels for the test tables and are not the tag numbers: a biometric template is
// [0] and an authentication key [1].
enum Kind
{
    Pin,
    Biometric,
    AuthKey,
    External
};

// Tells the alternative by which class authId was assigned. External is the answer when none of
// the other three has one, so an empty object gives External too; call this after a successful
// decode.
Kind DecodedKind(const AuthenticationType& a)
{
    if (a.pin.classAttributes.authId.mValue.IsAssigned())
        return Pin;
    if (a.biometricTemplate.classAttributes.authId.mValue.IsAssigned())
        return Biometric;
    if (a.authKey.classAttributes.authId.mValue.IsAssigned())
        return AuthKey;
    return External;
}

// Every entry makes the round trip twice, once with flags held as bit arrays and once with all
// values kept as bytes. Both ways must reproduce the input exactly, which covers the two forms in
// which a flag field can be encoded.
TEST(Pkcs15Schema, AuthenticationObjectsDecodeAsTheirAlternativeAndAreWrittenBackUnchanged)
{
    const struct
    {
        const char* name;
        const char* der;
        Kind kind;
        // Looks at fields particular to one alternative. An ASSERT inside such a function leaves
        // just that function, so the loop goes on to the encoding checks.
        std::function<void(const AuthenticationType&)> check;
    } cases[] = {
        {"a PIN (30) with every optional attribute", kUserPin, Pin,
         [](const AuthenticationType& a)
         {
             const PinAttributes& p = a.pin.typeAttributes;
             EXPECT_EQ(Text(*a.pin.commonObjectAttributes.label.mValue), "User PIN");
             EXPECT_TRUE(p.pinFlags.IsBitSet(PinFlags::Initialized));
             EXPECT_TRUE(p.pinFlags.IsBitSet(PinFlags::NeedsPadding));
             EXPECT_FALSE(p.pinFlags.IsBitSet(PinFlags::SoPin));
             EXPECT_EQ(p.pinType.IntValue(-1), PinType::AsciiNumeric);
             EXPECT_EQ(p.maxLength.IntValue(-1), 8);
             // The tag 80 replaces the INTEGER tag 02, and this keeps pinReference apart from the
             // three lengths before it.
             EXPECT_EQ(p.pinReference.IntValue(-1), 1) << "[0] IMPLICIT: 80";
             EXPECT_EQ(ValueHex(p.path.path), "3F 00 50 15");
             EXPECT_FALSE(p.path.index.mValue.IsAssigned());
         }},
        {"an SO PIN with an access-control rule and no maxLength", kSoPinWithRules, Pin,
         [](const AuthenticationType& a)
         {
             const PinAttributes& p = a.pin.typeAttributes;
             EXPECT_TRUE(p.pinFlags.IsBitSet(PinFlags::SoPin));
             EXPECT_FALSE(p.maxLength.mValue.IsAssigned());
             EXPECT_EQ(ValueHex(p.padChar), "FF");
             // An ASSERT, since the next line takes element 0 and needs the list to have it.
             ASSERT_EQ(a.pin.commonObjectAttributes.accessControlRules.GetNumComponents(), 1u);
             const AccessControlRule* rule = a.pin.commonObjectAttributes.accessControlRules.GetElement(0);
             EXPECT_EQ(ValueHex(rule->securityCondition.authId), "02");
         }},
        {"an authentication key [1] (A1), derivedKey left at its default", kAuthKey, AuthKey,
         [](const AuthenticationType& a)
         {
             EXPECT_EQ(ValueHex(a.authKey.typeAttributes.authKeyId), "05");
             EXPECT_FALSE(a.authKey.typeAttributes.derivedKey.mValue.IsAssigned());
         }},
        {"a biometric template [0] (A0) of a finger", kBiometric, Biometric,
         [](const AuthenticationType& a)
         {
             const BiometricAttributes& b = a.biometricTemplate.typeAttributes;
             EXPECT_TRUE(b.bioFlags.IsBitSet(BiometricFlags::Initialized));
             EXPECT_EQ(b.bioType.fingerPrint.finger.IntValue(-1), 1);
             EXPECT_EQ(b.bioReference.IntValue(-1), 7);
             EXPECT_EQ(Text(*b.lastChange.mValue), "20230615000000Z");
         }},
        {"an external object [2] (A2) with empty attributes", kExternal, External,
         [](const AuthenticationType& a) { EXPECT_EQ(ValueHex(a.external.classAttributes.authId), "06"); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        AuthenticationType decoded;
        ASSERT_TRUE(DecodeWithBits(Bin(c.der), decoded));
        EXPECT_EQ(DecodedKind(decoded), c.kind);
        c.check(decoded);
        EXPECT_EQ(EncodeHex(decoded), Hex(Bin(c.der)));

        AuthenticationType plain; // values kept as bytes: the same bytes again
        ASSERT_TRUE(Decode(Bin(c.der), plain));
        EXPECT_EQ(EncodeHex(plain), Hex(Bin(c.der)));
    }
}

// Follows the flags through an encoding. Initially 4C with two unused bits has three bits set;
// clearing two of them leaves 40, whose last used bit is the second, so the unused count rises to
// six. In the common flags, adding Private turns 40 into C0.
TEST(Pkcs15Schema, ChangedFlagsAreWrittenInTheShortestForm)
{
    AuthenticationType a;
    ASSERT_TRUE(DecodeWithBits(Bin(kUserPin), a));
    a.pin.typeAttributes.pinFlags.AssignBit(PinFlags::Initialized, false);
    a.pin.typeAttributes.pinFlags.AssignBit(PinFlags::NeedsPadding, false);
    a.pin.commonObjectAttributes.flags.AssignBit(CommonObjectFlags::Private, true);

    AuthenticationType back;
    DerEncoder encoder;
    CBinString out;
    ASSERT_TRUE(encoder(a, out));
    // The checks below read the decoded copy, so they test what was written and not what is still
    // in memory.
    ASSERT_TRUE(DecodeWithBits(out, back));
    EXPECT_FALSE(back.pin.typeAttributes.pinFlags.IsBitSet(PinFlags::Initialized));
    EXPECT_TRUE(back.pin.typeAttributes.pinFlags.IsBitSet(PinFlags::Local));
    EXPECT_EQ(EncodeHex(back.pin.typeAttributes.pinFlags), "03 02 06 40") << "local only";
    EXPECT_EQ(EncodeHex(back.pin.commonObjectAttributes.flags), "03 02 06 C0");
}

TEST(Pkcs15Schema, WhatTheSchemaDoesNotKnowIsReadPastAndNotWrittenBack)
{
    // A PIN of a newer writer: a second class attribute (authReference), an unknown element after
    // storedLength and one after typeAttributes.
    const CBinString withExtras =
        Bin("30 21 30 02 0C 00 30 06 04 01 01 02 01 09 A1 11 30 0F 03 02 02 0C 0A 01 "
            "01 02 01 04 02 01 08 A5 00 04 00");
    AuthenticationType a;
    ASSERT_TRUE(Decode(withExtras, a));
    EXPECT_EQ(DecodedKind(a), Pin);
    EXPECT_EQ(a.pin.typeAttributes.storedLength.IntValue(-1), 8);
    // Seven bytes are gone: 02 01 09, A5 00 and 04 00. The enclosing lengths are worked out anew,
    // so the outer one falls from 21 (33) to 1A (26). The empty label 0C 00 is a known field and
    // stays.
    EXPECT_EQ(EncodeHex(a),
              "30 1A 30 02 0C 00 30 03 04 01 01 A1 0F 30 0D 03 02 02 0C 0A 01 01 02 01 04 02 01 08");
}

// Each row breaks a different condition: the type attributes do not fit, a mandatory field is
// missing, the outer tag is unknown, the announced length of 0x48 exceeds the data, or there is no
// data.
TEST(Pkcs15Schema, EntriesThatAreNoAuthenticationObjectAreRefused)
{
    const struct
    {
        const char* name;
        const char* der;
    } cases[] = {
        {"a key entry: its type attributes are no PIN attributes",
         "30 0E 30 00 30 06 04 01 45 03 01 00 A1 02 30 00"},
        {"a PIN without storedLength",
         "30 15 30 00 30 03 04 01 01 A1 0C 30 0A 03 02 02 0C 0A 01 01 02 01 04"},
        {"an unknown alternative [3]", "A3 0B 30 00 30 03 04 01 01 A1 02 30 00"},
        {"a truncated entry", "30 48 30 0E 0C 08 55 73 65 72"},
        {"nothing", ""},
    };
    for (const auto& c : cases)
    {
        AuthenticationType a;
        EXPECT_FALSE(Decode(Bin(c.der), a)) << c.name;
    }
}

// The forms are told apart by tag: 04 for authId, A0 for not, A1 for and, A2 for or. Conditions
// inside and and or are decoded recursively, whereas the operand of not is kept as raw bytes.
TEST(Pkcs15Schema, SecurityConditionsKeepTheirShape)
{
    const struct
    {
        const char* name;
        const char* der;
        std::function<void(const SecurityCondition&)> check;
    } cases[] = {
        {"authId", "04 01 02", [](const SecurityCondition& s) { EXPECT_EQ(ValueHex(s.authId), "02"); }},
        {"not: the operand stays undecoded", "A0 03 04 01 01",
         [](const SecurityCondition& s) { EXPECT_EQ(ValueHex(s.notCondition), "04 01 01"); }},
        {"and of two", "A1 06 04 01 01 04 01 02",
         [](const SecurityCondition& s)
         {
             ASSERT_EQ(s.andConditions.GetNumComponents(), 2u);
             EXPECT_EQ(ValueHex(s.andConditions.GetElement(1)->authId), "02");
         }},
        {"or of an authId and a nested and", "A2 0D 04 01 03 A1 08 04 01 01 A0 03 04 01 02",
         [](const SecurityCondition& s)
         {
             ASSERT_EQ(s.orConditions.GetNumComponents(), 2u);
             const SecurityCondition* inner = s.orConditions.GetElement(1);
             ASSERT_EQ(inner->andConditions.GetNumComponents(), 2u);
             // The raw operand includes its tag and length, 04 01 02, where a decoded authId would
             // give just 02.
             EXPECT_EQ(ValueHex(inner->andConditions.GetElement(1)->notCondition), "04 01 02");
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SecurityCondition s;
        ASSERT_TRUE(Decode(Bin(c.der), s));
        c.check(s);
        EXPECT_EQ(EncodeHex(s), Hex(Bin(c.der)));
    }
    // 05 00 is a DER NULL and matches none of the four forms.
    SecurityCondition always;
    EXPECT_FALSE(Decode(Bin("05 00"), always)) << "no always alternative";
}

// Builds kUserPin from its fields. The order of the assignments does not matter, since the
// expected bytes follow the order of the schema.
TEST(Pkcs15Schema, ABuiltUserPinIsWrittenAsPkcs15Has)
{
    AuthenticationType a;
    for (bit_string* b : FlagsOf(a))
        b->AllocateBits();
    // This entry is a PIN, so the bit arrays of the other alternatives are removed, giving the
    // same state that DecodeWithBits leaves behind.
    a.authKey.commonObjectAttributes.flags.mBits.reset();
    a.biometricTemplate.commonObjectAttributes.flags.mBits.reset();
    a.biometricTemplate.typeAttributes.bioFlags.mBits.reset();
    PinAttributes& p = a.pin.typeAttributes;
    a.pin.commonObjectAttributes.label.mValue = CBinString("User PIN");
    a.pin.commonObjectAttributes.flags.AssignBit(CommonObjectFlags::Modifiable, true);
    // Values are contents only; the encoder adds tag and length, so 01 becomes 04 01 01 here and
    // 0A 01 01 for pinType.
    a.pin.classAttributes.authId.mValue = Bin("01");
    p.pinFlags.AssignBit(PinFlags::Local, true);
    p.pinFlags.AssignBit(PinFlags::Initialized, true);
    // With this the second, fifth and sixth bits are set, which gives 4C with two unused bits.
    p.pinFlags.AssignBit(PinFlags::NeedsPadding, true);
    p.pinType.mValue = Bin("01");
    p.minLength.mValue = Bin("04");
    p.storedLength.mValue = Bin("08");
    p.maxLength.mValue = Bin("08");
    p.pinReference.mValue = Bin("01");
    p.padChar.mValue = Bin("FF");
    p.lastPinChange.mValue = CBinString("20240101120000Z");
    p.path.path.mValue = Bin("3F 00 50 15");
    EXPECT_EQ(EncodeHex(a), Hex(Bin(kUserPin)));
}

} // namespace

} // namespace token_pkcs15_test
