/*
 * Keeps certificates and their numbered properties in ndbm databases below the account's home
 * directory. A record's key is the hexadecimal SHA-1 of the certificate and its value a DER
 * CertContext. OpenStore checks the directory and files and hands out a handle; finding or
 * enumerating unpacks a record into a heap context that remembers its store. Setting a property on
 * such a context rewrites its record at once, so contexts must not be changed after CloseStore.
 * Callers free both contexts and handles.
 */
#include "CryptoAPI.h"

#include "Asn1.h"
#include "DerCodec.h"
#include "DerDecoder.h"
#include "DerEncoder.h"
#include "OSLayer.h"
#include "UserHome.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
// gdbm's ndbm header declares C functions without saying so.
extern "C"
{
#include <ndbm.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace
{
// gdbm is loaded with the first store opened: a process that only lists tokens never
// uses a store, and so neither loads nor unloads it.
struct Ndbm
{
    decltype(&::dbm_open) open = nullptr;
    decltype(&::dbm_close) close = nullptr;
    decltype(&::dbm_fetch) fetch = nullptr;
    decltype(&::dbm_store) store = nullptr;
    decltype(&::dbm_delete) remove = nullptr;
    decltype(&::dbm_firstkey) firstkey = nullptr;
    decltype(&::dbm_nextkey) nextkey = nullptr;
    decltype(&::dbm_pagfno) pagfno = nullptr;
    decltype(&::dbm_dirfno) dirfno = nullptr;
    OSLIBRARY library = nullptr;

    // open doubles as the flag for the whole library: it stays null when loading fails and is
    // reset when a single symbol is missing, so OpenStore needs to test only this pointer.
    Ndbm()
    {
        if (OSLoadLibrary(DUNVALE_NDBM_LIBRARY, &library) == CKR_OK &&
            !(Bind(open, "dbm_open") && Bind(close, "dbm_close") && Bind(fetch, "dbm_fetch") &&
              Bind(store, "dbm_store") && Bind(remove, "dbm_delete") && Bind(firstkey, "dbm_firstkey") &&
              Bind(nextkey, "dbm_nextkey") && Bind(pagfno, "dbm_pagfno") && Bind(dirfno, "dbm_dirfno")))
            open = nullptr;
    }
    ~Ndbm() { OSFreeLibrary(library); }
    // A copy would free the same library a second time.
    Ndbm(const Ndbm&) = delete;
    Ndbm& operator=(const Ndbm&) = delete;

    template <typename Fn> bool Bind(Fn& fn, const char* name)
    {
        fn = reinterpret_cast<Fn>(OSGetProcAddress(library, name));
        return fn != nullptr;
    }
};

// Loaded once; a store exists only when the library's calls were found.
const Ndbm& Dbm()
{
    // The static is built on first use and kept, so a failed load is not tried again in this
    // process.
    static const Ndbm ndbm;
    return ndbm;
}
} // namespace

struct CryptoAPI::CertStoreHandle
{
    DBM* db = nullptr;
};

namespace CryptoAPI
{
namespace
{
// Indexed by the CryptoStore value, so the order must follow that enumeration. The names are also
// file names: changing one leaves the existing database behind.
const char* const StoreNames[] = {"MY", "Trust", "CA", "Root", "Cache"};

// CertProperty ::= SEQUENCE { propertyId INTEGER, value OCTET STRING }
class CertPropertyRecord : public asn1::sequence
{
  public:
    asn1::integer propertyId;
    asn1::octet_string value;
    // The order of the component calls is the order of the fields in the encoding, so swapping
    // them would make stored records unreadable.
    CertPropertyRecord()
    {
        component(propertyId, asn1::IMPLICIT);
        component(value, asn1::IMPLICIT);
    }
};

class CertPropertyRecords : public asn1::_sequence_of<CertPropertyRecord, asn1::IMPLICIT>
{
};

// CertContext ::= SEQUENCE { certificate OCTET STRING, properties SEQUENCE OF CertProperty OPTIONAL }
class CertContextRecord : public asn1::sequence
{
  public:
    asn1::octet_string certificate;
    CertPropertyRecords properties;
    CertContextRecord()
    {
        component(certificate, asn1::IMPLICIT);
        component(properties, asn1::IMPLICIT).SetOptional();
    }
};

// Borrows the bytes: the string must outlive the ndbm call that uses the datum. The const_cast is
// there because datum declares a plain char pointer.
datum Datum(const CBinString& bytes)
{
    datum d;
    d.dptr = const_cast<char*>(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)));
    d.dsize = static_cast<int>(bytes.Length());
    return d;
}

CBinString Bytes(const datum& d)
{
    return d.dptr ? CBinString(reinterpret_cast<const unsigned char*>(d.dptr), static_cast<size_t>(d.dsize))
                  : CBinString();
}

// The directory must be the user's own and writable by no one else.
bool IsPrivateDirectory(const std::string& path)
{
    // lstat does not follow links, so a symbolic link fails the directory test. Mode 0755 passes,
    // while 0775 is refused because its group write bit, 020, is set.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A database file is absent or a regular file of the user's.
bool IsOwnFileOrAbsent(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

// Examines the file actually opened, whatever its path names by now; a negative descriptor fails.
bool IsOwnFile(int fd)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

CBinString* FindProperty(CertContext* context, unsigned id)
{
    for (auto& property : *context->properties)
        if (property.first == id)
            return &property.second;
    return nullptr;
}
} // namespace

std::string StoreDirectory()
{
    // No store for an account without a home: the module runs as any user, and a shared folder
    // would be the first user's and outlive the package.
    const std::string home = UserHome::Account();
    return home.empty() ? std::string() : home + "/.morvane";
}

// Returns null on every failure and tries no other location. A handle that is returned must go to
// CloseStore.
HCERTSTORE OpenStore(CryptoStore store)
{
    if (store < MY || store > Cache)
        return nullptr;
    const std::string directory = StoreDirectory();
    if (directory.empty())
        return nullptr;
    struct stat st;
    if (lstat(directory.c_str(), &st) != 0)
    {
        if (errno != ENOENT || mkdir(directory.c_str(), 0700) != 0)
            return nullptr;
    }
    // Applies equally to a directory that was just created and to one found in place.
    if (!IsPrivateDirectory(directory))
        return nullptr;
    const std::string base = directory + "/" + StoreNames[store];
    // Must come before the open, which creates missing files. dbm_open adds the .dir and .pag
    // suffixes itself, so it is given the bare base: store Cache uses Cache.dir and Cache.pag.
    if (!IsOwnFileOrAbsent(base + ".dir") || !IsOwnFileOrAbsent(base + ".pag"))
        return nullptr;
    const Ndbm& ndbm = Dbm();
    if (!ndbm.open)
        return nullptr;
    DBM* db = ndbm.open(const_cast<char*>(base.c_str()), O_RDWR | O_CREAT, 0600);
    if (!db)
        return nullptr;
    // Repeats the checks on the open descriptors and on the paths, to catch files that changed
    // between the first check and the open.
    if (!IsOwnFile(ndbm.pagfno(db)) || !IsOwnFile(ndbm.dirfno(db)) || !IsOwnFileOrAbsent(base + ".dir") ||
        !IsOwnFileOrAbsent(base + ".pag"))
    {
        ndbm.close(db);
        return nullptr;
    }
    return new CertStoreHandle{db};
}

void CloseStore(HCERTSTORE store)
{
    if (!store)
        return;
    Dbm().close(store->db);
    delete store;
}

bool CryptHashCertificateSHA1(const CBinString& der, CBinString& hash)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-1 fills 20 bytes of the buffer. If the digest fails, length is 0 and the hash comes out
    // empty.
    if (!EVP_Digest(static_cast<const unsigned char*>(der), der.Length(), digest, &length, EVP_sha1(),
                    nullptr))
        length = 0;
    hash = CBinString(digest, length);
    return true;
}

CBinString CertKey(const CBinString& der)
{
    CBinString hash;
    CryptHashCertificateSHA1(der, hash);
    // Two upper-case digits per byte, so 20 bytes give 40 characters and 0x0A becomes "0A". Keys
    // are compared byte for byte: a lower-case key would find nothing.
    return BinToHex(hash, "%.2X", -1);
}

PCCERT_CONTEXT CertCreateCertificateContext(const CBinString& der)
{
    PCCERT_CONTEXT context = new CertContext;
    context->certificate = der;
    return context;
}

// Accepts null, which the find and enumerate calls rely on for their first round. The stored
// record is not touched.
void CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    delete context;
}

