// Directory entries without a card: each kind read from its DER and written back, the fields it
// takes from the entry, and the roles of authentication objects.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "AuthenticationObjectEntry.h"
#include "EFDF.h"
#include "EntryTestSupport.h"
#include "TransportTestSupport.h"
#include "schemas/P15.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace entries_test
{

using transporttest::Bin;
using transporttest::Hex;
using namespace entrytest;

namespace
{
const char* const kAlice = "3010310E300C0603550403130541 6C696365";
const char* const kCa = "300D310B3009060355040313024341";

// Entries as this library writes them: read and written back, they keep every byte.
const char* const kPublicKey = "304E 3010 0C0A5075626C6963206B6579 03020640"
                               "300F 040145 0303060200 03020308 020105"
                               "A014 3012 3010310E300C06035504031305416C696365"
                               "A113 3011 300B04024601020100800201 0E 02020800";
// [0] carries the key length, 02 02 01 00 for 256 bits, and [1] a path whose file identifier is
// empty. A changed value that alters a length must also alter the lengths around it, since whole
// encodings are compared.
const char* const kGenericKey =
    "3030 300D 0C04484D4143 030206C0 040101 300F 040111 0303062000 03020380 020108"
    "A006 3004 02020100 A106 3004 30020400";
// AF is context tag [15] around a complete SEQUENCE: its length 27 counts the two header bytes 30
// 25 and the 37 bytes inside (16 + 13 + 8). There is no key length here.
const char* const kOtherKeyExplicit =
    "AF27 3025 300E 0C054F74686572 030206C0 040101 300B 040112 030306C000 020109"
    "A106 3004 30020400";
// The path names file 4604 from offset 0, with 80 02 04 B0 for 1200 bytes. The subject follows as
// a plain SEQUENCE, the issuer under [0], then the serial number. The next two constants point
// into the same file, back to back: 1200 to 1968, then 1968 to 2032.
const char* const kCertificate = "3052 3010 0C0A416C6963652063657274 03020640 3006 040145 010100"
                                 "A136 3034 300B04024604020100800204B0"
                                 "3010310E300C06035504031305416C696365"
                                 "A00F 300D310B3009060355040313024341 02020123";
// With neither subject nor serial number, the issuer's [0] comes straight after the path, so only
// the tag tells a decoder which optional field it has met.
const char* const kCertificateWithoutSubject = "303A 300D 0C0743412063657274 03020640 3006 040146 0101FF"
                                               "A121 301F 300C04024604020204B080020300"
                                               "A00F 300D310B3009060355040313024341";
// The outer [0] marks the attribute certificate. Its issuer is a GeneralName, where A4 is the
// directoryName choice around the CA's Name, followed by serial number 07.
const char* const kAttributeCertificate = "A044 300A 0C04526F6C65 03020640 3003 040147"
                                          "A131 302F 300B04024604020207B0800140"
                                          "3011 A40F 300D310B3009060355040313024341 020107"
                                          "A00A 0603550448 0603550448";
const char* const kDataObject = "3028 300C 0C06436F6E666967 03020640 300A 0C03417070 06032A0304"
                                "A10C 300A04024607020100800110";

// The outer [0] is the biometric template choice. The flags 03 02 03 08 have three unused bits;
// bits count from the top of the byte, so 08 is bit 4, initialized.
const char* const kBiometric = "A03C 300C 0C0646696E676572 03020780 3003 040105"
                               "A127 3025 03020308 06032A0304 30060A01010A0101 020107"
                               "180F 32303233303631353030303030305A";

CDerString Der(const char* hex)
{
    return CDerString(Bin(Strip(hex)));
}

// The entry starts with the authentication ID 04 01 82, so a test can tell a value taken from the
// DER from one left over from construction.
template <class E> std::unique_ptr<E> Read(const char* hex)
{
    std::unique_ptr<E> entry(new E(nullptr, Bin("040182")));
    entry->Decode(Der(hex));
    return entry;
}

TEST(Entries, EachKindIsWrittenBackAsItWasRead)
{
    const struct
    {
        const char* name;
        const char* der;
        // Each Read<E> returns its own pointer type, which converts to unique_ptr<CEntry>; Encode
        // is therefore reached through the base class for each kind.
        std::function<std::unique_ptr<CEntry>(const char*)> read;
    } cases[] = {
        {"private key", kPrivateKey, Read<CPrKEntry>},
        {"public key with its file path", kPublicKey, Read<CPuKEntry>},
        {"des3Key under [4]", kDes3Key, Read<CSKEntry>},
        {"genericSecretKey", kGenericKey, Read<CSKEntry>},
        {"otherKey [14] as PKCS#15 tags it", kOtherKey, Read<CSKEntry>},
        {"a secret key under [15]", kOtherKeyExplicit, Read<CSKEntry>},
        {"X.509 certificate", kCertificate, Read<CCertEntry>},
        {"certificate without subject", kCertificateWithoutSubject, Read<CCertEntry>},
        {"attribute certificate with two attribute types", kAttributeCertificate, Read<CAttrCertEntry>},
        {"data object", kDataObject, Read<CDataObjectEntry>},
    };
    for (const auto& c : cases)
    {
        const std::unique_ptr<CEntry> entry = c.read(c.der);
        EXPECT_EQ(Hex(entry->Encode()), Strip(c.der)) << c.name;
    }
}

TEST(Entries, FieldsAreTakenFromTheirPlaces)
{
    const auto prk = Read<CPrKEntry>(kPrivateKey);
    // The label is raw bytes with a length, so the string is built from both and needs no
    // terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(prk->GetLabel())),
                          prk->GetLabel().Length()),
              "Signing key");
    EXPECT_EQ(prk->GetKeyReference(), 5);
    EXPECT_EQ(Hex(prk->GetID()), "040145");
    EXPECT_EQ(Hex(prk->GetAuthId()), "040101");
    EXPECT_EQ(Hex(prk->GetSubjectName()), Strip(kAlice));
    EXPECT_EQ(Hex(prk->GetModulusLength()), "02020800");
    EXPECT_TRUE(prk->IsPrivate());
    EXPECT_TRUE(prk->IsModifiable());
    EXPECT_EQ(prk->whatTypeAmI(), CEntry::TypePrivateKey);

    const auto puk = Read<CPuKEntry>(kPublicKey);
    EXPECT_EQ(puk->GetPath().count, 1u);
    EXPECT_EQ(puk->GetPath().fids[0], 0x4601);
    EXPECT_EQ(puk->GetPath().offset, 0u);
    // 80 02 01 0E in the entry: 0x010E is 270.
    EXPECT_EQ(puk->GetPath().length, 270u);
    EXPECT_FALSE(puk->IsPrivate());
    EXPECT_EQ(Hex(puk->GetAuthId()), "") << "the entry has none: the default does not stay";

    const auto sk = Read<CSKEntry>(kDes3Key);
    EXPECT_EQ(sk->GetKind(), P15::des3Key);
    EXPECT_EQ(sk->GetKeyReference(), 7);
    // 192 bits is C0, whose top bit is set, so the INTEGER needs a leading 00 to stay positive.
    EXPECT_EQ(Hex(sk->GetKeyLen()), "020200C0");
    EXPECT_EQ(Read<CSKEntry>(kGenericKey)->GetKind(), P15::genericSecretKey);
    EXPECT_EQ(Read<CSKEntry>(kOtherKey)->GetKind(), P15::otherKey);
    EXPECT_EQ(Read<CSKEntry>(kOtherKey)->GetKeyReference(), 9);

    const auto cert = Read<CCertEntry>(kCertificate);
    EXPECT_TRUE(cert->mSubjectPresent && cert->mIssuerPresent && cert->mSerialPresent);
    EXPECT_EQ(Hex(cert->GetIssuer()), Strip(kCa));
    EXPECT_EQ(cert->GetPath().fids[0], 0x4604);
    EXPECT_EQ(cert->GetPath().length, 1200u);
    const auto caCert = Read<CCertEntry>(kCertificateWithoutSubject);
    EXPECT_FALSE(caCert->mSubjectPresent);
    EXPECT_FALSE(caCert->mSerialPresent);
    EXPECT_EQ(Hex(caCert->GetAuthority()), "0101FF");

    const auto attr = Read<CAttrCertEntry>(kAttributeCertificate);
    EXPECT_EQ(Hex(attr->GetAttrTypes()), "06035504480603550448") << "the contents of [0]";
    // The offset INTEGER 02 02 07 B0, that is 1968, right behind the previous certificate (1200 +
    // 768).
    EXPECT_EQ(attr->GetPath().offset, 0x7B0u);

    const auto data = Read<CDataObjectEntry>(kDataObject);
    EXPECT_EQ(Hex(data->GetApplicationName()), "0C03417070");
    EXPECT_EQ(Hex(data->GetApplicationOID()), "06032A0304");
    EXPECT_EQ(data->GetPath().fids[0], 0x4607);
    EXPECT_EQ(data->GetPath().length, 16u);
}

