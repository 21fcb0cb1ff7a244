// A token slot for the frame's tests: a token whose state the test sets, with
// PINs, a session-object store, a user-PIN credential that logs in by
// response, a digest and a signing mechanism, and a record of what the frame
// asked of it.
#pragma once

#include "Attribute.h"
#include "Mechanism.h"
#include "Pkcs11Object.h"
#include "Reader.h"
#include "Slot.h"
#include "SlotManager.h"
#include "dunvale_vendor.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace testslot
{
// A digest whose state is a running byte sum, saved and restored as the
// operation state of the base class plus one word.
class CSumDigest : public CMechanism
{
  public:
    // The two zeros are the key size range, since a digest has no key, and CKF_DIGEST is the
    // single flag.
    CSumDigest() : CMechanism(0, 0, CKF_DIGEST) {}
    CK_MECHANISM_TYPE GetType() const override { return CKM_SHA_1; }
    // The clone begins with a sum of 0, whatever this instance has counted, because the copy
    // constructor below hands over the base part alone.
    CMechanism* Clone() const override { return new CSumDigest(*this); }
    CK_RV DigestUpdate(const CK_BYTE* part, CK_ULONG len) override
    {
        // The sum ignores the order of the bytes and wraps at the width of CK_ULONG. The parts "a"
        // and "b" give 97 + 98 = 195, and so does the single part "ba".
        for (CK_ULONG i = 0; i < len; ++i)
            sum += part[i];
        return CKR_OK;
    }
    // Must equal the number of bytes GetOperationState writes, or a caller that sizes its buffer
    // by it gets too little room.
    CK_ULONG GetOperationStateLen() const override { return CMechanism::GetOperationStateLen() + sizeof sum; }
    CK_RV GetOperationState(CK_BYTE*& cursor) const override
    {
        // The base state goes first, and the sum follows wherever that call leaves the cursor. The
        // sum is written in the machine's own byte order.
        CMechanism::GetOperationState(cursor);
        std::memcpy(cursor, &sum, sizeof sum);
        cursor += sizeof sum;
        return CKR_OK;
    }
    CK_RV SetOperationState(const CK_BYTE*& cursor) override
    {
        // Reads in the order GetOperationState wrote: base state, then the sum. Swapping the two
        // would load the sum from bytes of the base state.
        CMechanism::SetOperationState(cursor);
        std::memcpy(&sum, cursor, sizeof sum);
        cursor += sizeof sum;
        return CKR_OK;
    }

    CK_ULONG sum = 0;

  private:
    // The sum is not in the initialiser list, so it takes its default of 0. The constructor is
    // private, which leaves Clone as the way to copy.
    CSumDigest(const CSumDigest& other) : CMechanism(other) {}
};

// Counts its clones, so that a test sees every operation end.
class CCountedSign : public CMechanism
{
  public:
    CCountedSign() : CMechanism(512, 4096, CKF_SIGN) { ++alive; }
    ~CCountedSign() override { --alive; }
    CK_MECHANISM_TYPE GetType() const override { return CKM_RSA_PKCS; }
    CMechanism* Clone() const override { return new CCountedSign(*this); }

    // One count for the whole program, including the instance that each test slot's constructor
    // makes. A test therefore compares with a count taken beforehand rather than with 0.
    static inline int alive = 0;

  private:
    // Written out because an implicit copy would not raise the count while its destructor would
    // still lower it, and the total would drift below the number of live instances.
    CCountedSign(const CCountedSign& other) : CMechanism(other) { ++alive; }
};

// Declared ahead because the credential storage keeps a reference to the slot. Its two method
// bodies use the slot's members and so come after the full class.
class CTestTokenSlot;

// A credential: writing CKA_CRED_RESPONSE checks the PIN; reading its role
// fails as the test says.
class CResponseStorage : public CAttributeStorage
{
  public:
    CResponseStorage(CPkcs11Object& object, CTestTokenSlot& slot) : CAttributeStorage(object), m_slot(slot) {}
    CK_RV StoreAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;
    CK_RV LoadAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) override;

  private:
    CTestTokenSlot& m_slot;
};