PCCERT_CONTEXT UnpackCertContext(HCERTSTORE store, const CBinString& value)
{
    const CDerString der(value);
    if (!der.IsValConsistent())
        return nullptr;
    CertContextRecord record;
    asn1::DerDecoder decoder;
    if (!decoder(value, record))
        return nullptr;
    PCCERT_CONTEXT context = CertCreateCertificateContext(*record.certificate.mValue);
    context->store = store;
    for (size_t i = 0; i < record.properties.GetNumComponents(); ++i)
    {
        const CertPropertyRecord* property = record.properties.GetElement(i);
        const unsigned id = UnsignedDecodeValue(*property->propertyId.mValue, 0);
        // Appended directly, not through set_blob_property: the context already has its store, so
        // that call would rewrite the record once per property while it is being read.
        context->properties->emplace_back(id, *property->value.mValue);
    }
    return context;
}

bool PackCertContext(const CertContext* context, CBinString& value)
{
    // A context with more than MaxProperties properties is refused whole, so an existing record
    // stays as it was.
    if (!context || context->properties->size() > MaxProperties)
        return false;
    CertContextRecord record;
    record.certificate.mValue = context->certificate;
    for (const auto& property : *context->properties)
    {
        CertPropertyRecord* element = record.properties.AddElement();
        if (!element)
            return false;
        element->propertyId.mValue = IntEncodeValue(static_cast<int>(property.first));
        element->value.mValue = property.second;
    }
    asn1::DerEncoder encoder;
    return encoder(record, value);
}