TEST(Entries, KeysAreWrittenInTheLibrarysOwnForm)
{
    // PKCS#15 as other software writes it: native, a value path, keyInfo, no keyReference.
    const auto prk = Read<CPrKEntry>("3052 3014 0C0B5369676E696E67206B6579 030206C0 040101"
                                     "300F 040145 0303062040 0101FF 030203B8"
                                     "A014 3012 3010310E300C06035504031305416C696365"
                                     "A113 3011 300804063F0050154400 02020800 020100");
    EXPECT_EQ(prk->GetKeyReference(), 0);
    // The first three parts keep their sizes (22, 17 and 22 bytes), because the 3 bytes of native
    // go and the 3 of the key reference come. In [1] the path shrinks from 10 bytes to 4 and
    // keyInfo's 3 bytes go, so the total falls from 82 to 73, 0x49.
    EXPECT_EQ(Hex(prk->Encode()), "3049301"
                                  "40C0B5369676E696E67206B6579030206C0040101300F0401450303062040030203B8"
                                  "020100A014301230"
                                  "10310E300C06035504031305416C696365A10A300830020400"
                                  "02020800")
        << "native dropped, key reference 0 written, the value path emptied, keyInfo dropped";

    // Built by the library: the kind picks the tag.
    auto sk = Read<CSKEntry>(kGenericKey);
    sk->SetKind(P15::des2Key);
    // A3 is [3]. The 30 after it is the unchanged content length, 48 bytes, not a SEQUENCE tag:
    // the kind's tag replaces the outer 30 instead of wrapping it.
    EXPECT_EQ(Hex(sk->Encode()).substr(0, 4), "A330");
    sk = Read<CSKEntry>(kOtherKey);
    sk->SetKind(P15::rc6Key);
    EXPECT_EQ(Hex(sk->Encode()).substr(0, 2), "AD");
}

