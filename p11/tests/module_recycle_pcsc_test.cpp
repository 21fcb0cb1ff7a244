// A token recycled by the Java Card support library while the module holds it: the
// library ends the applet, and the module's next C_InitToken lays a new token out on
// the card, as the desktop's recycle action and its initialisation wizard do.
#include "FamilyModuleTest.h"
#include "cardemu/Jc2Applet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>

namespace
{
using familytest::kSlot;
using moduletest::Text;

// Keeps its own handle to the support library beside the module, so that a test can end the applet
// while the module stays initialised. Login and PrivateKeys use the session member, which the test
// has to open first.
class ModuleRecyclePcsc : public familytest::FamilyModuleTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FamilyModuleTest::SetUp());
        // Loaded by its path first, the support library is the one the module's load by name finds.
        support = dlopen(DUNVALEJC_LIBRARY, RTLD_NOW);
        ASSERT_NE(support, nullptr) << dlerror();
        terminate = reinterpret_cast<long (*)(const char*)>(dlsym(support, "JC_TerminateCurrentApp"));
        ASSERT_NE(terminate, nullptr);
    }
    void TearDown() override
    {
        FamilyModuleTest::TearDown();
        // googletest runs TearDown even after a fatal failure in SetUp, so the handle may still be
        // null here.
        if (support != nullptr)
            dlclose(support);
    }

    CK_TOKEN_INFO TokenInfo()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(f->C_GetTokenInfo(kSlot, &info), CKR_OK);
        return info;
    }
    CK_RV InitToken(const std::string& so, const char* label)
    {
        // PKCS#11 takes the label as exactly 32 bytes, blank-padded and without a terminator:
        // "Recycled" fills 8 and leaves 24 spaces. The label passed in must not exceed 32 bytes.
        CK_UTF8CHAR padded[32];
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, label, std::strlen(label));
        return f->C_InitToken(kSlot, Utf8(so), so.size(), padded);
    }
    CK_RV Login(CK_USER_TYPE user, const std::string& pin)
    {
        return f->C_Login(session, user, Utf8(pin), pin.size());
    }
    // The PKCS#11 calls take non-const pointers, hence the cast. The pointer lives only as long as
    // the string; a temporary lasts until the end of the full call expression.
    static CK_UTF8CHAR_PTR Utf8(const std::string& s)
    {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s.c_str()));
    }
    // Counts at most 4, the size of the handle array. Private objects show only after a user
    // login, so a zero before one would prove nothing.
    CK_ULONG PrivateKeys()
    {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjectsInit(session, t, 1), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(session, found, 4, &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(session), CKR_OK);
        return n;
    }

    void* support = nullptr;
    long (*terminate)(const char*) = nullptr;
    std::shared_ptr<CardEmu::Jc2Applet> applet;
};

TEST_F(ModuleRecyclePcsc, ATokenWhoseAppletWasEndedIsInitialisedAnew)
{
    auto card = CardEmu::MakeJc2Token(CardEmu::FromHex(DUNVALE_APPLET_STATEMENT),
                                      CardEmu::FromHex(DUNVALE_HOST_STATEMENT), CardEmu::Jc2Options(), false,
                                      &applet, 1024);
    ASSERT_NO_FATAL_FAILURE(InsertCard(0, card));
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(Text(TokenInfo().label, 32), "JC2 Demo Token");

    ASSERT_EQ(terminate(ReaderName(0).c_str()), 0);
    {
        // The block releases the lock before the module is called again.
        auto lock = card->Lock();
        ASSERT_FALSE(applet->Maker()->Platform()->Profile().appletInstalled);
    }

    ASSERT_EQ(InitToken("Qs8Vw3Ty", "Recycled"), CKR_OK);
    {
        auto lock = card->Lock();
        EXPECT_TRUE(applet->Maker()->Platform()->Profile().appletInstalled);
    }
    const CK_TOKEN_INFO info = TokenInfo();
    EXPECT_EQ(Text(info.label, 32), "Recycled");
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);

    // Opened only now, since C_InitToken is refused while a session exists; read-write, since the
    // SO cannot log in beside a read-only one.
    ASSERT_EQ(f->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
              CKR_OK);
    EXPECT_EQ(Login(CKU_SO, "87654321"), CKR_PIN_INCORRECT) << "the old PUK is gone";
    ASSERT_EQ(Login(CKU_SO, "Qs8Vw3Ty"), CKR_OK);
    ASSERT_EQ(f->C_InitPIN(session, Utf8("Mn4Rt6"), 6), CKR_OK);
    // C_InitPIN needed the SO; the user cannot log in until the SO is out.
    ASSERT_EQ(f->C_Logout(session), CKR_OK);
    ASSERT_EQ(Login(CKU_USER, "Mn4Rt6"), CKR_OK);
    EXPECT_EQ(PrivateKeys(), 0u) << "the demo token's key went with the applet";
}
} // namespace
