// What key generation and object creation answer on the Java Card v2 demo token, through pcscd
// and the module's function list: a size out of range, a template without the modulus size or with
// an exponent the generator cannot give, an object larger than the card, the mechanism information
// against what the keys do, and the key attributes of a generated pair.
#include "OwnHomeModuleTest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keyanswers
{
using CardEmu::Bytes;

class KeyAnswersPcsc : public familytest::OwnHomeModuleTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(OwnHomeModuleTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(Start(familytest::DemoToken));
        ASSERT_EQ(CKR_OK, Login("1234"));
    }

    // A pair on the card (token) or in the session; the public template's own entries added.
    CK_RV Generate(bool token, std::vector<CK_ATTRIBUTE> pub, std::vector<CK_ATTRIBUTE> priv,
                   CK_OBJECT_HANDLE& hPub, CK_OBJECT_HANDLE& hPriv)
    {
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        tokenValue = token ? CK_TRUE : CK_FALSE;
        pub.push_back({CKA_TOKEN, &tokenValue, sizeof tokenValue});
        priv.push_back({CKA_TOKEN, &tokenValue, sizeof tokenValue});
        priv.push_back({CKA_ID, id.data(), id.size()});
        pub.push_back({CKA_ID, id.data(), id.size()});
        hPub = hPriv = CK_INVALID_HANDLE;
        return f->C_GenerateKeyPair(session, &m, pub.data(), pub.size(), priv.data(), priv.size(), &hPub,
                                    &hPriv);
    }

    bool BoolAttribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes value = Attribute(h, type);
        return value.size() == 1 && value[0] == CK_TRUE;
    }

    void Destroy(CK_OBJECT_HANDLE a, CK_OBJECT_HANDLE b)
    {
        if (b != CK_INVALID_HANDLE)
            f->C_DestroyObject(session, b);
        if (a != CK_INVALID_HANDLE)
            f->C_DestroyObject(session, a);
    }

    CK_BBOOL tokenValue = CK_FALSE;
    Bytes id{0x7A};
};

TEST_F(KeyAnswersPcsc, GenerationTemplatesGetTheirCodes)
{
    for (const bool token : {true, false})
    {
        SCOPED_TRACE(token ? "token pair" : "session pair");
        CK_OBJECT_HANDLE hPub, hPriv;
        CK_ULONG tiny = 100;
        EXPECT_EQ(CKR_KEY_SIZE_RANGE,
                  Generate(token, {{CKA_MODULUS_BITS, &tiny, sizeof tiny}}, {}, hPub, hPriv));
        Destroy(hPub, hPriv);
        EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, Generate(token, {}, {}, hPub, hPriv));
        Destroy(hPub, hPriv);

        // An exponent asked for is the pair's, or the generation is refused.
        CK_ULONG bits = 1024;
        unsigned char three[] = {0x03};
        const CK_RV rv = Generate(
            token, {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, three, sizeof three}}, {},
            hPub, hPriv);
        if (rv == CKR_OK)
            EXPECT_EQ(Bytes({0x03}), Attribute(hPub, CKA_PUBLIC_EXPONENT));
        else
            EXPECT_TRUE(rv == CKR_TEMPLATE_INCONSISTENT || rv == CKR_ATTRIBUTE_VALUE_INVALID)
                << std::hex << rv;
        Destroy(hPub, hPriv);
    }
}

TEST_F(KeyAnswersPcsc, AnUnextractablePairWasNeverExtractable)
{
    for (const bool token : {true, false})
    {
        SCOPED_TRACE(token ? "token pair" : "session pair");
        CK_ULONG bits = 1024;
        CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
        CK_OBJECT_HANDLE hPub, hPriv;
        ASSERT_EQ(CKR_OK, Generate(token, {{CKA_MODULUS_BITS, &bits, sizeof bits}},
                                   {{CKA_EXTRACTABLE, &no, sizeof no}, {CKA_SENSITIVE, &yes, sizeof yes}},
                                   hPub, hPriv));
        EXPECT_FALSE(BoolAttribute(hPriv, CKA_EXTRACTABLE));
        EXPECT_TRUE(BoolAttribute(hPriv, CKA_NEVER_EXTRACTABLE));
        EXPECT_TRUE(BoolAttribute(hPriv, CKA_LOCAL));
        Destroy(hPub, hPriv);
    }
}

TEST_F(KeyAnswersPcsc, TheMechanismInformationCoversTheKeysTheTokenUses)
{
    CK_MECHANISM_INFO pkcs{}, raw{};
    ASSERT_EQ(CKR_OK, f->C_GetMechanismInfo(familytest::kSlot, CKM_RSA_PKCS, &pkcs));
    ASSERT_EQ(CKR_OK, f->C_GetMechanismInfo(familytest::kSlot, CKM_RSA_X_509, &raw));
    const CK_ULONG demoKeyBits = 8 * Attribute(Find(CKO_PUBLIC_KEY, id45), CKA_MODULUS).size();
    EXPECT_EQ(2048u, demoKeyBits);
    EXPECT_GE(raw.ulMaxKeySize, demoKeyBits);
    EXPECT_EQ(pkcs.ulMaxKeySize, raw.ulMaxKeySize);
    EXPECT_EQ(pkcs.ulMinKeySize, raw.ulMinKeySize);
}

TEST_F(KeyAnswersPcsc, AnObjectLargerThanTheCardIsOutOfDeviceMemory)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    Bytes value(200 * 1024, 0x5A);
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_EQ(CKR_DEVICE_MEMORY, f->C_CreateObject(session, data, 3, &h));
}
} // namespace keyanswers
