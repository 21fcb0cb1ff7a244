/*
 * Fetches a card object's missing value on demand and carries attribute changes back to its
 * directory entry, choosing the directory by object class once login, write protection and the
 * card lock have been checked.
 */
#include "CardAttributeStorage.h"

#include "Attribute.h"
#include "CardCapabilities.h"
#include "EFDF.h"
#include "P15Application.h"
#include "Prynn23Smartcard.h"
#include "SmartcardLock.h"
#include "Token.h"

CK_RV CCardAttributeStorage::LoadAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    if (!m_valueReader || !GetAttributePtr(pTemplate, ulCount, CKA_VALUE))
        return CKR_OK;
    const CK_RV rv = m_valueReader(Object());
    // Dropping the reader after one success means later requests for CKA_VALUE return at the top
    // without calling it; a failure keeps it for the next request.
    if (rv == CKR_OK)
        m_valueReader = nullptr;
    return rv;
}

CK_RV CCardAttributeStorage::StoreAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount)
{
    CPkcs11Object& object = Object();
    if (!object.IsStoredOnToken())
        return CKR_OK;
    // With no token given, the default in the constructor, this login check is skipped.
    if (object.IsPrivate() && m_token && !m_token->IsTokenLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    if (!m_application)
        return CKR_DEVICE_ERROR;
    Prynn23Card::CPrynn23Smartcard* card = m_application->GetSmartcard();
    const CIntrusivePtr<CCardCapabilities> capabilities = card ? card->GetCapabilities() : nullptr;
    // Answered before the lock is taken, so a read-only card costs no update transaction.
    if (capabilities && capabilities->CardIsReadOnly())
        return CKR_TOKEN_WRITE_PROTECTED;
    TarskCard::CSmartcardLock lock(card, true, m_exclusive, false, m_authenticator);
    if (!lock.OK())
        return CKR_DEVICE_ERROR;
    // Decides for key classes only: a key without a token reference returns CKR_OK with nothing
    // written, while certificates and data objects go to their directory regardless.
    const bool keyOnCard = object.HasTokenRef();
    switch (object.GetObjectClass())
    {
    case CKO_CERTIFICATE:
        return m_application->GetCertificatesDF()->UpdateObject(&object, pTemplate, ulCount);
    case CKO_PUBLIC_KEY:
        return keyOnCard ? m_application->GetPublicKeysDF()->UpdateObject(&object, pTemplate, ulCount)
                         : CKR_OK;
    case CKO_PRIVATE_KEY:
        return keyOnCard ? m_application->GetPrivateKeysDF()->UpdateObject(&object, pTemplate, ulCount)
                         : CKR_OK;
    case CKO_SECRET_KEY:
        return keyOnCard ? m_application->GetSecretKeysDF()->UpdateSecretKey(&object, pTemplate, ulCount)
                         : CKR_OK;
    case CKO_DATA:
        return m_application->GetDataObjectsDF()->UpdateObject(&object, pTemplate, ulCount);
    default:
        return CKR_OK;
    }
}
