// Settings the user would not want read from a copy of the settings file (the
// proxy password): AES-256-GCM under a key of the user's own, kept in the user's
// data folder and never beside zedkaconf.ini, so that a copy of the settings or
// of the documents folder carries nothing usable.
#include "Configuration.h"

#include "Log.h"
#include "ResultCodes.h"

#include <QDir>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char protectedPrefix[] = "aesgcm:";
constexpr int keyLength = 32;
const int nonceLength = 12;
const int tagLength = 16;

// The user's key, wiped when it goes.
struct SecretKey
{
    SecretKey() = default;
    ~SecretKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    unsigned char* data() { return bytes; }
    unsigned char bytes[keyLength] = {};
};

// A buffer that is wiped when it goes.
struct SecretBytes
{
    explicit SecretBytes(int size) : bytes(size, '\0') {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), size_t(bytes.size())); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes.data()); }
    QByteArray bytes;
};

void warn(const QString& text)
{
    if (logLevel() <= LOG_WARN)
        LogLine(LOG_WARN) << text;
}

// $XDG_DATA_HOME/morvane, or ~/.local/share/morvane when it is unset or not absolute.
QString keyFolder()
{
    QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/morvane");
}

QString keyPath()
{
    return keyFolder() + QStringLiteral("/zedka-secret.key");
}

// A key beside the settings file would travel with every copy of it.
bool keyBesideSettings()
{
    return QFileInfo(keyFolder()).absoluteFilePath() ==
           QFileInfo(QFileInfo(userConfigFilePath()).absolutePath()).absoluteFilePath();
}

bool readKey(SecretKey* key)
{
    const QByteArray path = QFile::encodeName(keyPath());
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info = {};
    bool read = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
                info.st_size == keyLength;
    if (read)
        read = ::read(fd, key->bytes, sizeof key->bytes) == keyLength;
    ::close(fd);
    return read;
}

// The user's key, made at the first write: the folder 0700, the file 0600.
bool keyForWriting(SecretKey* key)
{
    if (readKey(key))
        return true;
    const QString folder = keyFolder();
    QDir().mkpath(folder);
    const QByteArray folderPath = QFile::encodeName(folder);
    struct stat info = {};
    if (::lstat(folderPath.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        ::chmod(folderPath.constData(), 0700) != 0)
        return false;
    if (RAND_bytes(key->bytes, keyLength) != 1)
        return false;
    const QByteArray path = QFile::encodeName(keyPath());
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        // Another process made it first: use that one.
        return errno == EEXIST && readKey(key);
    const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, key->bytes, sizeof key->bytes) == keyLength;
    if (::close(fd) != 0 || !written)
    {
        ::unlink(path.constData());
        return false;
    }
    return true;
}

// The settings key is the authenticated data: a value moved under another key does not open.
bool seal(const QString& key, const QByteArray& plain, QByteArray* sealed)
{
    SecretKey secret;
    if (!keyForWriting(&secret))
        return false;
    QByteArray nonce(nonceLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), nonceLength) != 1)
        return false;
    const QByteArray aad = key.toUtf8();
    QByteArray cipher(plain.size(), '\0');
    QByteArray tag(tagLength, '\0');
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    int more = 0;
    const bool done =
        context != nullptr &&
        EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1 &&
        EVP_EncryptInit_ex(context, nullptr, nullptr, secret.data(),
                           reinterpret_cast<const unsigned char*>(nonce.constData())) == 1 &&
        EVP_EncryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.constData()),
                          aad.size()) == 1 &&
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(cipher.data()), &length,
                          reinterpret_cast<const unsigned char*>(plain.constData()), plain.size()) == 1 &&
        EVP_EncryptFinal_ex(context, reinterpret_cast<unsigned char*>(cipher.data()) + length, &more) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, tagLength, tag.data()) == 1;
    EVP_CIPHER_CTX_free(context);
    if (!done)
        return false;
    *sealed = QByteArray(protectedPrefix) + (nonce + cipher + tag).toBase64();
    return true;
}

bool unseal(const QString& key, const QByteArray& sealed, SecretBytes* plain, int* plainLength)
{
    const QByteArray bytes = QByteArray::fromBase64(sealed.mid(int(sizeof protectedPrefix) - 1));
    if (bytes.size() < nonceLength + tagLength)
        return false;
    SecretKey secret;
    if (!readKey(&secret))
        return false;
    const QByteArray aad = key.toUtf8();
    const int cipherLength = bytes.size() - nonceLength - tagLength;
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.constData());
    QByteArray tag = bytes.right(tagLength);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    int more = 0;
    const bool done =
        context != nullptr &&
        EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1 &&
        EVP_DecryptInit_ex(context, nullptr, nullptr, secret.data(), base) == 1 &&
        EVP_DecryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.constData()),
                          aad.size()) == 1 &&
        EVP_DecryptUpdate(context, plain->data(), &length, base + nonceLength, cipherLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context, plain->data() + length, &more) == 1;
    EVP_CIPHER_CTX_free(context);
    *plainLength = length + more;
    return done;
}
} // namespace

QString readUserSecret(const QString& key)
{
    const QString stored = readUserSetting(key);
    // A value in clear is an older file's: used as it stands until the next write.
    if (!stored.startsWith(QLatin1String(protectedPrefix)))
        return stored;
    const QByteArray sealed = stored.toLatin1();
    SecretBytes plain(sealed.size());
    int length = 0;
    if (keyBesideSettings() || !unseal(key, sealed, &plain, &length))
    {
        warn(QStringLiteral("The protected value of %1 cannot be read with this user's key.").arg(key));
        return QString();
    }
    return QString::fromUtf8(plain.bytes.constData(), length);
}

quint32 writeUserSecret(const QString& key, const QString& value)
{
    if (value.isEmpty())
        return writeUserSetting(key, value);
    QByteArray sealed;
    SecretBytes plain(0);
    plain.bytes = value.toUtf8();
    if (keyBesideSettings() || !seal(key, plain.bytes, &sealed))
    {
        // Nothing in clear instead: the value is lost rather than exposed.
        warn(QStringLiteral("The value of %1 cannot be protected; it is not stored.").arg(key));
        writeUserSetting(key, QString());
        return ZEDKA_FILE_ACCESS_FAILED;
    }
    return writeUserSetting(key, QString::fromLatin1(sealed));
}
