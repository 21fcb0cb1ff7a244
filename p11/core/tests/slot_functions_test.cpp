// The slot, token, session, login and object functions against test token
// slots behind the token-slot interface: every CK_RV they give in one table,
// then the behaviours that take more than one call.
#include "BinString.h"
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

// Own names: this file shares a translation unit with others in unity builds.
namespace slot_functions_test
{

using testslot::CCountedSign;
using testslot::CSumDigest;
using testslot::CTestSlotManager;
using testslot::CTestTokenSlot;

namespace
{
// Drives the library's C_ functions against two test token slots and checks return codes, session
// states and the calls that reach a slot. A fixture test starts with an initialised library into
// which a new slot manager is put; it then sets fields of the first slot, such as present or
// timedOut, and watches what the next call makes of them. The return codes come from a table whose
// rows each run on a fresh library; later tests follow sessions, logins, objects and saved digests
// over several calls. Tests without the fixture use the library's classes directly.
const bool privateRegistry = moduletest::UsePrivateRegistry(DUNVALE_SCARD_DOUBLE);

// The slot ID is also the upper part of a session handle: index 1 on this slot gives 0xCD0101.
// Slot1 is the slot behind the fixture's slot pointer, so a field changed there shows in calls on
// Slot1.
constexpr CK_SLOT_ID Slot1 = 0xCD01;
constexpr CK_SLOT_ID Slot2 = 0xCD02;
// CKF_SERIAL_SESSION has to be in both sets: an open without it is refused with
// CKR_SESSION_PARALLEL_NOT_SUPPORTED, as a row of the table checks.
constexpr CK_FLAGS RW = CKF_SERIAL_SESSION | CKF_RW_SESSION;
constexpr CK_FLAGS RO = CKF_SERIAL_SESSION;

// Turns a string literal into the non-const pointer the PKCS#11 functions take for PINs. The const
// is only cast away, so the callee must not write through it. The length is passed separately and
// leaves out the terminator, as in P("1234"), 4.
CK_UTF8CHAR_PTR P(const char* text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// Gives a test an initialised library with two test slots, and helpers that open sessions, create
// objects and start operations. The helpers and pointers are public because the rows of the table
// are lambdas outside the class that reach them through a reference.
class SlotFunctions : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The registry is set up while the program's static objects are initialised, before any
        // test runs. If that failed, the test stops here instead of initialising the library with
        // some other configuration.
        ASSERT_TRUE(privateRegistry);
        Start();
    }
    // Balances the one C_Initialize of Start. A test that finalises the library itself has to
    // initialise it again before it ends, or this check fails.
    void TearDown() override { EXPECT_EQ(C_Finalize(nullptr), CKR_OK); }

  public:
    // Initialises the library and then puts in a manager with two test slots, in that order, so
    // that the calls that follow find those slots. Both pointers are replaced at each run: a slot
    // pointer taken earlier belongs to the manager before.
    void Start()
    {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        manager = new CTestSlotManager(2);
        globalSlotManager->SetSessionSlotManager(0, manager);
        // The first of the two slots, the one with the ID Slot1. Tests that need the second take
        // it from the manager.
        slot = manager->slots[0];
    }
    // A library and token slots as new.
    void Fresh()
    {
        // One C_Finalize is enough only while the library has been initialised once, as Start
        // leaves it. Session and object handles from before must not be used as live ones after
        // this.
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        Start();
    }