// Where a token object's values are kept on the token: it stores them or
// refuses them as the test says.
class CTokenStorage : public CAttributeStorage
{
  public:
    // The result is held by reference. A test that changes the slot's storeResult later changes
    // the answer of objects added earlier, and the referenced value must outlive this storage.
    CTokenStorage(CPkcs11Object& object, const CK_RV& storeResult)
        : CAttributeStorage(object), m_storeResult(storeResult)
    {
    }
    CK_RV StoreAttributeValue(const CK_ATTRIBUTE*, CK_ULONG) override { return m_storeResult; }
    CK_RV LoadAttributeValue(const CK_ATTRIBUTE*, CK_ULONG) override { return CKR_OK; }

  private:
    const CK_RV& m_storeResult;
};

// The public fields steer the answers, and calls records a selection of the requests in the order
// they came. PIN logins and credential responses both end in loggedIn, so either way in can be
// followed by the same Logout.
class CTestTokenSlot : public CTokenSlot
{
  public:
    CTestTokenSlot()
    {
        m_slotInfo.description = "Test Reader";
        m_slotInfo.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
        m_tokenInfo.label = "Test Token";
        m_tokenInfo.flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED;
        AppendMechanism(new CSumDigest);
        AppendMechanism(new CCountedSign);
    }

    // The token's state, set by the test.
    bool present = true;
    bool recognised = true;
    // A one-shot flag: the next recognition query reports it and clears it.
    bool recognisedAnew = false;
    bool initialised = true;
    bool operational = true;
    bool timedOut = false;
    bool protectedPath = false;
    std::string soPin = "87654321";
    std::string userPin = "1234";
    CK_RV logoutResult = CKR_OK;
    bool initialiseResult = true;
    bool copyResult = true;
    // A PIN change with a wrong old PIN sets this too. A later success does not clear it, so a
    // test that looks for 0 has to reset it.
    CK_ULONG deviceError = 0;
    CK_RV storeResult = CKR_OK;    // of the token objects' storage
    CK_RV roleReadResult = CKR_OK; // of reading a credential's role

    // What the frame asked.
    std::vector<std::string> calls;
    // CKU_SO is 0 in PKCS #11, so 0 cannot stand for nobody.
    CK_USER_TYPE loggedIn = ~0UL; // nobody
    // Kept apart from loggedIn: it shows what SetCurrentUser was told, and neither Login nor
    // Logout here touches it.
    CK_USER_TYPE currentUser = ~0UL;

    // A token object, private or public, as if loaded from the card.
    CK_OBJECT_HANDLE AddTokenObject(bool isPrivate)
    {
        // The session handle 0 marks an object that belongs to no session, as NewObject below does
        // for token objects.
        auto* object = new CPkcs11Object(0, CKO_DATA);
        object->SetTokenObject(true);
        object->SetAttributeBool(CKA_PRIVATE, isPrivate);
        object->SetAttributeStorage(std::make_unique<CTokenStorage>(*object, storeResult));
        AddObject(object);
        return object->Handle();
    }

    // Returns the object itself, so that a test can write the response attribute and thereby run
    // the PIN check in CheckResponse.
    CPkcs11Object* AddCredential(CK_ULONG role)
    {
        auto* object = new CPkcs11Object(0, CKO_AUTHENTICATION_OBJECT);
        object->SetTokenObject(true);
        object->SetAttributeLong(CKA_CRED_ROLE, role);
        // A null pointer with length 0 gives the credential an empty response from the start. The
        // storage is attached afterwards, so this first write cannot reach CheckResponse and count
        // as a login attempt.
        const CK_ATTRIBUTE empty = TemplateEntry(CKA_CRED_RESPONSE, nullptr, 0);
        object->SetAttributeValue(&empty, 1, false, false);
        object->SetAttributeStorage(std::make_unique<CResponseStorage>(*object, *this));
        AddObject(object);
        return object;
    }

