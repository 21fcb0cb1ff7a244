// A Java Card v1 card put back from the emulator's state file is the card that went out: its key
// signs as before, and a PIN changed before keeps its new value.
#include "CutBenchTest.h"

#include <gtest/gtest.h>

#include <string>

namespace module_v1state_pcsc_test
{
using cutbench::Bytes;
using cutbench::Token;

// Each parameter is a card family name, which the test body copies into the fixture's family, so
// the same sequence of sign, PIN change, removal and login runs once per family.
class V1State : public cutbench::CutBenchTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(V1State, TheKeySignsAndTheNewPinLogsInAfterACardOutAndIn)
{
    // Set before the first CardIn() and left unchanged, so both insertions use the same family.
    family = GetParam();
    const Bytes id{0x45};
    const std::string message = "signed before and after a card-out";
    ASSERT_NO_FATAL_FAILURE(CardIn());
    // Declared outside the block because it outlives the first Token and is the reference for the
    // comparison and signature check after reinsertion.
    Bytes certificate;
    {
        Token token;
        ASSERT_TRUE(token.ready);
        // A missing attribute becomes an empty value, which the next assertion rejects.
        certificate = token.Attribute(token.ById(CKO_CERTIFICATE, id), CKA_VALUE).value_or(Bytes{});
        ASSERT_FALSE(certificate.empty());
        EXPECT_TRUE(cutbench::VerifiesWith(certificate, message, token.SignWith(id, message)));
        std::string old = "1234", now = "5678";
        ASSERT_EQ(token.f->C_SetPIN(token.session, reinterpret_cast<CK_UTF8CHAR_PTR>(old.data()), old.size(),
                                    reinterpret_cast<CK_UTF8CHAR_PTR>(now.data()), now.size()),
                  CKR_OK);
    }
    CardOut();
    ASSERT_NO_FATAL_FAILURE(CardIn());
    // Login is done explicitly below, so the result for each PIN can be examined.
    Token token(false);
    ASSERT_TRUE(token.ready);
    const auto login = [&](std::string pin)
    {
        return token.f->C_Login(token.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                                pin.size());
    };
    // The result is kept and checked without aborting, so a rejected new PIN fails the test but
    // still lets the old one open the way to the key check.
    const CK_RV rv = login("5678");
    EXPECT_EQ(rv, CKR_OK) << "the new PIN does not log in after the card came back";
    // The key is checked all the same.
    if (rv != CKR_OK)
    {
        ASSERT_EQ(login("1234"), CKR_OK);
    }
    EXPECT_EQ(token.Attribute(token.ById(CKO_CERTIFICATE, id), CKA_VALUE), certificate);
    EXPECT_TRUE(cutbench::VerifiesWith(certificate, message, token.SignWith(id, message)))
        << "the key does not sign after the card came back";
}

INSTANTIATE_TEST_SUITE_P(Jc1, V1State, ::testing::Values("jc1-23", "jc1-24"),
                         [](const ::testing::TestParamInfo<const char*>& info)
                         {
                             std::string name = info.param;
                             // GoogleTest parameter names allow only letters, digits and
                             // underscores, so "jc1-23" becomes "jc1_23". Every value needs a
                             // hyphen, since find() would otherwise return npos and index out of
                             // range.
                             name[name.find('-')] = '_';
                             return name;
                         });

} // namespace module_v1state_pcsc_test
