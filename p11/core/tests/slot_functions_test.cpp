// The slot, token, session, login and object functions against test token
// slots behind the token-slot interface: every CK_RV they give in one table,
// then the behaviours that take more than one call.
#include "CallFrame.h"
#include "OperationState.h"
#include "Pkcs11Api.h"
#include "PrivateRegistry.h"
#include "SessionManager.h"
#include "TestTokenSlot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using testslot::CCountedSign;
using testslot::CSumDigest;
using testslot::CTestSlotManager;
using testslot::CTestTokenSlot;

namespace
{
const bool privateRegistry = moduletest::UsePrivateRegistry(DUNVALE_SCARD_DOUBLE);

constexpr CK_SLOT_ID Slot1 = 0xCD01;
constexpr CK_SLOT_ID Slot2 = 0xCD02;
constexpr CK_FLAGS RW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS RO = CKF_SERIAL_SESSION;

CK_UTF8CHAR_PTR P(const char* text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

class SlotFunctions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(privateRegistry);
        Start();
    }
    void TearDown() override { EXPECT_EQ(C_Finalize(nullptr), CKR_OK); }

  public:
    void Start()
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        manager = new CTestSlotManager(2);
        globalSlotManager->SetSessionSlotManager(0, manager);
        slot = manager->slots[0];
    }
    // A library and token slots as new.
    void Fresh()
    {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        Start();
    }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = RW, CK_SLOT_ID slotID = Slot1)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slotID, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE h, bool token, const char* label = "data")
    {
        const CK_OBJECT_CLASS cls = CKO_DATA;
        const CK_BBOOL isToken = token ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE tmpl[] = {
            TemplateEntry(CKA_CLASS, &cls, sizeof cls), TemplateEntry(CKA_TOKEN, &isToken, 1),
            TemplateEntry(CKA_LABEL, label, std::strlen(label)), TemplateEntry(CKA_VALUE, "12345", 5)};
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(C_CreateObject(h, tmpl, 4, &o), CKR_OK);
        return o;
    }
    // A digest running in the session, as C_DigestInit and C_DigestUpdate leave it.
    CSumDigest* StartDigest(CK_SESSION_HANDLE h, CK_ULONG sum)
    {
        auto* digest = static_cast<CSumDigest*>(slot->CreateMechanismClone(CKM_SHA_1));
        digest->SetOperation(CKF_DIGEST);
        digest->sum = sum;
        globalSessionManager->SetDigestMechanism(h, digest);
        return digest;
    }
    // A signature running in the session with a key, as C_SignInit leaves it.
    void StartSign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key)
    {
        CMechanism* sign = slot->CreateMechanismClone(CKM_RSA_PKCS);
        sign->SetOperation(CKF_SIGN);
        globalSessionManager->SetMechanism(h, sign, key);
    }
    std::vector<CK_BYTE> SaveState(CK_SESSION_HANDLE h)
    {
        CK_ULONG len = 0;
        EXPECT_EQ(C_GetOperationState(h, nullptr, &len), CKR_OK);
        std::vector<CK_BYTE> saved(len);
        EXPECT_EQ(C_GetOperationState(h, saved.data(), &len), CKR_OK);
        return saved;
    }

    CTestSlotManager* manager = nullptr;
    CTestTokenSlot* slot = nullptr;
};

struct Case
{
    const char* name;
    std::function<CK_RV(SlotFunctions&)> run;
    CK_RV expected;
};

#define ROW(name, expected, ...)                                                                             \
    Case                                                                                                     \
    {                                                                                                        \
        name,                                                                                                \
            [](SlotFunctions& t) -> CK_RV                                                                    \
        {                                                                                                    \
            (void)t;                                                                                         \
            __VA_ARGS__                                                                                      \
        },                                                                                                   \
            expected                                                                                         \
    }

