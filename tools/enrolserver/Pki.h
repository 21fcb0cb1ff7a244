// The test server's certificate work over OpenSSL: reading the build's CAs,
// making keys and certificates, issuing from a certification request and
// checking a signed term.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace enrolserver
{
template <typename T, void (*Free)(T*)> struct OsslDeleter
{
    void operator()(T* value) const { Free(value); }
};
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;

// A certificate with the key that signs in its name.
struct KeyedCertificate
{
    X509Ptr certificate;
    PKeyPtr key;
};

// What a made certificate holds; times are seconds from now.
struct CertificateProfile
{
    QString commonName;
    QString organization = QStringLiteral("Dunvale Test");
    QString country;
    QStringList dnsNames;
    QStringList ipAddresses;
    long notBefore = -3600;
    long notAfter = 30L * 24 * 3600;
    bool ca = false;
    QString extendedKeyUsage;
};

X509Ptr readCertificate(const QString& path);
PKeyPtr readKey(const QString& path);
PKeyPtr makeRsaKey(int bits);
// Signed by issuer; a null issuer makes it self-signed.
X509Ptr makeCertificate(const CertificateProfile& profile, EVP_PKEY* key, const KeyedCertificate* issuer);

QByteArray pemOf(X509* certificate);
QByteArray pemOf(EVP_PKEY* key);
QByteArray derOf(X509* certificate);
QByteArray pkcs12Of(const KeyedCertificate& holder, const QString& friendlyName, const QByteArray& password);

// The end-user certificate for a request (Base64 of its DER, or PEM) whose RSA signature
// (SHA-1 or SHA-256) verifies; null otherwise.
X509Ptr issueFromRequest(const QByteArray& request, const KeyedCertificate& issuer);

// True when the CMS SignedData carries exactly content, its signature verifies with the
// signer's certificate, and every signer is issued by issuing (under root) to commonName.
bool verifySignedTerm(const QByteArray& der, const QByteArray& content, X509* issuing, X509* root,
                      const QString& commonName);

QString commonNameOf(X509* certificate);
} // namespace enrolserver
