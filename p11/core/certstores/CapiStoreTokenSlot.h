// The certificate cache as a token: its objects are the certificates of one
// local certificate store. The card token makes one for a single load or
// creation, to fill certificates from the cache instead of the card and to
// put what it reads into the cache; it is never listed as a slot.
#pragma once

#include "CryptoAPI.h"
#include "Slot.h"

// Objects made from the cache, and digital IDs: values are neither refreshed
// from nor written to the store.
class CCapiStoreAttributeStorage : public CAttributeStorage
{
  public:
    using CAttributeStorage::CAttributeStorage;
    CK_RV StoreAttributeValue(const CK_ATTRIBUTE*, CK_ULONG) override { return CKR_OK; }
    CK_RV LoadAttributeValue(const CK_ATTRIBUTE*, CK_ULONG) override { return CKR_OK; }
};

class CCapiStoreTokenSlot : public CTokenSlot
{
  public:
    explicit CCapiStoreTokenSlot(CryptoAPI::CryptoStore store = CryptoAPI::Cache);

    // Once per object, for CKO_CERTIFICATE or every class.
    void LoadTokenObjects(CK_OBJECT_CLASS objectClass, bool includePrivate) override;
    // Puts the template's certificate into the store and makes its object.
    CK_RV NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE certificateType,
                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                    std::unique_ptr<CPkcs11Object>& object) override;
    CK_RV NewKeyPair(CK_SESSION_HANDLE, CK_KEY_TYPE, const CK_ATTRIBUTE*, CK_ULONG,
                     std::unique_ptr<CPkcs11Object>&, const CK_ATTRIBUTE*, CK_ULONG,
                     std::unique_ptr<CPkcs11Object>&) override
    {
        return CKR_HOST_MEMORY;
    }
    CK_RV NewPrivateKey(CK_SESSION_HANDLE, CK_KEY_TYPE, const CK_ATTRIBUTE*, CK_ULONG,
                        std::unique_ptr<CPkcs11Object>&) override
    {
        return CKR_HOST_MEMORY;
    }
    // The record stays in the store.
    CK_RV DestroyTokenObject(CPkcs11Object*) override { return CKR_OK; }
    bool IsLoginRequired() override { return false; }
    bool IsTokenLoggedIn() override { return false; }
    bool HasTokenLoginTimedOut() override { return false; }

    bool IsTokenPresent() override { return true; }
    bool IsTokenRecognized(bool& recognisedAnew) override
    {
        recognisedAnew = false;
        return true;
    }
    bool IsTokenConnectedAndRecognized(bool& recognisedAnew) override
    {
        return IsTokenRecognized(recognisedAnew);
    }
    bool IsTokenInitialized() override { return true; }
    bool IsTokenOperational() override { return true; }
    CK_RV InitToken(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) override { return CKR_OK; }
    CK_RV InitPIN(CK_UTF8CHAR_PTR, CK_ULONG) override { return CKR_DEVICE_ERROR; }
    CK_RV LoginSO(CK_UTF8CHAR_PTR, CK_ULONG) override { return CKR_PIN_INCORRECT; }
    CK_RV LoginUser(CK_UTF8CHAR_PTR, CK_ULONG) override { return CKR_PIN_INCORRECT; }
    void SetCurrentUser(CK_USER_TYPE) override {}
    CK_RV Logout() override { return CKR_USER_NOT_LOGGED_IN; }
    CK_RV SetSOPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) override
    {
        return CKR_PIN_INCORRECT;
    }
    CK_RV SetUserPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) override
    {
        return CKR_PIN_INCORRECT;
    }
    CK_RV SetSelectedPIN(CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) override
    {
        return CKR_PIN_INCORRECT;
    }
    CK_RV SeedRandom(CK_BYTE_PTR, CK_ULONG) override { return CKR_RANDOM_NO_RNG; }
    CK_RV GenerateRandom(CK_BYTE_PTR, CK_ULONG) override { return CKR_RANDOM_NO_RNG; }
    bool HasProtectedAuthenticationPath() override { return false; }
    CK_ULONG GetDeviceError() override { return 0; }
    bool CopySlotCredentials(CTokenSlot*) override { return false; }

    bool IsCachingDisabled() const { return m_cachingDisabled; }
    // Takes the record of this certificate out of the store (one the card no longer holds).
    void ForgetCertificate(const CBinString& der);

  private:
    CryptoAPI::CryptoStore m_store;
    bool m_loaded = false;
    bool m_cachingDisabled;
};

// The certificate of the cache record under key (the 40-character hexadecimal
// SHA-1), without a token object.
bool DirectAccessCachedCert(const CBinString& key, CBinString& der);
