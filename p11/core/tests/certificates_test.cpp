// Certificate objects, the extended-key-usage test, the certificate-cache
// token and the digital-ID list. Certificates are made by openssl req at test
// time.
#include "CapiStoreTokenSlot.h"
#include "CertTestHome.h"
#include "Certificate.h"
#include "CryptoAPI.h"
#include "DerDecoder.h"
#include "DigIDs.h"
#include "ExtKeyUsage.h"
#include "Regwrapper.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using certtest::CHome;

namespace certificates_test
{
// Exercises certificate objects, the extended-key-usage check, the certificate cache token and the
// digital-ID list against data kept in a temporary CHome. For the cache tests, EntryFor splits a
// certificate into its DER parts, PutIntoCache passes them to a token slot as a template, and
// Objects and Value read back what a second slot loads. A second slot or list object stands for a
// later user of the same stored data, so inner scopes matter: they end the writer before the
// reader starts. CHome must exist before anything is stored.
CBinString ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened yields no bytes instead of an error.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return CBinString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A self-signed certificate from openssl req; extensions are -addext arguments.
// The key stays in dir/name.key.
CBinString MakeCertificate(const std::string& dir, const std::string& name, const std::string& extensions)
{
    // The parts go to the shell unquoted, so dir and name must hold no blanks or shell characters,
    // while extensions may carry several arguments. With -nodes the key file is unencrypted, which
    // lets WithSecondExtKeyUsage read it without a passphrase.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir + "/" + name +
        ".key -subj /CN=" + name + " " + extensions + " -outform DER -out " + dir + "/" + name +
        ".der 2>/dev/null";
    // Failure is reported as an empty value; error output is discarded by the command, so the
    // caller has to check.
    if (std::system(command.c_str()) != 0)
        return CBinString();
    return ReadFile(dir + "/" + name + ".der");
}

// The certificate with one more extended-key-usage extension behind its own,
// signed again with its key: openssl req refuses a second one.
CBinString WithSecondExtKeyUsage(const std::string& dir, const std::string& name, const char* purpose)
{
    const CBinString der = ReadFile(dir + "/" + name + ".der");
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a separate
    // variable.
    const unsigned char* p = der;
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.Length()));
    FILE* keyFile = std::fopen((dir + "/" + name + ".key").c_str(), "r");
    // Stays null when the key file is missing, and the condition below then skips the signing.
    EVP_PKEY* key = keyFile ? PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr) : nullptr;
    if (keyFile)
        std::fclose(keyFile);
    CBinString out;
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, purpose);
    // Position -1 appends the extension, so the certificate's own one remains the first.
    // X509_add_ext stores a copy, which is why the original is freed below in either case. Signing
    // must follow the change, as the signature covers the extensions.
    if (x509 && key && extension && X509_add_ext(x509, extension, -1) &&
        X509_sign(x509, key, EVP_sha256()) > 0)
    {
        // A null pointer makes i2d_X509 allocate the buffer itself; the caller then frees it with
        // OPENSSL_free.
        unsigned char* encoded = nullptr;
        const int length = i2d_X509(x509, &encoded);
        if (length > 0)
            out = CBinString(encoded, static_cast<size_t>(length));
        OPENSSL_free(encoded);
    }
    // These functions accept null, so no path above needs a cleanup of its own.
    X509_EXTENSION_free(extension);
    EVP_PKEY_free(key);
    X509_free(x509);
    return out;
}

// Takes the length from the value and not from a terminating zero, so binary content comes through
// whole.
std::string Text(const CBinString& bytes)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)),
                       bytes.Length());
}

// Passes a null pointer in and copies from the pointer and length the object fills in. A refused
// attribute gives the marker "<absent>", which keeps it distinct from an attribute that is present
// but empty.
CBinString Value(CPkcs11Object& object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (object.GetAttributeValueRef(&a, 1) != CKR_OK)
        return CBinString("<absent>");
    return CBinString(static_cast<const unsigned char*>(a.pValue), a.ulValueLen);
}

// A CK_ATTRIBUTE is a bare pointer and length and owns nothing, so value has to outlive the
// template. Pass named objects or members, not temporaries.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const CBinString& value)
{
    return TemplateEntry(type, static_cast<const unsigned char*>(value), value.Length());
}

