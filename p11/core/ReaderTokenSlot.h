// A reader's token slot while the library has no card token: it reports the
// reader and whether a card is in it, and recognises no card as a token, so
// every token and session call on it ends in its check.
#pragma once

#include "Slot.h"

class CReaderList;

class CReaderTokenSlot : public CTokenSlot
{
  public:
    // readers null: the one named reader of a created slot, which is taken to
    // be there with a card in it; the card layer finds out otherwise.
    CReaderTokenSlot(CReaderList* readers, unsigned long index, const CBinString& readerName);

    CK_RV GetSlotInfo(CK_SLOT_INFO* info) override;
    bool IsTokenPresent() override;
    bool IsTokenRecognized(bool& recognisedAnew) override;
    bool IsTokenConnectedAndRecognized(bool& recognisedAnew) override;
    bool IsTokenInitialized() override;
    bool IsTokenOperational() override;
    CK_RV InitToken(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen, CK_UTF8CHAR_PTR label32) override;
    CK_RV LoginSO(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) override;
    CK_RV LoginUser(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) override;
    void SetCurrentUser(CK_USER_TYPE userType) override;
    CK_RV Logout() override;
    CK_RV InitPIN(CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) override;
    CK_RV SetSOPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin, CK_ULONG newLen) override;
    CK_RV SetUserPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                     CK_ULONG newLen) override;
    CK_RV SetSelectedPIN(CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLen, CK_UTF8CHAR_PTR newPin,
                         CK_ULONG newLen) override;
    CK_RV SeedRandom(CK_BYTE_PTR data, CK_ULONG len) override;
    CK_RV GenerateRandom(CK_BYTE_PTR data, CK_ULONG len) override;
    bool HasProtectedAuthenticationPath() override;
    CK_ULONG GetDeviceError() override;
    bool CopySlotCredentials(CTokenSlot* other) override;

    void LoadTokenObjects(CK_OBJECT_CLASS objectClass, bool includePrivate) override;
    bool IsLoginRequired() override;
    bool HasTokenLoginTimedOut() override;
    bool IsTokenLoggedIn() override;
    CK_RV NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                    const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount,
                    std::unique_ptr<CPkcs11Object>& object) override;
    CK_RV NewKeyPair(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pPublicTemplate,
                     CK_ULONG ulPublicCount, std::unique_ptr<CPkcs11Object>& publicKey,
                     const CK_ATTRIBUTE* pPrivateTemplate, CK_ULONG ulPrivateCount,
                     std::unique_ptr<CPkcs11Object>& privateKey) override;
    CK_RV NewPrivateKey(CK_SESSION_HANDLE hSession, CK_KEY_TYPE keyType, const CK_ATTRIBUTE* pTemplate,
                        CK_ULONG ulCount, std::unique_ptr<CPkcs11Object>& object) override;
    CK_RV DestroyTokenObject(CPkcs11Object* object) override;

  private:
    bool IsReaderUnavailable();

    CReaderList* m_readers;
    unsigned long m_index;
};
