/*
 * Presents the records of a local certificate store as PKCS#11 certificate objects.
 * LoadTokenObjects walks the store and turns the records that decode into objects through
 * ObjectOf. NewObject goes the other way: it packs a template into a certificate context, writes
 * that to the store and builds the object from the same template. The store is opened and closed
 * within one call, so no handle is kept between operations. m_cachingDisabled keeps the slot's
 * methods away from the store, while DirectAccessCachedCert works without a slot and does not
 * consult it.
 */
#include "CapiStoreTokenSlot.h"

#include "Attribute.h"
#include "Certificate.h"
#include "DerDecoder.h"
#include "RegHelpers.h"
#include "schemas/RFC5755.h"
#include "schemas/TokenPkcs6.h"

namespace
{
// A property the record lacks comes back as an empty string, because get_blob_property clears the
// value before it reports failure.
CBinString Property(CryptoAPI::PCCERT_CONTEXT context, unsigned id)
{
    CBinString value;
    CryptoAPI::get_blob_property(context, id, value);
    return value;
}

CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const CBinString& value)
{
    return TemplateEntry(type, static_cast<const unsigned char*>(value), value.Length());
}

// Only the success of the parse matters here; the decoded structure is dropped on return.
bool Decodes(const CBinString& der, bool attributeCertificate)
{
    asn1::DerDecoder decoder;
    if (attributeCertificate)
    {
        asn1::RFC5755::AttributeCertificate certificate;
        return decoder(der, certificate);
    }
    pkcs6::Certificate certificate;
    return decoder(der, certificate);
}

// One record as a certificate object; null when its certificate does not decode.
std::unique_ptr<CPkcs11Object> ObjectOf(CryptoAPI::PCCERT_CONTEXT context, bool attributeCertificate)
{
    using namespace CryptoAPI;
    if (!Decodes(context->certificate, attributeCertificate))
        return nullptr;
    std::unique_ptr<CPkcs11Object> object;
    if (attributeCertificate)
        object = std::make_unique<Dunvale_CX509AttributeCertificate>(0);
    else
        object = std::make_unique<Dunvale_CX509Certificate>(0);
    object->SetTokenObject(true);
    object->SetStoredOnToken(true);
    // Stays true when the record has no such property or one that is not exactly one byte long, as
    // get_bool_property then leaves flag alone.
    bool flag = true;
    get_bool_property(context, CERT_DUNVALE_STORE_FLAG_PROP_ID, flag);
    const CK_BBOOL storeFlag = flag ? CK_TRUE : CK_FALSE;
    // CK_ATTRIBUTE carries a pointer and a length, not the bytes, so these values are named locals
    // that live until SetAttributeValue has run. Passing Property(...) straight into Entry would
    // leave the template pointing at destroyed temporaries.
    const CBinString label = Property(context, CERT_DUNVALE_FRIENDLY_NAME_PROP_ID);
    const CBinString id = Property(context, CERT_DUNVALE_ID_PROP_ID);
    const CBinString serial = Property(context, CERT_DUNVALE_SERIAL_NUMBER_PROP_ID);
    const CBinString first =
        Property(context, attributeCertificate ? CERT_DUNVALE_OWNER_PROP_ID : CERT_DUNVALE_SUBJECT_PROP_ID);
    const CBinString issuer = Property(context, attributeCertificate ? CERT_DUNVALE_AC_ISSUER_PROP_ID
                                                                     : CERT_DUNVALE_ISSUER_PROP_ID);
    const CK_ATTRIBUTE values[] = {Entry(CKA_LABEL, label),
                                   Entry(attributeCertificate ? CKA_OWNER : CKA_SUBJECT, first),
                                   Entry(CKA_ID, id),
                                   Entry(attributeCertificate ? CKA_AC_ISSUER : CKA_ISSUER, issuer),
                                   Entry(CKA_SERIAL_NUMBER, serial),
                                   Entry(CKA_VALUE, context->certificate),
                                   TemplateEntry(CKA_STORE_FLAG, &storeFlag, 1)};
    object->SetAttributeValue(values, std::size(values), false, false);
    object->SetAttributeStorage(std::make_unique<CCapiStoreAttributeStorage>(*object));
    return object;
}
} // namespace

// The registry flag is read once, at construction, so a later change to it does not affect an
// existing slot.
CCapiStoreTokenSlot::CCapiStoreTokenSlot(CryptoAPI::CryptoStore store)
    : m_store(store), m_cachingDisabled(RegMachineFlag("DisableCertificateCaching"))
{
    m_slotInfo.description = "CryptoAPI";
    m_slotInfo.manufacturer = "Microsoft";
    m_slotInfo.flags = CKF_TOKEN_PRESENT;
    m_tokenInfo.label = CryptoAPI::CACHE_TOKEN_SN();
    m_tokenInfo.manufacturer = "Dunvale";
    m_tokenInfo.model = "Morvane CSP Version 1.0";
    m_tokenInfo.serialNumber = CryptoAPI::CACHE_TOKEN_SN();
    m_tokenInfo.flags = CKF_TOKEN_INITIALIZED;
    m_tokenInfo.maxSessionCount = 126;
    m_tokenInfo.maxRwSessionCount = 126;
}

