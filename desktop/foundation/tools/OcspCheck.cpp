// zedka-ocspcheck URL CERT ISSUER [--ac]: asks the responder at URL about CERT (an
// attribute certificate with --ac), issued by ISSUER, and prints the result code.
#include "Log.h"
#include "QOpenSSL.h"

#include <QCoreApplication>

#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

namespace
{
// Reads a certificate and its issuer from files, makes one OCSP query through QOpenSSL and prints
// the result code in decimal and hexadecimal. Both readers try PEM first and DER second on the
// same BIO, and return null when neither fits. The exit status is 2 for wrong arguments or
// unreadable files and 0 once the query has been made, whatever its result, so a caller must read
// the printed code.
BIO* openFile(const char* path)
{
    BIO* bio = BIO_new_file(path, "rb");
    if (bio == nullptr)
        std::fprintf(stderr, "cannot read %s\n", path);
    return bio;
}

X509* readCertificate(const char* path)
{
    BIO* bio = openFile(path);
    if (bio == nullptr)
        return nullptr;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr)
    {
        // The PEM attempt has consumed the file, so DER parsing has to start again from its
        // beginning.
        BIO_reset(bio);
        cert = d2i_X509_bio(bio, nullptr);
    }
    BIO_free(bio);
    return cert;
}

// PEM_ASN1_read_bio takes a decoder with void pointers; this wrapper supplies that signature
// around the typed d2i_X509AC.
void* d2iAc(void** ac, const unsigned char** in, long length)
{
    return d2i_X509AC(reinterpret_cast<X509AC**>(ac), in, length);
}

X509AC* readAttributeCertificate(const char* path)
{
    BIO* bio = openFile(path);
    if (bio == nullptr)
        return nullptr;
    X509AC* ac = static_cast<X509AC*>(
        PEM_ASN1_read_bio(d2iAc, "ATTRIBUTE CERTIFICATE", bio, nullptr, nullptr, nullptr));
    if (ac == nullptr)
    {
        BIO_reset(bio);
        ac = static_cast<X509AC*>(ASN1_item_d2i_bio(ASN1_ITEM_rptr(X509AC), bio, nullptr));
    }
    BIO_free(bio);
    return ac;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // A fifth argument other than "--ac" leaves this false and ends in the usage message.
    const bool attribute = argc == 5 && std::strcmp(argv[4], "--ac") == 0;
    if (argc != 4 && !attribute)
    {
        std::fprintf(stderr, "usage: zedka-ocspcheck URL CERT ISSUER [--ac]\n");
        return 2;
    }
    QOpenSSL::initialize();
    if (qEnvironmentVariableIsSet("ZEDKA_OCSPCHECK_LOG"))
        startLogging(LOG_MODE_EXTENSIVE, LOG_TYPE_STDERR, LOG_TRACE, QString());
    spc_store_config store;
    QOpenSSL::spc_init_x509store(&store);
    spc_ocsp_query query;
    query.url = argv[1];
    query.issuer = readCertificate(argv[3]);
    if (attribute)
        query.acert = readAttributeCertificate(argv[2]);
    else
        query.cert = readCertificate(argv[2]);
    query.store = &store;
    query.skew = 5;
    query.maxage = 1;
    if (query.issuer == nullptr || (query.cert == nullptr && query.acert == nullptr))
    {
        std::fprintf(stderr, "cannot read the certificates\n");
        return 2;
    }
    const int code = QOpenSSL::spc_verify_via_ocsp(&query, attribute ? 2 : 1);
    std::printf("%d (0x%x)\n", code, unsigned(code));
    X509_free(query.cert);
    X509AC_free(query.acert);
    X509_free(query.issuer);
    // This frees the stack itself and not the certificates in it.
    sk_X509_free(store.certs);
    sk_X509_CRL_free(store.crls);
    stopLogging();
    return 0;
}
