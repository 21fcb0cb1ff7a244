// The private-key object: reading DER and PEM keys, writing PKCS#8, RSA components.
#include "QPrivateKey.h"

#include "Log.h"
#include "OpenSslObjects.h"
#include "QOpenSSL.h"
#include "ResultCodes.h"

#include <QFile>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace
{
const char* const className = "QPrivateKey";
const int logCategory = 2;
} // namespace

QPrivateKey::QPrivateKey()
{
    LogScope scope(logCategory, "QPrivateKey", className);
}

// Goes through open, so both objects free a key of their own. The result of open is not passed on:
// if the copy fails, the new object is empty.
QPrivateKey::QPrivateKey(const QPrivateKey& other)
{
    LogScope scope(logCategory, "QPrivateKey", className);
    if (other.pKey != nullptr)
        open(other.pKey);
}

QPrivateKey& QPrivateKey::operator=(const QPrivateKey& other)
{
    LogScope scope(logCategory, "operator=", className);
    // open copies the key before it lets go of this one: self-assignment is safe.
    if (other.pKey == nullptr)
        destroy();
    else
        open(other.pKey);
    return *this;
}

QPrivateKey::~QPrivateKey()
{
    LogScope scope(logCategory, "~QPrivateKey", className);
    destroy();
}

quint32 QPrivateKey::destroy()
{
    LogScope scope(logCategory, "destroy", className);
    // EVP_PKEY_free accepts null, and resetting the pointer lets destroy run repeatedly without
    // freeing a key twice.
    EVP_PKEY_free(pKey);
    pKey = nullptr;
    return 0;
}

// The caller keeps ownership of key. This object's old key is gone whatever the result.
quint32 QPrivateKey::open(EVP_PKEY* key)
{
    LogScope scope(logCategory, "open", className);
    // Copied first: key may be this object's own.
    EVP_PKEY* copy = QOpenSSL::copyPKey(key);
    destroy();
    // If key was this object's own, destroy has just freed it, so from here on it is compared with
    // null but not read.
    if (key == nullptr)
        return ZEDKA_ITEM_MISSING;
    if (copy == nullptr)
        return ZEDKA_INVALID_FORMAT;
    pKey = copy;
    return 0;
}

// The previous key is dropped before parsing, so a failed open leaves the object empty. The
// password is used in the PEM branch alone.
quint32 QPrivateKey::open(const QByteArray& data, const QString& password)
{
    LogScope scope(logCategory, "open", className);
    destroy();
    if (data.isEmpty())
        return ZEDKA_NO_PRIVATE_KEY_DATA;
    // 0x30 is the ASN.1 SEQUENCE tag that opens a DER key; other data is tried as PEM.
    if (data.at(0) == '\x30')
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
        pKey = d2i_AutoPrivateKey(nullptr, &bytes, long(data.size()));
    }
    else
    {
        BioPtr bio(BIO_new_mem_buf(data.constData(), data.size()));
        SecretUtf8 secret(password);
        if (bio)
            pKey = PEM_read_bio_PrivateKey(bio.get(), nullptr, pemPasswordCallback, &secret);
    }
    // OpenSSL queues errors per thread. Clearing them keeps a failed parse from surfacing in a
    // later, unrelated call.
    ERR_clear_error();
    if (pKey == nullptr)
    {
        if (logLevel() <= LOG_ERROR)
            LogLine(LOG_ERROR) << "Private Key - Invalid format";
        return ZEDKA_INVALID_FORMAT;
    }
    return 0;
}

quint32 QPrivateKey::open(const QString& fileName, const QString& password)
{
    LogScope scope(logCategory, "open", className);
    destroy();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return ZEDKA_FILE_ACCESS_FAILED;
    QByteArray data = file.readAll();
    const quint32 rv = open(data, password);
    // The file's bytes may be an unencrypted key.
    data.fill('\0');
    return rv;
}