    // The base part runs first, so it has been carried out even when the test asks for a failure.
    bool Initialize() override { return CSlot::Initialize() && initialiseResult; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override
    {
        calls.push_back("GetTokenInfo");
        return CTokenSlot::GetTokenInfo(info);
    }
    bool IsTokenPresent() override { return present; }
    bool IsTokenRecognized(bool& anew) override
    {
        // Reports the flag and then clears it, so of two queries in a row the first says true and
        // the second false. IsTokenConnectedAndRecognized uses up the same flag.
        anew = recognisedAnew;
        recognisedAnew = false;
        return recognised;
    }
    bool IsTokenConnectedAndRecognized(bool& anew) override { return IsTokenRecognized(anew); }
    bool IsTokenInitialized() override { return initialised; }
    bool IsTokenOperational() override { return initialised && operational; }
    CK_RV InitToken(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) override
    {
        calls.push_back("InitToken");
        return CKR_OK;
    }
    CK_RV LoginSO(CK_UTF8CHAR_PTR pin, CK_ULONG len) override { return Login(CKU_SO, soPin, pin, len); }
    CK_RV LoginUser(CK_UTF8CHAR_PTR pin, CK_ULONG len) override { return Login(CKU_USER, userPin, pin, len); }
    void SetCurrentUser(CK_USER_TYPE userType) override { currentUser = userType; }
    // A refused logout is recorded as well, but leaves the login state and the loaded objects as
    // they were.
    CK_RV Logout() override
    {
        calls.push_back("Logout");
        if (logoutResult == CKR_OK)
        {
            loggedIn = ~0UL;
            UnloadOnLogout();
        }
        return logoutResult;
    }
    // Replaces the user PIN without asking for a login or checking the length, so such rules have
    // to come from the caller.
    CK_RV InitPIN(CK_UTF8CHAR_PTR pin, CK_ULONG len) override
    {
        calls.push_back("InitPIN");
        userPin.assign(reinterpret_cast<const char*>(pin), len);
        return CKR_OK;
    }
    CK_RV SetSOPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) override
    {
        calls.push_back("SetSOPIN");
        return ChangePin(soPin, oldPin, oldLen, newPin, newLen);
    }
    CK_RV SetUserPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                     CK_ULONG newLen) override
    {
        calls.push_back("SetUserPIN");
        return ChangePin(userPin, oldPin, oldLen, newPin, newLen);
    }
    // Changes the user PIN just as SetUserPIN does; the recorded name is what tells the two apart.
    CK_RV SetSelectedPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                         CK_ULONG newLen) override
    {
        calls.push_back("SetSelectedPIN");
        return ChangePin(userPin, oldPin, oldLen, newPin, newLen);
    }
    // Both random calls report success and leave the buffer untouched, so a test cannot expect new
    // bytes in it.
    CK_RV SeedRandom(CK_BYTE_PTR, CK_ULONG) override { return CKR_OK; }
    CK_RV GenerateRandom(CK_BYTE_PTR, CK_ULONG) override { return CKR_OK; }
    bool HasProtectedAuthenticationPath() override { return protectedPath; }
    CK_ULONG GetDeviceError() override { return deviceError; }
    bool CopySlotCredentials(CTokenSlot* other) override
    {
        // A null pointer or a slot of another class fails the cast and gives false. On success the
        // login state alone goes over, from this slot to the other.
        auto* peer = dynamic_cast<CTestTokenSlot*>(other);
        if (!peer || !copyResult)
            return false;
        peer->loggedIn = loggedIn;
        return true;
    }

    void LoadTokenObjects(CK_OBJECT_CLASS, bool) override {}
    // Stays false although the token info carries CKF_LOGIN_REQUIRED; the two answers are
    // independent here.
    bool IsLoginRequired() override { return false; }
    bool HasTokenLoginTimedOut() override { return timedOut; }
    bool IsTokenLoggedIn() override { return loggedIn != ~0UL; }
    CK_RV NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE,
                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                    std::unique_ptr<CPkcs11Object>& object) override
    {
        // Without a class from the caller the template's class counts, and CKO_DATA if it has
        // none.
        if (objectClass == DV_UNKNOWN_VALUE)
            objectClass = GetObjectClass(pTemplate, ulCount, CKO_DATA);
        // A token object gets session handle 0 and a session object the caller's handle. A
        // template that does not say makes a session object.
        const bool token = GetTokenObject(pTemplate, ulCount, false);
        object = std::make_unique<CPkcs11Object>(token ? 0 : hSession, objectClass);
        return object->SetAttributeValue(pTemplate, ulCount, false, false);
    }
    CK_RV NewKeyPair(CK_SESSION_HANDLE, CK_KEY_TYPE, const CK_ATTRIBUTE*, CK_ULONG,
                     std::unique_ptr<CPkcs11Object>&, const CK_ATTRIBUTE*, CK_ULONG,
                     std::unique_ptr<CPkcs11Object>&) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV NewPrivateKey(CK_SESSION_HANDLE, CK_KEY_TYPE, const CK_ATTRIBUTE*, CK_ULONG,
                        std::unique_ptr<CPkcs11Object>&) override
    {
        return CKR_FUNCTION_NOT_SUPPORTED;
    }
    CK_RV DestroyTokenObject(CPkcs11Object*) override { return CKR_OK; }

    // The credential's check of a response.
    CK_RV CheckResponse(CK_ULONG role, const CK_ATTRIBUTE& response)
    {
        // Roles other than CKAID_SO_PIN are checked against the user PIN and log in as CKU_USER.
        const std::string& pin = role == CKAID_SO_PIN ? soPin : userPin;
        if (std::string(static_cast<const char*>(response.pValue), response.ulValueLen) != pin)
            return CKR_PIN_INCORRECT;
        loggedIn = role == CKAID_SO_PIN ? CKU_SO : CKU_USER;
        return CKR_OK;
    }

  private:
    CK_RV Login(CK_USER_TYPE userType, const std::string& pin, CK_UTF8CHAR_PTR given, CK_ULONG len)
    {
        calls.push_back(userType == CKU_SO ? "LoginSO" : "LoginUser");
        // With a protected path and no PIN given, the expected PIN takes its place, as if typed at
        // the reader, and the login succeeds. The comma keeps both assignments under the
        // condition.
        if (!given && protectedPath)
            given = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), len = pin.size();
        // Length and bytes must both match: "1234" with length 3 is refused.
        if (std::string(reinterpret_cast<const char*>(given), len) != pin)
            return CKR_PIN_INCORRECT;
        loggedIn = userType;
        return CKR_OK;
    }
    // A wrong old PIN leaves the stored one in place and sets the device error. Neither outcome
    // changes who is logged in.
    CK_RV ChangePin(std::string& pin, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                    CK_ULONG newLen)
    {
        if (std::string(reinterpret_cast<const char*>(oldPin), oldLen) != pin)
        {
            deviceError = 0x63C2;
            return CKR_PIN_INCORRECT;
        }
        pin.assign(reinterpret_cast<const char*>(newPin), newLen);
        return CKR_OK;
    }
};

