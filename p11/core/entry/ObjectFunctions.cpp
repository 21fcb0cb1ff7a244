// Object functions, and the login by response: writing the response attribute
// of a credential object logs the session in. The response itself is never
// kept: the credential checks it and it is gone.
#include "Attribute.h"
#include "CallFrame.h"
#include "CreatedSlots.h"
#include "ObjectFunctions.h"
#include "Pkcs11Api.h"
#include "Pkcs11Object.h"
#include "SessionManager.h"
#include "SharedLogin.h"
#include "Slot.h"
#include "SlotManager.h"
#include "dunvale_vendor.h"

#include <algorithm>
#include <vector>

bool P11GetObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CPkcs11Object** out)
{
    const CK_SLOT_ID slotID = CSessionManager::SlotOfHandle(hSession);
    CSlotManager* manager = SlotManagerForSlotID(slotID);
    CPkcs11Object* object =
        manager && manager->IsSlotPresent(slotID) ? manager->GetObject(slotID, hObject) : nullptr;
    // A private object does not exist for a session that is not logged in.
    if (object && object->IsPrivate() && globalSessionManager->IsPublicSession(hSession))
        object = nullptr;
    if (object && out)
        *out = object;
    return object != nullptr;
}

CK_RV P11CreateObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                      const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    const CK_SLOT_ID slotID = CSessionManager::SlotOfHandle(hSession);
    return SlotManagerForSlotID(slotID)->CreateObject(slotID, hSession, objectClass, keyType, pTemplate,
                                                      ulCount, phObject);
}

CK_RV P11DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    const CK_SLOT_ID slotID = CSessionManager::SlotOfHandle(hSession);
    return SlotManagerForSlotID(slotID)->DestroyObject(slotID, hObject);
}

namespace
{
// The role of a credential object; false when it cannot be read.
bool ReadCredentialRole(CPkcs11Object* object, CK_ULONG* role)
{
    CK_ATTRIBUTE attribute = TemplateEntry(CKA_CRED_ROLE, role, sizeof *role);
    return object->GetAttributeValueViaStorage(&attribute, 1) == CKR_OK &&
           attribute.ulValueLen == sizeof *role;
}

// The slot's sessions and its token agree on whether anyone is logged in:
// sessions of a token that forgot its login become public, and a token that
// counts as logged in while every session is public forgets that login.
void KeepLoginStatesTogether(CK_SESSION_HANDLE hSession, CSlotManager* manager)
{
    const CK_SLOT_ID slot = CSessionManager::SlotOfHandle(hSession);
    const bool sessionsLoggedIn = !globalSessionManager->IsPublicSession(hSession);
    if (sessionsLoggedIn != manager->IsTokenLoggedIn(slot))
    {
        if (sessionsLoggedIn)
            globalSessionManager->LogoutSlot(slot);
        else
            manager->Logout(slot);
    }
}

CK_RV LoginByResponse(CK_SESSION_HANDLE hSession, CSlotManager* manager, CPkcs11Object* object, CK_ULONG role,
                      const CK_ATTRIBUTE& response)
{
    const CK_SLOT_ID slot = CSessionManager::SlotOfHandle(hSession);
    if (!globalSessionManager->IsPublicSession(hSession) && !manager->IsTokenLoggedIn(slot))
        globalSessionManager->LogoutSlot(slot);
    CK_USER_TYPE userType;
    if (role == CKAID_SO_PIN)
        userType = CKU_SO;
    else if (role == CKAID_USER_PIN)
        userType = CKU_USER;
    else
        return CKR_USER_TYPE_INVALID;
    if (CK_RV rv = globalSessionManager->Login(hSession, userType))
        return rv;
    CK_TOKEN_INFO info{};
    manager->GetTokenInfo(slot, &info);
    CK_RV rv = CKR_PIN_EXPIRED;
    if (!(info.flags & CKF_USER_PIN_TO_BE_CHANGED))
    {
        rv = object->SubmitWriteOnlyValue(response);
        manager->SetCurrentUser(slot, userType);
    }
    if (rv != CKR_OK)
    {
        globalSessionManager->LogoutSlot(slot);
        KeepLoginStatesTogether(hSession, manager);
        return rv;
    }
    P11ShareLogin(slot, userType);
    return CKR_OK;
}

// An authentication key's response is one factor of a login, checked by the
// credential; it logs nobody in by itself.
CK_RV RespondToAuthenticationKey(CK_SESSION_HANDLE hSession, CSlotManager* manager, CPkcs11Object* object,
                                 const CK_ATTRIBUTE& response)
{
    const CK_RV rv = object->SubmitWriteOnlyValue(response);
    KeepLoginStatesTogether(hSession, manager);
    return rv;
}
} // namespace

CK_RV pkcs11api::C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phObject)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pTemplate || !phObject)
        return CKR_ARGUMENTS_BAD;
    if (!BooleansWellFormed(pTemplate, ulCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (GetTokenObject(pTemplate, ulCount, false) && globalSessionManager->IsReadOnlySession(hSession))
        return CKR_SESSION_READ_ONLY;
    return P11CreateObject(hSession, DV_UNKNOWN_VALUE, DV_UNKNOWN_VALUE, pTemplate, ulCount, phObject);
}

CK_RV pkcs11api::C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    CPkcs11Object* object = nullptr;
    if (!P11GetObject(hSession, hObject, &object))
        return CKR_OBJECT_HANDLE_INVALID;
    if (object->IsTokenObject() && globalSessionManager->IsReadOnlySession(hSession))
        return CKR_SESSION_READ_ONLY;
    return frame.Outcome(P11DestroyObject(hSession, hObject));
}