// Pairs the class asked for with the class the object then shows. The two expected vendor values
// carry the 0x80000000 bit that Cryptoki reserves for vendors; CKO_DATA lacks it, so the request
// is ignored and CKO_CERTIFICATE remains.
TEST(CertificateObjects, OnlyVendorClassesOverrideTheClass)
{
    const struct
    {
        CK_OBJECT_CLASS asked;
        CK_OBJECT_CLASS shown;
    } cases[] = {
        {CKO_DIGITAL_ID, 0x80000002}, {CKO_LOGON_CERTIFICATE, 0x80000001}, {CKO_DATA, CKO_CERTIFICATE}};
    for (const auto& c : cases)
    {
        // A new object for each row, so that an override from the row before cannot influence the
        // result.
        Dunvale_CX509Certificate certificate(0);
        certificate.OverrideObjectClass(c.asked);
        CK_OBJECT_CLASS shown = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &shown, sizeof shown};
        ASSERT_EQ(CKR_OK, certificate.GetAttributeValue(&a, 1, true, false));
        EXPECT_EQ(c.shown, shown) << c.asked;
    }
}

// Looks at freshly constructed objects, before any attribute is set. The two kinds share the
// serial number, value and trusted attributes but name their issuer differently: CKA_ISSUER for
// X.509 certificates, CKA_AC_ISSUER for attribute certificates.
TEST(CertificateObjects, DefaultTemplatesOfTheTwoKinds)
{
    Dunvale_CX509Certificate x509(0);
    Dunvale_CX509AttributeCertificate attribute(0);
    EXPECT_EQ(CKC_X_509, x509.GetCertificateType());
    EXPECT_EQ(CKC_X_509_ATTR_CERT, attribute.GetCertificateType());
    for (CK_ATTRIBUTE_TYPE type : {CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE,
                                   CKA_CONTAINER_NAME, CKA_TRUSTED, CKA_LABEL})
        EXPECT_TRUE(x509.HasAttribute(type)) << type;
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_OWNER, CKA_AC_ISSUER, CKA_SERIAL_NUMBER, CKA_ATTR_TYPES, CKA_VALUE, CKA_TRUSTED})
        EXPECT_TRUE(attribute.HasAttribute(type)) << type;
    EXPECT_FALSE(attribute.HasAttribute(CKA_ISSUER));
    EXPECT_FALSE(attribute.HasAttribute(CKA_CONTAINER_NAME));
}

// The container name follows the attribute set last. The ID "abc" is taken over as it is; the
// subject set afterwards replaces it with a name of 40 characters.
TEST(CertificateObjects, SubjectAndIdNameTheContainerAsForKeys)
{
    Dunvale_CX509Certificate certificate(0);
    // The empty name is the DER SEQUENCE 30 00. Its length is given explicitly because the second
    // byte is zero.
    const CBinString id("abc"), emptyName(reinterpret_cast<const unsigned char*>("\x30\x00"), 2);
    const CK_ATTRIBUTE idOnly[] = {Entry(CKA_ID, id)};
    certificate.SetAttributeValue(idOnly, 1, false, false);
    EXPECT_EQ(CBinString("abc"), Value(certificate, CKA_CONTAINER_NAME));
    const CK_ATTRIBUTE subject[] = {Entry(CKA_SUBJECT, emptyName)};
    certificate.SetAttributeValue(subject, 1, false, false);
    EXPECT_EQ(40u, Value(certificate, CKA_CONTAINER_NAME).Length());
}

class Certificates : public ::testing::Test
{
  protected:
    CHome home;
};

bool Decode(const CBinString& der, pkcs6::Certificate& certificate)
{
    asn1::DerDecoder decoder;
    return decoder(der, certificate);
}