void CCapiStoreTokenSlot::LoadTokenObjects(CK_OBJECT_CLASS objectClass, bool)
{
    // A call for another object class returns before m_loaded is set, so it does not use up the
    // one load.
    if (m_loaded || (objectClass != CKO_CERTIFICATE && objectClass != DV_UNKNOWN_VALUE))
        return;
    UnloadAllTokenObjects();
    if (!m_cachingDisabled)
    {
        CryptoAPI::HCERTSTORE store = CryptoAPI::OpenStore(m_store);
        // Returns with m_loaded still false, so the next call tries the store again. With caching
        // disabled the load instead counts as done, with no objects.
        if (!store)
            return;
        // One filter value decides how the whole pass decodes: records that do not parse as the
        // chosen kind are left out.
        const bool attributeCertificates = GetCertificateTypeFilter() == CKC_X_509_ATTR_CERT;
        // Each step frees the context it is given, and the loop ends on null, so nothing is left
        // to free afterwards. Leaving the loop early would require freeing the current context.
        for (CryptoAPI::PCCERT_CONTEXT context = CryptoAPI::CertEnumCertificatesInStore(store, nullptr);
             context; context = CryptoAPI::CertEnumCertificatesInStore(store, context))
        {
            if (std::unique_ptr<CPkcs11Object> object = ObjectOf(context, attributeCertificates))
                AddObject(object.release());
        }
        CryptoAPI::CloseStore(store);
    }
    m_loaded = true;
}

// The key is the hash of the DER bytes, so only a record of exactly this certificate is removed.
// Failure to open or delete is not reported.
void CCapiStoreTokenSlot::ForgetCertificate(const CBinString& der)
{
    if (m_cachingDisabled)
        return;
    if (CryptoAPI::HCERTSTORE store = CryptoAPI::OpenStore(m_store))
    {
        CryptoAPI::CertDeleteCertificateFromStore(store, CryptoAPI::CertKey(der));
        CryptoAPI::CloseStore(store);
    }
}

CK_RV CCapiStoreTokenSlot::NewObject(CK_SESSION_HANDLE hSession, CK_OBJECT_CLASS objectClass,
                                     CK_KEY_TYPE certificateType, const CK_ATTRIBUTE* pTemplate,
                                     CK_ULONG ulCount, std::unique_ptr<CPkcs11Object>& object)
{
    using namespace CryptoAPI;
    if (objectClass != CKO_CERTIFICATE && objectClass != DV_UNKNOWN_VALUE)
        return CKR_FUNCTION_FAILED;
    const bool attributeCertificate = certificateType == CKC_X_509_ATTR_CERT;
    auto value = [pTemplate, ulCount](CK_ATTRIBUTE_TYPE type)
    { return AttribToBin(GetAttributePtr(pTemplate, ulCount, type), CBinString()); };

    PCCERT_CONTEXT context = CertCreateCertificateContext(value(CKA_VALUE));
    // The new context is not attached to a store yet, so these calls change memory only and the
    // record is written once, complete, by CertReplaceCertificateInStore.
    set_blob_property(context, CERT_DUNVALE_FRIENDLY_NAME_PROP_ID, value(CKA_LABEL));
    set_blob_property(context, CERT_DUNVALE_ID_PROP_ID, value(CKA_ID));
    set_blob_property(context, CERT_DUNVALE_SERIAL_NUMBER_PROP_ID, value(CKA_SERIAL_NUMBER));
    if (attributeCertificate)
    {
        set_blob_property(context, CERT_DUNVALE_OWNER_PROP_ID, value(CKA_OWNER));
        set_blob_property(context, CERT_DUNVALE_AC_ISSUER_PROP_ID, value(CKA_AC_ISSUER));
    }
    else
    {
        set_blob_property(context, CERT_DUNVALE_SUBJECT_PROP_ID, value(CKA_SUBJECT));
        set_blob_property(context, CERT_DUNVALE_ISSUER_PROP_ID, value(CKA_ISSUER));
    }
    // The cache write does not decide the outcome: if the store cannot be opened or written, the
    // object is still made and CKR_OK returned.
    if (!m_cachingDisabled)
    {
        if (HCERTSTORE store = OpenStore(m_store))
        {
            CertReplaceCertificateInStore(store, context);
            CloseStore(store);
        }
    }
    // After a successful write the context still points at the closed store. Freeing it is fine,
    // but setting a property on it here would write through a dead handle.
    CertFreeCertificateContext(context);

    if (attributeCertificate)
        object = std::make_unique<Dunvale_CX509AttributeCertificate>(hSession);
    else
        object = std::make_unique<Dunvale_CX509Certificate>(hSession);
    object->SetAttributeValue(pTemplate, ulCount, false, true);
    if (GetTokenObject(pTemplate, ulCount, false))
        object->SetStoredOnToken(true);
    object->SetAttributeStorage(std::make_unique<CCapiStoreAttributeStorage>(*object));
    return CKR_OK;
}

// Reads the Cache store whatever store a slot was built with. When it returns false, der keeps its
// former value.
bool DirectAccessCachedCert(const CBinString& key, CBinString& der)
{
    CryptoAPI::HCERTSTORE store = CryptoAPI::OpenStore(CryptoAPI::Cache);
    if (!store)
        return false;
    CryptoAPI::PCCERT_CONTEXT context = CryptoAPI::CertFindCertificateInStoreEx(store, key, nullptr);
    const bool found = context != nullptr;
    if (found)
        der = context->certificate;
    // Also reached with null when nothing was found, which the delete inside accepts.
    CryptoAPI::CertFreeCertificateContext(context);
    CryptoAPI::CloseStore(store);
    return found;
}