std::vector<Case> Cases()
{
    return
    {
        // Slot and token functions.
        ROW("GetSlotList without a count", CKR_ARGUMENTS_BAD,
            return C_GetSlotList(CK_FALSE, nullptr, nullptr);),
            ROW("GetSlotList into a short list", CKR_BUFFER_TOO_SMALL, CK_SLOT_ID one; CK_ULONG n = 1;
                return C_GetSlotList(CK_FALSE, &one, &n);),
            ROW("GetSlotList when a slot cannot initialise", CKR_FUNCTION_FAILED,
                t.slot->initialiseResult = false;
                CK_ULONG n = 0; return C_GetSlotList(CK_FALSE, nullptr, &n);),
            ROW("GetSlotList", CKR_OK, CK_ULONG n = 0; return C_GetSlotList(CK_TRUE, nullptr, &n);),
            ROW("GetSlotInfo of no slot", CKR_SLOT_ID_INVALID, CK_SLOT_INFO i;
                return C_GetSlotInfo(0xCD03, &i);),
            ROW("GetSlotInfo without info", CKR_ARGUMENTS_BAD, return C_GetSlotInfo(Slot1, nullptr);),
            ROW("GetSlotInfo", CKR_OK, CK_SLOT_INFO i; return C_GetSlotInfo(Slot1, &i);),
            ROW("GetTokenInfo of no slot", CKR_SLOT_ID_INVALID, CK_TOKEN_INFO i;
                return C_GetTokenInfo(0, &i);),
            ROW("GetTokenInfo without a card", CKR_TOKEN_NOT_PRESENT, t.slot->present = false;
                CK_TOKEN_INFO i; return C_GetTokenInfo(Slot1, &i);),
            ROW("GetTokenInfo of an unknown card", CKR_TOKEN_NOT_RECOGNIZED, t.slot->recognised = false;
                CK_TOKEN_INFO i; return C_GetTokenInfo(Slot1, &i);),
            ROW("GetTokenInfo without info", CKR_ARGUMENTS_BAD, return C_GetTokenInfo(Slot1, nullptr);),
            ROW("GetTokenInfo", CKR_OK, CK_TOKEN_INFO i; return C_GetTokenInfo(Slot1, &i);),
            ROW("GetMechanismList without a count", CKR_ARGUMENTS_BAD,
                return C_GetMechanismList(Slot1, nullptr, nullptr);),
            ROW("GetMechanismList into a short list", CKR_BUFFER_TOO_SMALL, CK_MECHANISM_TYPE m;
                CK_ULONG n = 1; return C_GetMechanismList(Slot1, &m, &n);),
            ROW("GetMechanismList", CKR_OK, CK_MECHANISM_TYPE m[2]; CK_ULONG n = 2;
                return C_GetMechanismList(Slot1, m, &n);),
            ROW("GetMechanismInfo without info", CKR_ARGUMENTS_BAD,
                return C_GetMechanismInfo(Slot1, CKM_SHA_1, nullptr);),
            ROW("GetMechanismInfo of a mechanism the slot lacks", CKR_MECHANISM_INVALID, CK_MECHANISM_INFO i;
                return C_GetMechanismInfo(Slot1, CKM_MD5, &i);),
            ROW("GetMechanismInfo", CKR_OK, CK_MECHANISM_INFO i;
                return C_GetMechanismInfo(Slot1, CKM_SHA_1, &i);),
            ROW("InitToken without a label", CKR_ARGUMENTS_BAD,
                return C_InitToken(Slot1, P("1"), 1, nullptr);),
            ROW("InitToken without a PIN", CKR_ARGUMENTS_BAD, CK_UTF8CHAR label[32];
                std::memset(label, ' ', 32); return C_InitToken(Slot1, nullptr, 0, label);),
            ROW("InitToken with a zero in the label", CKR_ARGUMENTS_BAD, CK_UTF8CHAR label[32];
                std::memset(label, ' ', 32); label[31] = 0; return C_InitToken(Slot1, P("1"), 1, label);),
            ROW("InitToken with a session open", CKR_SESSION_EXISTS, t.Open(RO, Slot1); CK_UTF8CHAR label[32];
                std::memset(label, ' ', 32); return C_InitToken(Slot1, P("1"), 1, label);),
            ROW("InitToken without a PIN through a protected path", CKR_OK, t.slot->protectedPath = true;
                CK_UTF8CHAR label[32]; std::memset(label, ' ', 32);
                return C_InitToken(Slot1, nullptr, 0, label);),

            // Session functions.
            ROW("OpenSession without a handle", CKR_ARGUMENTS_BAD,
                return C_OpenSession(Slot1, RW, nullptr, nullptr, nullptr);),
            ROW("OpenSession without CKF_SERIAL_SESSION", CKR_SESSION_PARALLEL_NOT_SUPPORTED,
                CK_SESSION_HANDLE h;
                return C_OpenSession(Slot1, CKF_RW_SESSION, nullptr, nullptr, &h);),
            ROW("OpenSession on a token that is not initialised", CKR_TOKEN_NOT_RECOGNIZED,
                t.slot->initialised = false;
                CK_SESSION_HANDLE h; return C_OpenSession(Slot1, RW, nullptr, nullptr, &h);),
            ROW("OpenSession read-only while the SO is logged in", CKR_SESSION_READ_WRITE_SO_EXISTS,
                CK_SESSION_HANDLE h = t.Open();
                C_Login(h, CKU_SO, P("87654321"), 8); return C_OpenSession(Slot1, RO, nullptr, nullptr, &h);),
            ROW("OpenSession the 127th", CKR_SESSION_COUNT,
                for (int i = 0; i < 126; ++i) t.Open(RO, Slot1 + i % 2);
                CK_SESSION_HANDLE h; return C_OpenSession(Slot1, RO, nullptr, nullptr, &h);),
            ROW("OpenSession", CKR_OK, CK_SESSION_HANDLE h;
                return C_OpenSession(Slot1, RO, nullptr, nullptr, &h);),
            ROW("CloseSession of no session", CKR_OK, return C_CloseSession((Slot1 << 8) | 5);),
            ROW("CloseSession after the card went", CKR_TOKEN_NOT_PRESENT, CK_SESSION_HANDLE h = t.Open();
                t.slot->present = false; return C_CloseSession(h);),
            ROW("CloseSession", CKR_OK, return C_CloseSession(t.Open());),
            ROW("CloseAllSessions without a card", CKR_TOKEN_NOT_PRESENT, t.slot->present = false;
                return C_CloseAllSessions(Slot1);),
            ROW("CloseAllSessions", CKR_OK, t.Open(); return C_CloseAllSessions(Slot1);),
            ROW("GetSessionInfo of no session", CKR_SESSION_HANDLE_INVALID, CK_SESSION_INFO i;
                return C_GetSessionInfo((Slot1 << 8) | 1, &i);),
            ROW("GetSessionInfo without info", CKR_ARGUMENTS_BAD,
                return C_GetSessionInfo(t.Open(), nullptr);),
            ROW("GetSessionInfo after the card became unknown", CKR_DEVICE_REMOVED,
                CK_SESSION_HANDLE h = t.Open();
                t.slot->recognised = false; CK_SESSION_INFO i; return C_GetSessionInfo(h, &i);),
            ROW("GetSessionInfo after another card was recognised", CKR_SESSION_HANDLE_INVALID,
                CK_SESSION_HANDLE h = t.Open();
                t.slot->recognisedAnew = true; CK_SESSION_INFO i; return C_GetSessionInfo(h, &i);),
            ROW("GetSessionInfo", CKR_OK, CK_SESSION_INFO i; return C_GetSessionInfo(t.Open(), &i);),
            ROW("GetOperationState without a length", CKR_ARGUMENTS_BAD,
                return C_GetOperationState(t.Open(), nullptr, nullptr);),
            ROW("GetOperationState with nothing running", CKR_OPERATION_NOT_INITIALIZED, CK_ULONG n;
                return C_GetOperationState(t.Open(), nullptr, &n);),
            ROW("GetOperationState of a signature", CKR_STATE_UNSAVEABLE, CK_SESSION_HANDLE h = t.Open();
                t.StartSign(h, 0); CK_ULONG n; return C_GetOperationState(h, nullptr, &n);),
            ROW("GetOperationState into a short buffer", CKR_BUFFER_TOO_SMALL, CK_SESSION_HANDLE h = t.Open();
                t.StartDigest(h, 1); CK_BYTE b[8]; CK_ULONG n = sizeof b;
                return C_GetOperationState(h, b, &n);),
            ROW("GetOperationState of a digest", CKR_OK, CK_SESSION_HANDLE h = t.Open(); t.StartDigest(h, 1);
                CK_BYTE b[64]; CK_ULONG n = sizeof b; return C_GetOperationState(h, b, &n);),
            ROW("SetOperationState without a state", CKR_ARGUMENTS_BAD,
                return C_SetOperationState(t.Open(), nullptr, 0, 0, 0);),
            ROW("SetOperationState of 7 bytes", CKR_SAVED_STATE_INVALID, CK_BYTE b[7] = {1};
                return C_SetOperationState(t.Open(), b, sizeof b, 0, 0);),
            ROW("SetOperationState of bytes this process did not save", CKR_SAVED_STATE_INVALID,
                CK_BYTE b[OperationStates::SavedLength] = {1};
                CK_MECHANISM_TYPE m = CKM_SHA_1; std::memcpy(b + 1, &m, sizeof m);
                return C_SetOperationState(t.Open(), b, sizeof b, 0, 0);),
            ROW("SetOperationState with an unknown key", CKR_KEY_HANDLE_INVALID,
                CK_SESSION_HANDLE h = t.Open();
                t.StartDigest(h, 1); std::vector<CK_BYTE> s = t.SaveState(h);
                return C_SetOperationState(h, s.data(), s.size(), 0x7FFFFFFF, 0);),
            ROW("SetOperationState", CKR_OK, CK_SESSION_HANDLE h = t.Open(); t.StartDigest(h, 1);
                std::vector<CK_BYTE> s = t.SaveState(h);
                return C_SetOperationState(t.Open(), s.data(), s.size(), 0, 0);),

            // Login and PIN functions.
            ROW("Login without a PIN", CKR_ARGUMENTS_BAD, return C_Login(t.Open(), CKU_USER, nullptr, 0);),
            ROW("Login as user twice", CKR_USER_ALREADY_LOGGED_IN, CK_SESSION_HANDLE h = t.Open();
                C_Login(h, CKU_USER, P("1234"), 4); return C_Login(h, CKU_USER, P("1234"), 4);),
            ROW("Login as SO while the user is", CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
                CK_SESSION_HANDLE h = t.Open();
                C_Login(h, CKU_USER, P("1234"), 4); return C_Login(h, CKU_SO, P("87654321"), 8);),
            ROW("Login as SO with a read-only session", CKR_SESSION_READ_ONLY_EXISTS, t.Open(RO);
                return C_Login(t.Open(), CKU_SO, P("87654321"), 8);),
            ROW("Login as user type 2", CKR_USER_TYPE_INVALID,
                return C_Login(t.Open(), CKU_CONTEXT_SPECIFIC, P("1234"), 4);),
            ROW("Login with a wrong PIN", CKR_PIN_INCORRECT,
                return C_Login(t.Open(), CKU_USER, P("9999"), 4);),
            ROW("Login", CKR_OK, return C_Login(t.Open(), CKU_USER, P("1234"), 4);),
            ROW("Logout with nobody logged in", CKR_USER_NOT_LOGGED_IN, return C_Logout(t.Open());),
            ROW("Logout the token refuses", CKR_DEVICE_ERROR, CK_SESSION_HANDLE h = t.Open();
                C_Login(h, CKU_USER, P("1234"), 4); t.slot->logoutResult = CKR_DEVICE_ERROR;
                return C_Logout(h);),
            ROW("Logout", CKR_OK, CK_SESSION_HANDLE h = t.Open(); C_Login(h, CKU_USER, P("1234"), 4);
                return C_Logout(h);),
            ROW("InitPIN without a PIN", CKR_ARGUMENTS_BAD, return C_InitPIN(t.Open(), nullptr, 0);),
            ROW("InitPIN in a read-only session", CKR_SESSION_READ_ONLY,
                return C_InitPIN(t.Open(RO), P("1"), 1);),
            ROW("InitPIN as user", CKR_USER_NOT_LOGGED_IN, CK_SESSION_HANDLE h = t.Open();
                C_Login(h, CKU_USER, P("1234"), 4); return C_InitPIN(h, P("5678"), 4);),
            ROW("InitPIN as SO", CKR_OK, CK_SESSION_HANDLE h = t.Open(); C_Login(h, CKU_SO, P("87654321"), 8);
                return C_InitPIN(h, P("5678"), 4);),
            ROW("InitPIN in a read-write public session", CKR_OK, return C_InitPIN(t.Open(), P("5678"), 4);),
            ROW("SetPIN without the new PIN", CKR_ARGUMENTS_BAD,
                return C_SetPIN(t.Open(), P("1234"), 4, nullptr, 0);),
            ROW("SetPIN in a read-only user session", CKR_SESSION_READ_ONLY, CK_SESSION_HANDLE h = t.Open(RO);
                C_Login(h, CKU_USER, P("1234"), 4); return C_SetPIN(h, P("1234"), 4, P("5678"), 4);),
            ROW("SetPIN with a wrong old PIN", CKR_PIN_INCORRECT, CK_SESSION_HANDLE h = t.Open();
                C_Login(h, CKU_USER, P("1234"), 4); return C_SetPIN(h, P("0000"), 4, P("5678"), 4);),
            ROW("SetPIN", CKR_OK, CK_SESSION_HANDLE h = t.Open(); C_Login(h, CKU_USER, P("1234"), 4);
                return C_SetPIN(h, P("1234"), 4, P("5678"), 4);),

            // Object functions.
            ROW("CreateObject without a template", CKR_ARGUMENTS_BAD, CK_OBJECT_HANDLE o;
                return C_CreateObject(t.Open(), nullptr, 0, &o);),
            ROW("CreateObject without a handle", CKR_ARGUMENTS_BAD,
                CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, "x", 1);
                return C_CreateObject(t.Open(), &a, 1, nullptr);),
            ROW("CreateObject of a token object in a read-only session", CKR_SESSION_READ_ONLY,
                const CK_BBOOL yes = CK_TRUE;
                CK_ATTRIBUTE a = TemplateEntry(CKA_TOKEN, &yes, 1); CK_OBJECT_HANDLE o;
                return C_CreateObject(t.Open(RO), &a, 1, &o);),
            ROW("CreateObject of a session object in a read-only session", CKR_OK,
                CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, "x", 1);
                CK_OBJECT_HANDLE o; return C_CreateObject(t.Open(RO), &a, 1, &o);),
            ROW("DestroyObject of no object", CKR_OBJECT_HANDLE_INVALID,
                return C_DestroyObject(t.Open(), 0x7FFFFFFF);),
            ROW("DestroyObject of a token object from a read-only session", CKR_SESSION_READ_ONLY,
                CK_OBJECT_HANDLE o = t.slot->AddTokenObject(false);
                return C_DestroyObject(t.Open(RO), o);),
            ROW("DestroyObject", CKR_OK, CK_SESSION_HANDLE h = t.Open();
                return C_DestroyObject(h, t.CreateData(h, true));),
            ROW("GetObjectSize without a place for it", CKR_ARGUMENTS_BAD,
                return C_GetObjectSize(t.Open(), 0x7FFFFFFF, nullptr);),
            ROW("GetObjectSize of no object", CKR_OBJECT_HANDLE_INVALID, CK_ULONG n;
                return C_GetObjectSize(t.Open(), 0x7FFFFFFF, &n);),
            ROW("GetObjectSize", CKR_OK, CK_SESSION_HANDLE h = t.Open(); CK_ULONG n;
                return C_GetObjectSize(h, t.CreateData(h, false), &n);),
            ROW("GetAttributeValue without a template", CKR_ARGUMENTS_BAD, CK_SESSION_HANDLE h = t.Open();
                return C_GetAttributeValue(h, t.CreateData(h, false), nullptr, 0);),
            ROW("GetAttributeValue of no object", CKR_OBJECT_HANDLE_INVALID,
                CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, nullptr, 0);
                return C_GetAttributeValue(t.Open(), 0x7FFFFFFF, &a, 1);),
            ROW("GetAttributeValue of a type the object lacks", CKR_ATTRIBUTE_TYPE_INVALID,
                CK_SESSION_HANDLE h = t.Open();
                CK_ATTRIBUTE a = TemplateEntry(CKA_MODULUS, nullptr, 0);
                return C_GetAttributeValue(h, t.CreateData(h, false), &a, 1);),
            ROW("GetAttributeValue", CKR_OK, CK_SESSION_HANDLE h = t.Open();
                CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, nullptr, 0);
                return C_GetAttributeValue(h, t.CreateData(h, false), &a, 1);),
            ROW("SetAttributeValue without a template", CKR_ARGUMENTS_BAD, CK_SESSION_HANDLE h = t.Open();
                return C_SetAttributeValue(h, t.CreateData(h, false), nullptr, 0);),
            ROW("SetAttributeValue of no object", CKR_OBJECT_HANDLE_INVALID,
                CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, "y", 1);
                return C_SetAttributeValue(t.Open(), 0x7FFFFFFF, &a, 1);),
            ROW("SetAttributeValue of a read-only attribute", CKR_ATTRIBUTE_READ_ONLY,
                CK_SESSION_HANDLE h = t.Open();
                const CK_OBJECT_CLASS c = CKO_CERTIFICATE;
                CK_ATTRIBUTE a = TemplateEntry(CKA_CLASS, &c, sizeof c);
                return C_SetAttributeValue(h, t.CreateData(h, false), &a, 1);),
            ROW("SetAttributeValue", CKR_OK, CK_SESSION_HANDLE h = t.Open();
                CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, "y", 1);
                return C_SetAttributeValue(h, t.CreateData(h, false), &a, 1);),
            ROW("Login by response", CKR_OK, CPkcs11Object* c = t.slot->AddCredential(CKAID_USER_PIN);
                CK_ATTRIBUTE a = TemplateEntry(CKA_CRED_RESPONSE, "1234", 4);
                return C_SetAttributeValue(t.Open(), c->Handle(), &a, 1);),
            ROW("Login by response with a wrong PIN", CKR_PIN_INCORRECT,
                CPkcs11Object* c = t.slot->AddCredential(CKAID_USER_PIN);
                CK_ATTRIBUTE a = TemplateEntry(CKA_CRED_RESPONSE, "0000", 4);
                return C_SetAttributeValue(t.Open(), c->Handle(), &a, 1);),
            ROW("Login by response on a signer PIN", CKR_USER_TYPE_INVALID,
                CPkcs11Object* c = t.slot->AddCredential(CKAID_SIGNER_PIN);
                CK_ATTRIBUTE a = TemplateEntry(CKA_CRED_RESPONSE, "1234", 4);
                return C_SetAttributeValue(t.Open(), c->Handle(), &a, 1);),
            ROW("Login by response when the PIN must be changed", CKR_PIN_EXPIRED,
                t.slot->TokenInfo().flags |= CKF_USER_PIN_TO_BE_CHANGED;
                CPkcs11Object* c = t.slot->AddCredential(CKAID_USER_PIN);
                CK_ATTRIBUTE a = TemplateEntry(CKA_CRED_RESPONSE, "1234", 4);
                return C_SetAttributeValue(t.Open(), c->Handle(), &a, 1);),
            ROW("Login by response while the user is logged in", CKR_USER_ALREADY_LOGGED_IN,
                CPkcs11Object* c = t.slot->AddCredential(CKAID_USER_PIN);
                CK_SESSION_HANDLE h = t.Open(); C_Login(h, CKU_USER, P("1234"), 4);
                CK_ATTRIBUTE a = TemplateEntry(CKA_CRED_RESPONSE, "1234", 4);
                return C_SetAttributeValue(h, c->Handle(), &a, 1);),
            ROW("FindObjectsInit without a template", CKR_ARGUMENTS_BAD,
                return C_FindObjectsInit(t.Open(), nullptr, 1);),
            ROW("FindObjectsInit during a search", CKR_OPERATION_ACTIVE, CK_SESSION_HANDLE h = t.Open();
                C_FindObjectsInit(h, nullptr, 0); return C_FindObjectsInit(h, nullptr, 0);),
            ROW("FindObjectsInit", CKR_OK, return C_FindObjectsInit(t.Open(), nullptr, 0);),
            ROW("FindObjects without a count", CKR_ARGUMENTS_BAD, CK_SESSION_HANDLE h = t.Open();
                C_FindObjectsInit(h, nullptr, 0); CK_OBJECT_HANDLE o;
                return C_FindObjects(h, &o, 1, nullptr);),
            ROW("FindObjects without a search", CKR_OPERATION_NOT_INITIALIZED, CK_OBJECT_HANDLE o; CK_ULONG n;
                return C_FindObjects(t.Open(), &o, 1, &n);),
            ROW("FindObjects", CKR_OK, CK_SESSION_HANDLE h = t.Open(); C_FindObjectsInit(h, nullptr, 0);
                CK_OBJECT_HANDLE o; CK_ULONG n; return C_FindObjects(h, &o, 1, &n);),
            ROW("FindObjectsFinal without a search", CKR_OPERATION_NOT_INITIALIZED,
                return C_FindObjectsFinal(t.Open());),
            ROW("FindObjectsFinal", CKR_OK, CK_SESSION_HANDLE h = t.Open(); C_FindObjectsInit(h, nullptr, 0);
                return C_FindObjectsFinal(h);),
    };
}

TEST_F(SlotFunctions, EveryResultOfTheSlotSessionLoginAndObjectFunctions)
{
    for (const Case& c : Cases())
    {
        SCOPED_TRACE(c.name);
        Fresh();
        EXPECT_EQ(c.run(*this), c.expected) << c.name;
    }
}
} // namespace
