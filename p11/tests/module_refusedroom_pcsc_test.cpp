// A change the card has no room for (a label of 40,000 bytes, which its directory file cannot take)
// is refused with CKR_DEVICE_MEMORY and nothing on the card changes; the object stays as usable as
// before in the same process: a data object, certificate 45 and private key 45 on every family that
// writes are relabelled, a data object's value changed, and each deleted right after a refusal, as
// zedka or a browser that met the refusal would go on. The next process finds them gone.
#include "CutBenchTest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace module_refusedroom_pcsc_test
{
using cutbench::Bytes;
using cutbench::Token;

const Bytes kId45{0x45};
const std::string kDataLabel = "refused data";
// Past what any family's directory file takes, below the longest label a DER element holds.
constexpr size_t kTooLong = 40000;

class RefusedForRoom : public cutbench::FamilyCardTest
{
  protected:
    static CK_OBJECT_HANDLE Data(Token& token)
    {
        for (CK_OBJECT_HANDLE h : token.Find(CKO_DATA))
            if (token.Attribute(h, CKA_LABEL) == Bytes(kDataLabel.begin(), kDataLabel.end()))
                return h;
        return CK_INVALID_HANDLE;
    }
};

TEST_P(RefusedForRoom, TheObjectIsChangedAndDeletedInTheSameProcessAfterTheRefusal)
{
    {
        Token token;
        ASSERT_TRUE(token.ready);
        ASSERT_EQ(token.CreateData(kDataLabel, Bytes(24, 0x5A)), CKR_OK);
        const CK_OBJECT_HANDLE data = Data(token);
        const struct
        {
            const char* name;
            CK_OBJECT_HANDLE handle;
        } objects[] = {{"data object", data},
                       {"certificate 45", token.ById(CKO_CERTIFICATE, kId45)},
                       {"private key 45", token.ById(CKO_PRIVATE_KEY, kId45)}};
        const Bytes tooLong(kTooLong, 'L');
        for (const auto& object : objects)
        {
            SCOPED_TRACE(object.name);
            const CK_OBJECT_HANDLE h = object.handle;
            ASSERT_NE(h, CK_INVALID_HANDLE);
            const std::optional<Bytes> label = token.Attribute(h, CKA_LABEL);
            ASSERT_EQ(token.SetLabel(h, tooLong), CKR_DEVICE_MEMORY);
            EXPECT_EQ(token.Attribute(h, CKA_LABEL), label);
            EXPECT_EQ(token.SetLabel(h, "four"), CKR_OK);
            EXPECT_EQ(token.Attribute(h, CKA_LABEL), (Bytes{'f', 'o', 'u', 'r'}));
            if (h == data)
            {
                ASSERT_EQ(token.SetLabel(h, tooLong), CKR_DEVICE_MEMORY);
                Bytes value{1, 2, 3, 4, 5};
                CK_ATTRIBUTE t{CKA_VALUE, value.data(), value.size()};
                EXPECT_EQ(token.f->C_SetAttributeValue(token.session, h, &t, 1), CKR_OK);
                EXPECT_EQ(token.Attribute(h, CKA_VALUE), value);
            }
            ASSERT_EQ(token.SetLabel(h, tooLong), CKR_DEVICE_MEMORY);
            EXPECT_EQ(token.f->C_DestroyObject(token.session, h), CKR_OK);
        }
        for (CK_OBJECT_HANDLE h : token.Find(CKO_DATA))
            EXPECT_NE(token.Attribute(h, CKA_LABEL), (Bytes{'f', 'o', 'u', 'r'}));
        EXPECT_EQ(token.ById(CKO_CERTIFICATE, kId45), CK_INVALID_HANDLE);
        EXPECT_EQ(token.ById(CKO_PRIVATE_KEY, kId45), CK_INVALID_HANDLE);
    }
    Token next;
    ASSERT_TRUE(next.ready);
    for (CK_OBJECT_HANDLE h : next.Find(CKO_DATA))
        EXPECT_NE(next.Attribute(h, CKA_LABEL), (Bytes{'f', 'o', 'u', 'r'}));
    EXPECT_EQ(next.ById(CKO_CERTIFICATE, kId45), CK_INVALID_HANDLE);
    EXPECT_EQ(next.ById(CKO_PRIVATE_KEY, kId45), CK_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Families, RefusedForRoom,
                         ::testing::Values("", "norvapas", "norvapas2", "vuzcard", "jc1-23", "jc1-24"),
                         cutbench::FamilyName);
} // namespace module_refusedroom_pcsc_test
