// Password handling, error text and whole-file writes of the key objects.
#include "OpenSslObjects.h"

#include "QOpenSSL.h"
#include "ResultCodes.h"

#include <QSaveFile>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

SecretUtf8::SecretUtf8(const QString& text) : bytes(text.toUtf8()) {}

SecretUtf8::~SecretUtf8()
{
    // Cleansed through OpenSSL because a plain fill just before the buffer is freed may be
    // optimised away.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

void wipeText(QString& text)
{
    // The non-const begin() detaches a shared QString, so the fill would then reach only a fresh
    // copy; holders take theirs through ownCopy first.
    if (!text.isEmpty())
        std::fill(text.begin(), text.end(), QChar(0));
    text.clear();
}

QString ownCopy(const QString& text)
{
    // Building from pointer and length copies the characters, where plain assignment would share
    // the buffer.
    return QString(text.constData(), text.size());
}

int pemPasswordCallback(char* buffer, int size, int, void* secret)
{
    const auto* password = static_cast<const SecretUtf8*>(secret);
    // A password longer than the buffer is refused, not cut short. One of exactly size bytes fits,
    // as no terminator is written, and an empty one returns 0, distinct from the -1 of no
    // password.
    if (password == nullptr || password->size() > size)
        return -1;
    std::memcpy(buffer, password->data(), size_t(password->size()));
    return password->size();
}

int refusePemPassword(char*, int, int, void*)
{
    return -1;
}

QString firstOpenSslError()
{
    char text[256] = {};
    // With an empty queue the code is 0 and the text still is not empty, so it cannot serve as a
    // test for an error.
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    return QString::fromLatin1(text);
}

quint32 writeWholeFile(const QString& path, const QByteArray& bytes, bool ownerOnly)
{
    QSaveFile file(path);
    // Unbuffered: a failed write must be seen by commit, not lost in a late flush.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return ZEDKA_FILE_ACCESS_FAILED;
    // Set before the write, so the bytes never lie in the temporary file under wider permissions.
    if (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return ZEDKA_FILE_ACCESS_FAILED;
    if (file.write(bytes) != bytes.size() || !file.commit())
        return ZEDKA_FILE_ACCESS_FAILED;
    return 0;
}

void freeCertificates(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}

STACK_OF(X509) * copyCertificates(STACK_OF(X509) * stack, int from)
{
    // With three certificates, from 1 copies the last two and from 3 gives null, not an empty
    // stack.
    if (stack == nullptr || sk_X509_num(stack) <= from)
        return nullptr;
    STACK_OF(X509)* copy = sk_X509_new_null();
    if (copy == nullptr)
        return nullptr;
    for (int i = from; i < sk_X509_num(stack); ++i)
    {
        X509* certificate = QOpenSSL::copyX509(sk_X509_value(stack, i));
        if (certificate == nullptr || !sk_X509_push(copy, certificate))
        {
            // A failed push leaves the certificate with this function, so it is freed apart from
            // the stack; X509_free accepts null.
            X509_free(certificate);
            freeCertificates(copy);
            return nullptr;
        }
    }
    return copy;
}

void insertCopyAtFront(STACK_OF(X509) * *stack, X509* certificate)
{
    X509* copy = QOpenSSL::copyX509(certificate);
    if (copy == nullptr)
        return;
    if (*stack == nullptr)
        *stack = sk_X509_new_null();
    // The stack owns the copy only once inserted. Failure is not reported, and the caller keeps
    // its own certificate either way.
    if (*stack == nullptr || !sk_X509_insert(*stack, copy, 0))
        X509_free(copy);
}
