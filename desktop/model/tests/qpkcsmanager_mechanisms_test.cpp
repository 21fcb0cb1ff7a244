// The token manager's mechanisms over the fake module: names, the mechanism
// question, signing (directly, through the pre-hash fallback, and every way it
// fails), digests, and the key-pair templates as they reach the library.
#include "FakeKeySignature.h"
#include "LogCapture.h"
#include "ManagerFixture.h"

#include <QTemporaryDir>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// An empty name means getMechanismName is expected to return an empty string: the type has no
// entry in its table.
struct NameRow
{
    CK_MECHANISM_TYPE type;
    const char* name;
};

TEST(MechanismName, TableRows)
{
    // The last rows need a CK_MECHANISM_TYPE wider than 32 bits. There ~0 and 0xFFFFFFFF are
    // different values, and only the second has a name; a look-up that cut the type to 32 bits
    // would answer CKM_UNAVAILABLE for both.
    const NameRow rows[] = {
        {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
        {0x1, "CKM_RSA_PKCS"},
        {0x6, "CKM_SHA1_RSA_PKCS"},
        {0x46, ""}, // SHA-224 came later
        {0x220, "CKM_SHA_1"},
        {0x255, ""},
        {0x320, "CKM_CAST5_KEY_GEN"},
        {0x3A4, "CKM_PBE_MD5_CAST5_CBC"},
        {0x1040, "CKM_EC_KEY_PAIR_GEN"},
        {0x2002, "CKM_X9_42_DH_PARAMETER_GEN"},
        {0x80000000UL, "CKM_VENDOR_DEFINED"},
        {0x80000001UL, ""},
        {0xFFFFFFFFUL, "CKM_UNAVAILABLE"},
        {~CK_MECHANISM_TYPE(0), ""},
    };
    for (const NameRow& row : rows)
        EXPECT_EQ(QPKCSManager::getMechanismName(row.type).toStdString(), row.name) << std::hex << row.type;
}

TEST(MechanismName, NamesTheStandardsTypesOnce)
{
    int named = 0;
    // The range ends below 0x10000, so CKM_VENDOR_DEFINED and CKM_UNAVAILABLE are not in the 214.
    // A name added or dropped below that bound changes the count even when TableRows has no row
    // for it.
    for (CK_MECHANISM_TYPE type = 0; type < 0x10000; ++type)
        named += QPKCSManager::getMechanismName(type).isEmpty() ? 0 : 1;
    EXPECT_EQ(named, 214);
}

// types and flags run in parallel: flags[i] belongs to types[i]. Both must have the same length,
// as only types.size() is handed to the fake.
struct SupportRow
{
    const char* name;
    std::vector<CK_MECHANISM_TYPE> types;
    std::vector<CK_FLAGS> flags;
    CK_MECHANISM_TYPE asked;
    CK_FLAGS required;
    const char* fault; // "", "count" (the count fails), "grow" (the second count grows)
    bool expected;
};

// GoogleTest finds this overload by argument-dependent look-up and prints the row's name in
// failures, instead of a dump of its bytes.
void PrintTo(const SupportRow& row, std::ostream* os)
{
    *os << row.name;
}

// A required mask must be met in full: EveryRequiredBit asks for CKF_SIGN | CKF_DECRYPT, the token
// offers CKF_SIGN alone, and the answer is false. A mask of 0 asks only whether the type is
// listed, which is why CKF_VERIFY does no harm in ListedAndNoFlagAsked.
const SupportRow supportRows[] = {
    {"ListedWithTheFlag",
     {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS},
     {CKF_SIGN, CKF_SIGN},
     CKM_SHA1_RSA_PKCS,
     CKF_SIGN,
     "",
     true},
    {"ListedWithoutTheFlag", {CKM_SHA1_RSA_PKCS}, {CKF_VERIFY}, CKM_SHA1_RSA_PKCS, CKF_SIGN, "", false},
    {"ListedAndNoFlagAsked", {CKM_SHA1_RSA_PKCS}, {CKF_VERIFY}, CKM_SHA1_RSA_PKCS, 0, "", true},
    {"EveryRequiredBit", {CKM_RSA_PKCS}, {CKF_SIGN}, CKM_RSA_PKCS, CKF_SIGN | CKF_DECRYPT, "", false},
    {"NotListed", {CKM_RSA_PKCS}, {CKF_SIGN}, CKM_SHA_1, 0, "", false},
    {"EmptyList", {}, {}, CKM_SHA_1, 0, "", false},
    {"FailedCount", {CKM_SHA_1}, {CKF_DIGEST}, CKM_SHA_1, 0, "count", false},
    // The one type beyond the list would lie past what was allocated.
    {"GrownCountSearchesOnlyTheList", {CKM_RSA_PKCS}, {CKF_SIGN}, CKM_SHA_1, 0, "grow", false},
};

class Support : public ManagerFixture, public ::testing::WithParamInterface<SupportRow>
{
};

TEST_P(Support, AnswersFromTheListAndTheInfo)
{
    const SupportRow& row = GetParam();
    // A fatal failure inside a helper only returns from the helper. The wrapper ends the test as
    // well, so nothing below runs without a token.
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    fake.SetMechanisms(0x1, row.types.data(), row.flags.data(), row.types.size());
    // The list is fetched in two calls, the count first and then the types. "count" breaks the
    // first; "grow" lets the second succeed but report one more than the first, for example 2
    // where room was made for 1.
    if (std::string(row.fault) == "count")
        fake.FailCall("C_GetMechanismList", 1, CKR_DEVICE_ERROR, 0);
    else if (std::string(row.fault) == "grow")
        fake.FailCall("C_GetMechanismList", 2, CKR_OK, 1);
    EXPECT_EQ(manager.IsMechanismSupported(0x1, row.asked, row.required), row.expected);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, Support, ::testing::ValuesIn(supportRows),
                         [](const ::testing::TestParamInfo<SupportRow>& info) { return info.param.name; });

// The length is given because the bytes include zeros, at which a std::string built from the bare
// literal would stop.
const std::string kPrefix("\x30\x21\x30\x09\x06\x05\x2B\x0E\x03\x02\x1A\x05\x00\x04\x14", 15);
const std::string kData = "data to sign";

std::string hex(const std::string& bytes)
{
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

// Computed by OpenSSL and not through the manager, so an error in the manager's digest cannot hide
// in the expected value.
std::string sha1(const std::string& data)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The arguments of one FailCall: the function, which of its calls is hit (counted from 1), the
// code it returns, and what is added to the length it reports. For C_Sign and C_Digest call 1 is
// the size query and call 2 fetches the bytes.
struct Fault
{
    const char* function;
    unsigned call;
    CK_RV rv;
    long long lengthAdd;
};

struct SignRow
{
    const char* name;
    bool fallbackToken; // only CKM_RSA_PKCS and CKM_SHA_1
    bool login;
    std::string parameter;
    std::vector<Fault> faults;
    size_t size;          // 0: no signature; else its length (256: OpenSSL's own signature)
    const char* signedAs; // the C_SignInit mechanism, "" when C_SignInit is never called
    const char* errorLine;
};

void PrintTo(const SignRow& row, std::ostream* os)
{
    *os << row.name;
}

// 0x6 is CKM_SHA1_RSA_PKCS and 0x1 is CKM_RSA_PKCS, the mechanism of the fallback. The signature
// has 256 bytes, so a length change of 1 makes the second call report 257, which counts as 0x150
// (CKR_BUFFER_TOO_SMALL) even under CKR_OK, while -1 gives a result of 255 bytes. The digest must
// be exactly 20 bytes: 19 stop the fallback before C_SignInit.
const SignRow signRows[] = {
    {"Direct", false, true, "", {}, 256, "mech=0x6, param=null/0", ""},
    {"FallbackSignsPrefixAndDigest", true, true, "", {}, 256, "mech=0x1, param=null/0", ""},
    {"ParameterNeverTakesTheFallback",
     true,
     true,
     std::string("\x01", 1),
     {},
     0,
     "mech=0x6, param=01",
     "Error signing the data in signInit (0x70)"},
    {"NotLoggedInFailsInSignInit",
     false,
     false,
     "",
     {},
     0,
     "mech=0x6, param=null/0",
     "Error signing the data in signInit (0x60)"},
    {"SizeQueryFails",
     false,
     true,
     "",
     {{"C_Sign", 1, CKR_DEVICE_ERROR, 0}},
     0,
     "mech=0x6, param=null/0",
     "Error signing the data (0x30)"},
    {"SecondCallLargerWithBufferTooSmall",
     false,
     true,
     "",
     {{"C_Sign", 2, CKR_BUFFER_TOO_SMALL, 1}},
     0,
     "mech=0x6, param=null/0",
     "Error signing the data (0x150)"},
    {"SecondCallLargerWithSuccessIsNoSignature",
     false,
     true,
     "",
     {{"C_Sign", 2, CKR_OK, 1}},
     0,
     "mech=0x6, param=null/0",
     "Error signing the data (0x150)"},
    {"SecondCallShorterIsCut",
     false,
     true,
     "",
     {{"C_Sign", 2, CKR_OK, -1}},
     255,
     "mech=0x6, param=null/0",
     ""},
    {"FailedDigestSignsNothing",
     true,
     true,
     "",
     {{"C_Digest", 2, CKR_DEVICE_ERROR, 0}},
     0,
     "",
     "the token gave no SHA-1 digest"},
    {"FailedDigestInitSignsNothing",
     true,
     true,
     "",
     {{"C_DigestInit", 1, CKR_DEVICE_ERROR, 0}},
     0,
     "",
     "the token gave no SHA-1 digest"},
    {"DigestOfNineteenBytesSignsNothing",
     true,
     true,
     "",
     {{"C_Digest", 2, CKR_OK, -1}},
     0,
     "",
     "the token gave no SHA-1 digest"},
};

class Sign : public ManagerFixture, public ::testing::WithParamInterface<SignRow>
{
};

TEST_P(Sign, GivesTheSignatureOrNothing)
{
    const SignRow& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    // Without CKM_SHA1_RSA_PKCS in the list, sign has to digest on the token and sign the result
    // with CKM_RSA_PKCS.
    if (row.fallbackToken)
    {
        const CK_MECHANISM_TYPE types[] = {CKM_RSA_PKCS, CKM_SHA_1};
        const CK_FLAGS flags[] = {CKF_SIGN, CKF_DIGEST};
        fake.SetMechanisms(0x1, types, flags, 2);
    }
    const CK_OBJECT_HANDLE key = fake.AddKeyPair(0x1, "\x45", 1, "Key");
    const CK_SESSION_HANDLE s = session(0x1, row.login);
    // Set after the key and the session are ready, so the faults are there for the calls of sign.
    for (const Fault& fault : row.faults)
        fake.FailCall(fault.function, fault.call, fault.rv, fault.lengthAdd);
    // The transcript starts here, which keeps the set-up calls out of the searches below.
    fake.mark();
    // A start value that is not empty: the rows of size 0 pass only if sign really returns an
    // empty string.
    std::string signature = "untouched";
    QTemporaryDir dir;
    const QString log =
        debugLogOf(dir.filePath("log.txt"),
                   [&] { signature = manager.sign(s, 0x1, key, kData, CKM_SHA1_RSA_PKCS, row.parameter); });
    const std::string transcript = fake.transcript();
    // This kind of RSA signature has no random part, so the direct way and the fallback must both
    // give the same bytes as OpenSSL. The 255-byte row is checked by length alone.
    if (row.size == 256)
    {
        EXPECT_EQ(hex(signature), hex(fakeKeySignature(fake.testKeyPem(), kData)));
    }
    else
    {
        EXPECT_EQ(signature.size(), row.size);
    }
    if (*row.signedAs)
    {
        EXPECT_NE(transcript.find(std::string("C_SignInit(session=0x1, ") + row.signedAs), std::string::npos)
            << transcript;
    }
    else
    {
        // With no digest to sign, the signing operation must not even be started.
        EXPECT_EQ(transcript.find("C_SignInit"), std::string::npos) << transcript;
    }
    // Only rows where the fallback succeeds get here. The data must be 15 bytes of prefix and 20
    // of SHA-1; "signature=set" picks the call that passes a buffer, not the size query.
    if (row.fallbackToken && row.parameter.empty() && row.size != 0)
    {
        EXPECT_NE(
            transcript.find("C_Sign(session=0x1, data=" + hex(kPrefix + sha1(kData)) + ", signature=set"),
            std::string::npos)
            << "the 35 bytes of prefix and digest";
    }
    // A parameter rules the fallback out before the token is asked what it supports.
    if (!row.parameter.empty())
    {
        EXPECT_EQ(transcript.find("C_GetMechanismList"), std::string::npos);
    }
    const int errors = log.count(QLatin1String("ERROR"));
    if (*row.errorLine)
    {
        EXPECT_TRUE(log.contains(QLatin1String(row.errorLine))) << log.toStdString();
        // One failure, one ERROR line: a step that fails must not be reported again further up.
        EXPECT_EQ(errors, 1) << log.toStdString();
    }
    else
    {
        EXPECT_EQ(errors, 0) << log.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Sign, ::testing::ValuesIn(signRows),
                         [](const ::testing::TestParamInfo<SignRow>& info) { return info.param.name; });

struct DigestRow
{
    const char* name;
    std::vector<Fault> faults;
    bool whole; // the SHA-1 of the data, else empty
};

void PrintTo(const DigestRow& row, std::ostream* os)
{
    *os << row.name;
}

class DigestOnToken : public ManagerFixture, public ::testing::WithParamInterface<DigestRow>
{
};

// The session has no login, so the "Whole" row also shows that a digest needs none.
TEST_P(DigestOnToken, IsTheDigestOrEmpty)
{
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    const CK_SESSION_HANDLE s = session(0x1, false);
    for (const Fault& fault : GetParam().faults)
        fake.FailCall(fault.function, fault.call, fault.rv, fault.lengthAdd);
    const std::string digest = manager.Digest(s, kData, CKM_SHA_1, std::string());
    // A failure at any step gives an empty string, never part of a digest.
    EXPECT_EQ(hex(digest), GetParam().whole ? hex(sha1(kData)) : std::string());
}

// In SecondCallLarger the size query says 20 and the second call 21 with CKR_OK; the result must
// be empty, as the buffer was made for 20.
INSTANTIATE_TEST_SUITE_P(
    Rows, DigestOnToken,
    ::testing::Values(DigestRow{"Whole", {}, true},
                      DigestRow{"InitFails", {{"C_DigestInit", 1, CKR_MECHANISM_INVALID, 0}}, false},
                      DigestRow{"SizeQueryFails", {{"C_Digest", 1, CKR_DEVICE_ERROR, 0}}, false},
                      DigestRow{"SecondCallFails", {{"C_Digest", 2, CKR_DEVICE_ERROR, 0}}, false},
                      DigestRow{"SecondCallLarger", {{"C_Digest", 2, CKR_OK, 1}}, false}),
    [](const ::testing::TestParamInfo<DigestRow>& info) { return info.param.name; });

using KeyPair = ManagerFixture;

TEST_F(KeyPair, TemplatesReachTheLibraryByteForByte)
{
    ASSERT_NO_FATAL_FAILURE(startWithOneToken());
    const CK_SESSION_HANDLE s = session(0x1, true);
    fake.mark();
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    EXPECT_EQ(manager.generateKeyPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, QStringLiteral("Schl\u00fcssel"),
                                      QStringLiteral("ORDER-0001"), 1024, &publicKey, &privateKey),
              0u);
    EXPECT_EQ(
        fake.transcript(),
        "C_GenerateKeyPair(session=0x1, mech=0x0, param=null/0, "
        "public=[0x0:0200000000000000 0x1:01 0x10a:01 0x104:01 0x3:5363686cc3bc7373656c "
        "0x101:4f524445522d30303031 0x121:0004000000000000], "
        "private=[0x0:0300000000000000 0x1:01 0x3:5363686cc3bc7373656c 0x2:01 0x103:01 0x105:01 0x108:01 "
        "0x101:4f524445522d30303031 0x121:0004000000000000 0x107:01]) = 0x100/0x101 -> 0x0\n");
    EXPECT_EQ(publicKey, 0x100u);
    EXPECT_EQ(privateKey, 0x101u);
    // Without a login the library's code comes back.
    const CK_SESSION_HANDLE other = session(0x1, false);
    // Login state belongs to the token and is shared by the application's sessions, so a logout
    // through this second session also logs out s.
    ASSERT_EQ(manager.logout(other), 0u);
    EXPECT_EQ(manager.generateKeyPair(s, CKM_RSA_PKCS_KEY_PAIR_GEN, "L", "S", 1024, &publicKey, &privateKey),
              quint32(CKR_USER_NOT_LOGGED_IN));
}
} // namespace