// A purpose counts when it stands in the first extended-key-usage extension. With clientAuth in
// the first and smart card logon in the second, the expected answers are true for clientAuth and
// false for logon; the reversed certificate gives the reverse. Two purposes inside one extension
// are both found.
TEST_F(Certificates, ExtendedKeyUsageOfTheFirstExtensionOnly)
{
    const std::string dir = home.Dir();
    struct Case
    {
        const char* name;
        CBinString der;
        bool smartCardLogon;
        bool clientAuth;
    };
    // These two must be made before the table below, because WithSecondExtKeyUsage reads their
    // .der and .key files from dir. The returned bytes serve just to check that openssl succeeded.
    const CBinString clientAuthFirst = MakeCertificate(dir, "first", "-addext extendedKeyUsage=clientAuth");
    const CBinString logonFirst =
        MakeCertificate(dir, "logonfirst", "-addext extendedKeyUsage=1.3.6.1.4.1.311.20.2.2");
    const Case cases[] = {
        {"none", MakeCertificate(dir, "none", ""), false, false},
        {"clientAuth", MakeCertificate(dir, "client", "-addext extendedKeyUsage=clientAuth"), false, true},
        {"clientAuth and smartCardLogon",
         MakeCertificate(dir, "both", "-addext extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2"), true,
         true},
        {"smartCardLogon in a second extension",
         WithSecondExtKeyUsage(dir, "first", "1.3.6.1.4.1.311.20.2.2"), false, true},
        {"clientAuth in a second extension", WithSecondExtKeyUsage(dir, "logonfirst", "clientAuth"), true,
         false},
    };
    ASSERT_FALSE(clientAuthFirst.IsEmpty());
    ASSERT_FALSE(logonFirst.IsEmpty());
    for (const Case& c : cases)
    {
        // Empty here means that openssl or the second signing failed, which would otherwise look
        // like a decoding error.
        ASSERT_FALSE(c.der.IsEmpty()) << c.name;
        pkcs6::Certificate certificate;
        ASSERT_TRUE(Decode(c.der, certificate)) << c.name;
        EXPECT_EQ(c.smartCardLogon, HasExtKeyUsage(certificate, pkcs6::smartCardLogon)) << c.name;
        EXPECT_EQ(c.clientAuth, HasExtKeyUsage(certificate, pkcs6::clientAuth)) << c.name;
    }
}

// Writes the machine-wide setting straight into the registry file, in the REGEDIT4 text form with
// CRLF line ends. The file is truncated, so whatever it held before is lost. The line must be a
// complete entry, such as "Name"=dword:00000001 with the quotes.
void WriteMachineSetting(const CHome& home, const char* line)
{
    // The result is ignored because the folder may already exist from an earlier store.
    mkdir(home.Morvane().c_str(), 0700);
    std::ofstream(home.Morvane() + "/registry", std::ios::binary | std::ios::trunc)
        << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Dunvale\\Morvane\\2.0]\r\n"
        << line << "\r\n\r\n";
}

// The parts that go into a cache template. For attribute certificates, subject is passed as the
// owner and issuer as CKA_AC_ISSUER.
struct CacheEntry
{
    CBinString der, label, id, subject, issuer, serial;
};

// The ID is the fixed byte 0x45, independent of the certificate. If der cannot be parsed, subject,
// issuer and serial stay empty and no error is raised here.
CacheEntry EntryFor(const CBinString& der, const char* label)
{
    CacheEntry entry{der, CBinString(label), CBinString("\x45"), CBinString(), CBinString(), CBinString()};
    const unsigned char* p = der;
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(der.Length()));
    // Generic because the i2d functions take different object types but share one calling pattern:
    // a null output pointer lets them allocate, and a length of zero or less means failure.
    auto encode = [](auto i2d, auto* object)
    {
        unsigned char* out = nullptr;
        const int n = i2d(object, &out);
        CBinString bytes = n > 0 ? CBinString(out, static_cast<size_t>(n)) : CBinString();
        OPENSSL_free(out);
        return bytes;
    };
    if (x509)
    {
        // The getters return pointers into x509, so they are encoded before X509_free and not
        // freed themselves.
        entry.subject = encode(i2d_X509_NAME, X509_get_subject_name(x509));
        entry.issuer = encode(i2d_X509_NAME, X509_get_issuer_name(x509));
        // This encoding includes the INTEGER tag and length, not just the number's own bytes.
        entry.serial = encode(i2d_ASN1_INTEGER, X509_get0_serialNumber(x509));
    }
    X509_free(x509);
    return entry;
}

