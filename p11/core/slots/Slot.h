// The token-slot interface: the only way in which the frame reaches a token.
// CSlot is what a slot ID stands for; CTokenSlot adds the token's object store.
#pragma once

#include <functional>

#include "Info.h"
#include "Mechanism.h"
#include "RingLink.h"
#include "Token.h"
#include "pkcs11.h"

class CTokenSlot;

class CSlot : public CRingLink<CSlot>
{
  public:
    // The ID a slot has until a slot manager numbers it.
    static constexpr CK_SLOT_ID UnnumberedSlotID = 0xCD00;

    CSlot();
    // Unlinks the slot from its manager's list and destroys its prototypes.
    virtual ~CSlot();
    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    virtual bool Initialize();
    virtual void Finalize();
    virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
    virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
    // Takes ownership; prototypes are reported and searched in this order.
    virtual void AppendMechanism(CMechanism* mechanism);
    virtual CMechanism* CreateMechanismClone(CK_MECHANISM_TYPE type);
    virtual void DestroyMechanismClone(CMechanism* clone);
    virtual void DestroyAllMechanisms();
    virtual CK_SLOT_ID GetSlotID() const;
    virtual void SetSlotID(CK_SLOT_ID slotID);
    virtual CK_RV GetSlotInfo(CK_SLOT_INFO* info);

    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info) = 0;
    virtual bool IsTokenPresent() = 0;
    // recognisedAnew: the card was recognised during this very call (newly
    // inserted, replaced or reconnected); sessions opened before belong to
    // another token.
    virtual bool IsTokenRecognized(bool& recognisedAnew) = 0;
    // As IsTokenRecognized, after first noticing a stale connection to the card.
    virtual bool IsTokenConnectedAndRecognized(bool& recognisedAnew) = 0;
    virtual bool IsTokenInitialized() = 0;
    virtual bool IsTokenOperational() = 0;
    // A card command of the last call found the card gone (not a failure the card answered).
    virtual bool IsTokenTakenOut() { return false; }
    // Once after a card lock dropped the login, because the card showed that the PIN may have
    // changed since (another process) or refused the PIN the login stood on: what the call that
    // needed the login answers; the private objects have left memory then. CKR_OK: none lost.
    virtual CK_RV TakeLostLogin() { return CKR_OK; }
    // Without the card: drops a login that this process can already tell has ended (another
    // process of the user changed the PIN), so that TakeLostLogin gives it.
    virtual void NoticeEndedLogin() {}
    virtual CK_RV InitToken(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label32) = 0;
    virtual CK_RV LoginSO(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) = 0;
    virtual CK_RV LoginUser(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) = 0;
    // Who is logged in after a login by response.
    virtual void SetCurrentUser(CK_USER_TYPE userType) = 0;
    virtual CK_RV Logout() = 0;
    virtual CK_RV InitPIN(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) = 0;
    virtual CK_RV SetSOPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                           CK_ULONG newLen) = 0;
    virtual CK_RV SetUserPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                             CK_ULONG newLen) = 0;
    // Changes the PIN of the credential selected through its vendor attribute.
    virtual CK_RV SetSelectedPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                                 CK_ULONG newLen) = 0;
    // Class and key type DV_UNKNOWN_VALUE: the template supplies them.
    virtual CK_RV CreateObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                               const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phObject) = 0;
    virtual CK_RV CreateKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                                CK_OBJECT_HANDLE_PTR phPublicKey, const CK_ATTRIBUTE* pPrivateTemplate,
                                CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE_PTR phPrivateKey) = 0;
    virtual CK_RV DestroyObject(CK_OBJECT_HANDLE hObject) = 0;
    virtual void UnloadSessionObjects(CK_SESSION_HANDLE hSession) = 0;
    virtual void UnloadAllSessionObjects() = 0;
    // The handles stay owned by the slot: callers copy them at once.
    virtual CK_RV QueryObjects(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE** pphObjects,
                               CK_ULONG* pulFound) = 0;
    virtual CPkcs11Object* GetCryptokiObject(CK_OBJECT_HANDLE hObject) = 0;
    virtual CK_RV SeedRandom(CK_BYTE_PTR data, CK_ULONG len) = 0;
    virtual CK_RV GenerateRandom(CK_BYTE_PTR data, CK_ULONG len) = 0;

    CSlotInfo& SlotInfo() { return m_slotInfo; }
    // Read and clear.
    bool HadEvents();
    void SetHadEvents(bool hadEvents) { m_hadEvents = hadEvents; }

  protected:
    CSlotInfo m_slotInfo;

  private:
    CK_SLOT_ID m_slotID = UnnumberedSlotID;
    CMechanism* m_mechanisms = nullptr;
    bool m_hadEvents = false;
};

// A slot with a token part: the object store of CToken serves the object
// operations of the interface.
class CTokenSlot : public CSlot, public CToken
{
  public:
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    CK_RV CreateObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                       const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phObject) override;
    CK_RV CreateKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pPublicTemplate,
                        CK_ULONG ulPublicCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                        const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                        CK_OBJECT_HANDLE_PTR phPrivateKey) override;
    CK_RV DestroyObject(CK_OBJECT_HANDLE hObject) override;
    void UnloadSessionObjects(CK_SESSION_HANDLE hSession) override;
    void UnloadAllSessionObjects() override;
    CK_RV QueryObjects(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE** pphObjects,
                       CK_ULONG* pulFound) override;
    CPkcs11Object* GetCryptokiObject(CK_OBJECT_HANDLE hObject) override;

    // A private key that will receive unwrapped key material.
    CK_RV CreatePrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) override;
    // PINs are entered outside the application, so a null PIN is accepted.
    virtual bool HasProtectedAuthenticationPath() = 0;
    // The last device error, copied into sessions by C_InitPIN and C_SetPIN.
    virtual CK_ULONG GetDeviceError() = 0;
    // Shares the login state of this slot's token with another slot that
    // shows the same token.
    virtual bool CopySlotCredentials(CTokenSlot* other) = 0;
    // At a session's opening and at login: the token objects follow what
    // others changed on the token since they were loaded. Nothing by default.
    virtual void FollowTokenChanges() {}
    // A search, or a read of an object's value (the template then names the object's class): the
    // loaded objects of the template's classes follow the token first, and the work runs after,
    // inside the same card lock where the token has one. The work alone by default.
    virtual CK_RV WithTokenFollowed(const CK_ATTRIBUTE*, CK_ULONG, const std::function<CK_RV()>& work)
    {
        return work();
    }
};
