// What a PKCS #12 file opened with its password holds, read back with OpenSSL.
#pragma once

#include "OpensslTool.h"

#include <QByteArray>
#include <QString>

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

// Reads a PKCS #12 file into plain values, so tests can compare its key and certificates without
// handling OpenSSL objects. readP12 parses the file, copies the fields out and frees the objects
// it was given. Unless the password fits and both a key and its certificate are present, opened
// stays false and the other fields keep their defaults.
struct P12Contents
{
    bool opened = false;
    int keyBits = 0;
    bool keyMatches = false;
    QString commonName;
    QString friendlyName;
    QByteArray certificateDer;
    QByteArray publicKeyDer;
    int caCount = 0;
};

inline P12Contents readP12(const QString& path, const QByteArray& password)
{
    P12Contents contents;
    const QByteArray der = fileBytes(path);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, der.size());
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* cas = nullptr;
    if (p12 != nullptr && PKCS12_parse(p12, password.constData(), &key, &cert, &cas) == 1 && key != nullptr &&
        cert != nullptr)
    {
        contents.opened = true;
        contents.keyBits = EVP_PKEY_get_bits(key);
        contents.keyMatches = X509_check_private_key(cert, key) == 1;
        // Zeroed, so a subject without a common name gives an empty text; a longer name is cut at
        // 255 bytes.
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
        contents.commonName = QString::fromUtf8(name);
        int length = 0;
        const unsigned char* alias = X509_alias_get0(cert, &length);
        contents.friendlyName = QString::fromUtf8(reinterpret_cast<const char*>(alias), length);
        unsigned char* out = nullptr;
        const int size = i2d_X509(cert, &out);
        contents.certificateDer = QByteArray(reinterpret_cast<const char*>(out), size);
        OPENSSL_free(out);
        // i2d_ functions allocate only when this pointer is null; otherwise the next one would
        // write into the buffer just freed.
        out = nullptr;
        const int keySize = i2d_PUBKEY(key, &out);
        contents.publicKeyDer = QByteArray(reinterpret_cast<const char*>(out), keySize);
        OPENSSL_free(out);
        // sk_X509_num returns -1 for a null stack, hence the separate 0.
        contents.caCount = cas == nullptr ? 0 : sk_X509_num(cas);
    }
    // These accept null, so the failure paths end here as well.
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(cas, X509_free);
    PKCS12_free(p12);
    return contents;
}