// Builds both templates from the same entry and hands over the one that fits type. The object made
// comes back through the last parameter.
CK_RV PutIntoCache(CCapiStoreTokenSlot& cache, const CacheEntry& e, CK_CERTIFICATE_TYPE type,
                   std::unique_ptr<CPkcs11Object>& object)
{
    const CK_BBOOL yes = CK_TRUE;
    const CK_ATTRIBUTE x509[] = {
        Entry(CKA_VALUE, e.der),          Entry(CKA_LABEL, e.label),   Entry(CKA_ID, e.id),
        Entry(CKA_SUBJECT, e.subject),    Entry(CKA_ISSUER, e.issuer), Entry(CKA_SERIAL_NUMBER, e.serial),
        TemplateEntry(CKA_TOKEN, &yes, 1)};
    const CK_ATTRIBUTE attribute[] = {
        Entry(CKA_VALUE, e.der),          Entry(CKA_LABEL, e.label),      Entry(CKA_ID, e.id),
        Entry(CKA_OWNER, e.subject),      Entry(CKA_AC_ISSUER, e.issuer), Entry(CKA_SERIAL_NUMBER, e.serial),
        TemplateEntry(CKA_TOKEN, &yes, 1)};
    const bool ac = type == CKC_X_509_ATTR_CERT;
    // The first 7 is the session handle, which a test reads back through GetOwningSession; the
    // second is the number of template entries and must change along with the arrays.
    return cache.NewObject(7, CKO_CERTIFICATE, type, ac ? attribute : x509, 7, object);
}

// The token's objects form a ring: Next of the last one leads back to the first, so the walk ends
// there and not at null. An empty token has a null first object. The pointers remain the token's
// and are not to be freed.
std::vector<CPkcs11Object*> Objects(CToken& token)
{
    std::vector<CPkcs11Object*> all;
    if (CPkcs11Object* first = token.FirstObject())
    {
        CPkcs11Object* o = first;
        do
        {
            all.push_back(o);
            o = o->Next();
        } while (o != first);
    }
    return all;
}

TEST_F(Certificates, CacheTokenShowsWhatWasPutIntoIt)
{
    const CacheEntry e = EntryFor(MakeCertificate(home.Dir(), "cached", ""), "My certificate");
    {
        // The inner scope destroys this slot, so what the second slot shows further down must come
        // from the store.
        CCapiStoreTokenSlot cache;
        std::unique_ptr<CPkcs11Object> made;
        ASSERT_EQ(CKR_OK, PutIntoCache(cache, e, CKC_X_509, made));
        ASSERT_NE(nullptr, made);
        EXPECT_EQ(7u, made->GetOwningSession());
        EXPECT_TRUE(made->IsStoredOnToken());
        EXPECT_EQ(e.der, Value(*made, CKA_VALUE));
        // The new object goes to the caller and is not linked into the slot's own list.
        EXPECT_EQ(nullptr, cache.FirstObject());
    }
    CCapiStoreTokenSlot cache;
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, cache.GetTokenInfo(&info));
    // Compares the first 11 characters, the length of "unspecified", as the field is padded and
    // not terminated.
    EXPECT_EQ("unspecified", std::string(reinterpret_cast<const char*>(info.serialNumber), 11));
    cache.LoadTokenObjects(CKO_CERTIFICATE, false);
    const std::vector<CPkcs11Object*> objects = Objects(cache);
    ASSERT_EQ(1u, objects.size());
    CPkcs11Object& o = *objects[0];
    // Loaded objects belong to no session, unlike the one made above for session 7.
    EXPECT_EQ(0u, o.GetOwningSession());
    EXPECT_TRUE(o.IsTokenObject());
    EXPECT_TRUE(o.IsStoredOnToken());
    EXPECT_EQ(e.label, Value(o, CKA_LABEL));
    EXPECT_EQ(e.id, Value(o, CKA_ID));
    EXPECT_EQ(e.subject, Value(o, CKA_SUBJECT));
    EXPECT_EQ(e.issuer, Value(o, CKA_ISSUER));
    EXPECT_EQ(e.serial, Value(o, CKA_SERIAL_NUMBER));
    EXPECT_EQ(e.der, Value(o, CKA_VALUE));
    // PutIntoCache passes no such attribute; the record comes back with this flag set to one byte
    // of value 1.
    EXPECT_EQ(CBinString("\x01"), Value(o, CKA_STORE_FLAG));

    CBinString der;
    // Reads the store by key without going through a token slot. An unknown key returns false.
    EXPECT_TRUE(DirectAccessCachedCert(CryptoAPI::CertKey(e.der), der));
    EXPECT_EQ(e.der, der);
    EXPECT_FALSE(DirectAccessCachedCert(CryptoAPI::CertKey(CBinString("other")), der));
}

