// A key pair generated on a token, the card pulled after each write of the generation. Put back and
// read by a new load of the module (as by the next process, one that only reads included), nothing
// is listed that is not whole: every key has its ID and modulus, key 45 signs, the certificate and
// data object keep their values. The generation made again then gives one pair.
#include "CutBenchTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace module_cutkeygen_pcsc_test
{
using cutbench::Bytes;
using cutbench::Hex;
using cutbench::Token;
using cutbench::VerifiesWith;

const Bytes kNewId{0x91};
const std::string kNewLabel = "cut generation";

class CutKeyGeneration : public cutbench::CutBenchTest
{
  protected:
    // The values of the token's certificates and data objects by label.
    static std::map<std::string, Bytes> Values(Token& token)
    {
        std::map<std::string, Bytes> out;
        for (CK_OBJECT_CLASS cls : {CKO_CERTIFICATE, CKO_DATA})
            for (CK_OBJECT_HANDLE h : token.Find(cls))
                out[std::to_string(cls) + "/" + Hex(token.Attribute(h, CKA_LABEL).value_or(Bytes{}))] =
                    token.Attribute(h, CKA_VALUE).value_or(Bytes{'?'});
        return out;
    }

    // What a process sees: no key without its ID or modulus, the other objects as they were, and
    // (logged in) key 45 signing so that its certificate verifies.
    void ExpectNothingHollow(Token& token, bool loggedIn, const std::string& when)
    {
        for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
            for (CK_OBJECT_HANDLE h : token.Find(cls))
            {
                const Bytes id = token.Attribute(h, CKA_ID).value_or(Bytes{});
                EXPECT_FALSE(id.empty()) << when << ": a key of class " << cls << " without an ID";
                EXPECT_FALSE(token.Attribute(h, CKA_MODULUS).value_or(Bytes{}).empty())
                    << when << ": key " << Hex(id) << " of class " << cls << " without a modulus";
            }
        EXPECT_EQ(Values(token), values) << when;
        if (!loggedIn)
            return;
        const std::string message = "signed after a cut generation";
        const Bytes signature = token.SignWith(Bytes{0x45}, message);
        const CK_OBJECT_HANDLE cert = token.ById(CKO_CERTIFICATE, Bytes{0x45});
        ASSERT_NE(cert, CK_INVALID_HANDLE) << when;
        EXPECT_TRUE(VerifiesWith(token.Attribute(cert, CKA_VALUE).value_or(Bytes{}), message, signature))
            << when << ": key 45 does not sign";
    }

    std::map<std::string, Bytes> values;
};

// More writes than a generation makes, its clean-up before it included.
constexpr int kMostWrites = 30;

TEST_F(CutKeyGeneration, NothingHollowIsListedWhereverTheGenerationIsCutAndItsRetryMakesOnePair)
{
    std::filesystem::remove(State());
    ASSERT_NO_FATAL_FAILURE(CardIn());
    {
        Token token;
        ASSERT_TRUE(token.ready);
        values = Values(token);
        ASSERT_EQ(values.size(), 2u);
    }
    CardOut();
    KeepBase();

    int cuts = 0;
    for (int n = 1; n <= kMostWrites && !HasFatalFailure(); ++n)
    {
        const std::string when = "pulled after write " + std::to_string(n);
        SCOPED_TRACE(when);
        FromBase();
        ASSERT_NO_FATAL_FAILURE(CardIn("--pull-after", n));
        CK_RV generated = CKR_GENERAL_ERROR;
        {
            Token token;
            ASSERT_TRUE(token.ready);
            generated = token.GenerateKeyPair(kNewLabel, kNewId);
        }
        // The first N that finds the generation done ends the sweep.
        if (!CardOut())
        {
            EXPECT_EQ(generated, CKR_OK);
            break;
        }
        EXPECT_NE(generated, CKR_OK) << when;
        cuts = n;
        ASSERT_NO_FATAL_FAILURE(CardIn());
        {
            // A process that only reads, as a browser does, and one logged in.
            Token reader(false);
            ASSERT_TRUE(reader.ready);
            ExpectNothingHollow(reader, false, when + ", a reader");
        }
        {
            Token token;
            ASSERT_TRUE(token.ready);
            ExpectNothingHollow(token, true, when + ", logged in");
            // A cut after the generation's last write leaves the pair whole: the user made again only
            // what is not listed.
            const bool listed = token.ById(CKO_PUBLIC_KEY, kNewId) != CK_INVALID_HANDLE;
            EXPECT_EQ(listed, token.ById(CKO_PRIVATE_KEY, kNewId) != CK_INVALID_HANDLE) << when;
            if (!listed)
            {
                EXPECT_EQ(token.GenerateKeyPair(kNewLabel, kNewId), CKR_OK);
            }
        }
        {
            Token token;
            ASSERT_TRUE(token.ready);
            ExpectNothingHollow(token, true, when + ", after the retry");
            int pairs[2] = {0, 0};
            for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY})
                for (CK_OBJECT_HANDLE h : token.Find(cls))
                    if (token.Attribute(h, CKA_ID) == kNewId)
                        ++pairs[cls == CKO_PRIVATE_KEY];
            EXPECT_EQ(pairs[0], 1) << when << ": public keys 91";
            EXPECT_EQ(pairs[1], 1) << when << ": private keys 91";
        }
        CardOut();
    }
    EXPECT_GT(cuts, 0);
    EXPECT_LT(cuts, kMostWrites);
}

// A key pair deleted in one process, private key first, as a program that found both deletes them:
// the public key, whose key the card took with its private half, still goes by the handle held, and
// the next process lists neither.
TEST_F(CutKeyGeneration, APairDeletedPrivateKeyFirstGoesWholeByTheHandlesHeld)
{
    std::filesystem::remove(State());
    ASSERT_NO_FATAL_FAILURE(CardIn());
    {
        Token token;
        ASSERT_TRUE(token.ready);
        const CK_OBJECT_HANDLE privateKey = token.ById(CKO_PRIVATE_KEY, Bytes{0x45});
        const CK_OBJECT_HANDLE publicKey = token.ById(CKO_PUBLIC_KEY, Bytes{0x45});
        ASSERT_NE(privateKey, CK_INVALID_HANDLE);
        ASSERT_NE(publicKey, CK_INVALID_HANDLE);
        EXPECT_EQ(token.f->C_DestroyObject(token.session, privateKey), CKR_OK);
        EXPECT_EQ(token.f->C_DestroyObject(token.session, publicKey), CKR_OK);
    }
    Token token;
    ASSERT_TRUE(token.ready);
    EXPECT_EQ(token.ById(CKO_PRIVATE_KEY, Bytes{0x45}), CK_INVALID_HANDLE);
    EXPECT_EQ(token.ById(CKO_PUBLIC_KEY, Bytes{0x45}), CK_INVALID_HANDLE);
}

} // namespace module_cutkeygen_pcsc_test
