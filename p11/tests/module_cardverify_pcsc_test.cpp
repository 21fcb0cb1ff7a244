// C_Verify with the public key of the Java Card v2 demo token, through pcscd and the module's
// PKCS#11 functions: the card's yes is a verdict, anything else it answers (a refusal without a
// login, a verification the applet has no command for) is not, and the key object's modulus and
// exponent decide. Signatures are the card's own, made while logged in.
#include "OwnHomeModuleTest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace
{
using CardEmu::Bytes;
using familytest::Text;

// CKM_RSA_PKCS_PSS signs a ready digest, so the test hashes the message itself for that row; n
// comes back as 32 and cuts the larger buffer down.
Bytes Sha256(const Bytes& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), out, &n, EVP_sha256(), nullptr);
    return Bytes(out, out + n);
}

class CardVerifyPcsc : public familytest::OwnHomeModuleTest
{
  protected:
    // On failure the signature comes back empty, so no stale bytes can be mistaken for a result.
    // The 512-byte buffer is cut to the length C_Sign reports, 256 for the 2048-bit key.
    CK_RV SignWith(CK_MECHANISM& m, CK_OBJECT_HANDLE key, const Bytes& data, Bytes& signature)
    {
        CK_RV rv = f->C_SignInit(session, &m, key);
        signature.assign(512, 0);
        CK_ULONG n = signature.size();
        if (rv == CKR_OK)
            rv = f->C_Sign(session, const_cast<unsigned char*>(data.data()), data.size(), signature.data(),
                           &n);
        signature.resize(rv == CKR_OK ? n : 0);
        return rv;
    }
    // An error from C_VerifyInit is returned as it is and C_Verify is not called, so the caller
    // sees the code of whichever step failed first.
    CK_RV VerifyWith(CK_MECHANISM& m, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& signature)
    {
        const CK_RV rv = f->C_VerifyInit(session, &m, key);
        if (rv != CKR_OK)
            return rv;
        return f->C_Verify(session, const_cast<unsigned char*>(data.data()), data.size(),
                           const_cast<unsigned char*>(signature.data()), signature.size());
    }
};

TEST_F(CardVerifyPcsc, EveryGoodSignatureVerifiesAndEveryFlippedOneIsInvalid)
{
    ASSERT_NO_FATAL_FAILURE(Start(familytest::DemoToken));
    ASSERT_EQ(CKR_OK, Login("1234"));
    const CK_OBJECT_HANDLE privateKey = Find(CKO_PRIVATE_KEY, id45);
    const CK_OBJECT_HANDLE publicKey = Find(CKO_PUBLIC_KEY, id45);
    ASSERT_NE(CK_INVALID_HANDLE, privateKey);
    ASSERT_NE(CK_INVALID_HANDLE, publicKey);

    const Bytes message = Text("verified with the card's public key");
    // The hash named here has to match the digest that is signed, and the salt of 32 bytes is as
    // long as that digest.
    CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    struct Row
    {
        const char* name;
        CK_MECHANISM mechanism;
        Bytes data;
        Bytes signature;
    };
    // The PSS mechanism keeps a pointer to pss, which must therefore outlive the rows. The raw RSA
    // row has 200 bytes, fewer than the 256 of the modulus, so as a number it is below the
    // modulus.
    std::vector<Row> rows = {
        {"CKM_RSA_X_509", {CKM_RSA_X_509, nullptr, 0}, Bytes(200, 0x5A), {}},
        {"CKM_RSA_PKCS_PSS", {CKM_RSA_PKCS_PSS, &pss, sizeof pss}, Sha256(message), {}},
        {"CKM_RSA_PKCS", {CKM_RSA_PKCS, nullptr, 0}, message, {}},
        {"CKM_SHA256_RSA_PKCS", {CKM_SHA256_RSA_PKCS, nullptr, 0}, message, {}},
    };
    // All signatures are made before the loop below logs out, because the private key needs the
    // login; the second pass reuses them.
    for (Row& row : rows)
    {
        ASSERT_EQ(CKR_OK, SignWith(row.mechanism, privateKey, row.data, row.signature)) << row.name;
        ASSERT_EQ(256u, row.signature.size()) << row.name;
    }

    for (const bool loggedIn : {true, false})
    {
        if (!loggedIn)
        {
            ASSERT_EQ(CKR_OK, f->C_Logout(session));
        }
        for (Row& row : rows)
        {
            for (const bool flipped : {false, true})
            {
                Bytes signature = row.signature;
                // Flips the lowest bit of byte 128 of 256, in a copy, so that the row's good
                // signature stays intact for the logged-out pass.
                if (flipped)
                    signature[signature.size() / 2] ^= 0x01;
                EXPECT_EQ(flipped ? CKR_SIGNATURE_INVALID : CKR_OK,
                          VerifyWith(row.mechanism, publicKey, row.data, signature))
                    << row.name << (flipped ? ", one byte flipped" : ", good signature")
                    << (loggedIn ? ", logged in" : ", not logged in");
            }
        }
    }
}
} // namespace