// A slot reads the store once. A request for private keys loads nothing and does not count as that
// one load, since the next request still finds the certificate.
TEST_F(Certificates, CacheTokenLoadsOnceAndOnlyForCertificates)
{
    const CacheEntry first = EntryFor(MakeCertificate(home.Dir(), "one", ""), "one");
    const CacheEntry second = EntryFor(MakeCertificate(home.Dir(), "two", ""), "two");
    CCapiStoreTokenSlot writer;
    std::unique_ptr<CPkcs11Object> made;
    ASSERT_EQ(CKR_OK, PutIntoCache(writer, first, CKC_X_509, made));

    CCapiStoreTokenSlot cache;
    cache.LoadTokenObjects(CKO_PRIVATE_KEY, false);
    EXPECT_EQ(0u, Objects(cache).size());
    // An unspecified class includes certificates, so this call performs the load.
    cache.LoadTokenObjects(DV_UNKNOWN_VALUE, false);
    EXPECT_EQ(1u, Objects(cache).size());
    // The second certificate is stored after cache has loaded, so cache keeps showing one object,
    // while a slot created later shows both.
    ASSERT_EQ(CKR_OK, PutIntoCache(writer, second, CKC_X_509, made));
    cache.LoadTokenObjects(CKO_CERTIFICATE, false);
    EXPECT_EQ(1u, Objects(cache).size());

    CCapiStoreTokenSlot later;
    later.LoadTokenObjects(CKO_CERTIFICATE, false);
    EXPECT_EQ(2u, Objects(later).size());
}

TEST_F(Certificates, CacheTokenRefusesOtherClassesAndDropsUndecodableRecords)
{
    CCapiStoreTokenSlot cache;
    std::unique_ptr<CPkcs11Object> made;
    const CBinString junk("junk");
    // The template points at junk, which therefore has to be a named object.
    const CK_ATTRIBUTE data[] = {Entry(CKA_VALUE, junk)};
    // A class other than certificates must fail, leave made empty and write nothing, as the lookup
    // below confirms.
    EXPECT_EQ(CKR_FUNCTION_FAILED, cache.NewObject(0, CKO_DATA, 0, data, 1, made));
    EXPECT_EQ(nullptr, made);
    CBinString der;
    EXPECT_FALSE(DirectAccessCachedCert(CryptoAPI::CertKey(CBinString("junk")), der));

    // Stored, but not a certificate: the cache token skips it.
    ASSERT_EQ(CKR_OK, cache.NewObject(0, CKO_CERTIFICATE, CKC_X_509, data, 1, made));
    // The write succeeds because the content is not checked at that point; decoding happens when a
    // slot loads the record.
    EXPECT_TRUE(DirectAccessCachedCert(CryptoAPI::CertKey(CBinString("junk")), der));
    CCapiStoreTokenSlot reader;
    reader.LoadTokenObjects(CKO_CERTIFICATE, false);
    EXPECT_EQ(0u, Objects(reader).size());
}

// A structurally complete attribute certificate (holder "Holder", issuer "AA");
// its signature is not checked anywhere here.
const unsigned char AttributeCertificateDer[] = "\x30\x81\x88\x30\x75\x02\x01\x01\x30\x17\xA1\x15\xA4\x13\x30"
                                                "\x11\x31\x0F\x30\x0D\x06\x03\x55\x04\x03\x0C\x06"
                                                "\x48\x6F\x6C\x64\x65\x72\xA0\x13\x30\x11\xA4\x0F\x30\x0D\x31"
                                                "\x0B\x30\x09\x06\x03\x55\x04\x03\x0C\x02\x41\x41"
                                                "\x30\x0A\x06\x08\x2A\x86\x48\xCE\x3D\x04\x03\x02\x02\x01\x05"
                                                "\x30\x22\x18\x0F\x32\x30\x32\x36\x30\x31\x30\x31"
                                                "\x30\x30\x30\x30\x30\x30\x5A\x18\x0F\x32\x30\x33\x36\x30\x31"
                                                "\x30\x31\x30\x30\x30\x30\x30\x30\x5A\x30\x0F\x30"
                                                "\x0D\x06\x03\x55\x04\x48\x31\x06\x0C\x04\x72\x6F\x6C\x65\x30"
                                                "\x0A\x06\x08\x2A\x86\x48\xCE\x3D\x04\x03\x02\x03"
                                                "\x03\x00\xAB\xCD";