TEST(Entries, AnOtherKeyStaysReadableAfterItIsWrittenBack)
{
    const auto sk = Read<CSKEntry>(kOtherKey);
    // Starts with nothing set, so the values checked below can only come from the written bytes.
    CSKEntry again(nullptr, CBinString());
    again.Decode(sk->Encode());
    EXPECT_EQ(again.GetKeyReference(), 9);
    EXPECT_EQ(Hex(again.GetID()), "040112");
    EXPECT_EQ(again.GetKind(), P15::otherKey);
}

TEST(Entries, CertificatesLeaveOutWhatTheyDoNotHave)
{
    auto cert = Read<CCertEntry>(kCertificate);
    cert->mSubjectPresent = false;
    // The search is for the whole Name, because the label "Alice cert" also contains the bytes of
    // "Alice" and stays in the entry.
    EXPECT_EQ(Hex(cert->Encode()).find(Strip(kAlice)), std::string::npos)
        << "a subject marked absent is not written";

    auto attr = Read<CAttrCertEntry>(kAttributeCertificate);
    attr->SetOwner(Der(kAlice));
    attr->mAttrTypesPresent = false;
    const std::string written = Hex(attr->Encode());
    EXPECT_EQ(written.find(Strip(kAlice)), std::string::npos) << "the owner is never written";
    EXPECT_EQ(written.find("0603550448"), std::string::npos);
    EXPECT_EQ(written.substr(0, 2), "A0");
}

TEST(Entries, HandlesAreUniqueAndCountUp)
{
    CDataObjectEntry a(nullptr, CBinString());
    CDataObjectEntry b(nullptr, CBinString());
    // 0 is CK_INVALID_HANDLE in PKCS#11 and can't name an object.
    EXPECT_NE(a.GetHandle(), 0u);
    // Holds only while nothing creates another entry between the two declarations.
    EXPECT_EQ(b.GetHandle(), a.GetHandle() + 1);
}

