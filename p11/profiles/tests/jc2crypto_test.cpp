// The Java Card v2 cryptographic commands on the wire: each operation against
// the exact APDU bytes it sends and its result, around the edges of the short
// and the long form (through the crypto input buffer), DES pieces and the
// security environments.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CommandBytesTestSupport.h"
#include "JavaCardCapabilities.h"
#include "JavaCardV2Commands.h"
#include "ScriptedCard.h"

// Own names: this file shares a translation unit with others in unity builds.
namespace jc2crypto_test
{

using namespace TarskCard;
using cardtest::Fill;
using cardtest::H;
using cardtest::Hex;
using cardtest::NoBlanks;
using cardtest::Repeat;
using cardtest::ScriptedCard;

namespace
{
// Capability bits: PIN policies; secure messaging required when asked (22).
CIntrusivePtr<CCardCapabilities> Capabilities(bool smRequired)
{
    CIntrusivePtr<CJavaCardCapabilities> caps(new CJavaCardCapabilities);
    // The last byte stays zero unless smRequired sets 0x02 in it; that bit is the whole difference
    // between the last row of the table and the plain rows.
    unsigned char bits[] = {0x03, 0x04, 0x00, 0x00, 0x02, 0x00};
    if (smRequired)
        bits[5] |= 0x02;
    EXPECT_TRUE(caps->ApplyCapabilityBits(CBinString(bits, sizeof bits)));
    // The count of an intrusive pointer lives in the object, so a second pointer made from the raw
    // one shares ownership and the object outlives caps.
    return CIntrusivePtr<CCardCapabilities>(caps.get());
}

// A flag operation's result as a card-layer code: 0 true, 2 false.
RV Flag(bool ok)
{
    // The reason for a failure is lost here: a refusal by the card and an input too long for the
    // buffer both become RV_CARD_ERROR. The APDU list of a row tells them apart.
    return ok ? RV_OK : RV_CARD_ERROR;
}

// Operations that give no output leave out untouched; those answering a plain bool go through Flag
// so that one result type serves the whole table.
typedef std::function<RV(CJavaCardV2Commands&, CBinString& out)> Operation;

// One case of the table: run op against the scripted answers, then compare the result, the APDUs
// sent and, where asked, the output. The optional fields stand last so that a row can end after
// rv; a row that sets smRequired must also write out.
struct Row
{
    // Becomes part of the GoogleTest name, so it must be unique in the table and hold letters,
    // digits and underscores alone.
    const char* name;
    Operation op;
    std::vector<std::string> answers; // scripted; 9000 after them
    // In sending order. Blanks are for the reader and are dropped before comparing; a lone "-"
    // stands for an APDU that is counted but not compared.
    std::vector<std::string> apdus;
    RV rv;
    std::string out = "-"; // "-": not checked
    bool smRequired = false;
};

// Six data bytes in two objects: 84 01 05 names key 5, the reference the rows pass, and 80 01 02
// names algorithm 02. B6 is the signature template, B8 below the confidentiality one.
const std::string kMseSign02 = "002241B6 06 840105800102";
const std::string kMseDecrypt02 = "002241B8 06 840105800102";
// One DES block of 8 bytes. In the CBC row it appears as 88 08 and the value, which lifts the data
// of the MSE from 6 to 16 bytes (10 hex).
const CBinString kIv = H("0001020304050607");

std::string Md5DigestInfo()
{
    // The prefix is 18 bytes and the digest 16, 34 together, hence the length 22 (hex) in the row
    // using it. The outer 30 20 counts the 32 bytes after itself. 5D repeats the fill byte of that
    // row's input.
    return "3020300C06082A864886F70D020505000410" + Repeat("5D", 16);
}

// The strings above are copied in while this array is initialised, which follows the order of
// definition within the file, so they must stay above it. The buffer rows show the split: 249
// bytes go as 128 at FF00 and 121 (79 hex) at FF80, and the operation then carries just the total,
// 000000F9. 256 bytes fill both pieces; 300 are refused before any piece is sent.
const Row kRows[] = {
    // Signing: short and long form.
    {"SignOf248BytesIsOnePsoOfClass00",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.SignPKCS(5, Fill(248, 0xA1), out)); },
     {"9000", "5151 9000"},
     {kMseSign02, "002A9E9A F8 " + Repeat("A1", 248) + " 00"},
     RV_OK,
     "5151"},
    {"SignOf249BytesGoesThroughTheBufferAndAPsoOfClass80",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.SignPKCS(5, Fill(249, 0xA2), out)); },
     {"9000", "9000", "9000", "5252 9000"},
     {kMseSign02, "00D6FF00 80 " + Repeat("A2", 128), "00D6FF80 79 " + Repeat("A2", 121),
      "802A9E9A 04 000000F9 00"},
     RV_OK,
     "5252"},
    {"SignOf300BytesFailsWithoutAnyPso",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.SignPKCS(5, Fill(300, 0xA3), out)); },
     {},
     {kMseSign02},
     RV_CARD_ERROR},
    {"SignRawUsesAlgorithm00",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.SignRaw(5, H("0001FF"), out)); },
     {},
     {"002241B6 06 840105800100", "002A9E9A 03 0001FF 00"},
     RV_OK},
    {"MseOfTemplate0GoesAsDigitalSignature",
     [](CJavaCardV2Commands& c, CBinString&)
     { return c.ManageSecurityEnvironment(MSE_AUTHENTICATION, H("8401"), false); },
     {},
     {"002241B6 02 8401"},
     RV_OK},
    {"Md5SignatureIsItsDigestInfoSignedAsPkcs1",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.SignMD5PKCS(5, Fill(16, 0x5D), out)); },
     {},
     {kMseSign02, "002A9E9A 22 " + Md5DigestInfo() + " 00"},
     RV_OK},
    {"Sha1SignatureHashesOnTheCardWithAlgorithm12",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.SignSHA1PKCS(5, Fill(20, 0x11), out)); },
     {},
     {"002241B6 06 840105800112", "002A90A0 16 9014" + Repeat("11", 20), "002A9E9A 00"},
     RV_OK},
    {"DinsigAsksForAlgorithm21WhichTheAppletRefuses",
     [](CJavaCardV2Commands& c, CBinString& out)
     { return Flag(c.SignRIPEMD160ISO9796DINSIG(5, Fill(20, 0x21), out)); },
     {"6A80"},
     {"002241B6 06 840105800121"},
     RV_CARD_ERROR},
    {"StoredHashSignatureSha256",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.SignSHA256PKCSNoData(5, out)); },
     {"9000", "6161 9000"},
     {"002241B6 06 840105800142", "002A9E9A 00"},
     RV_OK,
     "6161"},
    {"StoredHashSignatureRipemd160",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.SignRIPEMD160PKCSNoData(5, out)); },
     {},
     {"002241B6 06 840105800122", "002A9E9A 00"},
     RV_OK},
    {"PssWithMd5ReadsThePublicKeyAndStops",
     [](CJavaCardV2Commands& c, CBinString& out)
     { return Flag(c.SignPSS(5, Fill(16, 0x01), out, CKM_MD5, 0)); },
     {"C0FFEE 9000", "010001 9000"},
     {"803A0501 00", "803A0502 00"},
     RV_CARD_ERROR},
    {"PssIsEncodedHereAndSignedRaw",
     [](CJavaCardV2Commands& c, CBinString& out)
     {
         // The two scripted answers are the modulus, 128 bytes beginning with C0, and the exponent
         // 010001. The encoding needs the modulus size before it can build the block, so both
         // reads come ahead of the MSE and the key operation, which get the default 9000.
         RV rv = Flag(c.SignPSS(5, Fill(32, 0x02), out, CKM_SHA256, 0));
         return rv;
     },
     {"C0" + Repeat("FF", 127) + " 9000", "010001 9000"},
     {"803A0501 00", "803A0502 00", "002241B8 06 840105800100", "-"},
     RV_OK},

    // Decryption.
    {"DecryptionOf128BytesSends129WithTheIndicator",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.RSADecryptPKCS(5, Fill(128, 0xC1), out)); },
     {"9000", "7070 9000"},
     {kMseDecrypt02, "002A8086 81 00" + Repeat("C1", 128) + " 00"},
     RV_OK,
     "7070"},
    {"DecryptionOf256BytesGoesThroughTheBuffer",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.RSARawDecrypt(5, Fill(256, 0xC2), out)); },
     {},
     {"002241B8 06 840105800100", "00D6FF00 80 " + Repeat("C2", 128), "00D6FF80 80 " + Repeat("C2", 128),
      "802A8086 04 00000100 00"},
     RV_OK},

    // DES.
    {"DesOf256BytesIsThreePsosTheLastEmpty",
     [](CJavaCardV2Commands& c, CBinString& out)
     { return Flag(c.DESEncrypt(7, Fill(256, 0xD1), out, true, nullptr)); },
     {},
     {"002241B8 06 840107800180", "002A8680 80 " + Repeat("D1", 128) + " 00",
      "002A8680 80 " + Repeat("D1", 128) + " 00", "002A8680 00"},
     RV_OK},
    {"DesOf100BytesIsOnePso",
     [](CJavaCardV2Commands& c, CBinString& out)
     { return Flag(c.DESEncrypt(7, Fill(100, 0xD2), out, false, &kIv)); },
     {"9000", "AB 9000"},
     {"002241B8 10 840107800170 8808 0001020304050607", "002A8680 64 " + Repeat("D2", 100) + " 00"},
     RV_OK,
     "AB"},
    {"EcbDecryptionIgnoresTheIv",
     [](CJavaCardV2Commands& c, CBinString& out)
     { return Flag(c.DESDecrypt(7, Fill(8, 0xD3), out, true, &kIv)); },
     {},
     {"002241B8 06 840107800180", "002A8086 08 " + Repeat("D3", 8) + " 00"},
     RV_OK},
    {"CbcWithoutIvHasNoTag88",
     [](CJavaCardV2Commands& c, CBinString& out)
     { return Flag(c.DESDecrypt(7, Fill(8, 0xD4), out, false, nullptr)); },
     {},
     {"002241B8 06 840107800170", "002A8086 08 " + Repeat("D4", 8) + " 00"},
     RV_OK},
    {"DesStopsAtTheFirstFailingPiece",
     [](CJavaCardV2Commands& c, CBinString& out)
     { return Flag(c.DESEncrypt(7, Fill(200, 0xD5), out, true, nullptr)); },
     {"9000", "6A80"},
     {"002241B8 06 840107800180", "002A8680 80 " + Repeat("D5", 128) + " 00"},
     RV_CARD_ERROR},

    // Verification on the card.
    {"VerificationOfSha256HashesThenVerifies",
     [](CJavaCardV2Commands& c, CBinString&)
     { return Flag(c.VerifySHA256PKCS(5, Fill(32, 0x32), Fill(128, 0xE1))); },
     {},
     {"002241B6 06 840105800142", "002A90A0 22 9020" + Repeat("32", 32), "002A00A8 80 " + Repeat("E1", 128)},
     RV_OK},
    {"VerificationOfALongSignatureGoesThroughTheBuffer",
     [](CJavaCardV2Commands& c, CBinString&)
     { return Flag(c.VerifyRawRSA(5, Fill(51, 0x33), Fill(256, 0xE2))); },
     {},
     {"002241B6 06 840105800102", "002A90A0 35 9033" + Repeat("33", 51), "00D6FF00 80 " + Repeat("E2", 128),
      "00D6FF80 80 " + Repeat("E2", 128), "802A00A8 04 00000100"},
     RV_OK},
    {"WrongSignatureIsFalse",
     [](CJavaCardV2Commands& c, CBinString&)
     { return Flag(c.VerifySHA1PKCS(5, Fill(20, 0x34), Fill(128, 0xE3))); },
     {"9000", "9000", "6A80"},
     {"002241B6 06 840105800112", "002A90A0 16 9014" + Repeat("34", 20), "002A00A8 80 " + Repeat("E3", 128)},
     RV_CARD_ERROR},

    // Public key and unwrapping.
    {"PublicKeyIsModulusThenExponent",
     [](CJavaCardV2Commands& c, CBinString& out)
     {
         // The modulus lands in out and the exponent in e, one command for each part: P1 is the
         // key reference 3, P2 is 01 and then 02.
         CBinString e;
         const bool ok = c.ReadPublicKey(3, out, e);
         // Joined so that the single output column checks both parts and their order: C1C2
         // followed by 03 gives C1C203.
         out += e;
         return Flag(ok);
     },
     {"C1C2 9000", "03 9000"},
     {"803A0301 00", "803A0302 00"},
     RV_OK,
     "C1C203"},
    {"UnwrapSecretKeyAfterTheBuffer",
     [](CJavaCardV2Commands& c, CBinString&) { return c.UnwrapSecretKey(4, Fill(128, 0xF1)); },
     {},
     {"00D6FF00 80 " + Repeat("F1", 128), "803C0004 04 00000080"},
     RV_OK},
    {"UnwrapAuthKeyAfterTheBuffer",
     [](CJavaCardV2Commands& c, CBinString&) { return c.UnwrapAuthKey(4, Fill(16, 0xF2)); },
     {},
     {"00D6FF00 10 " + Repeat("F2", 16), "80370204 04 00000010"},
     RV_OK},

    // Under mandatory secure messaging the buffer goes wrapped (here: no library, so nothing).
    {"BufferUnderMandatorySecureMessagingNeverGoesPlain",
     [](CJavaCardV2Commands& c, CBinString& out) { return Flag(c.SignPKCS(5, Fill(249, 0xA4), out)); },
     {},
     {kMseSign02},
     RV_CARD_ERROR,
     "-",
     true},
};