TEST_F(Certificates, AttributeCertificateComesBackWithItsOwnIssuerAttribute)
{
    // The size drops the literal's terminating zero and is needed because the data itself contains
    // zero bytes. Label, owner and issuer are marker texts that differ from the names encoded in
    // the DER, so reading them back shows that they come from the stored properties and not from
    // parsing the certificate.
    CacheEntry e{CBinString(AttributeCertificateDer, sizeof AttributeCertificateDer - 1),
                 CBinString("role"),
                 CBinString("\x45"),
                 CBinString("owner"),
                 CBinString("issuer AA"),
                 CBinString("\x05")};
    {
        CCapiStoreTokenSlot writer;
        std::unique_ptr<CPkcs11Object> made;
        ASSERT_EQ(CKR_OK, PutIntoCache(writer, e, CKC_X_509_ATTR_CERT, made));
        EXPECT_EQ(CKC_X_509_ATTR_CERT, made->GetCertificateType());
    }
    CCapiStoreTokenSlot cache;
    const CK_CERTIFICATE_TYPE type = CKC_X_509_ATTR_CERT;
    const CK_ATTRIBUTE search[] = {TemplateEntry(CKA_CERTIFICATE_TYPE, &type, sizeof type)};
    CK_OBJECT_HANDLE* found = nullptr;
    CK_ULONG count = 0;
    // No LoadTokenObjects comes first: the query on this certificate type has to bring in the
    // attribute certificates by itself.
    ASSERT_EQ(CKR_OK, cache.QueryObjects(search, 1, &found, &count));
    ASSERT_EQ(1u, count);
    CPkcs11Object& o = *cache.GetCryptokiObject(found[0]);
    EXPECT_EQ(e.issuer, Value(o, CKA_AC_ISSUER));
    EXPECT_EQ(e.subject, Value(o, CKA_OWNER));
    EXPECT_EQ(e.der, Value(o, CKA_VALUE));
    // An attribute certificate must not pick up the X.509 issuer attribute on its way through the
    // store.
    EXPECT_EQ(CBinString("<absent>"), Value(o, CKA_ISSUER));

    // Read as X.509 certificates, the same record does not decode and is dropped.
    CCapiStoreTokenSlot x509;
    x509.LoadTokenObjects(CKO_CERTIFICATE, false);
    EXPECT_EQ(0u, Objects(x509).size());
}