// A template without a response is accepted and logs nobody in. The role comes from the object,
// not from the template being written.
inline CK_RV CResponseStorage::StoreAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    const CK_ATTRIBUTE* response = GetAttributePtr(pTemplate, ulCount, CKA_CRED_RESPONSE);
    if (!response)
        return CKR_OK;
    return m_slot.CheckResponse(Object().GetAttributeLong(CKA_CRED_ROLE, 0), *response);
}

// The test's error shows up when the role is among the requested attributes; reads of others
// succeed.
inline CK_RV CResponseStorage::LoadAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    return GetAttributePtr(pTemplate, ulCount, CKA_CRED_ROLE) ? m_slot.roleReadResult : CKR_OK;
}

// A manager of test slots, one reader each, numbered from 0xCD01.
class CTestSlotManager : public CSlotManager
{
  public:
    // Readers and slots are made in step, so slots[i] is the slot described as "Test Reader i".
    // The vector holds plain pointers for the test's use and frees nothing.
    explicit CTestSlotManager(int count)
    {
        for (int i = 0; i < count; ++i)
        {
            auto* reader = new CReader;
            auto* slot = new CTestTokenSlot;
            slot->SlotInfo().description = CBinString(("Test Reader " + std::to_string(i)).c_str());
            reader->AppendSlot(slot);
            slots.push_back(slot);
            AppendReader(reader);
        }
    }
    std::vector<CTestTokenSlot*> slots;
};
} // namespace testslot
