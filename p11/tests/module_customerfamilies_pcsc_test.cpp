// The NORVApas and Ostrumpas cards of the emulator's family table through
// pcscd and the module's PKCS#11 functions: login, signatures checked by
// OpenSSL against the token's public key, decryption of an OpenSSL cryptogram,
// a key pair made on the card, certificate and key creation with the import
// buffer gone afterwards (NORVApas); a PIN change that succeeds while every
// write is refused and the card's files stay as they were (Ostrumpas).
#include "FamilyModuleTest.h"
#include "cardemu/CustomerFamilies.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
using CardEmu::Bytes;
using CustomerFamiliesPcsc = familytest::FamilyModuleTest;
using familytest::kImportBuffer;
using familytest::kSlot;
using familytest::Pkey;
using familytest::Text;

TEST_F(CustomerFamiliesPcsc, NorvapasSignsAndDecryptsWithTheUserLoggedIn)
{
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeNorvapasFamily));
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
    EXPECT_EQ("norvapas", moduletest::Text(info.label, sizeof info.label));
    EXPECT_EQ("1963020000000000", moduletest::Text(info.model, sizeof info.model));
    EXPECT_EQ(CKR_PIN_INCORRECT, Login("9999"));
    ASSERT_EQ(CKR_OK, Login("1234"));
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));

    // A 256-byte cryptogram goes through the crypto input buffer.
    Pkey key = PublicKey(Find(CKO_PUBLIC_KEY, id45));
    ASSERT_TRUE(key);
    const Bytes secret = Text("the customer card's secret");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    Bytes cryptogram(256);
    size_t n = cryptogram.size();
    ASSERT_EQ(1, EVP_PKEY_encrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
    ASSERT_EQ(1, EVP_PKEY_encrypt(ctx, cryptogram.data(), &n, secret.data(), secret.size()));
    EVP_PKEY_CTX_free(ctx);
    ASSERT_EQ(256u, n);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(CKR_OK, f->C_DecryptInit(session, &m, Find(CKO_PRIVATE_KEY, id45)));
    Bytes plain(256);
    CK_ULONG length = plain.size();
    ASSERT_EQ(CKR_OK, f->C_Decrypt(session, cryptogram.data(), cryptogram.size(), plain.data(), &length));
    plain.resize(length);
    EXPECT_EQ(secret, plain);
}

TEST_F(CustomerFamiliesPcsc, NorvapasMakesA2048BitKeyPairOnTheCard)
{
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeNorvapasFamily));
    ASSERT_EQ(CKR_OK, Login("1234"));
    CK_OBJECT_HANDLE hPub = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, GenerateKeyPair(Bytes{0x47}, 2048, &hPub));
    EXPECT_EQ(256u, Attribute(hPub, CKA_MODULUS).size());
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(Bytes{0x47}));
}

TEST_F(CustomerFamiliesPcsc, NorvapasCreatesACertificateAndImportsAKeyWithoutLeavingTheBuffer)
{
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeNorvapasFamily));
    {
        // The card comes without the import DF: the first import makes it.
        auto lock = made.card->Lock();
        ASSERT_EQ(nullptr, ApplicationDf().Child(kImportBuffer));
    }
    ASSERT_EQ(CKR_OK, Login("1234"));
    // A signature first, so the card's current DF is not the application's.
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));

    const Bytes der = Attribute(Find(CKO_CERTIFICATE, id45), CKA_VALUE);
    ASSERT_FALSE(der.empty());
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    unsigned char id48[] = {0x48};
    CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof certClass},
                           {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_ID, id48, sizeof id48},
                           {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()}};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(CKR_OK, f->C_CreateObject(session, cert, 5, &h));
    EXPECT_EQ(der, Attribute(Find(CKO_CERTIFICATE, Bytes{0x48}), CKA_VALUE));

    // An RSA-1024 key made by OpenSSL, imported through the buffer EF AE09.
    CK_RV rv = CKR_OK;
    ASSERT_TRUE(ImportRsaKey(1024, Bytes{0x49}, rv, h));
    ASSERT_EQ(CKR_OK, rv);

    auto lock = made.card->Lock();
    const CardEmu::File* importDf = ApplicationDf().Child(kImportBuffer);
    ASSERT_NE(nullptr, importDf);
    // The plaintext key does not stay on the card.
    EXPECT_EQ(nullptr, importDf->Child(kImportBuffer));
}

TEST_F(CustomerFamiliesPcsc, OstrumpasSignsAndChangesThePinButWritesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start(CardEmu::MakeOstrumpasFamily));
    const std::map<std::string, Bytes> before = Image();
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, f->C_GetTokenInfo(kSlot, &info));
    EXPECT_EQ("ostrumpas", moduletest::Text(info.label, sizeof info.label));
    ASSERT_EQ(CKR_OK, Login("1234"));
    ASSERT_NO_FATAL_FAILURE(ExpectSignsWith(id45));

    std::string oldPin = "1234", newPin = "5678";
    ASSERT_EQ(CKR_OK, f->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(&oldPin[0]), oldPin.size(),
                                  reinterpret_cast<CK_UTF8CHAR_PTR>(&newPin[0]), newPin.size()));
    ASSERT_EQ(CKR_OK, f->C_Logout(session));
    EXPECT_EQ(CKR_PIN_INCORRECT, Login("1234"));
    ASSERT_EQ(CKR_OK, Login("5678"));

    EXPECT_NE(CKR_OK, CreateDataObject());
    EXPECT_EQ(before, Image());
}
} // namespace