// The first certificate is stored while caching is still on, so the empty result at the end shows
// that loading is suppressed too, not just storing.
TEST_F(Certificates, DisabledCachingStoresNothingAndLoadsNothing)
{
    const CacheEntry e = EntryFor(MakeCertificate(home.Dir(), "nocache", ""), "nocache");
    {
        CCapiStoreTokenSlot writer;
        std::unique_ptr<CPkcs11Object> made;
        ASSERT_EQ(CKR_OK, PutIntoCache(writer, e, CKC_X_509, made));
    }
    // Must come after the first store and before the slot under test is created.
    WriteMachineSetting(home, "\"DisableCertificateCaching\"=dword:00000001");
    const CacheEntry other = EntryFor(MakeCertificate(home.Dir(), "other", ""), "other");
    CCapiStoreTokenSlot cache;
    // Stops here if the setting did not arrive, as the checks below would then test ordinary
    // caching.
    ASSERT_TRUE(cache.IsCachingDisabled());
    std::unique_ptr<CPkcs11Object> made;
    // Disabled caching is no error: the caller still gets a usable object, and just the record in
    // the store is missing.
    ASSERT_EQ(CKR_OK, PutIntoCache(cache, other, CKC_X_509, made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(other.der, Value(*made, CKA_VALUE));
    CBinString der;
    EXPECT_FALSE(DirectAccessCachedCert(CryptoAPI::CertKey(other.der), der));
    cache.LoadTokenObjects(CKO_CERTIFICATE, false);
    EXPECT_EQ(0u, Objects(cache).size());
    Regwrapper::Discard();
}

TEST(DigitalIds, RegisteredNamesComeBackInOrderAndRemovalsApplyAtTheEnd)
{
    const CHome home;
    const CBinString a("cert a"), b("cert b"), c("cert c");
    {
        // The scope matters: removals are queued in this object and take effect when it is
        // destroyed.
        CDigIDs ids(CBinString("0011223344556677"));
        ASSERT_TRUE(ids.HasKey());
        EXPECT_TRUE(ids.AddDigIDByCertValue(a));
        EXPECT_TRUE(ids.AddDigIDByCertValue(b));
        EXPECT_TRUE(ids.AddDigIDByCertValue(c));
        CBinString name;
        ASSERT_TRUE(ids.EnumDigIDs(0, name));
        EXPECT_EQ(CryptoAPI::CertKey(a), name);
        // Indexes start at 0 and follow the order of adding, so three names occupy 0 to 2 and
        // index 3 returns false.
        ASSERT_TRUE(ids.EnumDigIDs(2, name));
        EXPECT_EQ(CryptoAPI::CertKey(c), name);
        EXPECT_FALSE(ids.EnumDigIDs(3, name));
        EXPECT_TRUE(ids.FindDigID(CryptoAPI::CertKey(b)));
        ids.RemoveDigID(CryptoAPI::CertKey(b));
        // Still found, because the removal has been queued and not yet carried out.
        EXPECT_TRUE(ids.FindDigID(CryptoAPI::CertKey(b)));
    }
    {
        CDigIDs ids(CBinString("0011223344556677"));
        EXPECT_FALSE(ids.FindDigID(CryptoAPI::CertKey(b)));
        EXPECT_TRUE(ids.FindDigID(CryptoAPI::CertKey(a)));
        EXPECT_TRUE(ids.FindDigID(CryptoAPI::CertKey(c)));
        // The lists are separate per token serial number: a is registered under the first serial
        // but unknown here until it is added.
        CDigIDs other(CBinString("8899AABBCCDDEEFF"));
        EXPECT_FALSE(other.FindDigID(CryptoAPI::CertKey(a)));
        EXPECT_TRUE(other.AddDigIDByCertValue(a));
    }
    // Comes before the file is read, since the checks below look at the registry's text on disk.
    Regwrapper::Discard();
    const CBinString registry = ReadFile(home.Morvane() + "/registry");
    const std::string text = Text(registry);
    const std::string base = "[HKEY_CURRENT_USER\\Software\\Dunvale\\Morvane\\2.0\\Cache\\Tokens\\";
    EXPECT_NE(std::string::npos, text.find(base + "0011223344556677\\DigIDs]")) << text;
    EXPECT_NE(std::string::npos, text.find(base + "8899AABBCCDDEEFF\\DigIDs]")) << text;
    // A registered certificate is a value named by its key, with the number 1 as its data.
    EXPECT_NE(std::string::npos, text.find("\"" + Text(CryptoAPI::CertKey(a)) + "\"=dword:00000001")) << text;
}

// Adds and removes 66 names in one object. The queue holds 64 removals, so numbers 0 to 63 are
// gone when the scope ends, while the requests for 64 and 65 are dropped. Those two names then
// stand at indexes 0 and 1.
TEST(DigitalIds, QueuedRemovalsStopAtSixtyFour)
{
    const CHome home;
    std::vector<CBinString> certificates;
    {
        CDigIDs ids(CBinString("01"));
        for (int i = 0; i < 66; ++i)
        {
            certificates.push_back(CBinString(std::to_string(i).c_str()));
            ids.AddDigIDByCertValue(certificates.back());
            ids.RemoveDigID(CryptoAPI::CertKey(certificates.back()));
        }
    }
    CDigIDs ids(CBinString("01"));
    CBinString name;
    ASSERT_TRUE(ids.EnumDigIDs(0, name));
    EXPECT_EQ(CryptoAPI::CertKey(certificates[64]), name);
    ASSERT_TRUE(ids.EnumDigIDs(1, name));
    EXPECT_EQ(CryptoAPI::CertKey(certificates[65]), name);
    EXPECT_FALSE(ids.EnumDigIDs(2, name));
    Regwrapper::Discard();
}

// This serial number yields no registry key; a square bracket also delimits key names in the
// registry text. Adding, listing and finding then return false, and a removal must simply do
// nothing.
TEST(DigitalIds, WithoutTheirKeyNothingFails)
{
    const CHome home;
    CDigIDs ids(CBinString("bad[serial"));
    EXPECT_FALSE(ids.HasKey());
    EXPECT_FALSE(ids.AddDigIDByCertValue(CBinString("x")));
    CBinString name;
    EXPECT_FALSE(ids.EnumDigIDs(0, name));
    EXPECT_FALSE(ids.FindDigID(CryptoAPI::CertKey(CBinString("x"))));
    ids.RemoveDigID(CBinString("x"));
    Regwrapper::Discard();
}
} // namespace certificates_test