// With an aodf, decoding can also change that directory's user authentication ID. The entry is
// returned even if the expectation on Decode fails, so later checks still run.
std::unique_ptr<CAuthenticationObjectEntry> ReadAuth(const char* hex,
                                                     CEFAuthenticationObjectsDF* aodf = nullptr)
{
    std::unique_ptr<CAuthenticationObjectEntry> entry(
        new CAuthenticationObjectEntry(nullptr, CBinString(), aodf));
    EXPECT_TRUE(entry->Decode(Der(hex))) << hex;
    return entry;
}

TEST(AuthenticationObjectEntries, RolesFollowFlagsAndLabels)
{
    // A PIN with PinFlags soPin set and the signer's label.
    const char* const kSoSignerPin = "302B 3010 0C0A5369676E65722050696E 03020640 3003 040103"
                                     "A112 3010 030200 0D 0A0101 020106 020108 800103";
    // Differs from the entry above only in its flags: 0D there has bits 4, 5 and 7 (soPin), 0C
    // here just 4 and 5. The label makes both signer PINs, and bit 7 alone makes the first an SO
    // PIN.
    const char* const kSignerPin = "302B 3010 0C0A5369676E65722050696E 03020640 3003 040103"
                                   "A112 3010 0302020C 0A0101 020106 020108 800103";
    // 2E with one unused bit sets bits 2, 4, 5 and 6; bit 6 is unblockingPin, which is enough for
    // the SO role without soPin.
    const char* const kUnblockingPin = "3024 3009 0C07556E626C6F636B 3003 040109"
                                       "A112 3010 0302012E 0A0101 020108 020108 800109";
    const char* const kUserChallengeKey =
        "A12B 301D 0C1B5573657220436861 6C6C656E676520526573706F6E7365204B6579"
        "3003 040107 A105 3003 040106";
    const struct
    {
        const char* name;
        const char* der;
        bool so, user, signer, falsePin;
    } cases[] = {
        {"user PIN", kUserPin, false, true, false, false},
        {"SO PIN", kSoPin, true, false, false, false},
        {"unblocking PIN counts as SO", kUnblockingPin, true, false, false, false},
        {"soPin and the signer's label: SO and signer, not user", kSoSignerPin, true, false, true, false},
        {"signer PIN", kSignerPin, false, false, true, false},
        {"the SO's challenge-response key", kSoChallengeKey, true, false, false, true},
        {"the user's challenge-response key", kUserChallengeKey, false, false, false, true},
        {"a biometric template plays none of them", kBiometric, false, false, false, false},
    };
    for (const auto& c : cases)
    {
        const auto e = ReadAuth(c.der);
        EXPECT_EQ(e->IsSoPin(), c.so) << c.name;
        EXPECT_EQ(e->IsUserPin(), c.user) << c.name;
        EXPECT_EQ(e->IsSignerPin(), c.signer) << c.name;
        EXPECT_EQ(e->IsAFalsePin(), c.falsePin) << c.name;
        // Comparing the bytes as well shows that working out the roles leaves flags and label as
        // they were.
        EXPECT_EQ(Hex(e->Encode()), Strip(c.der)) << c.name << ": written back unchanged";
    }
}

