// The Norvapas2 card through pcscd, vpcd's reader and the module's function
// list: everything goes plain although the card's capability bits 21 and 22
// say secure messaging; keys, objects and PINs as the family's references and
// lists make them; formatting empties the card and leaves the issuer's files.
#include "ModuleTestSupport.h"
#include "cardemu/Jc2Applet.h"
#include "cardemu/Norvapas2Card.h"
#include "cardemu/bench/PcscBenchTest.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using CardEmu::Bytes;
using moduletest::Module;

const bool privateRegistry = moduletest::UsePrivateRegistry(nullptr);
constexpr CK_SLOT_ID Slot = 0xCD01;
constexpr std::uint16_t ObjectDf = 0x4302;

CK_UTF8CHAR* Utf8(const char* text)
{
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text));
}

class Norvapas2Module : public CardEmu::Bench::PcscBenchTest
{
  protected:
    // The card goes in before C_Initialize, and f is set only once the function list is known to
    // exist; TearDown relies on that to tell whether there is anything to finalise.
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        PcscBenchTest::SetUp();
        if (HasFatalFailure())
            return;
        CardEmu::FamilyInput input;
        input.appletStatement = CardEmu::FromHex(DUNVALE_APPLET_STATEMENT);
        input.hostStatement = CardEmu::FromHex(DUNVALE_HOST_STATEMENT);
        made = CardEmu::MakeNorvapas2Card(input);
        ASSERT_NO_FATAL_FAILURE(InsertCard(0, made.card));
        ASSERT_TRUE(module.list);
        f = module.list;
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(f->C_OpenSession(Slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
    }
    void TearDown() override
    {
        // Finalised ahead of the base teardown, so the module lets go of its reader while the
        // bench is still up.
        if (f)
            f->C_Finalize(nullptr);
        PcscBenchTest::TearDown();
    }

    CK_RV Login(CK_USER_TYPE who, const char* pin)
    {
        return f->C_Login(session, who, Utf8(pin), std::strlen(pin));
    }
    // Runs one complete search and closes it, so that the next can start on the same session. At
    // most 64 handles come back, and the vector is cut to the number really found. The filter only
    // points at its values, which must outlive the call.
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> filter)
    {
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjectsInit(session, filter.data(), filter.size()), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(session, found.data(), found.size(), &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        found.resize(n);
        return found;
    }
    std::vector<CK_OBJECT_HANDLE> OfClass(CK_OBJECT_CLASS cls)
    {
        return Find({{CKA_CLASS, &cls, sizeof cls}});
    }
    // Nothing went under secure messaging: no INITIALIZE UPDATE, no class with the SM bits.
    void ExpectAllPlain()
    {
        for (const Bytes& apdu : made.card->ReceivedCommands())
        {
            ASSERT_GE(apdu.size(), 2u);
            EXPECT_FALSE(apdu[0] == 0x80 && apdu[1] == 0x50) << CardEmu::ToHex(apdu);
            // 0x0C masks the two secure messaging bits of the class byte: 0x00 and 0x80 give 0 and
            // pass, 0x84 gives 4 and fails.
            EXPECT_EQ(apdu[0] & 0x0C, 0) << CardEmu::ToHex(apdu);
        }
    }
    CardEmu::File& AppletDf() { return made.applet->Maker()->Df(); }
    // Copies the file out under the card's lock, so callers compare without holding it. A missing
    // file and an empty one both give empty bytes.
    Bytes Contents(std::uint16_t fid)
    {
        auto lock = made.card->Lock();
        const CardEmu::File* file = AppletDf().Child(fid);
        return file ? file->data() : Bytes{};
    }

    Module module;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CardEmu::FamilyCard made;
};

TEST_F(Norvapas2Module, SignsPlainUnderTheUserPinOnReference3)
{
    EXPECT_EQ(Login(CKU_USER, "1234"), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_BYTE id = 0x45;
    const auto keys = Find({{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}});
    ASSERT_EQ(keys.size(), 1u);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f->C_SignInit(session, &mechanism, keys[0]), CKR_OK);
    CK_BYTE message[] = "signed on a Norvapas2 card";
    CK_BYTE signature[512];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(f->C_Sign(session, message, sizeof message, signature, &length), CKR_OK);

    // The signature is checked by OpenSSL with the public key taken straight from the applet, so
    // the module can't vouch for itself. The terminating zero of the message is part of what is
    // signed and verified.
    const Bytes spki = made.applet->Crypto().PublicKeyDer(0);
    // d2i_PUBKEY advances the pointer it is given, hence a separate one.
    const unsigned char* p = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    ASSERT_NE(key, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, signature, length, message, sizeof message), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    EXPECT_EQ(made.applet->TriesLeft(3), 3);

    // PIN change: the new PIN opens the token, the old one no longer.
    EXPECT_EQ(f->C_SetPIN(session, Utf8("1234"), 4, Utf8("5678"), 4), CKR_OK);
    // A login on top of an existing one would be refused for that reason and say nothing about the
    // PIN.
    EXPECT_EQ(f->C_Logout(session), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, "1234"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(CKU_USER, "5678"), CKR_OK);
    ExpectAllPlain();
}

TEST_F(Norvapas2Module, FormattingEmptiesTheCardAndKeepsTheIssuersFiles)
{
    const Bytes tokenInfo = Contents(0x5032), aodf = Contents(0x4408), skdf = Contents(0x4403);
    // Contents gives empty bytes for a missing file too, so without this check the comparison
    // after formatting could pass on a file that was never there.
    ASSERT_FALSE(tokenInfo.empty());
    // The values of the certificates and the data object, each in an EF of its own.
    std::vector<Bytes> values;
    for (const auto& certificate : made.token->Describe().certificates)
        values.push_back(certificate.der);
    for (const auto& object : made.token->Describe().dataObjects)
        values.push_back(object.value);
    // Counts the files under the object directory whose whole content equals one of the collected
    // values, so it needs no file identifiers.
    auto valueFiles = [&]()
    {
        int n = 0;
        auto lock = made.card->Lock();
        for (const auto& child : AppletDf().Child(ObjectDf)->children())
            n += std::find(values.begin(), values.end(), child->data()) != values.end() ? 1 : 0;
        return n;
    };
    // Proves that the count sees the files before formatting; otherwise the 0 expected afterwards
    // would mean nothing.
    ASSERT_EQ(valueFiles(), 3);
    CK_UTF8CHAR label[32];
    // PKCS #11 token labels are 32 bytes padded with blanks, without a terminating zero.
    std::memset(label, ' ', sizeof label);
    label[0] = 'x';
    // C_InitToken is refused while a session is open on the slot, and SetUp has opened one.
    EXPECT_EQ(f->C_CloseAllSessions(Slot), CKR_OK);
    ASSERT_EQ(f->C_InitToken(Slot, Utf8("87654321"), 8, label), CKR_OK);

    {
        // The braces end the lock before valueFiles and Contents take it for themselves.
        auto lock = made.card->Lock();
        EXPECT_TRUE(made.applet->Crypto().RsaKeyRefs().empty()) << "key pairs 0 and 1 gone";
        EXPECT_TRUE(made.applet->Crypto().HasKey(CardEmu::kNorvapas2SecretKeyRef)) << "secret keys stay";
    }
    EXPECT_EQ(valueFiles(), 0) << "no certificate or data object file left";
    EXPECT_EQ(Contents(0x5032), tokenInfo) << "the label given is not written";
    EXPECT_EQ(Contents(0x4408), aodf);
    EXPECT_EQ(Contents(0x4403), skdf);

    // Stored in the fixture's session member, because closing all sessions ended the old handle
    // and Login and Find use this one.
    ASSERT_EQ(f->C_OpenSession(Slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(f->C_GetTokenInfo(Slot, &info), CKR_OK);
    // The label passed to C_InitToken began with x, so reading the old name here shows through the
    // module that it was ignored.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 9), "norvapas2");
    EXPECT_EQ(Login(CKU_USER, "1234"), CKR_PIN_INCORRECT) << "the old holder's PIN is gone";
    EXPECT_EQ(Login(CKU_SO, "87654321"), CKR_OK);
    // C_InitPIN works only in a security officer session, and that login must end before the user
    // can log in with the new PIN.
    EXPECT_EQ(f->C_InitPIN(session, Utf8("4321"), 4), CKR_OK);
    EXPECT_EQ(f->C_Logout(session), CKR_OK);
    EXPECT_EQ(Login(CKU_USER, "4321"), CKR_OK);
    EXPECT_TRUE(OfClass(CKO_CERTIFICATE).empty());
    EXPECT_TRUE(OfClass(CKO_DATA).empty());
    EXPECT_EQ(OfClass(CKO_SECRET_KEY).size(), 1u);
    ExpectAllPlain();
}
} // namespace