// Appends to out, which stays untouched on failure. Format 16 gives DER, other values PEM. An
// empty password gives a null cipher and so unencrypted PKCS#8.
quint32 QPrivateKey::save(QByteArray& out, const QString& password, int format)
{
    LogScope scope(logCategory, "save", className);
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (pKey == nullptr || !bio)
        return ZEDKA_DIGITAL_ID_BUFFER_FAILED;
    SecretUtf8 secret(password);
    // AES-256-CBC under PBKDF2 where the old form used single DES.
    const EVP_CIPHER* cipher = password.isEmpty() ? nullptr : EVP_aes_256_cbc();
    char* pass = const_cast<char*>(secret.data());
    const int written =
        format == 16
            ? i2d_PKCS8PrivateKey_bio(bio.get(), pKey, cipher, pass, secret.size(), nullptr, nullptr)
            : PEM_write_bio_PKCS8PrivateKey(bio.get(), pKey, cipher, pass, secret.size(), nullptr, nullptr);
    // The BIO owns this memory, so the bytes are copied to out first, then cleansed, both before
    // the BIO is freed on return.
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio.get(), &memory);
    if (written != 1 || memory == nullptr || memory->length == 0)
    {
        ERR_clear_error();
        return ZEDKA_DIGITAL_ID_BUFFER_FAILED;
    }
    out.append(memory->data, int(memory->length));
    OPENSSL_cleanse(memory->data, memory->length);
    return 0;
}

quint32 QPrivateKey::save(const QString& fileName, const QString& password, int format)
{
    LogScope scope(logCategory, "save", className);
    QByteArray bytes;
    const quint32 rv = save(bytes, password, format);
    if (rv != 0)
        return rv;
    const quint32 written = writeWholeFile(fileName, bytes, true);
    bytes.fill('\0');
    return written;
}

bool QPrivateKey::isEmpty()
{
    LogScope scope(logCategory, "isEmpty", className);
    return pKey == nullptr;
}

// The result is empty without a key, for a key that is not plain RSA, and when the key lacks the
// parameter; callers cannot tell these cases apart.
QByteArray QPrivateKey::component(const char* name)
{
    if (pKey == nullptr || EVP_PKEY_get_base_id(pKey) != EVP_PKEY_RSA)
        return QByteArray();
    // Starting from null makes OpenSSL allocate the number, which this method must free.
    // BN_clear_free also wipes it, as it may be private, and accepts the null left by a failure.
    BIGNUM* value = nullptr;
    QByteArray bytes;
    if (EVP_PKEY_get_bn_param(pKey, name, &value) == 1)
        bytes = QOpenSSL::BNToBuffer(value);
    BN_clear_free(value);
    ERR_clear_error();
    return bytes;
}

QByteArray QPrivateKey::publicExponent()
{
    LogScope scope(logCategory, "publicExponent", className);
    return component(OSSL_PKEY_PARAM_RSA_E);
}

QByteArray QPrivateKey::modulus()
{
    LogScope scope(logCategory, "modulus", className);
    return component(OSSL_PKEY_PARAM_RSA_N);
}

QByteArray QPrivateKey::privateExponent()
{
    LogScope scope(logCategory, "privateExponent", className);
    return component(OSSL_PKEY_PARAM_RSA_D);
}

QByteArray QPrivateKey::prime1()
{
    LogScope scope(logCategory, "prime1", className);
    return component(OSSL_PKEY_PARAM_RSA_FACTOR1);
}

QByteArray QPrivateKey::prime2()
{
    LogScope scope(logCategory, "prime2", className);
    return component(OSSL_PKEY_PARAM_RSA_FACTOR2);
}

// The private exponent modulo prime1 - 1. With primes 11 and 3 and private exponent 7, that is 7
// mod 10 = 7.
QByteArray QPrivateKey::privateExponent1()
{
    LogScope scope(logCategory, "privateExponent1", className);
    return component(OSSL_PKEY_PARAM_RSA_EXPONENT1);
}

// The private exponent modulo prime2 - 1; in the same example, 7 mod 2 = 1.
QByteArray QPrivateKey::privateExponent2()
{
    LogScope scope(logCategory, "privateExponent2", className);
    return component(OSSL_PKEY_PARAM_RSA_EXPONENT2);
}

// The inverse of prime2 modulo prime1; in the same example 4, since 3 * 4 = 12 leaves 1 modulo 11.
QByteArray QPrivateKey::coeffecient()
{
    LogScope scope(logCategory, "coeffecient", className);
    return component(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
}

int QPrivateKey::size()
{
    LogScope scope(logCategory, "size", className);
    // For RSA this is the modulus length rounded up to whole bytes: 2047 bits take 256 bytes and
    // report 2048. For other key types it reflects the largest signature, not the key's bit
    // length.
    return pKey != nullptr ? EVP_PKEY_get_size(pKey) * 8 : 0;
}
