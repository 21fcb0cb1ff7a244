// The token half of every token slot: its information record and the list of
// its objects (token objects loaded from the card or a store, session objects
// made by applications), with creation, destruction, search and unloading.
// How objects are made, loaded and removed, and who is logged in, is the
// concrete token slot's business.
#pragma once

#include "Pkcs11Object.h"
#include "TokenInfo.h"

#include <functional>
#include <memory>
#include <vector>

class CToken
{
  public:
    CToken();
    // Unloads the token objects, then the session objects.
    virtual ~CToken();
    CToken(const CToken&) = delete;
    CToken& operator=(const CToken&) = delete;

    // NewObject, then the object joins the list and its handle goes to *phObject.
    virtual CK_RV CreateObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                               const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phObject);
    virtual CK_RV CreateKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                                CK_OBJECT_HANDLE_PTR phPublicKey, const CK_ATTRIBUTE* pPrivateTemplate,
                                CK_ULONG ulPrivateCount, CK_OBJECT_HANDLE_PTR phPrivateKey);
    virtual CK_RV CreatePrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                   const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phKey);
    virtual CK_RV DestroyObject(CK_OBJECT_HANDLE hObject);
    // An application's search (C_FindObjectsInit). Private objects are visible
    // only to a logged-in user: CKA_INCLUDE_PRIVATE in the template is not
    // honoured here. The handles stay owned by the token until its next search.
    virtual CK_RV QueryObjects(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE** pphObjects,
                               CK_ULONG* pulFound);
    // Makes sure the list holds the token objects of the class (DV_UNKNOWN_VALUE:
    // every class), the private ones too when asked or when logged in.
    virtual void LoadTokenObjects(CK_OBJECT_CLASS objectClass, bool includePrivate) = 0;
    virtual CPkcs11Object* GetCryptokiObject(CK_OBJECT_HANDLE hObject);
    // Takes ownership; the object goes to the end of the list.
    virtual void AddObject(CPkcs11Object* object);
    // The sweeps: objects leave memory only, nothing is removed from the card.
    virtual void UnloadSessionObjects(CK_SESSION_HANDLE hSession);
    virtual void UnloadAllPrivateSessionObjects();
    virtual void UnloadAllPrivateTokenObjects();
    virtual void UnloadAllSessionObjects();
    virtual void UnloadAllTokenObjects();
    // The objects for which which answers true leave memory; their handles are invalid from then on.
    void UnloadObjects(const std::function<bool(const CPkcs11Object&)>& which);
    // Who may see what: a token that requires login shows nothing, public
    // objects included, until someone is logged in.
    virtual bool IsLoginRequired() = 0;
    virtual bool HasTokenLoginTimedOut() = 0;
    virtual bool IsTokenLoggedIn() = 0;
    // Build (and, for token objects, store) objects that are not yet in the list.
    // A class or key type of DV_UNKNOWN_VALUE is taken from the template.
    virtual CK_RV NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                            const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                            std::unique_ptr<CPkcs11Object>& object) = 0;
    virtual CK_RV NewKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                             const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                             std::unique_ptr<CPkcs11Object>& publicKey, const CK_ATTRIBUTE* pPrivateTemplate,
                             CK_ULONG ulPrivateCount, std::unique_ptr<CPkcs11Object>& privateKey) = 0;
    virtual CK_RV NewPrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                std::unique_ptr<CPkcs11Object>& object) = 0;
    // Removes the object's data from the card or store.
    virtual CK_RV DestroyTokenObject(CPkcs11Object* object) = 0;

    // The library's own searches (digital IDs, the selected credential...):
    // CKA_INCLUDE_PRIVATE TRUE loads and shows private objects without a login.
    CK_RV QueryObjectsInternal(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE** pphObjects,
                               CK_ULONG* pulFound);
    // Logout: the private objects go, token and session ones.
    void UnloadOnLogout();
    // Card removed or changed: every object goes.
    void UnloadOnRemoval();

    CK_RV GetTokenInfo(CK_TOKEN_INFO* pInfo);
    CTokenInfo& TokenInfo() { return m_tokenInfo; }
    // Set by the first search; DV_UNKNOWN_VALUE while unset. Never reset.
    CK_CERTIFICATE_TYPE GetCertificateTypeFilter() const { return m_certificateTypeFilter; }
    CPkcs11Object* FirstObject() const { return m_head; }

  protected:
    // The in-memory half of NewObject, NewKeyPair and NewPrivateKey: the object
    // of the class, owned by the session, with the template applied. What a
    // token object needs beyond that (login, the card) is the slot's.
    static CK_RV BuildObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                             const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                             std::unique_ptr<CPkcs11Object>& object);
    // The key material comes later, from the key-pair generation.
    static CK_RV BuildKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                              const CK_ATTRIBUTE* pPublicTemplate, CK_ULONG ulPublicCount,
                              std::unique_ptr<CPkcs11Object>& publicKey, const CK_ATTRIBUTE* pPrivateTemplate,
                              CK_ULONG ulPrivateCount, std::unique_ptr<CPkcs11Object>& privateKey);
    static CK_RV BuildPrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType,
                                 const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                                 std::unique_ptr<CPkcs11Object>& object);

    CTokenInfo m_tokenInfo;

  private:
    CK_RV Query(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, bool honourIncludePrivate,
                CK_OBJECT_HANDLE** pphObjects, CK_ULONG* pulFound);
    template <class Condition> void Sweep(Condition condition);
    void Remove(CPkcs11Object* object);

    CPkcs11Object* m_head = nullptr;
    std::vector<CK_OBJECT_HANDLE> m_queryResult;
    CK_CERTIFICATE_TYPE m_certificateTypeFilter = DV_UNKNOWN_VALUE;
};