// previous is only freed and does not move the search on, since a key has at most one record.
PCCERT_CONTEXT CertFindCertificateInStoreEx(HCERTSTORE store, const CBinString& key, PCCERT_CONTEXT previous)
{
    CertFreeCertificateContext(previous);
    if (!store || key.IsEmpty())
        return nullptr;
    const datum value = Dbm().fetch(store->db, Datum(key));
    if (!value.dptr)
        return nullptr;
    return UnpackCertContext(store, Bytes(value));
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous)
{
    CertFreeCertificateContext(previous);
    if (!store)
        return nullptr;
    const Ndbm& ndbm = Dbm();
    // The position is held by the open database, not by the context; previous merely chooses
    // between starting and continuing. Two enumerations on one handle would therefore disturb each
    // other.
    for (datum key = previous ? ndbm.nextkey(store->db) : ndbm.firstkey(store->db); key.dptr;
         key = ndbm.nextkey(store->db))
    {
        const datum value = ndbm.fetch(store->db, key);
        if (!value.dptr)
            continue;
        return UnpackCertContext(store, Bytes(value));
    }
    return nullptr;
}

bool CertReplaceCertificateInStore(HCERTSTORE store, PCCERT_CONTEXT context)
{
    if (!store || !context)
        return false;
    CBinString value;
    if (!PackCertContext(context, value))
        return false;
    const CBinString key = CertKey(context->certificate);
    // DBM_REPLACE overwrites a record under the same key, where DBM_INSERT would refuse it.
    // Storing a certificate again thus replaces its whole property list.
    if (Dbm().store(store->db, Datum(key), Datum(value), DBM_REPLACE) != 0)
        return false;
    // Attached only after a successful write; from here on each set_blob_property call also
    // updates the store.
    context->store = store;
    return true;
}

bool CertDeleteCertificateFromStore(HCERTSTORE store, const CBinString& key)
{
    return store && Dbm().remove(store->db, Datum(key)) == 0;
}

bool CertUpdateCertificateInStore(HCERTSTORE store, PCCERT_CONTEXT context)
{
    return CertReplaceCertificateInStore(store, context);
}

bool set_blob_property(PCCERT_CONTEXT context, unsigned id, const CBinString& value)
{
    if (!context)
        return false;
    if (CBinString* have = FindProperty(context, id))
        *have = value;
    else
        context->properties->emplace_back(id, value);
    // Rewrites the entire record for one property. On false the value has still changed in memory,
    // though not in the store.
    if (context->store)
        return CertUpdateCertificateInStore(context->store, context);
    return true;
}

bool get_blob_property(PCCERT_CONTEXT context, unsigned id, CBinString& value)
{
    if (!context)
        return false;
    if (const CBinString* have = FindProperty(context, id))
    {
        value = *have;
        return true;
    }
    value.Clear();
    // The hash is the one property worked out on demand. It is then kept in the context, so on an
    // attached context this read also writes to the store.
    if (id != CERT_DUNVALE_SHA1_HASH_PROP_ID)
        return false;
    CBinString hash;
    CryptHashCertificateSHA1(context->certificate, hash);
    set_blob_property(context, id, hash);
    value = hash;
    return true;
}

bool get_bool_property(PCCERT_CONTEXT context, unsigned id, bool& flag)
{
    const CBinString* have = context ? FindProperty(context, id) : nullptr;
    // Missing or not exactly one byte: flag is left alone, so the caller's initial value serves as
    // the default. A byte of 0 gives false, any other true.
    if (!have || have->Length() != 1)
        return false;
    flag = static_cast<const unsigned char*>(*have)[0] != 0;
    return true;
}

// The bytes pass through unconverted, just as set_widechar_property_from_utf8 stored them. Unlike
// get_blob_property, a missing property leaves text unchanged.
bool get_widechar_property_as_utf8(PCCERT_CONTEXT context, unsigned id, CBinString& text)
{
    const CBinString* have = context ? FindProperty(context, id) : nullptr;
    if (!have)
        return false;
    text = *have;
    return true;
}

bool set_widechar_property_from_utf8(PCCERT_CONTEXT context, unsigned id, const CBinString& text)
{
    return set_blob_property(context, id, text);
}

bool get_encoded_cert_property(PCCERT_CONTEXT context, CBinString& der)
{
    if (!context)
        return false;
    der = context->certificate;
    return true;
}

// CCapiStoreTokenSlot reports this one string as both its token label and its serial number.
const char* CACHE_TOKEN_SN()
{
    return "unspecified";
}
} // namespace CryptoAPI
