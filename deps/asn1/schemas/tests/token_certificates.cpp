// Certificates and attribute certificates that OpenSSL makes at test time, read with the token
// library's own schemas: decoded whole and field by field through the slice paths. OpenSSL 3.0 has
// no attribute-certificate type, so the RFC 5755 structure is declared here with its ASN.1 templates
// and signed with ASN1_item_sign.
#include "schemas/RFC5755.h"
#include "tests/Asn1Builders.h"

#include <openssl/asn1t.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <vector>

namespace
{

// RFC 5755 in OpenSSL's template language: the reference encoder of the tests.
struct TEST_ISSUER_SERIAL
{
    // A mandatory SEQUENCE OF: ASN1_item_new gives it an empty stack, which has to be freed before
    // another one is put in its place.
    GENERAL_NAMES* issuer;
    ASN1_INTEGER* serial;
    // Null means absent, as for the other optional members of these structures; the encoder then
    // writes nothing.
    ASN1_BIT_STRING* issuerUID;
};
// The template entries, not the struct's member order, decide the order of the fields in the
// encoding.
ASN1_SEQUENCE(TEST_ISSUER_SERIAL) =
    {
        ASN1_SEQUENCE_OF(TEST_ISSUER_SERIAL, issuer, GENERAL_NAME),
        ASN1_SIMPLE(TEST_ISSUER_SERIAL, serial, ASN1_INTEGER),
        ASN1_OPT(TEST_ISSUER_SERIAL, issuerUID, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(TEST_ISSUER_SERIAL)

        struct TEST_OBJECT_DIGEST_INFO
{
    // ENUMERATED has tag 0A, so it is not interchangeable with an INTEGER of the same value.
    ASN1_ENUMERATED* digestedObjectType;
    ASN1_OBJECT* otherObjectTypeID;
    X509_ALGOR* digestAlgorithm;
    ASN1_BIT_STRING* objectDigest;
};
ASN1_SEQUENCE(TEST_OBJECT_DIGEST_INFO) =
    {
        ASN1_SIMPLE(TEST_OBJECT_DIGEST_INFO, digestedObjectType, ASN1_ENUMERATED),
        ASN1_OPT(TEST_OBJECT_DIGEST_INFO, otherObjectTypeID, ASN1_OBJECT),
        ASN1_SIMPLE(TEST_OBJECT_DIGEST_INFO, digestAlgorithm, X509_ALGOR),
        ASN1_SIMPLE(TEST_OBJECT_DIGEST_INFO, objectDigest, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(TEST_OBJECT_DIGEST_INFO)

        struct TEST_HOLDER
{
    // The three members are independent options. Left null, they are omitted; the maker below
    // fills either the first two or the last.
    TEST_ISSUER_SERIAL* baseCertificateID;
    GENERAL_NAMES* entityName;
    TEST_OBJECT_DIGEST_INFO* objectDigestInfo;
};
// Implicit tags replace the SEQUENCE tag 30, so the members start with A0, A1 and A2 and can be
// told apart when some are missing.
ASN1_SEQUENCE(TEST_HOLDER) =
    {
        ASN1_IMP_OPT(TEST_HOLDER, baseCertificateID, TEST_ISSUER_SERIAL, 0),
        ASN1_IMP_SEQUENCE_OF_OPT(TEST_HOLDER, entityName, GENERAL_NAME, 1),
        ASN1_IMP_OPT(TEST_HOLDER, objectDigestInfo, TEST_OBJECT_DIGEST_INFO, 2),
} static_ASN1_SEQUENCE_END(TEST_HOLDER)

        struct TEST_V2FORM
{
    GENERAL_NAMES* issuerName;
    TEST_ISSUER_SERIAL* baseCertificateID;
    TEST_OBJECT_DIGEST_INFO* objectDigestInfo;
};
// The numbering differs from TEST_HOLDER: issuerName has no context tag and keeps its 30, so
// objectDigestInfo is [1] here but [2] there.
ASN1_SEQUENCE(TEST_V2FORM) =
    {
        ASN1_SEQUENCE_OF_OPT(TEST_V2FORM, issuerName, GENERAL_NAME),
        ASN1_IMP_OPT(TEST_V2FORM, baseCertificateID, TEST_ISSUER_SERIAL, 0),
        ASN1_IMP_OPT(TEST_V2FORM, objectDigestInfo, TEST_OBJECT_DIGEST_INFO, 1),
} static_ASN1_SEQUENCE_END(TEST_V2FORM)

        struct TEST_ISSUER
{
    // Index of the chosen template entry below, 0 for v1Form and 1 for v2Form. OpenSSL encodes and
    // frees the union member that it names, so it must be set together with that member.
    int type;
    union
    {
        GENERAL_NAMES* v1Form;
        TEST_V2FORM* v2Form;
    } u;
};
// The first octet separates the alternatives: a bare GeneralNames starts with 30, a v2Form with
// A0.
ASN1_CHOICE(TEST_ISSUER) =
    {
        ASN1_SEQUENCE_OF(TEST_ISSUER, u.v1Form, GENERAL_NAME),
        ASN1_IMP(TEST_ISSUER, u.v2Form, TEST_V2FORM, 0),
} static_ASN1_CHOICE_END(TEST_ISSUER)

        struct TEST_VALIDITY
{
    // Both times are GeneralizedTime whatever the year, unlike a certificate's validity, which may
    // also use UTCTime.
    ASN1_GENERALIZEDTIME* notBeforeTime;
    ASN1_GENERALIZEDTIME* notAfterTime;
};
ASN1_SEQUENCE(TEST_VALIDITY) =
    {
        ASN1_SIMPLE(TEST_VALIDITY, notBeforeTime, ASN1_GENERALIZEDTIME),
        ASN1_SIMPLE(TEST_VALIDITY, notAfterTime, ASN1_GENERALIZEDTIME),
} static_ASN1_SEQUENCE_END(TEST_VALIDITY)

        struct TEST_ACINFO
{
    ASN1_INTEGER* version;
    TEST_HOLDER* holder;
    TEST_ISSUER* issuer;
    X509_ALGOR* signature;
    ASN1_INTEGER* serialNumber;
    TEST_VALIDITY* validity;
    // Mandatory, so ASN1_item_new provides the stack and the maker can push to it at once;
    // extensions is optional and needs a stack of its own.
    STACK_OF(X509_ATTRIBUTE) * attributes;
    ASN1_BIT_STRING* issuerUniqueID;
    STACK_OF(X509_EXTENSION) * extensions;
};
// This item is encoded twice: by ASN1_item_sign as the data to be signed, and as the first field
// of TEST_ACERT. Fields therefore have to be complete before signing.
ASN1_SEQUENCE(TEST_ACINFO) =
    {
        ASN1_SIMPLE(TEST_ACINFO, version, ASN1_INTEGER),
        ASN1_SIMPLE(TEST_ACINFO, holder, TEST_HOLDER),
        ASN1_SIMPLE(TEST_ACINFO, issuer, TEST_ISSUER),
        ASN1_SIMPLE(TEST_ACINFO, signature, X509_ALGOR),
        ASN1_SIMPLE(TEST_ACINFO, serialNumber, ASN1_INTEGER),
        ASN1_SIMPLE(TEST_ACINFO, validity, TEST_VALIDITY),
        ASN1_SEQUENCE_OF(TEST_ACINFO, attributes, X509_ATTRIBUTE),
        ASN1_OPT(TEST_ACINFO, issuerUniqueID, ASN1_BIT_STRING),
        ASN1_SEQUENCE_OF_OPT(TEST_ACINFO, extensions, X509_EXTENSION),
} static_ASN1_SEQUENCE_END(TEST_ACINFO)

        struct TEST_ACERT
{
    // Together with the next two members this is the usual signed form, info, algorithm,
    // signature, which WithInfoFields relies on when it rebuilds a structure.
    TEST_ACINFO* acinfo;
    X509_ALGOR* signatureAlgorithm;
    ASN1_BIT_STRING* signatureValue;
};
ASN1_SEQUENCE(TEST_ACERT) =
    {
        ASN1_SIMPLE(TEST_ACERT, acinfo, TEST_ACINFO),
        ASN1_SIMPLE(TEST_ACERT, signatureAlgorithm, X509_ALGOR),
        ASN1_SIMPLE(TEST_ACERT, signatureValue, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(TEST_ACERT)

        using namespace asn1test;

// The deleter is a function pointer, so the matching OpenSSL free function has to be given
// whenever an Owned is made. A null object is not passed to it.
template <class T> using Owned = std::unique_ptr<T, void (*)(T*)>;

// What OpenSSL writes for one of its objects.
template <class T, class U> CBinString OsslDer(int (*i2d)(U*, unsigned char**), T* object)
{
    // A null pointer makes the i2d function allocate the buffer itself. T and U are deduced
    // separately so that a non-const object can go to a function that takes a const one.
    unsigned char* out = nullptr;
    const int n = i2d(object, &out);
    // A negative length means failure and gives an empty string; OPENSSL_free accepts the null
    // pointer that may then be left.
    const CBinString der = n > 0 ? CBinString(out, size_t(n)) : CBinString();
    OPENSSL_free(out);
    return der;
}

// The same for the structures declared above, which have an ASN1_ITEM but no i2d function of their
// own.
CBinString ItemDer(const void* value, const ASN1_ITEM* item)
{
    unsigned char* out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(value), &out, item);
    const CBinString der = n > 0 ? CBinString(out, size_t(n)) : CBinString();
    OPENSSL_free(out);
    return der;
}

// Allocates the mandatory members along with the structure, leaves the optional ones null and
// leaves a CHOICE without a selection. The maker's constructor depends on all three.
template <class T> T* NewItem(const ASN1_ITEM* item)
{
    return reinterpret_cast<T*>(ASN1_item_new(item));
}

// Drops the tag and length, because the decoded fields of this copy hold content octets and
// ValueHex prints just those.
CBinString Content(const CBinString& der)
{
    return CDerString(der).Val();
}

// The OID without its 06 and length: NID_ext_key_usage gives 55 1D 25.
CBinString ObjectContent(int nid)
{
    return Content(OsslDer(i2d_ASN1_OBJECT, OBJ_nid2obj(nid)));
}

// The element that the path selects, in hexadecimal. Whether the path matched is told by ok, so
// callers have to read it before using the text.
std::string Slice(const CBinString& der, const char* path, bool& ok)
{
    return Hex(CDerIterator(der).Slice(path, ok));
}

Owned<EVP_PKEY> NewKey()
{
    // A new random key at each call, so keys and signatures differ between runs and the tests
    // compare them with the OpenSSL object instead of constants.
    return Owned<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// A length of -1 lets OpenSSL measure the text, which fails for strings with zero octets inside. A
// set of 0 starts a new RDN and -1 joins the entry to the previous one; the fixed -1 in the call
// appends at the end.
void AddEntry(X509_NAME* name, int nid, int type, const char* bytes, int length, int set = 0)
{
    X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(bytes), length, -1,
                               set);
}

Owned<X509_NAME> IssuerName()
{
    Owned<X509_NAME> name(X509_NAME_new(), X509_NAME_free);
    // With an MBSTRING type OpenSSL converts the text and picks the string type itself, whereas
    // SubjectName names the exact type of each value.
    AddEntry(name.get(), NID_countryName, MBSTRING_ASC, "BR", -1);
    AddEntry(name.get(), NID_organizationName, MBSTRING_UTF8, "Dunvale", -1);
    AddEntry(name.get(), NID_commonName, MBSTRING_UTF8, "Dunvale Token CA", -1);
    return name;
}

// Every alternative of the token library's DirectoryString, a two-valued RDN and an
// x500UniqueIdentifier whose value is a BIT STRING, which the desktop program's names refuse.
Owned<X509_NAME> SubjectName()
{
    Owned<X509_NAME> name(X509_NAME_new(), X509_NAME_free);
    AddEntry(name.get(), NID_countryName, V_ASN1_PRINTABLESTRING, "BR", 2);
    // UniversalString has four octets per character, so "SP" takes 8. The explicit length is
    // needed because the first octet is already zero.
    AddEntry(name.get(), NID_stateOrProvinceName, V_ASN1_UNIVERSALSTRING, "\0\0\0S\0\0\0P", 8);
    AddEntry(name.get(), NID_localityName, V_ASN1_T61STRING, "Sao Paulo", 9);
    AddEntry(name.get(), NID_organizationName, V_ASN1_UTF8STRING, "Dunvale A\xC3\xA7\xC3\xA3o", 13);
    // Two octets per character: "Mgr" takes 6.
    AddEntry(name.get(), NID_title, V_ASN1_BMPSTRING, "\0M\0g\0r", 6);
    AddEntry(name.get(), NID_commonName, V_ASN1_UTF8STRING, "Token Holder", 12);
    // The -1 puts this into the RDN of the common name. DER sorts the two by encoding: the common
    // name starts 30 13 and this one 30 15, so the encoded order is also the order of the entries,
    // which ExpectName relies on.
    AddEntry(name.get(), NID_userId, V_ASN1_UTF8STRING, "holder1", 7, -1);
    AddEntry(name.get(), NID_pkcs9_emailAddress, V_ASN1_IA5STRING, "holder@example.org", 18);
    // Has to stay the last entry, where the BIT STRING test looks for it. C3 ends in a 1 bit, so
    // there are no unused bits and the content is encoded as 00 5A C3.
    AddEntry(name.get(), NID_x500UniqueIdentifier, V_ASN1_BIT_STRING, "\x5A\xC3", 2);
    return name;
}

void AddExtension(X509* cert, int nid, const char* value)
{
    X509V3_CTX ctx;
    // The certificate stands for both issuer and subject. The subject is where the "hash" value
    // finds the public key, so the key must be set before that extension is added.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, which is why ext is freed here; -1 appends, so the call order is
    // the order in the certificate.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A signed certificate; version 1 ones carry no extensions. The serial is hexadecimal.
Owned<X509> NewCertificate(EVP_PKEY* key, bool v3, const char* serialHex)
{
    Owned<X509> cert(X509_new(), X509_free);
    // The stored number is one less than the version's name: 2 for v3 and 0 for v1.
    X509_set_version(cert.get(), v3 ? 2 : 0);
    // BN_hex2bn allocates the number because the pointer is null; BN_to_ASN1_INTEGER then writes
    // into the certificate's own serial field.
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, serialHex);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // The setter duplicates the name, so the temporary Owned may free its own at the end of the
    // statement.
    X509_set_issuer_name(cert.get(), IssuerName().get());
    X509_set_subject_name(cert.get(), SubjectName().get());
    // The 13-character form becomes a UTCTime and the 15-character form below a GeneralizedTime,
    // which X.509 requires from 2050 on. One certificate thus covers both alternatives of Time.
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "260101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20510101000000Z");
    // Before the extensions, for the sake of the key identifier's "hash".
    X509_set_pubkey(cert.get(), key);
    if (v3)
    {
        // Tests count on these four and their order: extKeyUsage is looked up at index 2, and four
        // are expected after a decode.
        AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
        AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,msSmartcardLogin");
        AddExtension(cert.get(), NID_subject_key_identifier, "hash");
    }
    // Last, since the signature covers all the fields above. It also fills in the algorithm
    // identifier inside the signed part and the one outside it.
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

CBinString CertificateDer(const X509* cert)
{
    return OsslDer(i2d_X509, cert);
}

// A signed structure, SEQUENCE { info, algorithm, signature }, whose info fields are replaced by
// what edit makes of them. The signature no longer fits, which no reader here checks.
CBinString WithInfoFields(const CBinString& der, const std::function<CBinString(const CDerIterator&)>& edit)
{
    // Iterates over the three fields inside the outer SEQUENCE; the second and third go into the
    // result as they are.
    const CDerIterator outer = CDerString(der).ValIterator();
    // T builds new headers, so the lengths of both SEQUENCEs follow the edited content and the
    // result stays well formed whatever size the new fields have.
    return T(0x30, Cat({T(0x30, edit(outer.GetDer(0).ValIterator())), outer.GetDer(1), outer.GetDer(2)}));
}

// The certificate with issuerUniqueID [1] and subjectUniqueID [2] in front of its extensions
// (OpenSSL reads them but has no setter).
CBinString WithUniqueIds(const CBinString& certificate, const CBinString& issuerUid,
                         const CBinString& subjectUid)
{
    return WithInfoFields(certificate,
                          [&](const CDerIterator& tbs)
                          {
                              // Works only for a v3 certificate: fields 0 to 6 are version,
                              // serialNumber, signature, issuer, validity, subject and key, and 7
                              // is the extensions. Without a version field the indexes would be
                              // off by one.
                              CBinString fields;
                              for (size_t i = 0; i < 7; ++i)
                                  fields += tbs.GetDer(i);
                              // Implicit tags 81 and 82 replace the BIT STRING's 03, so the values
                              // given must begin with the unused-bit count: 04 C0 is the four bits
                              // 1100.
                              return fields + T(0x81, issuerUid) + T(0x82, subjectUid) + tbs.GetDer(7);
                          });
}

// The first n bytes in a buffer of their own, not a view into a longer one.
CBinString Copy(const CBinString& s, size_t n)
{
    // A separate buffer lets the sanitizer notice a read past n, which inside the longer original
    // would go unseen. n must not exceed the length of s.
    return CBinString(static_cast<const unsigned char*>(s), n);
}

size_t HeaderLength(const CBinString& tlv)
{
    const CDerString der(tlv);
    // Total length minus content length: a TLV starting 30 82 with two more length octets gives 4.
    return der.DerLen() - der.Len();
}

// A GeneralNames with one directoryName. GENERAL_NAME_set0_value and the push both hand over
// ownership, so the caller gets the whole list to free or attach, while name stays the caller's.
GENERAL_NAMES* DirectoryNames(const X509_NAME* name)
{
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_DIRNAME, X509_NAME_dup(name));
    sk_GENERAL_NAME_push(names, gn);
    return names;
}

// For the types whose value is an IA5String, such as GEN_EMAIL and GEN_URI. The string passes to
// the returned name, which the caller owns.
GENERAL_NAME* TextName(int type, const char* text)
{
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, text, -1);
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, type, s);
    return gn;
}

// An attribute certificate made and signed by OpenSSL; the holder names a certificate by issuer and
// serial, or a public key by its digest.
class AttributeCertificateMaker
{
  public:
    // Selects which optional members of TEST_HOLDER are filled.
    enum HolderKind
    {
        BASE_CERTIFICATE,
        OBJECT_DIGEST
    };

    // Fills the whole acinfo so that just Sign remains to be called. holderCert is read for
    // BASE_CERTIFICATE alone and may be null for OBJECT_DIGEST.
    AttributeCertificateMaker(const X509* holderCert, HolderKind holderKind, bool v2Issuer)
        : mAc(NewItem<TEST_ACERT>(ASN1_ITEM_rptr(TEST_ACERT)))
    {
        TEST_ACINFO* info = mAc->acinfo;
        // Attribute certificate version v2 is encoded as 1.
        ASN1_INTEGER_set(info->version, 1);

        TEST_HOLDER* holder = info->holder;
        if (holderKind == BASE_CERTIFICATE)
        {
            // An optional member, so NewItem on the outer structure left it null.
            holder->baseCertificateID = NewItem<TEST_ISSUER_SERIAL>(ASN1_ITEM_rptr(TEST_ISSUER_SERIAL));
            // NewItem already put an empty stack here; replacing the pointer without freeing it
            // would leak that stack.
            sk_GENERAL_NAME_pop_free(holder->baseCertificateID->issuer, GENERAL_NAME_free);
            holder->baseCertificateID->issuer = DirectoryNames(X509_get_issuer_name(holderCert));
            // Copies the number into the serial that NewItem allocated, so holderCert keeps its
            // own.
            ASN1_STRING_copy(holder->baseCertificateID->serial, X509_get0_serialNumber(holderCert));
            holder->entityName = sk_GENERAL_NAME_new_null();
            sk_GENERAL_NAME_push(holder->entityName, TextName(GEN_EMAIL, "holder@example.org"));
            sk_GENERAL_NAME_push(holder->entityName, TextName(GEN_URI, "https://example.org/holder1"));
        }
        else
        {
            TEST_OBJECT_DIGEST_INFO* odi =
                NewItem<TEST_OBJECT_DIGEST_INFO>(ASN1_ITEM_rptr(TEST_OBJECT_DIGEST_INFO));
            // 0 is publicKey in RFC 5755; the optional otherObjectTypeID stays null.
            ASN1_ENUMERATED_set(odi->digestedObjectType, 0);
            X509_ALGOR_set0(odi->digestAlgorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
            // The cast is for OpenSSL's signature, which takes a non-const pointer; the octets are
            // copied, not changed.
            ASN1_BIT_STRING_set(odi->objectDigest, const_cast<unsigned char*>(kDigest), sizeof kDigest);
            holder->objectDigestInfo = odi;
        }

        Owned<X509_NAME> issuerName = IssuerName();
        if (v2Issuer)
        {
            // Type and union member have to agree: 1 goes with v2Form, 0 with v1Form in the other
            // branch.
            info->issuer->type = 1;
            info->issuer->u.v2Form = NewItem<TEST_V2FORM>(ASN1_ITEM_rptr(TEST_V2FORM));
            // Duplicates the name, so issuerName can be freed at the end of the constructor.
            info->issuer->u.v2Form->issuerName = DirectoryNames(issuerName.get());
        }
        else
        {
            info->issuer->type = 0;
            info->issuer->u.v1Form = DirectoryNames(issuerName.get());
        }

        // Eight octets with the top bit clear, so DER adds no 00 and the tests expect exactly 01
        // 23 45 67 89 AB CD EF.
        ASN1_INTEGER_set_int64(info->serialNumber, 0x0123456789ABCDEFLL);
        ASN1_GENERALIZEDTIME_set_string(info->validity->notBeforeTime, "20260101000000Z");
        ASN1_GENERALIZEDTIME_set_string(info->validity->notAfterTime, "20270101000000Z");

        // role with one value; group with two values of different types; a SEQUENCE value.
        AddAttribute("2.5.4.72", {{V_ASN1_UTF8STRING, "signer"}});
        // The values form a SET OF, which DER sorts: the OCTET STRING starts with 04 and the
        // UTF8String with 0C, so they are encoded in the order listed, as the comparison by index
        // in the test needs.
        AddAttribute("1.3.6.1.5.5.7.10.4",
                     {{V_ASN1_OCTET_STRING, "admins"}, {V_ASN1_UTF8STRING, "operators"}});
        // For V_ASN1_SEQUENCE the data is the complete encoding, header included: a SEQUENCE
        // holding INTEGER 5. Once decoded, its content is 02 01 05.
        AddAttribute("2.5.1.5.55", {{V_ASN1_SEQUENCE, std::string("\x30\x03\x02\x01\x05", 5)}});

        // noRevAvail, whose value is NULL.
        ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
        // The extension takes a copy of the octets, so value can be freed right after; the 0 makes
        // it non-critical.
        X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_no_rev_avail, 0, value);
        ASN1_OCTET_STRING_free(value);
        // An optional member that is still null, so it needs a stack before the push, which hands
        // ext over to the tree.
        info->extensions = sk_X509_EXTENSION_new_null();
        sk_X509_EXTENSION_push(info->extensions, ext);
    }

    ~AttributeCertificateMaker()
    {
        // Frees the tree with everything the constructor attached to it, so nothing handed over
        // there may be freed separately.
        ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(mAc), ASN1_ITEM_rptr(TEST_ACERT));
    }
    // mAc is an owning raw pointer; a copy would free the same tree twice.
    AttributeCertificateMaker(const AttributeCertificateMaker&) = delete;
    AttributeCertificateMaker& operator=(const AttributeCertificateMaker&) = delete;

    // Signs and writes the whole attribute certificate.
    CBinString Sign(EVP_PKEY* key)
    {
        // Sets both algorithm identifiers, encodes acinfo and stores the signature in
        // signatureValue. A result of zero or less is failure and gives an empty string, which the
        // first decoding test checks for.
        if (ASN1_item_sign(ASN1_ITEM_rptr(TEST_ACINFO), mAc->acinfo->signature, mAc->signatureAlgorithm,
                           mAc->signatureValue, mAc->acinfo, key, EVP_sha256()) <= 0)
            return CBinString();
        return ItemDer(mAc, ASN1_ITEM_rptr(TEST_ACERT));
    }

    // The tree that OpenSSL encoded, for use as expected values. It belongs to the maker, and its
    // signature fields are filled only after Sign.
    const TEST_ACERT& Ac() const { return *mAc; }

    // Arbitrary octets in place of a real digest. The last one, 01, ends in a set bit; OpenSSL
    // drops trailing zero bits of a bit string set this way, so another ending could change the
    // unused-bit count that the test expects to be 00.
    static constexpr unsigned char kDigest[] = {0xD1, 0x6E, 0x57, 0x00, 0x42, 0x99, 0x10, 0x01};

  private:
    void AddAttribute(const char* oid, std::vector<std::pair<int, std::string>> values)
    {
        // Type 0 and null data create the attribute without a value; the loop then appends one
        // value per call.
        X509_ATTRIBUTE* attr = X509_ATTRIBUTE_create_by_txt(nullptr, oid, 0, nullptr, 0);
        for (const auto& v : values)
            X509_ATTRIBUTE_set1_data(attr, v.first, v.second.data(), int(v.second.size()));
        // The tree owns attr from here on.
        sk_X509_ATTRIBUTE_push(mAc->acinfo->attributes, attr);
    }

    TEST_ACERT* mAc;
};

class TokenCertificates : public ::testing::Test
{
  protected:
    // GoogleTest builds a new fixture for each test, so no key is shared between tests.
    Owned<EVP_PKEY> key = NewKey();
};

// Which alternative of the token library's DirectoryString holds a value of this universal tag.
const primitive* Alternative(const ::pkcs6::DirectoryString& s, unsigned char tag)
{
    // The cases are universal tag numbers, such as 0C for UTF8String. The pointer leads into s and
    // lives no longer than it.
    switch (tag)
    {
    case 0x03:
        return &s.bitString;
    case 0x14:
        return &s.teletexString;
    case 0x13:
        return &s.printableString;
    case 0x1C:
        return &s.universalString;
    case 0x0C:
        return &s.utf8String;
    case 0x1E:
        return &s.bmpString;
    case 0x16:
        return &s.ia5String;
    }
    // No alternative for this tag; ExpectName reports it together with the value.
    return nullptr;
}

// Every attribute of the decoded name against OpenSSL's entries: same RDN grouping, type and value,
// each value in the alternative of its own string type.
void ExpectName(const X509_NAME* expected, const ::pkcs6::Name& name)
{
    // OpenSSL keeps a name as a flat list of entries while the decoded name is nested, so rdn and
    // ava track the position in the nested form. The function must return void, as the ASSERT
    // macros need; they end this function but not the calling test.
    const ::pkcs6::RDNSequence& rdns = name.rdnSequence;
    const int count = X509_NAME_entry_count(expected);
    size_t rdn = 0;
    size_t ava = 0;
    for (int i = 0; i < count; ++i)
    {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(expected, i);
        // X509_NAME_ENTRY_set is the number of the entry's RDN, so a change starts the next one.
        // In SubjectName entries 5 and 6 share set 5 and are found at (5, 0) and (5, 1); entry 7
        // is then at (6, 0).
        if (i > 0 && X509_NAME_ENTRY_set(entry) != X509_NAME_ENTRY_set(X509_NAME_get_entry(expected, i - 1)))
        {
            ++rdn;
            ava = 0;
        }
        // Both bounds are checked before GetElement, so a name decoded with too few parts gives a
        // message and not a read out of range.
        ASSERT_LT(rdn, rdns.GetNumComponents()) << "entry " << i;
        ASSERT_LT(ava, rdns.GetElement(rdn)->GetNumComponents()) << "entry " << i;
        const ::pkcs6::AttributeValueAssertion& decoded = *rdns.GetElement(rdn)->GetElement(ava++);
        EXPECT_EQ(Hex(Content(OsslDer(i2d_ASN1_OBJECT, X509_NAME_ENTRY_get_object(entry)))),
                  ValueHex(decoded.type))
            << "entry " << i;
        // i2d_ASN1_PRINTABLE writes the value with its own string tag, and that tag picks the
        // alternative to compare.
        const CBinString value = OsslDer(i2d_ASN1_PRINTABLE, X509_NAME_ENTRY_get_data(entry));
        const primitive* alternative = Alternative(decoded.value, CDerString(value).RawTag());
        ASSERT_NE(nullptr, alternative) << "entry " << i << ": " << Hex(value);
        EXPECT_EQ(Hex(Content(value)), ValueHex(*alternative)) << "entry " << i;
        // The CHOICE itself must give the same octets as its chosen alternative.
        EXPECT_EQ(Hex(Content(value)), ValueHex(decoded.value)) << "entry " << i;
    }
    // rdn is the last index reached, so this catches additional RDNs at the end of the decoded
    // name.
    EXPECT_EQ(rdn + 1, rdns.GetNumComponents());
}

TEST_F(TokenCertificates, CertificateFieldsDecodeAsOpensslWroteThem)
{
    // The first significant octet, C0, has its top bit set, so DER keeps a 00 in front to hold the
    // number positive. The field must show that octet as well.
    Owned<X509> x509 = NewCertificate(key.get(), true, "00C0FFEE0123456789");
    const CBinString der = CertificateDer(x509.get());
    ::pkcs6::Certificate cert;
    ASSERT_TRUE(Decode(der, cert));
    const ::pkcs6::TBSCertificate& tbs = cert.tbsCertificate;

    EXPECT_EQ(2, tbs.version.IntValue(-1));
    EXPECT_EQ(Hex(Content(OsslDer(i2d_ASN1_INTEGER, X509_get0_serialNumber(x509.get())))),
              ValueHex(tbs.serialNumber));
    EXPECT_EQ("00 C0 FF EE 01 23 45 67 89", ValueHex(tbs.serialNumber));
    {
        // ExpectName's messages give just an entry number; the trace tells which of the two names
        // it was in.
        SCOPED_TRACE("issuer");
        ExpectName(X509_get_issuer_name(x509.get()), tbs.issuer);
    }
    {
        SCOPED_TRACE("subject");
        ExpectName(X509_get_subject_name(x509.get()), tbs.subject);
    }
    // The names hold no open value, so this copy writes them back as they were.
    EXPECT_EQ(Hex(OsslDer(i2d_X509_NAME, X509_get_subject_name(x509.get()))), EncodeHex(tbs.subject));
    EXPECT_EQ(Hex(OsslDer(i2d_X509_NAME, X509_get_issuer_name(x509.get()))), EncodeHex(tbs.issuer));

    // The two times were written in different forms, so each is read from its own alternative of
    // the Time CHOICE.
    EXPECT_EQ("260101000000Z", Text(*tbs.validity.notBefore.utcTime.mValue));
    EXPECT_EQ("20510101000000Z", Text(*tbs.validity.notAfter.generalTime.mValue));
    EXPECT_EQ(Hex(ObjectContent(NID_ecdsa_with_SHA256)), ValueHex(tbs.signature.algorithm));
    EXPECT_EQ(Hex(ObjectContent(NID_ecdsa_with_SHA256)), ValueHex(cert.signatureAlgorithm.algorithm));
    EXPECT_EQ(Hex(ObjectContent(NID_X9_62_id_ecPublicKey)),
              ValueHex(tbs.subjectPublicKeyInfo.algorithm.algorithm));
    // X509_get0_signature lends a pointer that belongs to x509. The content compared below
    // includes the unused-bit count.
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, x509.get());
    EXPECT_EQ(Hex(Content(OsslDer(i2d_ASN1_BIT_STRING, signature))), ValueHex(cert.signature));
    EXPECT_FALSE(tbs.issuerUniqueID.mValue.IsAssigned());
    EXPECT_FALSE(tbs.subjectUniqueID.mValue.IsAssigned());

    // Asserted because the loop takes its bound from OpenSSL and uses it to index the decoded
    // list.
    ASSERT_EQ(size_t(X509_get_ext_count(x509.get())), tbs.extensions.GetNumComponents());
    for (int i = 0; i < X509_get_ext_count(x509.get()); ++i)
    {
        X509_EXTENSION* ext = X509_get_ext(x509.get(), i);
        const ::pkcs6::Extension& decoded = *tbs.extensions.GetElement(size_t(i));
        EXPECT_EQ(Hex(Content(OsslDer(i2d_ASN1_OBJECT, X509_EXTENSION_get_object(ext)))),
                  ValueHex(decoded.extnID));
        EXPECT_EQ(X509_EXTENSION_get_critical(ext) ? "FF" : "<unassigned>", ValueHex(decoded.critical));
        EXPECT_EQ(Hex(Content(OsslDer(i2d_ASN1_OCTET_STRING, X509_EXTENSION_get_data(ext)))),
                  ValueHex(decoded.extnValue));
    }
    // Index 2 is the position at which NewCertificate adds extKeyUsage.
    EXPECT_EQ(Hex(::pkcs6::extKeyUsage), ValueHex(tbs.extensions.GetElement(2)->extnID));
}

TEST_F(TokenCertificates, BitStringNameValueDecodesOnlyWithTheTokenNames)
{
    Owned<X509> x509 = NewCertificate(key.get(), true, "01");
    const CBinString der = CertificateDer(x509.get());
    ::pkcs6::Certificate token;
    ASSERT_TRUE(Decode(der, token));
    const ::pkcs6::RDNSequence& rdns = token.tbsCertificate.subject.rdnSequence;
    // The last RDN, since SubjectName adds the identifier last.
    const ::pkcs6::AttributeValueAssertion& uid =
        *rdns.GetElement(rdns.GetNumComponents() - 1)->GetElement(0);
    EXPECT_EQ(Hex(ObjectContent(NID_x500UniqueIdentifier)), ValueHex(uid.type));
    EXPECT_EQ("00 5A C3", ValueHex(uid.value.bitString));

    // The desktop program's module, which this copy compiles too, has no BIT STRING alternative.
    asn1::pkcs6::Certificate desktop;
    // The same bytes are refused as a whole because of this one attribute value.
    EXPECT_FALSE(Decode(der, desktop));
}

TEST_F(TokenCertificates, CertificateSlicePathsSelectTheFieldsOpensslWrote)
{
    Owned<X509> v3 = NewCertificate(key.get(), true, "7FEDCBA987654321");
    Owned<X509> v1 = NewCertificate(key.get(), false, "05");
    const CBinString v3Der = CertificateDer(v3.get());
    const CBinString v1Der = CertificateDer(v1.get());
    // The second value begins with 04, four unused bits, so the count must come through unchanged
    // and not be taken as 00.
    const CBinString withUids = WithUniqueIds(v3Der, Bin("00 AA BB"), Bin("04 C0"));

    // OpenSSL hands out the two times separately, so the SEQUENCE around them is put together
    // here.
    const auto validity = [](const X509* x)
    {
        return T(0x30, OsslDer(i2d_ASN1_TIME, X509_get0_notBefore(x)) +
                           OsslDer(i2d_ASN1_TIME, X509_get0_notAfter(x)));
    };
    // Gives the SEQUENCE of extensions without the [3] around it, which is also what the slice
    // path selects.
    const auto extensions = [](const X509* x)
    { return OsslDer(i2d_X509_EXTENSIONS, X509_get0_extensions(x)); };
    // Cannot be mistaken for hexadecimal output, so a path that matched nothing never equals one
    // that matched.
    const std::string none = "<none>";
    const struct
    {
        const char* name;
        const char* path;
        // Empty when the plain v3 certificate does not have the field.
        CBinString v3;
        std::string v1; // hexadecimal, "<none>" when the path finds nothing
        // Empty when the result must be the same as for the plain v3 certificate.
        std::string withUids;
    } cases[] = {
        {"version", ::pkcs6::Certificate_tbsCertificate_version, T(0x02, Bin("02")), none, "02 01 02"},
        {"serialNumber", ::pkcs6::Certificate_tbsCertificate_serialNumber,
         OsslDer(i2d_ASN1_INTEGER, X509_get0_serialNumber(v3.get())), "02 01 05", ""},
        {"signature", ::pkcs6::Certificate_tbsCertificate_signature,
         OsslDer(i2d_X509_ALGOR, X509_get0_tbs_sigalg(v3.get())),
         Hex(OsslDer(i2d_X509_ALGOR, X509_get0_tbs_sigalg(v1.get()))), ""},
        {"issuer", ::pkcs6::Certificate_tbsCertificate_issuer_rdnSequence,
         OsslDer(i2d_X509_NAME, X509_get_issuer_name(v3.get())),
         Hex(OsslDer(i2d_X509_NAME, X509_get_issuer_name(v1.get()))), ""},
        {"validity", ::pkcs6::Certificate_tbsCertificate_validity, validity(v3.get()),
         Hex(validity(v1.get())), ""},
        {"subject", ::pkcs6::Certificate_tbsCertificate_subject_rdnSequence,
         OsslDer(i2d_X509_NAME, X509_get_subject_name(v3.get())),
         Hex(OsslDer(i2d_X509_NAME, X509_get_subject_name(v1.get()))), ""},
        {"subjectPublicKeyInfo", ::pkcs6::Certificate_tbsCertificate_subjectPublicKeyInfo,
         OsslDer(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(v3.get())),
         Hex(OsslDer(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(v1.get()))), ""},
        {"issuerUniqueID", ::pkcs6::Certificate_tbsCertificate_issuerUniqueID, CBinString(), none,
         "81 03 00 AA BB"},
        {"subjectUniqueID", ::pkcs6::Certificate_tbsCertificate_subjectUniqueID, CBinString(), none,
         "82 02 04 C0"},
        {"extensions", ::pkcs6::Certificate_tbsCertificate_extensions, extensions(v3.get()), none, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        bool ok = false;
        const std::string fromV3 = Slice(v3Der, c.path, ok);
        // ok decides which text is compared, so whatever Slice returns after a failed match has no
        // influence.
        EXPECT_EQ(c.v3.Length() ? Hex(c.v3) : none, ok ? fromV3 : none);
        const std::string fromV1 = Slice(v1Der, c.path, ok);
        EXPECT_EQ(c.v1, ok ? fromV1 : none);
        // Unique identifiers in place move nothing else: the other fields read as in the plain one.
        const std::string fromUids = Slice(withUids, c.path, ok);
        // For "subject" withUids is empty and the v3 value is expected again; for "issuerUniqueID"
        // the row's own 81 03 00 AA BB is.
        EXPECT_EQ(c.withUids.empty() ? (c.v3.Length() ? Hex(c.v3) : none) : c.withUids, ok ? fromUids : none);
    }

    // The full decode takes the identifiers from the same places.
    ::pkcs6::Certificate cert;
    ASSERT_TRUE(Decode(withUids, cert));
    EXPECT_EQ("00 AA BB", ValueHex(cert.tbsCertificate.issuerUniqueID));
    EXPECT_EQ("04 C0", ValueHex(cert.tbsCertificate.subjectUniqueID));
    // The extensions must still be found after the two inserted fields.
    EXPECT_EQ(4u, cert.tbsCertificate.extensions.GetNumComponents());
}

TEST_F(TokenCertificates, VersionOneCertificateDecodesWithoutVersionAndExtensions)
{
    Owned<X509> x509 = NewCertificate(key.get(), false, "05");
    ::pkcs6::Certificate cert;
    ASSERT_TRUE(Decode(CertificateDer(x509.get()), cert));
    // Absent and not 0: DER omits the default version.
    EXPECT_FALSE(cert.tbsCertificate.version.mValue.IsAssigned());
    EXPECT_EQ("05", ValueHex(cert.tbsCertificate.serialNumber));
    EXPECT_EQ(0u, cert.tbsCertificate.extensions.GetNumComponents());
    ExpectName(X509_get_subject_name(x509.get()), cert.tbsCertificate.subject);
}

TEST(TokenCertificateConstants, ObjectIdentifiersAreOpensslsObjects)
{
    // The library keeps some identifiers as encoded content octets and others as dotted text. This
    // table checks the first kind, the next one the second, both against OpenSSL's own object
    // table.
    const struct
    {
        const CBinString& content;
        int nid;
    } contents[] = {
        {::pkcs6::serverAuth, NID_server_auth},
        {::pkcs6::clientAuth, NID_client_auth},
        {::pkcs6::codeSigning, NID_code_sign},
        {::pkcs6::emailProtection, NID_email_protect},
        {::pkcs6::timeStamping, NID_time_stamp},
        {::pkcs6::oCSPSigning, NID_OCSP_sign},
        {::pkcs6::smartCardLogon, NID_ms_smartcard_login},
        {::pkcs6::subjectKeyIdentifier, NID_subject_key_identifier},
        {::pkcs6::privateKeyUsage, NID_key_usage},
        {::pkcs6::privateKeyUsagePeriod, NID_private_key_usage_period},
        {::pkcs6::subjectAltName, NID_subject_alt_name},
        {::pkcs6::issuerAltName, NID_issuer_alt_name},
        {::pkcs6::basicConstraints, NID_basic_constraints},
        {::pkcs6::cRLNumber, NID_crl_number},
        {::pkcs6::certificatePolicies, NID_certificate_policies},
        {::pkcs6::authorityKeyIdentifier, NID_authority_key_identifier},
        {::pkcs6::extKeyUsage, NID_ext_key_usage},
        {::pkcs6::commonName, NID_commonName},
        {::pkcs6::countryName, NID_countryName},
        {::pkcs6::localityName, NID_localityName},
        {::pkcs6::stateOrProvinceName, NID_stateOrProvinceName},
        {::pkcs6::organizationName, NID_organizationName},
        {::pkcs6::organizationalUnitName, NID_organizationalUnitName},
        {::pkcs6::emailAddress, NID_pkcs9_emailAddress},
    };
    for (const auto& c : contents)
        EXPECT_EQ(Hex(ObjectContent(c.nid)), Hex(c.content)) << OBJ_nid2sn(c.nid);

    // The two that the extended-key-usage test compares with, byte for byte.
    EXPECT_EQ("55 1D 25", Hex(::pkcs6::extKeyUsage));
    // The first octet joins two arcs, 1 * 40 + 3 = 2B. Arc 311 needs two octets in base 128: 2 *
    // 128 + 55 gives 82 37.
    EXPECT_EQ("2B 06 01 04 01 82 37 14 02 02", Hex(::pkcs6::smartCardLogon));

    const struct
    {
        const char* text;
        int nid;
    } texts[] = {
        {::pkcs6::id_at_name, NID_name},
        {::pkcs6::id_at_surname, NID_surname},
        {::pkcs6::id_at_givenName, NID_givenName},
        {::pkcs6::id_at_initials, NID_initials},
        {::pkcs6::id_at_generationQualifier, NID_generationQualifier},
        {::pkcs6::id_at_commonName, NID_commonName},
        {::pkcs6::id_at_localityName, NID_localityName},
        {::pkcs6::id_at_stateOrProvinceName, NID_stateOrProvinceName},
        {::pkcs6::id_at_organizationName, NID_organizationName},
        {::pkcs6::id_at_organizationalUnitName, NID_organizationalUnitName},
        {::pkcs6::id_at_title, NID_title},
        {::pkcs6::id_at_dnQualifier, NID_dnQualifier},
        {::pkcs6::id_at_countryName, NID_countryName},
        {::pkcs6::id_at_serialNumber, NID_serialNumber},
        {::pkcs6::id_at_uniqueIdentifier, NID_x500UniqueIdentifier},
        {::pkcs6::id_at_pseudonym, NID_pseudonym},
        {::pkcs6::id_domainComponent, NID_domainComponent},
        {::pkcs6::id_emailAddress, NID_pkcs9_emailAddress},
        {::pkcs6::id_userid, NID_userId},
        {::pkcs6::id_ce_keyUsage, NID_key_usage},
        {::pkcs6::id_at_postalCode, NID_postalCode},
        {::pkcs6::id_at_businessCategory, NID_businessCategory},
        {::pkcs6::id_at_streetAddress, NID_streetAddress},
        {::pkcs6::id_at_telephoneNumber, NID_telephoneNumber},
        {::pkcs6::id_at_postalAddress, NID_postalAddress},
        {::pkcs6::id_at_houseIdentifier, NID_houseIdentifier},
        {::pkcs6::id_dsa, NID_dsa},
        {::pkcs6::id_pkcs1_rsaEncryption, NID_rsaEncryption},
        {::pkcs6::id_ecPublicKey, NID_X9_62_id_ecPublicKey},
    };
    for (const auto& t : texts)
    {
        char dotted[80];
        // The final 1 asks for the dotted form even for objects that have a name; without it a
        // known object would come back as its name.
        OBJ_obj2txt(dotted, sizeof dotted, OBJ_nid2obj(t.nid), 1);
        EXPECT_STREQ(dotted, t.text) << OBJ_nid2sn(t.nid);
    }
}

TEST_F(TokenCertificates, AttributeCertificateDecodesAsOpensslWroteIt)
{
    Owned<X509> holderCert = NewCertificate(key.get(), true, "00C0FFEE0123456789");
    AttributeCertificateMaker maker(holderCert.get(), AttributeCertificateMaker::BASE_CERTIFICATE, true);
    // Signed before expected is used, since signing is what fills in the algorithm and signature
    // fields compared below.
    const CBinString der = maker.Sign(key.get());
    // Sign returns an empty string on failure, and the message should point there and not at the
    // decoder.
    ASSERT_GT(der.Length(), 0u);
    const TEST_ACINFO& expected = *maker.Ac().acinfo;

    asn1::RFC5755::AttributeCertificate ac;
    ASSERT_TRUE(Decode(der, ac));
    const asn1::RFC5755::AttributeCertificateInfo& info = ac.acinfo;
    EXPECT_EQ(1, info.version.IntValue(-1));

    // The holder names the certificate above by its issuer and serial number.
    ::pkcs6::Certificate cert;
    ASSERT_TRUE(Decode(CertificateDer(holderCert.get()), cert));
    const asn1::RFC5755::IssuerSerial& base = info.holder.baseCertificateID;
    ASSERT_EQ(1u, base.issuer.GetNumComponents());
    // directoryName [4] wraps the Name (a tagged CHOICE).
    EXPECT_EQ(Hex(T(0xA4, OsslDer(i2d_X509_NAME, X509_get_issuer_name(holderCert.get())))),
              EncodeHex(base.issuer.GetElement(0)->directoryName));
    EXPECT_EQ(ValueHex(cert.tbsCertificate.serialNumber), ValueHex(base.serial));
    EXPECT_FALSE(base.issuerUID.mValue.IsAssigned());
    ASSERT_EQ(2u, info.holder.entityName.GetNumComponents());
    EXPECT_EQ("holder@example.org", Text(*info.holder.entityName.GetElement(0)->rfc822Name.mValue));
    EXPECT_EQ("https://example.org/holder1",
              Text(*info.holder.entityName.GetElement(1)->uniformResourceIdentifier.mValue));
    // The absent objectDigestInfo is seen by a field inside it that would be mandatory if it were
    // present.
    EXPECT_FALSE(info.holder.objectDigestInfo.digestAlgorithm.algorithm.mValue.IsAssigned());
    // Holder and issuer hold no open value, so this copy writes them back as OpenSSL wrote them.
    EXPECT_EQ(Hex(ItemDer(expected.holder, ASN1_ITEM_rptr(TEST_HOLDER))), EncodeHex(info.holder));
    EXPECT_EQ(Hex(ItemDer(expected.issuer, ASN1_ITEM_rptr(TEST_ISSUER))), EncodeHex(info.issuer));
    // v2Form may be read from the union because the maker was built with v2Issuer true.
    EXPECT_EQ(Hex(OsslDer(i2d_GENERAL_NAMES, expected.issuer->u.v2Form->issuerName)),
              EncodeHex(info.issuer.v2Form.issuerName));

    EXPECT_EQ(Hex(ObjectContent(NID_ecdsa_with_SHA256)), ValueHex(info.signature.algorithm));
    EXPECT_EQ(Hex(ObjectContent(NID_ecdsa_with_SHA256)), ValueHex(ac.signatureAlgorithm.algorithm));
    EXPECT_EQ("01 23 45 67 89 AB CD EF", ValueHex(info.serialNumber));
    EXPECT_EQ("20260101000000Z", Text(*info.attrCertValidityPeriod.notBeforeTime.mValue));
    EXPECT_EQ("20270101000000Z", Text(*info.attrCertValidityPeriod.notAfterTime.mValue));
    EXPECT_EQ(Hex(Content(OsslDer(i2d_ASN1_BIT_STRING, maker.Ac().signatureValue))),
              ValueHex(ac.signatureValue));

    const int attributes = sk_X509_ATTRIBUTE_num(expected.attributes);
    // The loop below indexes the decoded list with OpenSSL's count, so the two have to agree
    // first; the same goes for the values of each attribute.
    ASSERT_EQ(size_t(attributes), info.attributes.GetNumComponents());
    for (int i = 0; i < attributes; ++i)
    {
        X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(expected.attributes, i);
        const asn1::RFC5755::Attribute& decoded = *info.attributes.GetElement(size_t(i));
        EXPECT_EQ(Hex(Content(OsslDer(i2d_ASN1_OBJECT, X509_ATTRIBUTE_get0_object(attr)))),
                  ValueHex(decoded.type));
        ASSERT_EQ(size_t(X509_ATTRIBUTE_count(attr)), decoded.values.GetNumComponents()) << "attribute " << i;
        // The values are open types, of which this copy keeps the content octets, so the tag and
        // length that i2d_ASN1_TYPE writes are removed before comparing.
        for (int j = 0; j < X509_ATTRIBUTE_count(attr); ++j)
            EXPECT_EQ(Hex(Content(OsslDer(i2d_ASN1_TYPE, X509_ATTRIBUTE_get0_type(attr, j)))),
                      ValueHex(*decoded.values.GetElement(size_t(j))))
                << "attribute " << i << " value " << j;
    }
    // The value was given as 30 03 02 01 05; what remains without its header is the INTEGER
    // inside.
    EXPECT_EQ("02 01 05", ValueHex(*info.attributes.GetElement(2)->values.GetElement(0)));

    EXPECT_FALSE(info.issuerUniqueID.mValue.IsAssigned());
    ASSERT_EQ(1u, info.extensions.GetNumComponents());
    EXPECT_EQ(Hex(ObjectContent(NID_no_rev_avail)), ValueHex(info.extensions.GetElement(0)->extnID));
    // The extension value is an OCTET STRING that wraps the encoding of NULL, so its content is 05
    // 00 and not empty.
    EXPECT_EQ("05 00", ValueHex(info.extensions.GetElement(0)->extnValue));
}

TEST_F(TokenCertificates, AttributeCertificateSlicePathsSelectHolderIssuerAndSerial)
{
    Owned<X509> holderCert = NewCertificate(key.get(), true, "42");
    // The two issuer forms share the holder and serial number, so a difference in the results
    // comes from the issuer alone.
    for (bool v2 : {true, false})
    {
        SCOPED_TRACE(v2 ? "v2Form issuer" : "v1Form issuer");
        AttributeCertificateMaker maker(holderCert.get(), AttributeCertificateMaker::BASE_CERTIFICATE, v2);
        const CBinString der = maker.Sign(key.get());
        const TEST_ACINFO& expected = *maker.Ac().acinfo;
        bool ok = false;
        EXPECT_EQ(Hex(ItemDer(expected.holder, ASN1_ITEM_rptr(TEST_HOLDER))),
                  Slice(der, asn1::RFC5755::AttributeCertificate_owner, ok));
        EXPECT_TRUE(ok);

        const std::string issuer = Slice(der, asn1::RFC5755::AttributeCertificate_issuer, ok);
        // Kept aside because the SliceValue call below overwrites ok with its own result.
        const bool issuerFound = ok;
        const CBinString serial =
            CDerIterator(der).SliceValue(asn1::RFC5755::AttributeCertificate_serialNumber, ok);
        if (v2)
        {
            ASSERT_TRUE(issuerFound);
            // The path goes past the [0] of the v2Form and selects the GeneralNames inside it, not
            // the whole issuer field.
            EXPECT_EQ(Hex(OsslDer(i2d_GENERAL_NAMES, expected.issuer->u.v2Form->issuerName)), issuer);
            ASSERT_TRUE(ok);
            EXPECT_EQ(Hex(Content(OsslDer(i2d_ASN1_INTEGER, expected.serialNumber))), Hex(serial));
        }
        else
        {
            // The issuer path only knows the v2Form; the serial path then takes the bare GeneralNames
            // for the signature algorithm and stops at it. The full decode reads both.
            EXPECT_FALSE(issuerFound);
            EXPECT_FALSE(ok);
            asn1::RFC5755::AttributeCertificate ac;
            ASSERT_TRUE(Decode(der, ac));
            // Here v1Form is the union member in use, as the maker was built with v2 false.
            EXPECT_EQ(Hex(OsslDer(i2d_GENERAL_NAMES, expected.issuer->u.v1Form)),
                      EncodeHex(ac.acinfo.issuer.v1Form));
            EXPECT_EQ("01 23 45 67 89 AB CD EF", ValueHex(ac.acinfo.serialNumber));
        }
    }
}

TEST_F(TokenCertificates, HolderByObjectDigestDecodes)
{
    // No holder certificate is needed, as the OBJECT_DIGEST branch does not read it.
    AttributeCertificateMaker maker(nullptr, AttributeCertificateMaker::OBJECT_DIGEST, true);
    const CBinString der = maker.Sign(key.get());
    asn1::RFC5755::AttributeCertificate ac;
    ASSERT_TRUE(Decode(der, ac));
    const asn1::RFC5755::ObjectDigestInfo& odi = ac.acinfo.holder.objectDigestInfo;
    EXPECT_EQ(0, odi.digestedObjectType.IntValue(-1));
    EXPECT_FALSE(odi.otherObjectTypeID.mValue.IsAssigned());
    EXPECT_EQ(Hex(ObjectContent(NID_sha256)), ValueHex(odi.digestAlgorithm.algorithm));
    const CBinString digest(AttributeCertificateMaker::kDigest, sizeof AttributeCertificateMaker::kDigest);
    // The BIT STRING's content is the unused-bit count, 00, followed by the digest octets.
    EXPECT_EQ(Hex(CBinString(Bin("00")) + digest), ValueHex(odi.objectDigest));
    // The other way of naming a holder was not written, so its list of names has to be empty.
    EXPECT_EQ(0u, ac.acinfo.holder.baseCertificateID.issuer.GetNumComponents());
}

// An x400Address [3] in a general name has no alternative: the structure around it does not decode.
TEST_F(TokenCertificates, X400AddressInHolderOrIssuerRefusesTheAttributeCertificate)
{
    Owned<X509> holderCert = NewCertificate(key.get(), true, "42");
    AttributeCertificateMaker maker(holderCert.get(), AttributeCertificateMaker::BASE_CERTIFICATE, true);
    const CBinString der = maker.Sign(key.get());
    // Opens acinfo, whose fields are version 0, holder 1 and issuer 2; the indexes used below
    // follow from that.
    const CDerIterator info = CDerString(CDerString(der).ValIterator().GetDer(0)).ValIterator();
    const CDerIterator holder = info.GetDer(1).ValIterator();
    const CDerIterator v2Form = info.GetDer(2).ValIterator();
    // Returns the attribute certificate with the field at this index replaced and the others
    // copied, under newly computed lengths.
    const auto withField = [&](size_t index, const CBinString& field)
    {
        return WithInfoFields(der,
                              [&](const CDerIterator& fields)
                              {
                                  CBinString out;
                                  for (size_t i = 0; i < fields.NumDers(); ++i)
                                      out += i == index ? field : CBinString(fields.GetDer(i));
                                  return out;
                              });
    };
    const CBinString baseCertificateID = holder.GetDer(0);
    // Element 1 of the IssuerSerial, after the issuer names. It is kept so that the edited holder
    // lacks nothing but the original names; the length check avoids opening an empty string.
    const CBinString serial = baseCertificateID.Length()
                                  ? CBinString(CDerString(baseCertificateID).ValIterator().GetDer(1))
                                  : CBinString();
    // Field 1 is the holder; the new content gets a fresh SEQUENCE header.
    const auto holderWith = [&](const CBinString& content) { return withField(1, T(0x30, content)); };
    // In front of the v2Form's issuerName.
    const auto issuerWith = [&](const CBinString& name)
    { return withField(2, T(0xA0, T(0x30, name + v2Form.GetDer(0).Val()))); };

    // Tag A3 is [3]. Inside is a SEQUENCE with a country name, 61 being [APPLICATION 1], so the
    // element is well-formed DER and is refused for its type, not for damage.
    const CBinString x400 = T(0xA3, T(0x30, T(0x61, T(0x13, CBinString("BR")))));
    // rfc822Name is [1] with implicit tagging, so 81 stands directly before the characters.
    const CBinString email = T(0x81, CBinString("holder@example.org"));
    // Each x400Address case has an rfc822Name twin at the same place. The twin has to decode,
    // which shows that the rebuilding itself does no harm and the refusal is due to the name type.
    const struct
    {
        const char* name;
        CBinString der;
        bool decodes;
    } cases[] = {
        {"x400Address as the holder's entityName", holderWith(baseCertificateID + T(0xA1, x400)), false},
        {"x400Address as the issuer of the holder's certificate", holderWith(T(0xA0, T(0x30, x400) + serial)),
         false},
        {"x400Address in the issuer", issuerWith(x400), false},
        {"rfc822Name as the holder's entityName", holderWith(baseCertificateID + T(0xA1, email)), true},
        {"rfc822Name as the issuer of the holder's certificate", holderWith(T(0xA0, T(0x30, email) + serial)),
         true},
        {"rfc822Name in the issuer", issuerWith(email), true},
    };
    for (const auto& c : cases)
    {
        asn1::RFC5755::AttributeCertificate ac;
        EXPECT_EQ(c.decodes, Decode(c.der, ac)) << c.name;
    }
}

// Damaged input is refused, never read past its end (the sanitizer build runs this too).
TEST_F(TokenCertificates, TruncatedOrRetaggedInputIsRefused)
{
    Owned<X509> x509 = NewCertificate(key.get(), true, "00C0FFEE0123456789");
    AttributeCertificateMaker maker(x509.get(), AttributeCertificateMaker::BASE_CERTIFICATE, true);
    const CBinString cert = CertificateDer(x509.get());
    const CBinString ac = maker.Sign(key.get());
    // Wrapped in std::function so that the two decoders have one type, as the list of pairs and
    // the table below need.
    const std::function<bool(const CBinString&)> decodeCert = [](const CBinString& der)
    {
        ::pkcs6::Certificate tree;
        return Decode(der, tree);
    };
    const std::function<bool(const CBinString&)> decodeAc = [](const CBinString& der)
    {
        asn1::RFC5755::AttributeCertificate tree;
        return Decode(der, tree);
    };
    // The undamaged inputs must decode, or the refusals that follow would prove nothing.
    ASSERT_TRUE(decodeCert(cert));
    ASSERT_TRUE(decodeAc(ac));

    // Tries each proper prefix, from the empty string to one octet short. The outer length then
    // always promises more than the buffer holds.
    for (const auto& c : {std::make_pair(cert, decodeCert), std::make_pair(ac, decodeAc)})
        for (size_t n = 0; n < c.first.Length(); ++n)
            EXPECT_FALSE(c.second(Copy(c.first, n)))
                << "first " << n << " of " << c.first.Length() << " bytes";

    // One identifier octet changed, at the offset of a mandatory field's TLV.
    const auto retag = [](const CBinString& der, size_t offset, unsigned char tag)
    { return Copy(der, offset) + CBinString(&tag, 1) + der.SubStr(offset + 1); };
    // Offset of the first inner TLV, which is the length of the outer header: 4 if that is 30 82
    // and two length octets.
    const size_t tbs = HeaderLength(cert);
    // One level deeper: if both headers take 4 octets, the version field starts at 4 + 4 = 8. This
    // needs a v3 certificate, since in a v1 one the serial number would be there.
    const size_t certVersion = tbs + HeaderLength(cert.SubStr(tbs, cert.Length() - tbs));
    const size_t acinfo = HeaderLength(ac);
    // The same two steps for the attribute certificate, whose version is a plain INTEGER without a
    // context tag.
    const size_t acVersion = acinfo + HeaderLength(ac.SubStr(acinfo, ac.Length() - acinfo));
    const struct
    {
        const char* name;
        CBinString der;
        // Refers to decodeCert or decodeAc above, which outlive the table.
        const std::function<bool(const CBinString&)>& decode;
    } cases[] = {
        {"certificate as a SET", retag(cert, 0, 0x31), decodeCert},
        {"TBSCertificate as an OCTET STRING", retag(cert, tbs, 0x04), decodeCert},
        {"version [1] in place of [0]", retag(cert, certVersion, 0xA1), decodeCert},
        {"attribute certificate as a [0]", retag(ac, 0, 0xA0), decodeAc},
        {"acinfo as a SET", retag(ac, acinfo, 0x31), decodeAc},
        {"version as an ENUMERATED", retag(ac, acVersion, 0x0A), decodeAc},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(c.decode(c.der)) << c.name;
}

} // namespace
