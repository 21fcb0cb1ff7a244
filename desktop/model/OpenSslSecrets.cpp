// Password handling, error text and whole-file writes of the key objects.
#include "OpenSslSecrets.h"

#include "ResultCodes.h"

#include <QSaveFile>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

SecretUtf8::SecretUtf8(const QString& text) : bytes(text.toUtf8()) {}

SecretUtf8::~SecretUtf8()
{
    // OPENSSL_cleanse rather than memset, because the compiler may drop a plain fill of memory
    // that is about to be freed.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
}

void wipeText(QString& text)
{
    if (!text.isEmpty())
        std::fill(text.begin(), text.end(), QChar(0));
    text.clear();
}

int pemPasswordCallback(char* buffer, int size, int, void* secret)
{
    const auto* password = static_cast<const SecretUtf8*>(secret);
    // A password that does not fit is refused, not cut: with a size of 1024, 1024 bytes pass and
    // 1025 give -1, which fails the PEM read.
    if (password == nullptr || password->size() > size)
        return -1;
    std::memcpy(buffer, password->data(), size_t(password->size()));
    return password->size();
}

// Given in place of a null callback, which would make OpenSSL ask on the terminal; reading an
// encrypted key then fails.
int refusePemPassword(char*, int, int, void*)
{
    return -1;
}

QString firstOpenSslError()
{
    char text[256] = {};
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    return QString::fromLatin1(text);
}

quint32 writeWholeFile(const QString& path, const QByteArray& bytes, bool ownerOnly)
{
    QSaveFile file(path);
    // Unbuffered: a failed write must be seen by commit, not lost in a late flush.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return ZEDKA_FILE_ACCESS_FAILED;
    // Permissions are narrowed before the bytes go in, so the temporary file never holds them
    // under wider ones. A return without commit drops that file and leaves the target as it was.
    if (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return ZEDKA_FILE_ACCESS_FAILED;
    if (file.write(bytes) != bytes.size() || !file.commit())
        return ZEDKA_FILE_ACCESS_FAILED;
    return 0;
}