CK_RV pkcs11api::C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pulSize)
        return CKR_ARGUMENTS_BAD;
    CPkcs11Object* object = nullptr;
    if (!P11GetObject(hSession, hObject, &object))
        return CKR_OBJECT_HANDLE_INVALID;
    *pulSize = object->GetSize();
    return CKR_OK;
}

CK_RV pkcs11api::C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pTemplate)
        return CKR_ARGUMENTS_BAD;
    CPkcs11Object* object = nullptr;
    if (!P11GetObject(hSession, hObject, &object))
        return CKR_OBJECT_HANDLE_INVALID;
    CTokenSlot* token = frame.SlotManager()->GetSlot(frame.SlotID());
    const CK_OBJECT_CLASS objectClass = object->GetObjectClass();
    const CK_ATTRIBUTE* value = GetAttributePtr(pTemplate, ulCount, CKA_VALUE);
    // A value handed out is the card's: another process may have changed or deleted the object
    // since it was loaded, and its handle then goes with it. A length alone is not followed: the
    // call that takes the value after it is.
    if (!token || !object->IsTokenObject() || !object->IsStoredOnToken() ||
        (objectClass != CKO_DATA && objectClass != CKO_CERTIFICATE) || !value || !value->pValue)
        return object->GetAttributeValueViaStorage(pTemplate, ulCount);
    const CK_ATTRIBUTE concerned = TemplateEntry(CKA_CLASS, &objectClass, sizeof objectClass);
    return token->WithTokenFollowed(&concerned, 1,
                                    [&]() -> CK_RV
                                    {
                                        if (!P11GetObject(hSession, hObject, &object))
                                            return CKR_OBJECT_HANDLE_INVALID;
                                        return object->GetAttributeValueViaStorage(pTemplate, ulCount);
                                    });
}

CK_RV pkcs11api::C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pTemplate)
        return CKR_ARGUMENTS_BAD;
    CPkcs11Object* object = nullptr;
    if (!P11GetObject(hSession, hObject, &object))
        return CKR_OBJECT_HANDLE_INVALID;
    if (!BooleansWellFormed(pTemplate, ulCount))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_ULONG role = 0;
    const bool roleRead = ReadCredentialRole(object, &role);
    if (ulCount == 1 && pTemplate[0].type == CKA_CRED_RESPONSE && roleRead)
    {
        if (role == CKAID_AUTH_KEY)
            return RespondToAuthenticationKey(hSession, frame.SlotManager(), object, pTemplate[0]);
        return LoginByResponse(hSession, frame.SlotManager(), object, role, pTemplate[0]);
    }
    // Any other template is an ordinary write, which refuses a response.
    if (object->IsTokenObject() && globalSessionManager->IsReadOnlySession(hSession))
        return CKR_SESSION_READ_ONLY;
    return frame.Outcome(object->SetAttributeValueViaStorage(pTemplate, ulCount));
}

CK_RV pkcs11api::C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!pTemplate && ulCount != 0)
        return CKR_ARGUMENTS_BAD;
    if (globalSessionManager->IsFindActive(hSession))
        return CKR_OPERATION_ACTIVE;
    // The search finds what the card holds now: what others wrote or deleted since the objects
    // were loaded is followed first.
    std::vector<CK_OBJECT_HANDLE> usable;
    const auto search = [&]() -> CK_RV
    {
        CK_OBJECT_HANDLE* handles = nullptr;
        CK_ULONG found = 0;
        if (CK_RV rv =
                frame.SlotManager()->QueryObjects(frame.SlotID(), pTemplate, ulCount, &handles, &found))
            return rv;
        // The slot's login may outlive the session's (a login that failed half way): a session that
        // is not logged in finds no private object, as it can use none.
        if (handles)
            for (CK_ULONG i = 0; i < found; ++i)
                if (P11GetObject(hSession, handles[i], nullptr))
                    usable.push_back(handles[i]);
        return CKR_OK;
    };
    CTokenSlot* token = frame.SlotManager()->GetSlot(frame.SlotID());
    if (CK_RV rv = token ? token->WithTokenFollowed(pTemplate, ulCount, search) : search())
        return rv;
    // A login the search's card locks dropped took the private objects with it: the public ones
    // are what the session, public now, finds.
    if (frame.SettleLostLogin())
        usable.erase(std::remove_if(usable.begin(), usable.end(),
                                    [hSession](CK_OBJECT_HANDLE h)
                                    { return !P11GetObject(hSession, h, nullptr); }),
                     usable.end());
    globalSessionManager->FindObjectsInit(hSession, usable.data(), usable.size());
    return CKR_OK;
}

CK_RV pkcs11api::C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                               CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!phObject || !pulObjectCount)
        return CKR_ARGUMENTS_BAD;
    if (!globalSessionManager->IsFindActive(hSession))
        return CKR_OPERATION_NOT_INITIALIZED;
    globalSessionManager->FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount);
    return CKR_OK;
}

CK_RV pkcs11api::C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    CCallFrame frame(0, hSession);
    if (CK_RV rv = frame.CheckSession(hSession))
        return rv;
    if (!globalSessionManager->IsFindActive(hSession))
        return CKR_OPERATION_NOT_INITIALIZED;
    globalSessionManager->FindObjectsFinal(hSession);
    return CKR_OK;
}