TEST(AuthenticationObjectEntries, PinPropertiesComeFromTheirAttributes)
{
    const auto user = ReadAuth(kUserPin);
    EXPECT_TRUE(user->IsPin());
    EXPECT_TRUE(user->IsInitialized());
    EXPECT_FALSE(user->IsChangeDisabled());
    EXPECT_FALSE(user->HasTransportPin());
    EXPECT_EQ(user->MinPinLen(), 4u);
    EXPECT_EQ(user->MaxPinLen(), 8u);
    EXPECT_EQ(user->GetKeyReference(), 1);
    EXPECT_EQ(user->GetStoredLength(), 8);
    EXPECT_EQ(user->GetPadChar(), 0xFF);
    // Compared with the bare text, so GetLastChange gives the time's contents without the tag and
    // length 18 0F.
    EXPECT_EQ(Hex(user->GetLastChange()), Hex(CBinString("20240101120000Z")));
    EXPECT_EQ(Hex(user->GetID()), "040101");

    // No maxLength: the stored length stands in; no padChar: 0.
    const auto so = ReadAuth(kSoPin);
    EXPECT_EQ(so->MaxPinLen(), 8u);
    EXPECT_EQ(so->GetKeyReference(), 2);

    // Fourteen zero digits and a Z as the last change mark a transport PIN. The flags 04 set only
    // needs-padding, so it is not initialized; the stored length 02 01 10 gives the maximum of 16.
    const char* const kTransport =
        "3036 300A 0C085573657220504 94E 3003 040101"
        "A123 3021 03020204 0A0101 020104 020110 800101 180F 30303030303030303030303030305A";
    // The shorter time, twelve zeros and a Z, counts as well. 2C sets bits 2, 4 and 5, so this PIN
    // is change-disabled and initialized yet still a transport PIN.
    const char* const kChangeDisabledShortTransport = "3034 300A 0C085573657220504 94E 3003 040101"
                                                      "A121 301F 0302022C 0A0101 020104 020108 800101"
                                                      "180D 3030303030303030303030305A";
    const auto transport = ReadAuth(kTransport);
    EXPECT_TRUE(transport->HasTransportPin());
    EXPECT_FALSE(transport->IsInitialized());
    EXPECT_EQ(transport->MaxPinLen(), 16u);
    EXPECT_EQ(transport->GetPadChar(), 0);
    const auto disabled = ReadAuth(kChangeDisabledShortTransport);
    EXPECT_TRUE(disabled->HasTransportPin());
    EXPECT_TRUE(disabled->IsChangeDisabled());

    const auto key = ReadAuth(kSoChallengeKey);
    EXPECT_TRUE(key->IsAuthKey());
    EXPECT_TRUE(key->IsInitialized()) << "authentication keys always are";
    EXPECT_EQ(key->GetKeyReference(), 5) << "the first byte of authKeyId";
    EXPECT_EQ(key->MaxPinLen(), 0u);

    const auto bio = ReadAuth(kBiometric);
    EXPECT_TRUE(bio->IsBiometricTemplate());
    EXPECT_EQ(bio->GetKeyReference(), 7);
    EXPECT_EQ(Hex(bio->GetLastChange()), Hex(CBinString("20230615000000Z")));
}

TEST(AuthenticationObjectEntries, InitialisationIsSetOnTheCardsOwnFlags)
{
    for (const char* der : {kUserPin, kBiometric})
    {
        const auto e = ReadAuth(der);
        ASSERT_TRUE(e->IsInitialized());
        e->SetInitialized(false);
        // The temporary string behind c_str() lives until the end of this statement, long enough
        // for ReadAuth to decode it.
        const auto back = ReadAuth(Hex(e->Encode()).c_str());
        EXPECT_FALSE(back->IsInitialized()) << der;
        back->SetInitialized(true);
        // Equal bytes mean the other flag bits and the count of unused bits survive the round
        // trip; in the biometric entry, initialized is the only bit set.
        EXPECT_EQ(Hex(back->Encode()), Strip(der)) << "and set again: the same bytes";
    }
}

TEST(AuthenticationObjectEntries, WhatIsNoAuthenticationObjectIsRefused)
{
    for (const char* der : {"A1 0F 3000 3003 040104 A106 3004 04020000", // key id 00: no key reference
                            "A1 0B 3000 3003 040104 A102 3000",          // no authKeyId at all
                            kPrivateKey, "A3 0B 3000 3003 040101 A102 3000", ""})
    {
        // Decodes directly, because ReadAuth expects success. The last two inputs are a tag [3]
        // that none of the accepted entries here uses, and no bytes at all.
        CAuthenticationObjectEntry e(nullptr, CBinString(), nullptr);
        EXPECT_FALSE(e.Decode(Der(der))) << der;
    }
}

TEST(AuthenticationObjectEntries, TheUserPinNamesTheApplicationsUserAuthId)
{
    CEFAuthenticationObjectsDF aodf(nullptr, nullptr);
    EXPECT_EQ(Hex(aodf.GetUserAuthId()), "040182");
    // The returned entry is destroyed at once; what counts is its effect on aodf, which has to
    // outlast the entry.
    ReadAuth(kSoPin, &aodf);
    EXPECT_EQ(Hex(aodf.GetUserAuthId()), "040182") << "an SO PIN does not";
    ReadAuth(kUserPin, &aodf);
    EXPECT_EQ(Hex(aodf.GetUserAuthId()), "040101");
}
} // namespace

} // namespace entries_test
