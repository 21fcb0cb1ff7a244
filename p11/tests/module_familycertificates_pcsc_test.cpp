// The certificates of the customer families whose cards flag their certificate entries private
// although anyone may read the certificates (Telmarpas2, NORVApas, Ostrumpas), through pcscd and
// the module's PKCS#11 functions without a login; and a card that refuses the read, whose value
// is answered with an error, never as an empty certificate.
#include "OwnHomeModuleTest.h"
#include "cardemu/CustomerFamilies.h"
#include "cardemu/TelmarVuzFamilies.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using CardEmu::Bytes;

class FamilyCertificatesPcsc : public familytest::OwnHomeModuleTest
{
  protected:
    // C_GetAttributeValue of CKA_VALUE as a client does it: the length, then the value.
    CK_RV Value(CK_OBJECT_HANDLE h, Bytes& value)
    {
        CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
        CK_RV rv = f->C_GetAttributeValue(session, h, &a, 1);
        if (rv != CKR_OK)
            return rv;
        value.assign(a.ulValueLen, 0);
        a.pValue = value.data();
        rv = f->C_GetAttributeValue(session, h, &a, 1);
        value.resize(rv == CKR_OK ? a.ulValueLen : 0);
        return rv;
    }
};

// NORVApas with its certificate's EF readable after the user PIN alone.
CardEmu::FamilyCard NorvapasRefusingTheCertificate(const CardEmu::FamilyInput& input)
{
    CardEmu::FamilyCard made = CardEmu::MakeNorvapasFamily(input);
    const CardEmu::Pkcs15::Placement& value = made.token->CertificateValue(0);
    auto lock = made.card->Lock();
    CardEmu::File& app = *made.applet->Maker()->Df().Child(familytest::kApplicationDf);
    CardEmu::File& ef = *app.Child(value.df)->Child(value.fid);
    made.applet->SetRights(ef, CardEmu::Jc2Acl::Only(3), CardEmu::Jc2Acl::Only(3));
    return made;
}

TEST_F(FamilyCertificatesPcsc, EachCertificateReadsWithoutALogin)
{
    const struct
    {
        const char* name;
        CardEmu::FamilyCard (*make)(const CardEmu::FamilyInput&);
    } rows[] = {
        {"telmarpas2", CardEmu::MakeTelmarpas2Family},
        {"norvapas", CardEmu::MakeNorvapasFamily},
        {"ostrumpas", CardEmu::MakeOstrumpasFamily},
    };
    bool first = true;
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        if (!first)
        {
            f->C_Finalize(nullptr);
            ASSERT_NO_FATAL_FAILURE(RemoveCard(0));
        }
        first = false;
        ASSERT_NO_FATAL_FAILURE(Start(row.make));
        const auto& certificates = made.token->Describe().certificates;
        ASSERT_FALSE(certificates.empty());
        for (const auto& certificate : certificates)
        {
            const CK_OBJECT_HANDLE h = Find(CKO_CERTIFICATE, certificate.id);
            ASSERT_NE(CK_INVALID_HANDLE, h) << certificate.label;
            Bytes value;
            ASSERT_EQ(CKR_OK, Value(h, value)) << certificate.label;
            EXPECT_EQ(certificate.der, value) << certificate.label;
        }
    }
}

TEST_F(FamilyCertificatesPcsc, ACertificateTheCardRefusesIsAnErrorUntilItReads)
{
    ASSERT_NO_FATAL_FAILURE(Start(NorvapasRefusingTheCertificate));
    const CK_OBJECT_HANDLE h = Find(CKO_CERTIFICATE, id45);
    ASSERT_NE(CK_INVALID_HANDLE, h) << "the entry is listed";
    CK_ATTRIBUTE length{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(CKR_DEVICE_ERROR, f->C_GetAttributeValue(session, h, &length, 1)) << "the length query";
    Bytes buffer(4096);
    CK_ATTRIBUTE value{CKA_VALUE, buffer.data(), buffer.size()};
    EXPECT_EQ(CKR_DEVICE_ERROR, f->C_GetAttributeValue(session, h, &value, 1)) << "the value";

    // Once the card gives it, the certificate is there.
    ASSERT_EQ(CKR_OK, Login("1234"));
    Bytes read;
    ASSERT_EQ(CKR_OK, Value(h, read));
    EXPECT_EQ(made.token->Describe().certificates.at(0).der, read);
}
} // namespace