// Holds no state: the card, the script and the command set are built anew inside the test, so no
// row sees answers or APDUs left by another.
class Jc2CryptoBytes : public ::testing::TestWithParam<Row>
{
};

// A row passes when the result, the number of APDUs, their bytes and the requested output agree.
// An unexpected extra command fails it just as a missing one does.
TEST_P(Jc2CryptoBytes, SendsExactlyTheseApdus)
{
    const Row& row = GetParam();
    // Made without a library. The secure messaging row depends on this: its buffer write cannot be
    // wrapped, so nothing may follow the MSE on the wire.
    transporttest::SupportLibrary none;
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    // Loaded once the card is connected, so the first answer meets the first APDU of the
    // operation.
    card.Script(row.answers);
    // The command set gets no card object, just the transport and the capabilities; the operations
    // in the table must manage with these two.
    CIntrusivePtr<CJavaCardV2Commands> commands(
        new CJavaCardV2Commands(nullptr, card.Transport(), Capabilities(row.smRequired)));
    CBinString out;
    EXPECT_EQ(row.rv, row.op(*commands, out));
    const std::vector<std::string> sent = card.Sent();
    // Fatal on purpose: the loop below indexes both lists with one counter, so different lengths
    // would read past the end of the expected one.
    ASSERT_EQ(row.apdus.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
    {
        // "-": an APDU whose bytes are random (a PSS block).
        if (row.apdus[i] != "-")
        {
            // A difference here does not stop the loop, so one run shows the full extent of a
            // changed sequence.
            EXPECT_EQ(NoBlanks(row.apdus[i]), sent[i]) << "APDU " << i;
        }
    }
    if (row.out != "-")
    {
        // Unlike the APDUs, the expected output is compared as written, so it must hold upper-case
        // hex without blanks.
        EXPECT_EQ(row.out, Hex(out));
    }
}

// The name of the row replaces the default index, so a failing case can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Table, Jc2CryptoBytes, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info)
                         { return std::string(info.param.name); });

// A refused long input reads as the card's wrong length, never as an older answer.
TEST(Jc2Crypto, AnInputTooLongForTheBufferReadsAsWrongLength)
{
    // The same refusal as the 300-byte row of the table, looked at from the transport: which
    // status word a caller finds afterwards.
    ScriptedCard card;
    ASSERT_TRUE(card.Connected());
    // Meant for the MSE, the one command that reaches the card. Its 9000 is the older answer that
    // must not be left standing.
    card.Script({"9000"});
    CIntrusivePtr<CJavaCardV2Commands> commands(
        new CJavaCardV2Commands(nullptr, card.Transport(), Capabilities(false)));
    CBinString out;
    EXPECT_FALSE(commands->SignPKCS(5, Fill(300, 0xA5), out));
    // Read from the last result of the transport, though the card never sent it. If the refusal
    // set no status, this would still be the 9000 of the MSE and the failed signature would look
    // like a success.
    EXPECT_EQ(0x6700, card.Transport()->GetLastResult()->GetStatusWord());
}
} // namespace

} // namespace jc2crypto_test
