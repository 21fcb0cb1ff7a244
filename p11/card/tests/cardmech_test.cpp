// The on-card mechanisms without a card: MGF1, the OAEP and PSS encodings they
// fall back to on cards with raw RSA, their flags, and what they refuse before
// any card access.
#include "CardMech.h"
#include "Key.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Writes the high half of each byte first and in lower case, so 0x1A becomes "1a". The expected
// strings in the MGF1 table must be in lower case too.
std::string Hex(const unsigned char* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

// EMSA-PSS for a 2048-bit modulus: the salt must leave room for hash and padding, however large
// the number asked for; the hash and MGF must be known ones.
TEST(CardMechPss, EncodingRefusesWhatDoesNotFit)
{
    CBinString modulus;
    // The first byte, 0xC5, has its top bit set, so the modulus is a full 2048 bits long and the
    // encoded block takes 256 bytes.
    modulus.Pad(256, 0xC5);
    CBinString hash;
    // 32 bytes is the length of a SHA-256 hash. The SHA-1 row is refused because this hash does
    // not have SHA-1's 20 bytes.
    hash.Pad(32, 0x11);
    const struct
    {
        const char* name;
        CK_MECHANISM_TYPE hashAlg;
        CK_RSA_PKCS_MGF_TYPE mgf;
        // The block holds the 32-byte hash, the salt, a 0x01 separator and the 0xBC trailer, so
        // the largest salt is 256 - 32 - 2 = 222. The huge values guard against wrap-around: with
        // a 64-bit CK_ULONG, 2^64-1 + 32 + 2 becomes 33, which a check that adds before comparing
        // would take for a fitting length.
        CK_ULONG salt;
        bool fits;
    } cases[] = {
        {"the largest salt", CKM_SHA256, CKG_MGF1_SHA256, 256 - 32 - 2, true},
        {"MGF1 over SHA-1", CKM_SHA256, CKG_MGF1_SHA1, 32, true},
        {"one byte of salt too many", CKM_SHA256, CKG_MGF1_SHA256, 256 - 32 - 1, false},
        {"2^31", CKM_SHA256, CKG_MGF1_SHA256, CK_ULONG(1) << 31, false},
        {"2^64-1", CKM_SHA256, CKG_MGF1_SHA256, ~CK_ULONG(0), false},
        {"2^64-2", CKM_SHA256, CKG_MGF1_SHA256, ~CK_ULONG(0) - 1, false},
        {"2^64-3", CKM_SHA256, CKG_MGF1_SHA256, ~CK_ULONG(0) - 2, false},
        {"an unknown MGF", CKM_SHA256, 0x99, 32, false},
        {"MD5", CKM_MD5, CKG_MGF1_SHA256, 16, false},
        {"a hash of another length", CKM_SHA_1, CKG_MGF1_SHA1, 20, false},
    };
    for (const auto& c : cases)
    {
        CBinString block;
        EXPECT_EQ(c.fits, EncodePss(modulus, hash, c.hashAlg, c.mgf, c.salt, block)) << c.name;
        if (c.fits)
        {
            // An assertion rather than an expectation, because the next lines read the bytes at 0
            // and 255.
            ASSERT_EQ(256u, block.Length()) << c.name;
            EXPECT_EQ(0xBC, block[255]) << c.name;
            // The modulus begins with a set top bit, so a block whose top bit is clear is the
            // smaller number, as raw RSA needs.
            EXPECT_EQ(0, block[0] & 0x80) << c.name << ": the block stays below the modulus";
        }
    }
    EXPECT_EQ(CKG_MGF1_SHA256, Mgf1Of(CKM_SHA256));
    // For an unknown hash the answer is 0, a value that MGF1 itself refuses in the test below.
    EXPECT_EQ(0u, Mgf1Of(CKM_MD5));
}

TEST(CardMechMgf1, KnownOutputsAndUnknownHashes)
{
    const struct
    {
        const char* seed;
        // MGF1 output is cut from a run of digests, so the 3-byte result for "foo" is the start of
        // the 5-byte one. The 50-byte row needs two SHA-256 digests, 32 bytes of the first and 18
        // of the second, and so covers the counter.
        size_t length;
        CK_RSA_PKCS_MGF_TYPE mgf;
        const char* out;
    } rows[] = {
        {"foo", 3, CKG_MGF1_SHA1, "1ac907"},
        {"foo", 5, CKG_MGF1_SHA1, "1ac9075cd4"},
        {"bar", 5, CKG_MGF1_SHA1, "bc0c655e01"},
        {"bar", 50, CKG_MGF1_SHA256,
         "382576a7841021cc28fc4c0948753fb8312090cea942ea4c4e735d10dc724b155f9f6069f289d61daca0cb814502ef04eae"
         "1"},
    };
    for (const auto& row : rows)
    {
        // Must be at least as long as the longest row, now 50 bytes.
        unsigned char out[64] = {};
        ASSERT_EQ(0, MGF1(CBinString(row.seed), out, row.length, row.mgf)) << row.seed;
        EXPECT_EQ(row.out, Hex(out, row.length)) << row.seed << " " << row.length;
    }
    unsigned char out[8];
    EXPECT_EQ(-1, MGF1(CBinString("foo"), out, sizeof out, 0));
    EXPECT_EQ(-1, MGF1(CBinString("foo"), out, sizeof out, 6));
}

TEST(CardMechOaep, EncodedBlocksDecodeAndWrongOnesDoNot)
{
    // Made without a card: the padding methods work on memory alone, so they can be called
    // directly.
    CardMech::CAllPurposeRsa mech(CKM_RSA_PKCS_OAEP, nullptr, 768, 2048, CardMech::CardAccess());
    const unsigned char label[] = {'l', 'b'};
    const struct
    {
        const char* name;
        // The label hash and the MGF1 hash are chosen independently, as the second row shows with
        // SHA-256 for the one and SHA-1 for the other.
        CK_RSA_PKCS_OAEP_PARAMS params;
    } rows[] = {
        {"SHA-1, MGF1 SHA-1", {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0}},
        {"SHA-256 label hash, MGF1 SHA-1", {CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0}},
        {"SHA-512 with a label",
         {CKM_SHA512, CKG_MGF1_SHA512, CKZ_DATA_SPECIFIED, (void*)label, sizeof label}},
    };
    const CBinString message("a secret of some length");
    for (const auto& row : rows)
    {
        CBinString block, back;
        ASSERT_EQ(CKR_OK, mech.AddPKCS1OAEPPadding(message, block, 256, row.params)) << row.name;
        EXPECT_EQ(256u, block.Length());
        EXPECT_EQ(0x00, block[0]);
        ASSERT_EQ(CKR_OK, mech.CheckPKCS1OAEPPadding(block, back, 256, row.params)) << row.name;
        EXPECT_EQ(message, back) << row.name;

        // One flipped bit at offset 100 lies in the masked data block for each of the three
        // hashes, since that block starts at 1 + hLen, at most 65. The seed is recovered from the
        // masked block, so the change garbles the whole decoding and the label hash no longer
        // matches.
        CBinString spoilt = block;
        spoilt.SetLength(256)[100] ^= 0x01;
        EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID, mech.CheckPKCS1OAEPPadding(spoilt, back, 256, row.params))
            << row.name;
        // A block that is not exactly k bytes long is told apart from one with bad content:
        // another error code, for 255 bytes instead of 256.
        EXPECT_EQ(CKR_DEVICE_ERROR, mech.CheckPKCS1OAEPPadding(block.SubStr(0, 255), back, 256, row.params))
            << row.name;
    }
    // k - 2 hLen - 2 bytes fit, one more does not; MD5 is no OAEP hash.
    CK_RSA_PKCS_OAEP_PARAMS sha1 = rows[0].params;
    CBinString block;
    CBinString fits;
    // With SHA-1 and k = 128 the limit is 128 - 2 * 20 - 2 = 86 bytes, written here as 128 - 42.
    fits.Pad(128 - 42, 0x33);
    EXPECT_EQ(CKR_OK, mech.AddPKCS1OAEPPadding(fits, block, 128, sha1));
    fits.Pad(128 - 41, 0x33);
    EXPECT_EQ(CKR_DATA_LEN_RANGE, mech.AddPKCS1OAEPPadding(fits, block, 128, sha1));
    CK_RSA_PKCS_OAEP_PARAMS md5 = {CKM_MD5, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    EXPECT_EQ(CKR_DEVICE_ERROR, mech.AddPKCS1OAEPPadding(message, block, 256, md5));
}

TEST(CardMechFlags, FollowTheTypeAndTheDigest)
{
    const struct
    {
        CK_MECHANISM_TYPE type;
        const OsslDigestMethod* digest;
        // Sums of PKCS#11 CKF_ bits. For example, 0x2801 is CKF_HW, CKF_SIGN and CKF_VERIFY, the
        // set for both PSS and the mechanism that hashes first.
        CK_FLAGS flags;
    } rows[] = {
        {CKM_RSA_PKCS, nullptr, 0x67B01},      {CKM_RSA_X_509, nullptr, 0x67B01},
        {CKM_RSA_PKCS_NODATA, nullptr, 0x801}, {CKM_RSA_PKCS_OAEP, nullptr, 0x60301},
        {CKM_RSA_PKCS_PSS, nullptr, 0x2801},   {CKM_SHA256_RSA_PKCS, OsslSha256(), 0x2801},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(row.flags, CardMech::CAllPurposeRsa::FlagsOf(row.type, row.digest)) << std::hex << row.type;
        CardMech::CAllPurposeRsa mech(row.type, row.digest, 768, 2048, CardMech::CardAccess());
        // The static function and the object must agree, so the same value is checked through
        // both.
        EXPECT_EQ(row.flags, mech.GetMechanismInfo().flags);
    }
    CardMech::CCardWrappingDes wrapping(nullptr, CardMech::CardAccess(), nullptr);
    EXPECT_EQ(CK_FLAGS(0x60301), wrapping.GetMechanismInfo().flags);
    CardMech::CPrynnKeyPairGenRSA generator(1024, 2048, CardMech::CardAccess(), nullptr);
    EXPECT_EQ(CK_FLAGS(0x10001), generator.GetMechanismInfo().flags);
    EXPECT_EQ(1024u, generator.GetMechanismInfo().ulMinKeySize);
}

// The keys here are ordinary objects with no counterpart on a card. Both mechanisms must turn them
// down with CKR_ARGUMENTS_BAD before they use their card access, which is empty.
TEST(CardMechRefusals, WrappingAndUnwrappingNeedACardKey)
{
    CSecretKey sessionKey(0, CKK_DES3);
    CRSAPrivateKey keyToWrap(0);
    keyToWrap.SetStoredOnToken(true);
    CardMech::CCardWrappingDes wrapping(nullptr, CardMech::CardAccess(), nullptr);
    wrapping.SetEncryptionKey(&sessionKey);
    CK_ULONG length = 0;
    // A null buffer is the PKCS#11 way of asking for the length only. Even that question is
    // refused for a session key.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, wrapping.Wrap(nullptr, &length, &keyToWrap));
    const unsigned char wrapped[8] = {};
    EXPECT_EQ(CKR_ARGUMENTS_BAD, wrapping.Unwrap(wrapped, sizeof wrapped, &keyToWrap));

    CRSAPrivateKey softwareKey(0);
    CSecretKey target(0, CKK_DES3);
    CardMech::CAllPurposeRsa rsa(CKM_RSA_PKCS, nullptr, 768, 2048, CardMech::CardAccess());
    // The key that would do the unwrapping is a software key, so the on-card mechanism cannot use
    // it, whatever the target is.
    rsa.SetEncryptionKey(&softwareKey);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, rsa.Unwrap(wrapped, sizeof wrapped, &target));
}
} // namespace
