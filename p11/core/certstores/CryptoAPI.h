// The local certificate stores: certificates read from cards, kept per user in
// ndbm databases keyed by the certificate's SHA-1, each record holding the
// certificate and its numbered properties. The names follow the Windows
// certificate-store functions; the store is our own.
#pragma once

#include "BinString.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace CryptoAPI
{
enum CryptoStore
{
    MY = 0,
    Trust = 1,
    CA = 2,
    Root = 3,
    Cache = 4
};

enum : unsigned
{
    CERT_DUNVALE_FRIENDLY_NAME_PROP_ID = 500,
    CERT_DUNVALE_SHA1_HASH_PROP_ID = 501,
    CERT_DUNVALE_FIRST_USER_PROP_ID = 1000,
    CERT_DUNVALE_ID_PROP_ID = 1002,
    CERT_DUNVALE_SUBJECT_PROP_ID = 1003,
    CERT_DUNVALE_ISSUER_PROP_ID = 1004,
    CERT_DUNVALE_SERIAL_NUMBER_PROP_ID = 1005,
    CERT_DUNVALE_STORE_FLAG_PROP_ID = 1007,
    CERT_DUNVALE_AC_ISSUER_PROP_ID = 1010,
    CERT_DUNVALE_OWNER_PROP_ID = 1012
};

// A record holds at most this many properties.
constexpr size_t MaxProperties = 32;

struct CertStoreHandle;
typedef CertStoreHandle* HCERTSTORE;

typedef std::vector<std::pair<unsigned, CBinString>> CertPropertyList;

struct CertContext
{
    CBinString certificate;
    // Shared by copies of the context, released with the last of them.
    std::shared_ptr<CertPropertyList> properties = std::make_shared<CertPropertyList>();
    HCERTSTORE store = nullptr;
};
typedef CertContext* PCCERT_CONTEXT;

// .morvane in the account's home (UserHome::Account: HOME, else the password database's); empty
// (no store) when the account has no home of its own.
std::string StoreDirectory();

// Null for an unknown store, or when the directory or the database files are
// not the user's own: a planted record would show a foreign certificate as a
// card's, so the library then works without the store.
HCERTSTORE OpenStore(CryptoStore store);
void CloseStore(HCERTSTORE store);

bool CryptHashCertificateSHA1(const CBinString& der, CBinString& hash);
// The record key: the SHA-1 as 40 upper-case hexadecimal characters.
CBinString CertKey(const CBinString& der);

PCCERT_CONTEXT CertCreateCertificateContext(const CBinString& der);
void CertFreeCertificateContext(PCCERT_CONTEXT context);
// Frees previous. Null when there is no record under key or it does not decode.
PCCERT_CONTEXT CertFindCertificateInStoreEx(HCERTSTORE store, const CBinString& key, PCCERT_CONTEXT previous);
// Null previous: the first record; else previous is freed and the next record
// taken. Null at the end, and at a record that does not decode.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
PCCERT_CONTEXT UnpackCertContext(HCERTSTORE store, const CBinString& value);
bool PackCertContext(const CertContext* context, CBinString& value);
// Stores the context under its certificate's key, replacing any record there.
bool CertReplaceCertificateInStore(HCERTSTORE store, PCCERT_CONTEXT context);
bool CertUpdateCertificateInStore(HCERTSTORE store, PCCERT_CONTEXT context);
// Removes the record under key; false when there was none.
bool CertDeleteCertificateFromStore(HCERTSTORE store, const CBinString& key);

// Rewrites the context's record when the context belongs to a store.
bool set_blob_property(PCCERT_CONTEXT context, unsigned id, const CBinString& value);
// Absent: empty and false, except the SHA-1 (501), computed and set.
bool get_blob_property(PCCERT_CONTEXT context, unsigned id, CBinString& value);
// Only a one-byte value counts; otherwise false and flag unchanged.
bool get_bool_property(PCCERT_CONTEXT context, unsigned id, bool& flag);
bool get_widechar_property_as_utf8(PCCERT_CONTEXT context, unsigned id, CBinString& text);
bool set_widechar_property_from_utf8(PCCERT_CONTEXT context, unsigned id, const CBinString& text);
bool get_encoded_cert_property(PCCERT_CONTEXT context, CBinString& der);

const char* CACHE_TOKEN_SN();
} // namespace CryptoAPI