    // Opens a session that is expected to succeed. The check is a non-fatal one because a function
    // with a return value cannot use ASSERT; after a failure the caller gets handle 0, which
    // PKCS#11 reserves as invalid, and its next call fails too.
    CK_SESSION_HANDLE Open(CK_FLAGS flags = RW, CK_SLOT_ID slotID = Slot1)
    {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(slotID, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    // Reads the state through C_GetSessionInfo, so it is no passive look: the call also checks the
    // token. With timedOut set, for example, it is this call that takes the sessions back to the
    // public state.
    CK_STATE State(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    // Creates a data object with a fixed five-byte value. It can be read without a login. With
    // token true the session must be a read-write one; with token false the object belongs to the
    // session and goes when that session closes.
    CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE h, bool token, const char* label = "data")
    {
        // The template holds pointers to these locals and to the label, so they have to live until
        // C_CreateObject returns.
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
        // The clone always comes from the first slot, even when the session is one of Slot2. The
        // sum stands for the progress of the digest, which lets a test recognise later whether a
        // state was restored.
        auto* digest = static_cast<CSumDigest*>(slot->CreateMechanismClone(CKM_SHA_1));
        digest->SetOperation(CKF_DIGEST);
        digest->sum = sum;
        // The digest has a place of its own in the session, apart from the one SetMechanism fills.
        // From here on the session manager keeps it; the returned pointer serves to look at it or
        // alter its sum.
        globalSessionManager->SetDigestMechanism(h, digest);
        return digest;
    }
    // A signature running in the session with a key, as C_SignInit leaves it.
    void StartSign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key)
    {
        // The clone is a CCountedSign, so its life shows in CCountedSign::alive: the count goes up
        // here and down when the operation ends. Tests that need no key pass 0.
        CMechanism* sign = slot->CreateMechanismClone(CKM_RSA_PKCS);
        sign->SetOperation(CKF_SIGN);
        globalSessionManager->SetMechanism(h, sign, key);
    }
    // Saves in the two steps usual in PKCS#11: a null buffer asks for the length, then a buffer of
    // that length takes the bytes. If the first call fails, the length stays 0 and the second
    // check reports it as well.
    std::vector<CK_BYTE> SaveState(CK_SESSION_HANDLE h)
    {
        CK_ULONG len = 0;
        EXPECT_EQ(C_GetOperationState(h, nullptr, &len), CKR_OK);
        std::vector<CK_BYTE> saved(len);
        EXPECT_EQ(C_GetOperationState(h, saved.data(), &len), CKR_OK);
        return saved;
    }

    // Set by Start, and also by the table row that swaps in a manager with one slot; that row
    // resets slot with it, so that both pointers stay a pair.
    CTestSlotManager* manager = nullptr;
    CTestTokenSlot* slot = nullptr;
};

// One row of the table: run does its own preparation on the fixture and returns the code of the
// call under test, which must equal expected. The name appears in the failure message, as the line
// number is the same for all rows.
struct Case
{
    const char* name;
    std::function<CK_RV(SlotFunctions&)> run;
    CK_RV expected;
};

// Makes a Case from a name, an expected code and the statements of a function body. The body is
// taken as variable arguments so that a comma outside parentheses does not break the macro call.
// It must end in a return statement and can reach the fixture only as t, because the lambda
// captures nothing. The cast to void keeps rows that do not use t free of warnings.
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

// Builds the rows without running them; nothing in a body happens until the test calls run. Codes
// of preparing calls, such as the first C_Login in the row that logs in twice, are not checked, so
// a broken preparation shows as a wrong final code. Many functions have both refusing rows and one
// that succeeds, which shows that the refusal comes from the changed condition.
std::vector<Case> Cases()
{
    // Rows with 0x7FFFFFFF use it as a handle that names no object. In the row for the 127th
    // session, 126 sessions are opened first, alternately on Slot1 and Slot2, which shows that the
    // limit counts all slots together. Where a row sets a slot field after t.Open, the order
    // matters: with the card gone or unknown beforehand, the open itself would be refused and
    // there would be no session to test.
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
            ROW("GetTokenInfo after another card was recognised", CKR_OK, t.slot->recognisedAnew = true;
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
            ROW("OpenSession without a card", CKR_TOKEN_NOT_PRESENT, t.slot->present = false;
                CK_SESSION_HANDLE h; return C_OpenSession(Slot1, RW, nullptr, nullptr, &h);),
            ROW("OpenSession after another card was recognised", CKR_OK, t.slot->recognisedAnew = true;
                CK_SESSION_HANDLE h; return C_OpenSession(Slot1, RW, nullptr, nullptr, &h);),
            ROW("OpenSession the 127th", CKR_SESSION_COUNT,
                for (int i = 0; i < 126; ++i) t.Open(RO, Slot1 + i % 2);
                CK_SESSION_HANDLE h; return C_OpenSession(Slot1, RO, nullptr, nullptr, &h);),
            ROW("OpenSession", CKR_OK, CK_SESSION_HANDLE h;
                return C_OpenSession(Slot1, RO, nullptr, nullptr, &h);),
            ROW("CloseSession of no session", CKR_OK, return C_CloseSession((Slot1 << 8) | 5);),
            ROW("CloseSession after the card went", CKR_OK, CK_SESSION_HANDLE h = t.Open();
                t.slot->present = false; return C_CloseSession(h);),
            ROW("CloseSession after the card went leaves no session", CKR_SESSION_HANDLE_INVALID,
                CK_SESSION_HANDLE h = t.Open();
                t.slot->present = false; C_CloseSession(h); t.slot->present = true; CK_SESSION_INFO i;
                return C_GetSessionInfo(h, &i);),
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
            ROW("GetSessionInfo after its slot went", CKR_SLOT_ID_INVALID,
                CK_SESSION_HANDLE h = t.Open(RW, Slot2);
                t.manager = new CTestSlotManager(1); globalSlotManager->SetSessionSlotManager(0, t.manager);
                t.slot = t.manager->slots[0]; CK_SESSION_INFO i; return C_GetSessionInfo(h, &i);),
            ROW("GetSessionInfo on a token no longer initialised", CKR_TOKEN_NOT_RECOGNIZED,
                CK_SESSION_HANDLE h = t.Open();
                t.slot->initialised = false; CK_SESSION_INFO i; return C_GetSessionInfo(h, &i);),
            ROW("GetSessionInfo on a token no longer operational", CKR_TOKEN_NOT_RECOGNIZED,
                CK_SESSION_HANDLE h = t.Open();
                t.slot->operational = false; CK_SESSION_INFO i; return C_GetSessionInfo(h, &i);),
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
            ROW("SetOperationState with a private key and nobody logged in", CKR_KEY_HANDLE_INVALID,
                CK_SESSION_HANDLE h = t.Open();
                t.StartDigest(h, 1); std::vector<CK_BYTE> s = t.SaveState(h);
                return C_SetOperationState(h, s.data(), s.size(), t.slot->AddTokenObject(true), 0);),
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
            ROW("InitPIN in a read-write public session", CKR_USER_NOT_LOGGED_IN,
                return C_InitPIN(t.Open(), P("5678"), 4);),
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
            ROW("CreateObject with a CKA_TOKEN of a CK_ULONG's length", CKR_ATTRIBUTE_VALUE_INVALID,
                const CK_ULONG yes = CK_TRUE;
                CK_ATTRIBUTE a = TemplateEntry(CKA_TOKEN, &yes, sizeof yes); CK_OBJECT_HANDLE o;
                return C_CreateObject(t.Open(), &a, 1, &o);),
            ROW("CreateObject with a CKA_PRIVATE of no bytes", CKR_ATTRIBUTE_VALUE_INVALID,
                const CK_BBOOL no = CK_FALSE;
                CK_ATTRIBUTE a = TemplateEntry(CKA_PRIVATE, &no, 0); CK_OBJECT_HANDLE o;
                return C_CreateObject(t.Open(), &a, 1, &o);),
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
            ROW("SetAttributeValue of a token object from a read-only session", CKR_SESSION_READ_ONLY,
                CK_OBJECT_HANDLE o = t.slot->AddTokenObject(false);
                CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, "y", 1);
                return C_SetAttributeValue(t.Open(RO), o, &a, 1);),
            ROW("SetAttributeValue the token refuses to store", CKR_DEVICE_ERROR,
                CK_OBJECT_HANDLE o = t.slot->AddTokenObject(false);
                t.slot->storeResult = CKR_DEVICE_ERROR; CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, "y", 1);
                return C_SetAttributeValue(t.Open(), o, &a, 1);),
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
            ROW("Login by response as SO with a read-only session", CKR_SESSION_READ_ONLY_EXISTS,
                CPkcs11Object* c = t.slot->AddCredential(CKAID_SO_PIN);
                t.Open(RO); CK_ATTRIBUTE a = TemplateEntry(CKA_CRED_RESPONSE, "87654321", 8);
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
            ROW("FindObjects without an output", CKR_ARGUMENTS_BAD, CK_SESSION_HANDLE h = t.Open();
                C_FindObjectsInit(h, nullptr, 0); CK_ULONG n; return C_FindObjects(h, nullptr, 1, &n);),
            ROW("FindObjects without an output or a search", CKR_ARGUMENTS_BAD, CK_ULONG n;
                return C_FindObjects(t.Open(), nullptr, 0, &n);),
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

// Runs the rows in turn. A wrong code is reported without ending the loop, so that one run shows
// all the rows that differ.
TEST_F(SlotFunctions, EveryResultOfTheSlotSessionLoginAndObjectFunctions)
{
    for (const Case& c : Cases())
    {
        SCOPED_TRACE(c.name);
        // Rows leave sessions open, users logged in and slots without a card, so the next row
        // needs a new library and new slots. Without this, a forgotten read-only session would
        // turn a later SO login into CKR_SESSION_READ_ONLY_EXISTS.
        Fresh();
        EXPECT_EQ(c.run(*this), c.expected) << c.name;
    }
}
} // namespace

namespace
{
// Pins down the layout of a session handle, the slot ID shifted left by 8 bits plus an index from
// 1 to 126, and the order in which indexes are given out.
TEST_F(SlotFunctions, SessionHandlesCarryTheSlotAndOneOf126Indexes)
{
    const CK_SESSION_HANDLE first = Open(RO, Slot1);
    // 0xCD01 shifted left by 8, plus 1, is 0xCD0101.
    EXPECT_EQ(first, (Slot1 << 8) + 1);
    const CK_SESSION_HANDLE second = Open(RO, Slot2);
    // The index runs on over the slots: Slot2's first session has index 2, so its handle is
    // 0xCD0202 and not 0xCD0201.
    EXPECT_EQ(second, (Slot2 << 8) + 2);

    CK_SESSION_INFO info;
    // Bit 7 is not looked at; index 0 and 127 are never sessions; the slot
    // bits must be the session's.
    EXPECT_EQ(C_GetSessionInfo(first | 0x80, &info), CKR_OK);
    // 0xCD0100 carries index 0 and the next line's 0xCD017F carries index 127, the two values just
    // outside the range.
    EXPECT_EQ(C_GetSessionInfo(Slot1 << 8, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_GetSessionInfo((Slot1 << 8) | 0x7F, &info), CKR_SESSION_HANDLE_INVALID);
    // 0xCD0201: index 1 is in use, but by a session of Slot1, so the slot part does not match.
    EXPECT_EQ(C_GetSessionInfo((Slot2 << 8) + 1, &info), CKR_SESSION_HANDLE_INVALID);

    // A closed session's index comes back only after the others: a thread still holding the old
    // handle is refused rather than reaching the next session of the slot.
    EXPECT_EQ(C_CloseSession(first), CKR_OK);
    // Index 1 has just become free and 2 is still in use, yet the new session gets 3: the search
    // goes on from the last index given out.
    EXPECT_EQ(Open(RO, Slot1), (Slot1 << 8) + 3);
    EXPECT_EQ(C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);

    // 126 sessions over all slots together; the last ones take the free indexes from the start.
    for (int i = 2; i < 126; ++i)
        Open(RO, Slot1 + i % 2);
    // Indexes 2 and 3 were open before the loop, which adds 124 sessions and so makes 126. They
    // take 4 to 126 and, after the wrap, index 1.
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(Slot2, RO, nullptr, nullptr, &h), CKR_SESSION_COUNT);
    // This frees index 2, the only free one, so the next open has to find it whichever slot it is
    // for. The handle becomes 0xCD0102, now with Slot1 in its upper part.
    EXPECT_EQ(C_CloseSession(second), CKR_OK);
    EXPECT_EQ(C_OpenSession(Slot1, RO, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(h, (Slot1 << 8) + 2);

    CK_TOKEN_INFO token;
    ASSERT_EQ(C_GetTokenInfo(Slot1, &token), CKR_OK);
    // Slot1 has the session with index 3, the 62 from the even values 2 to 124 of the loop and the
    // one just opened: 64. None of them was opened with CKF_RW_SESSION, so the read-write count is
    // 0.
    EXPECT_EQ(token.ulSessionCount, 64u);
    EXPECT_EQ(token.ulRwSessionCount, 0u);
}

// Follows the login of one slot through its read-only and read-write sessions, with a session of
// the other slot as a control that must not change.
TEST_F(SlotFunctions, TheSessionsOfASlotShareOneLoginState)
{
    const CK_SESSION_HANDLE ro = Open(RO);
    const CK_SESSION_HANDLE rw = Open(RW);
    const CK_SESSION_HANDLE other = Open(RW, Slot2);
    // The PIN is right; the open read-only session alone rules out an SO login. After the wrong
    // user PIN on the next line the sessions must still be public.
    EXPECT_EQ(C_Login(rw, CKU_SO, P("87654321"), 8), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(C_Login(rw, CKU_USER, P("9999"), 4), CKR_PIN_INCORRECT);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);

    // The login is made through the read-only session and moves the read-write one as well. Each
    // keeps its own kind: read-only user functions and read-write user functions.
    ASSERT_EQ(C_Login(ro, CKU_USER, P("1234"), 4), CKR_OK);
    EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
    // A session opened while the user is logged in starts out logged in, without a C_Login of its
    // own.
    EXPECT_EQ(State(Open(RO)), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(other), CKS_RW_PUBLIC_SESSION);

    // A login refused for its user type changes no session: the user's login stays.
    for (CK_USER_TYPE type : {CK_USER_TYPE(CKU_CONTEXT_SPECIFIC), CK_USER_TYPE(3), ~CK_USER_TYPE(0)})
    {
        // The three values are 2, which PKCS#11 defines but this call does not accept, 3, and a
        // value with all bits set. The PIN is the right one, so the type alone causes the refusal.
        EXPECT_EQ(C_Login(rw, type, P("1234"), 4), CKR_USER_TYPE_INVALID);
        EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    }

    // A token that forgot its login is logged in again.
    slot->loggedIn = ~0UL;
    // In the test slot ~0UL means that nobody is logged in. Here the sessions say user and the
    // token says nobody; the login then has to reach the token instead of ending with
    // CKR_USER_ALREADY_LOGGED_IN.
    globalSessionManager->LoginSlot(Slot1, CKU_USER);
    EXPECT_EQ(C_Login(rw, CKU_USER, P("1234"), 4), CKR_OK);
    EXPECT_EQ(slot->loggedIn, CKU_USER);

    // An expired login returns the sessions to the public states; the call goes on.
    slot->timedOut = true;
    // The check inside this call meets the time-out. It still returns CKR_OK, and the login ends
    // for the other session of the slot too.
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    // Cleared so that the logins further down are not ended by the same time-out.
    slot->timedOut = false;

    // Removes the read-only sessions opened above; with one left, the SO login below would be
    // refused.
    ASSERT_EQ(C_CloseAllSessions(Slot1), CKR_OK);
    const CK_SESSION_HANDLE so = Open(RW);
    ASSERT_EQ(C_Login(so, CKU_SO, P("87654321"), 8), CKR_OK);
    // The new session has to be a read-write one, since a read-only open is refused while the SO
    // is logged in.
    EXPECT_EQ(State(Open(RW)), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(C_Logout(so), CKR_OK);
    EXPECT_EQ(State(so), CKS_RW_PUBLIC_SESSION);
    // The first logout has already returned the slot to the public state, so there is no login
    // left to end.
    EXPECT_EQ(C_Logout(so), CKR_USER_NOT_LOGGED_IN);
}

// Closes the two sessions of a logged-in slot one after the other and watches when the logout is
// sent to the token.
TEST_F(SlotFunctions, ATokenStaysLoggedInUntilTheLastSessionCloses)
{
    const CK_SESSION_HANDLE a = Open();
    const CK_SESSION_HANDLE b = Open(RO);
    ASSERT_EQ(C_Login(a, CKU_USER, P("1234"), 4), CKR_OK);
    // Drops the calls recorded while opening and logging in, so that the comparison below sees
    // just those made by the closes.
    slot->calls.clear();
    EXPECT_EQ(C_CloseSession(a), CKR_OK);
    EXPECT_EQ(slot->loggedIn, CKU_USER);
    EXPECT_EQ(C_CloseSession(b), CKR_OK);
    // Exactly one logout, sent by the second close: the first left b open, and a logout then would
    // have ended b's login as well.
    EXPECT_EQ(slot->calls, std::vector<std::string>{"Logout"});
    EXPECT_EQ(slot->loggedIn, ~0UL);
    // Closing it again is no error.
    EXPECT_EQ(C_CloseSession(b), CKR_OK);
}

// A check that finds the card gone, unusable or replaced closes every session
// of its slot (their operations end with them) and no other; a card recognised
// anew lets a slot-level call go on.
TEST_F(SlotFunctions, AChecksVerdictOnTheTokenClosesTheSessionsOfItsSlot)
{
    // One way for a token to change under an open session, and one call that notices it. The
    // change is applied after the session is open; call receives that session's handle, which the
    // slot-level calls ignore.
    struct Row
    {
        const char* name;
        std::function<void(CTestTokenSlot&)> change;
        std::function<CK_RV(CK_SESSION_HANDLE)> call;
        CK_RV expected;
        // Stays 0 in all rows but the one whose C_OpenSession succeeds: there the old session is
        // closed and the new one counts.
        CK_ULONG sessionsLeft = 0; // on the slot after the call
    };
    // Goes in by session handle. A missing card is reported as CKR_DEVICE_REMOVED here, whereas
    // the two slot-level calls below report CKR_TOKEN_NOT_PRESENT for the same change.
    const auto sessionInfo = [](CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info;
        return C_GetSessionInfo(h, &info);
    };
    const auto tokenInfo = [](CK_SESSION_HANDLE)
    {
        CK_TOKEN_INFO info;
        return C_GetTokenInfo(Slot1, &info);
    };
    // The handle of the new session stays local, because the count of sessions on the slot is
    // enough to show that it exists.
    const auto openSession = [](CK_SESSION_HANDLE)
    {
        CK_SESSION_HANDLE h = 0;
        return C_OpenSession(Slot1, RW, nullptr, nullptr, &h);
    };
    // Card recognised anew is the change that tells the kinds of call apart: the old session's
    // handle becomes invalid, while token info and open session go on with the new card and
    // succeed.
    const Row rows[] = {
        {"session call, card gone", [](CTestTokenSlot& s) { s.present = false; }, sessionInfo,
         CKR_DEVICE_REMOVED},
        {"session call, card unknown", [](CTestTokenSlot& s) { s.recognised = false; }, sessionInfo,
         CKR_DEVICE_REMOVED},
        {"session call, card recognised anew", [](CTestTokenSlot& s) { s.recognisedAnew = true; },
         sessionInfo, CKR_SESSION_HANDLE_INVALID},
        {"session call, token not initialised", [](CTestTokenSlot& s) { s.initialised = false; }, sessionInfo,
         CKR_TOKEN_NOT_RECOGNIZED},
        {"session call, token not operational", [](CTestTokenSlot& s) { s.operational = false; }, sessionInfo,
         CKR_TOKEN_NOT_RECOGNIZED},
        {"token info, card gone", [](CTestTokenSlot& s) { s.present = false; }, tokenInfo,
         CKR_TOKEN_NOT_PRESENT},
        {"token info, card recognised anew", [](CTestTokenSlot& s) { s.recognisedAnew = true; }, tokenInfo,
         CKR_OK},
        {"open session, card gone", [](CTestTokenSlot& s) { s.present = false; }, openSession,
         CKR_TOKEN_NOT_PRESENT},
        {"open session, card recognised anew", [](CTestTokenSlot& s) { s.recognisedAnew = true; },
         openSession, CKR_OK, 1},
        {"open session, token not initialised", [](CTestTokenSlot& s) { s.initialised = false; }, openSession,
         CKR_TOKEN_NOT_RECOGNIZED},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Fresh();
        const CK_SESSION_HANDLE h = Open();
        // A session on the slot that does not change; it must outlive the call.
        const CK_SESSION_HANDLE other = Open(RW, Slot2);
        StartSign(h, 0);
        // Read after the signature has started, so the count includes it along with other sign
        // objects that exist already. The comparison after the call is with this number less one.
        const int running = CCountedSign::alive;
        row.change(*slot);
        EXPECT_EQ(row.call(h), row.expected);
        // A session opened by the call may reuse the closed one's handle.
        if (row.sessionsLeft == 0)
        {
            EXPECT_FALSE(globalSessionManager->IsValidSession(h));
        }
        // The signature ended together with its session; had the session been removed from the
        // table without it, the count would be unchanged.
        EXPECT_EQ(CCountedSign::alive, running - 1);
        EXPECT_TRUE(globalSessionManager->IsValidSession(other));
        EXPECT_EQ(globalSessionManager->GetSessionCount(Slot1), row.sessionsLeft);
    }
}

// Shows which function of the token slot a PIN call ends in, judged by the state of the session
// and read from the list of calls the test slot records.
TEST_F(SlotFunctions, PinFunctionsGoToTheTokenSlotByTheSessionState)
{
    const CK_SESSION_HANDLE h = Open();
    slot->calls.clear();
    // A read-write public session: only the SO sets the user PIN, while the selected PIN changes.
    EXPECT_EQ(C_InitPIN(h, P("4321"), 4), CKR_USER_NOT_LOGGED_IN);
    // This succeeds without a login, because the old PIN is given along with the new one. The PIN
    // is 4321 afterwards.
    EXPECT_EQ(C_SetPIN(h, P("1234"), 4, P("4321"), 4), CKR_OK);
    // One entry for two calls: the refused C_InitPIN sent nothing to the token slot.
    EXPECT_EQ(slot->calls, (std::vector<std::string>{"SetSelectedPIN"}));

    // A read-only session changes no PIN, and sends nothing.
    const CK_SESSION_HANDLE ro = Open(RO);
    // Cleared again so that the empty list below proves that the refusal came before the token was
    // asked.
    slot->calls.clear();
    EXPECT_EQ(C_SetPIN(ro, P("4321"), 4, P("5555"), 4), CKR_SESSION_READ_ONLY);
    EXPECT_TRUE(slot->calls.empty());
    // Sets the PIN back to 1234 through the read-write session.
    ASSERT_EQ(C_SetPIN(h, P("4321"), 4, P("1234"), 4), CKR_OK);
    // Needed for the SO login further down, which an open read-only session would rule out.
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);
    slot->calls.clear();

    // The token's device error reaches the session.
    EXPECT_EQ(C_SetPIN(h, P("0000"), 4, P("1111"), 4), CKR_PIN_INCORRECT);
    CK_SESSION_INFO info;
    ASSERT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    // The value comes from the test slot's answer to the wrong PIN. The session keeps it, and
    // C_GetSessionInfo hands it out although that call itself succeeds.
    EXPECT_EQ(info.ulDeviceError, 0x63C2u);

    // From here the same C_SetPIN changes another PIN: in the SO state it goes to SetSOPIN, where
    // in the public state it went to SetSelectedPIN.
    ASSERT_EQ(C_Login(h, CKU_SO, P("87654321"), 8), CKR_OK);
    slot->calls.clear();
    EXPECT_EQ(C_SetPIN(h, P("87654321"), 8, P("11112222"), 8), CKR_OK);
    EXPECT_EQ(slot->calls, std::vector<std::string>{"SetSOPIN"});
    EXPECT_EQ(slot->soPin, "11112222");

    // A protected authentication path takes null PINs.
    slot->protectedPath = true;
    // The SO is still logged in, which C_InitPIN requires. Without the protected path a null PIN
    // would end in CKR_ARGUMENTS_BAD, as the table shows.
    EXPECT_EQ(C_InitPIN(h, nullptr, 0), CKR_OK);
}

// Reads a search in pieces smaller than its result and compares the joined pieces with the order
// in which the objects were created.
TEST_F(SlotFunctions, ASearchGivesItsHandlesInQueryOrder)
{
    const CK_SESSION_HANDLE h = Open();
    std::vector<CK_OBJECT_HANDLE> created;
    for (int i = 0; i < 5; ++i)
        created.push_back(CreateData(h, false, "found"));
    // A sixth object that the label in the template has to keep out of the result.
    CreateData(h, false, "other");
    CK_ATTRIBUTE label = TemplateEntry(CKA_LABEL, "found", 5);
    ASSERT_EQ(C_FindObjectsInit(h, &label, 1), CKR_OK);
    CK_OBJECT_HANDLE out[2];
    // A value the search cannot give, so that the 0 expected below must have been written by the
    // call.
    CK_ULONG n = 99;
    // Room for no handles is allowed as long as the output pointer is not null. The call must not
    // use up a result, or the loop below would come out one short.
    EXPECT_EQ(C_FindObjects(h, out, 0, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    std::vector<CK_OBJECT_HANDLE> found;
    // Five matches read two at a time give 2, 2 and 1; the fourth call gives 0 with CKR_OK, which
    // is how a caller sees the end.
    for (CK_ULONG expected : {2, 2, 1, 0})
    {
        ASSERT_EQ(C_FindObjects(h, out, 2, &n), CKR_OK);
        EXPECT_EQ(n, expected);
        // Takes just the n handles written by this call; the rest of the array is left over from
        // the one before.
        found.insert(found.end(), out, out + n);
    }
    EXPECT_EQ(found, created);
    // Needed even after the last result: the search stays active until then, and a new
    // C_FindObjectsInit would be refused.
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
}

// Only a digest's state is saved, and only as an identifier of a state kept in
// this process: what comes back must be exactly what was handed out.
TEST_F(SlotFunctions, SavedDigestStatesResumeOnlyFromThisProcess)
{
    const CK_SESSION_HANDLE a = Open();
    // A read-only session on purpose: taking over a saved digest changes nothing on the token, so
    // it needs no write access.
    const CK_SESSION_HANDLE b = Open(RO);
    // The sum 1000 marks the state at the time of saving; the later values 5 and 7 mark a digest
    // that has gone on.
    StartDigest(a, 1000);
    std::vector<CK_BYTE> saved = SaveState(a);
    ASSERT_EQ(saved.size(), OperationStates::SavedLength);
    // The digest goes on in a; the saved state does not follow it.
    static_cast<CSumDigest*>(globalSessionManager->GetDigestMechanism(a))->sum = 5;

    ASSERT_EQ(C_SetOperationState(b, saved.data(), saved.size(), 0, 0), CKR_OK);
    auto* resumed = static_cast<CSumDigest*>(globalSessionManager->GetDigestMechanism(b));
    ASSERT_NE(resumed, nullptr);
    // 1000 and not 5: the state was copied when it was saved, and changing the running digest
    // afterwards did not reach the copy.
    EXPECT_EQ(resumed->sum, 1000u);
    // The restored digest has to carry its operation flag again, as a bare sum would not make it a
    // running digest.
    EXPECT_TRUE(resumed->IsDigestOperation());
    // Restoring again replaces the running digest.
    resumed->sum = 7;
    // The same bytes work a second time: restoring does not use up the saved state.
    ASSERT_EQ(C_SetOperationState(b, saved.data(), saved.size(), 0, 0), CKR_OK);
    EXPECT_EQ(static_cast<CSumDigest*>(globalSessionManager->GetDigestMechanism(b))->sum, 1000u);

    // Flips the lowest bit of one byte per round, over the whole length. Any byte the library did
    // not compare would let its round succeed, and the index in the message would name it.
    for (size_t i = 0; i < saved.size(); ++i)
    {
        std::vector<CK_BYTE> altered = saved;
        altered[i] ^= 0x01;
        EXPECT_EQ(C_SetOperationState(b, altered.data(), altered.size(), 0, 0), CKR_SAVED_STATE_INVALID) << i;
    }
    // An appended byte is refused too, although all the bytes before it are right: the length has
    // to match exactly.
    saved.push_back(0);
    EXPECT_EQ(C_SetOperationState(b, saved.data(), saved.size(), 0, 0), CKR_SAVED_STATE_INVALID);
    // Back to the bytes that were accepted above, so that the refusal after Fresh can come only
    // from the finalisation.
    saved.pop_back();

    // Finalisation forgets the states.
    Fresh();
    // The handles a and b belong to the finalised library, so the last attempt needs a session of
    // the new one.
    const CK_SESSION_HANDLE c = Open();
    EXPECT_EQ(C_SetOperationState(c, saved.data(), saved.size(), 0, 0), CKR_SAVED_STATE_INVALID);
}

// Created slots reach the saved states under mutexes of their own: the table
// shares no counted buffer with a caller.
TEST(SavedStates, AreCopiesOfTheBytes)
{
    // Works on the table of saved states directly, without the library initialised. The reference
    // count of a CBinString tells whether its buffer is shared with another one.
    const CBinString state("digest state bytes");
    CK_BYTE saved[OperationStates::SavedLength];
    ASSERT_TRUE(OperationStates::Save(CKM_SHA_1, state, saved));
    // Still 1 after saving: the table made its own copy and holds no reference to the caller's
    // buffer.
    EXPECT_EQ(state.RefCount(), 1);
    CK_MECHANISM_TYPE type = 0;
    CBinString first, second;
    // Two lookups of the same bytes, to show that the results share a buffer neither with the
    // table nor with each other.
    ASSERT_TRUE(OperationStates::Find(saved, sizeof saved, &type, &first));
    ASSERT_TRUE(OperationStates::Find(saved, sizeof saved, &type, &second));
    EXPECT_EQ(first, state);
    EXPECT_EQ(second, state);
    EXPECT_EQ(first.RefCount(), 1);
    EXPECT_EQ(second.RefCount(), 1);
    // The table belongs to the process and not to this test, so the entry is removed before other
    // tests run.
    OperationStates::Clear();
}

// An operation whose key goes (destroyed, unloaded at logout, or the session
// object of a session that closed) is ended in the same call.
TEST_F(SlotFunctions, OperationsEndWhenTheirKeyGoes)
{
    // Sign objects that exist before any operation has started; the last check counts from here.
    const int prototypes = CCountedSign::alive;
    const CK_SESSION_HANDLE owner = Open();
    const CK_SESSION_HANDLE user = Open();

    // A session object of owner, used by a signature in the session user: the operation has to end
    // although its own session made no call.
    CK_OBJECT_HANDLE key = CreateData(owner, false);
    StartSign(user, key);
    EXPECT_EQ(C_DestroyObject(owner, key), CKR_OK);
    EXPECT_FALSE(globalSessionManager->IsMechanismActive(user));

    // The same again with a new object, as the first is gone. This time the object goes because
    // the session that created it closes.
    key = CreateData(owner, false);
    StartSign(user, key);
    EXPECT_EQ(C_CloseSession(owner), CKR_OK);
    EXPECT_FALSE(globalSessionManager->IsMechanismActive(user));

    // The login comes before the private object is added, so that the logout below has something
    // to unload.
    ASSERT_EQ(C_Login(user, CKU_USER, P("1234"), 4), CKR_OK);
    const CK_OBJECT_HANDLE privateKey = slot->AddTokenObject(true);
    const CK_OBJECT_HANDLE publicKey = slot->AddTokenObject(false);
    const CK_SESSION_HANDLE other = Open();
    StartSign(user, privateKey);
    // The control: a public key in use by another session of the same slot, which the logout must
    // leave running.
    StartSign(other, publicKey);
    EXPECT_EQ(C_Logout(user), CKR_OK);
    EXPECT_FALSE(globalSessionManager->IsMechanismActive(user));
    EXPECT_TRUE(globalSessionManager->IsMechanismActive(other));
    // One signature more than at the start, the one with the public key. The three others were
    // deleted, not just marked as inactive.
    EXPECT_EQ(CCountedSign::alive, prototypes + 1);
}

// The last C_Finalize closes every session and ends its operations: no handle
// reaches anything of the finalised library.
TEST_F(SlotFunctions, FinalizeClosesEverySessionAndItsOperations)
{
    const int prototypes = CCountedSign::alive;
    const CK_SESSION_HANDLE h = Open();
    StartSign(h, 0);
    // A running digest in a session of the other slot, so that finalising has sessions on both
    // slots and both kinds of operation to end.
    StartDigest(Open(RO, Slot2), 1);
    // Initialisations are counted: this second one and the C_Finalize after it cancel out, and the
    // session and its signature must come through unchanged.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_TRUE(globalSessionManager->IsValidSession(h));
    // Just the signature shows in this count; the digest is of another class.
    EXPECT_EQ(CCountedSign::alive, prototypes + 1);

    // Undoes the initialisation made by the fixture, and so is the last one.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_FALSE(globalSessionManager->IsValidSession(h));
    EXPECT_EQ(CCountedSign::alive, prototypes);
    // Serves two ends: the old handle is tried against a running library, where not being
    // initialised cannot be the reason for the refusal, and TearDown finds a library to finalise.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
}

// A response is checked by its credential and never kept, whatever the
// template and the credential: it never reads back, and afterwards the token
// counts as logged in exactly when the slot's sessions do.
struct ResponseCase
{
    const char* name;
    // The kind of credential added to the slot. It decides whether a right response logs in the
    // user, the SO or nobody.
    CK_ULONG role;
    // False makes the slot answer the reading of the role with CKR_DEVICE_ERROR. The library then
    // cannot tell what the response is for and refuses the template, even though the PIN is right.
    bool roleReadable;
    std::vector<std::string> responseAndMore; // the response, then labels
    CK_RV rv;
    // The state expected of the session after the call. It also gives the expected login of the
    // token: logged in for any state but the public one.
    CK_STATE state;
};

TEST_F(SlotFunctions, ResponsesAreNeverKeptAndLoginStatesAgree)
{
    // The rows with a label carry the right response and are refused all the same, because a
    // response must stand alone in its template. The wrong SO PIN is the user's PIN, so a check
    // against the wrong role would show.
    const ResponseCase cases[] = {
        {"user PIN", CKAID_USER_PIN, true, {"1234"}, CKR_OK, CKS_RW_USER_FUNCTIONS},
        {"wrong user PIN", CKAID_USER_PIN, true, {"0000"}, CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
        {"SO PIN", CKAID_SO_PIN, true, {"87654321"}, CKR_OK, CKS_RW_SO_FUNCTIONS},
        {"wrong SO PIN", CKAID_SO_PIN, true, {"1234"}, CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
        {"with a label",
         CKAID_USER_PIN,
         true,
         {"1234", "label"},
         CKR_TEMPLATE_INCONSISTENT,
         CKS_RW_PUBLIC_SESSION},
        {"role unreadable",
         CKAID_USER_PIN,
         false,
         {"1234"},
         CKR_TEMPLATE_INCONSISTENT,
         CKS_RW_PUBLIC_SESSION},
        // The double's authentication key logs its token in; that is no login
        // of the sessions, so the token forgets it.
        {"authentication key", CKAID_AUTH_KEY, true, {"1234"}, CKR_OK, CKS_RW_PUBLIC_SESSION},
        {"authentication key with a label",
         CKAID_AUTH_KEY,
         true,
         {"1234", "label"},
         CKR_TEMPLATE_INCONSISTENT,
         CKS_RW_PUBLIC_SESSION},
    };
    for (const ResponseCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fresh();
        CPkcs11Object* credential = slot->AddCredential(c.role);
        slot->roleReadResult = c.roleReadable ? CKR_OK : CKR_DEVICE_ERROR;
        const CK_SESSION_HANDLE h = Open(RW);
        // The entries point into the strings of the case, which live as long as the array of
        // cases. The response comes first, and any further strings follow as labels.
        std::vector<CK_ATTRIBUTE> tmpl = {
            TemplateEntry(CKA_CRED_RESPONSE, c.responseAndMore[0].data(), c.responseAndMore[0].size())};
        for (size_t i = 1; i < c.responseAndMore.size(); ++i)
            tmpl.push_back(
                TemplateEntry(CKA_LABEL, c.responseAndMore[i].data(), c.responseAndMore[i].size()));
        EXPECT_EQ(C_SetAttributeValue(h, credential->Handle(), tmpl.data(), tmpl.size()), c.rv);
        // Read after the call through the same session. State and the token's own view on the next
        // line must agree, also where the response was refused.
        EXPECT_EQ(State(h), c.state);
        EXPECT_EQ(slot->IsTokenLoggedIn(), c.state != CKS_RW_PUBLIC_SESSION);
        // Not even the library's own reads find it.
        CK_ATTRIBUTE stored = TemplateEntry(CKA_CRED_RESPONSE, nullptr, 0);
        // A length of 0 with CKR_OK means that the attribute exists and is empty. This read goes
        // to the object itself, past the checks of C_GetAttributeValue.
        ASSERT_EQ(credential->GetAttributeValueRef(&stored, 1), CKR_OK);
        EXPECT_EQ(stored.ulValueLen, 0u);
        // The role can be read again, so the refusal below is about the response and not about an
        // unreadable role.
        slot->roleReadResult = CKR_OK;
        char buffer[16];
        // With 16 bytes there is room for the longest response used here, 8 bytes, so the buffer's
        // size cannot be the reason for the refusal.
        CK_ATTRIBUTE read = TemplateEntry(CKA_CRED_RESPONSE, buffer, sizeof buffer);
        EXPECT_EQ(C_GetAttributeValue(h, credential->Handle(), &read, 1), CKR_ATTRIBUTE_SENSITIVE);
        EXPECT_EQ(read.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        if (c.state != CKS_RW_PUBLIC_SESSION)
        {
            // Checks that the token was logged in as the right user, which the yes or no of
            // IsTokenLoggedIn does not tell.
            EXPECT_EQ(slot->currentUser, c.role == CKAID_SO_PIN ? CKU_SO : CKU_USER);
        }
    }
}

// PKCS#11 hides private objects from sessions that are not logged in, by
// search and by handle alike.
TEST_F(SlotFunctions, PrivateObjectsExistOnlyForALoggedInSession)
{
    // A function that reaches an object by its handle, wrapped so that the loops below can run all
    // four in the same way.
    struct ByHandle
    {
        const char* name;
        std::function<CK_RV(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> run;
    };
    const ByHandle functions[] = {
        {"GetObjectSize",
         [](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
         {
             CK_ULONG size;
             return C_GetObjectSize(h, o, &size);
         }},
        {"GetAttributeValue",
         [](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
         {
             // A null buffer asks for the length alone, which is enough to learn whether the
             // object can be reached.
             CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, nullptr, 0);
             return C_GetAttributeValue(h, o, &a, 1);
         }},
        {"SetAttributeValue",
         [](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
         {
             CK_ATTRIBUTE a = TemplateEntry(CKA_LABEL, "y", 1);
             return C_SetAttributeValue(h, o, &a, 1);
         }},
        {"DestroyObject", [](CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) { return C_DestroyObject(h, o); }},
    };
    for (const ByHandle& f : functions)
        for (bool isPrivate : {false, true})
            for (bool loggedIn : {false, true})
            {
                // Four functions, private or public, logged in or out make 16 rounds; the name
                // built here tells which one failed.
                SCOPED_TRACE(std::string(f.name) + (isPrivate ? " private" : " public") +
                             (loggedIn ? " logged in" : " logged out"));
                // A new library for each round, since DestroyObject removes the object and a login
                // would carry over to the next.
                Fresh();
                const CK_SESSION_HANDLE h = Open();
                // Added before the login, so that the object is on the slot in the rounds without
                // one too. There it is hidden, not absent.
                const CK_OBJECT_HANDLE token = slot->AddTokenObject(isPrivate);
                if (loggedIn)
                {
                    ASSERT_EQ(C_Login(h, CKU_USER, P("1234"), 4), CKR_OK);
                }
                // The token itself may still count as logged in: the session decides.
                slot->loggedIn = CKU_USER;
                // One combination in four is refused, and with the code for a handle that does not
                // exist, so that the caller does not learn that there is a private object.
                const CK_RV expected = isPrivate && !loggedIn ? CKR_OBJECT_HANDLE_INVALID : CKR_OK;
                EXPECT_EQ(f.run(h, token), expected);
                if (expected != CKR_OK)
                {
                    // Untouched, too.
                    CPkcs11Object* object = slot->GetCryptokiObject(token);
                    // Looked up in the slot directly, past the session's check. The object must
                    // still be there, which shows that a refused C_DestroyObject removed nothing.
                    ASSERT_NE(object, nullptr);
                    CK_ATTRIBUTE label = TemplateEntry(CKA_LABEL, nullptr, 0);
                    ASSERT_EQ(object->GetAttributeValueRef(&label, 1), CKR_OK);
                    // The object starts without a label; a length of 1 here would mean that the
                    // refused C_SetAttributeValue had stored its "y".
                    EXPECT_EQ(label.ulValueLen, 0u);
                }
            }
}

// A login that times out ends as a logout does: the private objects go.
TEST_F(SlotFunctions, ALoginTimeOutUnloadsThePrivateObjects)
{
    // Adds one private and one public object under a login, lets the login time out and looks at
    // both through the session and in the slot.
    const CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(C_Login(h, CKU_USER, P("1234"), 4), CKR_OK);
    const CK_OBJECT_HANDLE privateObject = slot->AddTokenObject(true);
    const CK_OBJECT_HANDLE publicObject = slot->AddTokenObject(false);
    slot->timedOut = true;
    CK_ULONG size = 0;
    // The call that notices the time-out must already refuse the private object, even though the
    // session was logged in when the call began.
    EXPECT_EQ(C_GetObjectSize(h, privateObject, &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(State(h), CKS_RW_PUBLIC_SESSION);
    // Gone from the slot's memory, not merely hidden from the session.
    EXPECT_EQ(slot->GetCryptokiObject(privateObject), nullptr);
    EXPECT_NE(slot->GetCryptokiObject(publicObject), nullptr);
    // The time-out ends the login and not the session: the public object can still be read with
    // the same handle while timedOut stays set.
    EXPECT_EQ(C_GetObjectSize(h, publicObject, &size), CKR_OK);
}

// A value the token refuses to store is not kept in memory either.
TEST_F(SlotFunctions, ARefusedStoreKeepsTheOldValue)
{
    // Stores one label, makes the token refuse the next one and reads the label back.
    const CK_SESSION_HANDLE h = Open();
    const CK_OBJECT_HANDLE o = slot->AddTokenObject(false);
    CK_ATTRIBUTE label = TemplateEntry(CKA_LABEL, "first", 5);
    ASSERT_EQ(C_SetAttributeValue(h, o, &label, 1), CKR_OK);
    // Set after the first store, which had to succeed to leave an old value behind.
    slot->storeResult = CKR_DEVICE_MEMORY;
    label = TemplateEntry(CKA_LABEL, "second", 6);
    EXPECT_EQ(C_SetAttributeValue(h, o, &label, 1), CKR_DEVICE_MEMORY);
    // The access of the session is judged first: the answer is CKR_SESSION_READ_ONLY and not the
    // token's CKR_DEVICE_MEMORY.
    EXPECT_EQ(C_SetAttributeValue(Open(RO), o, &label, 1), CKR_SESSION_READ_ONLY);
    char buffer[16];
    CK_ATTRIBUTE read = TemplateEntry(CKA_LABEL, buffer, sizeof buffer);
    ASSERT_EQ(C_GetAttributeValue(h, o, &read, 1), CKR_OK);
    // The length comes from the call, as the buffer has no terminator. Had the refused value been
    // kept, it would be the six bytes of "second".
    EXPECT_EQ(std::string(buffer, read.ulValueLen), "first");
}

// Sessions of a created slot run under another mutex than the global one:
// the table stays whole when both reach it at once.
TEST(SessionTable, OpensAndClosesFromSeveralThreadsAtOnce)
{
    // A table of its own, not the library's, so that nothing but the four threads works on it.
    CSessionManager table;
    // Atomic because all the threads may set it. It stands for a lost session or a wrong count as
    // well as for an index given out twice.
    std::atomic<bool> duplicate{false};
    std::vector<std::thread> threads;
    // Four slots with 30 sessions each make at most 120 at a time, under the limit of 126, so an
    // intact table has room for every open.
    for (CK_SLOT_ID slotID : {0xCD01UL, 0xCD02UL, 0xAE70UL, 0xAE71UL})
    {
        // The slot ID is captured by value, because the loop variable changes while the threads
        // run; the rest is captured by reference and has to outlive them.
        threads.emplace_back(
            [&, slotID]
            {
                for (int round = 0; round < 200; ++round)
                {
                    std::vector<CK_ULONG> mine;
                    for (int i = 0; i < 30; ++i)
                    {
                        CK_ULONG index = 0;
                        if (table.OpenSession(slotID, RW, &index) == CKR_OK)
                            mine.push_back(index);
                    }
                    for (CK_ULONG index : mine)
                    {
                        // A handle joins the slot ID and the index. If two threads got the same
                        // index, the entry could match the slot of just one of them, and the other
                        // would find its handle invalid.
                        const CK_SESSION_HANDLE h = CSessionManager::MakeHandle(slotID, index);
                        if (!table.IsValidSession(h))
                            duplicate = true;
                    }
                    // No other thread uses this slot ID, so the count has to equal this thread's
                    // own list at any moment, whatever the others are doing.
                    if (table.GetSessionCount(slotID) != mine.size())
                        duplicate = true;
                    // Must close the sessions of this slot alone; a close that went too far would
                    // make another thread's handles invalid.
                    table.CloseAllSessions(slotID);
                }
            });
    }
    // All threads have to end before the flag is read and before the table they refer to goes out
    // of scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(duplicate);
    for (CK_SLOT_ID slotID : {0xCD01UL, 0xCD02UL, 0xAE70UL, 0xAE71UL})
        EXPECT_EQ(table.GetSessionCount(slotID), 0u);
}
} // namespace

namespace
{
// Two slots that show one token (as a created slot and its reader's slot do)
// share the login: logging in or out through one moves the sessions of both,
// and the token stays logged in while either has a session.
TEST_F(SlotFunctions, SlotsThatShowTheSameTokenShareItsLogin)
{
    CTestTokenSlot* twin = manager->slots[1];
    // The equal description is what makes the two slots count as showing the same token; until
    // here they are independent.
    twin->SlotInfo().description = slot->SlotInfo().description;
    const CK_SESSION_HANDLE a = Open(RW, Slot1);
    const CK_SESSION_HANDLE b = Open(RO, Slot2);

    ASSERT_EQ(C_Login(a, CKU_USER, P("1234"), 4), CKR_OK);
    EXPECT_EQ(State(b), CKS_RO_USER_FUNCTIONS);
    // The login went in through Slot1, but the second slot's own record has it too, so calls
    // through either slot find the token logged in.
    EXPECT_EQ(twin->loggedIn, CKU_USER);

    ASSERT_EQ(C_CloseSession(a), CKR_OK);
    // a was the last session of Slot1, which alone would log the token out; b on Slot2 keeps the
    // login.
    EXPECT_EQ(slot->loggedIn, CKU_USER);
    // The first session of a slot takes over the login of its twin.
    const CK_SESSION_HANDLE c = Open(RW, Slot1);
    // C_Login was not called for this session: the login was copied from the other slot when it
    // opened.
    EXPECT_EQ(State(c), CKS_RW_USER_FUNCTIONS);

    ASSERT_EQ(C_Logout(c), CKR_OK);
    EXPECT_EQ(State(b), CKS_RO_PUBLIC_SESSION);
    // The logout through Slot1 reached the second slot as well, in its sessions and in its token
    // record.
    EXPECT_EQ(twin->loggedIn, ~0UL);

    // A failed copy of the login closes the new session again.
    ASSERT_EQ(C_CloseAllSessions(Slot2), CKR_OK);
    // Set on the first slot, although the open is on Slot2.
    slot->copyResult = false;
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(Slot2, RW, nullptr, nullptr, &h), CKR_FUNCTION_FAILED);
    // The session was already in the table when the copy failed; left there, it would count for
    // the slot without the caller having its handle.
    EXPECT_EQ(globalSessionManager->GetSessionCount(Slot2), 0u);
}

// Objects of created slots are made under their own mutexes: no two objects
// of the process ever get one handle.
TEST(ObjectHandles, StayUniqueWhenObjectsAreMadeFromSeveralThreads)
{
    // One list for each thread, all made before the threads start, so that the references stay
    // valid and no list is shared.
    std::vector<std::vector<CK_OBJECT_HANDLE>> handles(4);
    std::vector<std::thread> threads;
    for (auto& mine : handles)
        threads.emplace_back(
            [&mine]
            {
                // The object is a temporary that is gone after the statement, while its handle is
                // kept. So the test also requires that a handle is not given out again once its
                // object is destroyed.
                for (int i = 0; i < 2000; ++i)
                    mine.push_back(CPkcs11Object(0, CKO_DATA).Handle());
            });
    for (auto& thread : threads)
        thread.join();
    std::set<CK_OBJECT_HANDLE> all;
    for (const auto& mine : handles)
        all.insert(mine.begin(), mine.end());
    // A set holds equal values once, so a single repeated handle would leave fewer than 8000.
    EXPECT_EQ(all.size(), 4u * 2000u);
}

// Takes a manager of one slot through its life: no slot before Initialize, one with the given ID
// after it, none after Finalize. The ID 44656 is 0xAE70, one of the IDs in the session table test
// above.
TEST(SingleSlotManager, ItsOneSlotHasTheCreatedSlotsID)
{
    CSingleSlotManager single("Reader X", 44656);
    EXPECT_EQ(single.GetTokenSlot(), nullptr);
    ASSERT_TRUE(single.Initialize());
    CTokenSlot* slot = single.GetTokenSlot();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->GetSlotID(), 44656u);
    EXPECT_TRUE(single.IsSlotPresent(44656));
    EXPECT_FALSE(single.IsSlotPresent(0xCD01));
    CK_SLOT_INFO info;
    ASSERT_EQ(single.GetSlotInfo(44656, &info), CKR_OK);
    // PKCS#11 pads the description with blanks and does not end it with a zero, so just the eight
    // characters of the name are compared.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 8), "Reader X");
    single.Finalize();
    // The slot pointer taken above must not be used from here on.
    EXPECT_EQ(single.GetTokenSlot(), nullptr);
}
} // namespace

} // namespace slot_functions_test

#undef ROW
