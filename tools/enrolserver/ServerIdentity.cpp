/*
 * Prepares the keys, certificates and files of one server start. prepare reads the CAs, picks the
 * issuer and profile for the requested TLS identity, makes a TLS and a renewal certificate, and
 * writes the results through writePrivateFile. The issuing CA, the root and the TLS texts stay in
 * the object for its accessors, which have useful values only after prepare has returned true.
 */
#include "ServerIdentity.h"

#include <QDir>

#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace enrolserver
{
namespace
{
// Protects renewal.p12; whoever opens that file needs the same text.
const char renewalPassword[] = "renew-1234";

// Expects the certificate in caDir and its key in the keys folder below it, both under the same
// base name. On failure one of the two members may already be filled.
bool loadKeyed(const QString& caDir, const QString& name, KeyedCertificate* into, QString* error)
{
    into->certificate = readCertificate(caDir + QStringLiteral("/") + name + QStringLiteral(".crt"));
    into->key = readKey(caDir + QStringLiteral("/keys/") + name + QStringLiteral(".key"));
    if (into->certificate && into->key)
        return true;
    *error = QStringLiteral("cannot read the CA %1 from %2").arg(name, caDir);
    return false;
}

CertificateProfile tlsProfile(TlsIdentity identity)
{
    CertificateProfile profile;
    profile.commonName = QStringLiteral("localhost");
    profile.dnsNames = QStringList{QStringLiteral("localhost")};
    profile.ipAddresses = QStringList{QStringLiteral("127.0.0.1")};
    profile.extendedKeyUsage = QStringLiteral("serverAuth");
    // Thirty days from an hour ago.
    profile.notAfter = 30L * 24 * 3600 + profile.notBefore;
    switch (identity)
    {
    case TlsIdentity::WrongName:
        profile.commonName = QStringLiteral("enrol.invalid");
        profile.dnsNames = QStringList{QStringLiteral("enrol.invalid")};
        profile.ipAddresses.clear();
        break;
    // The validity ran from two days ago to one day ago, so only the dates differ from the good
    // identity.
    case TlsIdentity::Expired:
        profile.notBefore = -2L * 24 * 3600;
        profile.notAfter = -1L * 24 * 3600;
        break;
    // Both use the same profile; the untrusted identity differs by its issuer, which prepare
    // chooses.
    case TlsIdentity::Good:
    case TlsIdentity::Untrusted:
        break;
    }
    return profile;
}
} // namespace

// An unknown text returns false and leaves *identity as it was. The match is exact, including
// case.
bool parseTlsIdentity(const QString& text, TlsIdentity* identity)
{
    static const struct
    {
        const char* name;
        TlsIdentity identity;
    } names[] = {{"good", TlsIdentity::Good},
                 {"wrong-name", TlsIdentity::WrongName},
                 {"expired", TlsIdentity::Expired},
                 {"untrusted", TlsIdentity::Untrusted}};
    for (const auto& entry : names)
        if (text == QLatin1String(entry.name))
        {
            *identity = entry.identity;
            return true;
        }
    return false;
}

bool writePrivateFile(const QString& path, const QByteArray& bytes)
{
    const QByteArray name = QFile::encodeName(path);
    // O_NOFOLLOW makes the call fail when the last part of the path is a symbolic link. The mode
    // applies only to a newly created file.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // Sets the mode of a file that already existed, before any content goes in.
    bool done = ::fchmod(fd, 0600) == 0;
    // write may take fewer bytes than offered, so each round continues where the last one stopped.
    // An error gives -1, which clears done and ends the loop.
    for (qsizetype at = 0; done && at < bytes.size();)
    {
        const ssize_t written = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
        done = written > 0;
        at += written;
    }
    // close is called first, so the descriptor is released even after a failed write, and a
    // failing close counts as a failure too.
    return ::close(fd) == 0 && done;
}

// On failure *error says which step failed. Files written before the failing one stay in dir, so a
// false result does not mean an empty folder.
bool ServerIdentity::prepare(const QString& dir, const QString& caDir, TlsIdentity identity, QString* error)
{
    KeyedCertificate development;
    if (!loadKeyed(caDir, QStringLiteral("management_ca-kreno-dev"), &development, error) ||
        !loadKeyed(caDir, QStringLiteral("chain-issuing"), &issuingCa, error))
        return false;
    // Only the root's certificate is read, as nothing is signed with its key here.
    rootCa = readCertificate(caDir + QStringLiteral("/chain-root.crt"));
    if (!rootCa)
    {
        *error = QStringLiteral("cannot read the CA chain-root from %1").arg(caDir);
        return false;
    }

    if (!QDir().mkpath(dir) || ::chmod(QFile::encodeName(dir).constData(), 0700) != 0)
    {
        *error = QStringLiteral("cannot make the folder %1").arg(dir);
        return false;
    }

    // The keys are made side by side: most of a start's time goes into them.
    auto tlsKeyPair = std::async(std::launch::async, [] { return makeRsaKey(2048); });
    auto renewalKey = std::async(std::launch::async, [] { return makeRsaKey(2048); });

    // A CA made now and kept nowhere: no client can trust what it issues.
    KeyedCertificate stranger;
    if (identity == TlsIdentity::Untrusted)
    {
        CertificateProfile profile;
        profile.commonName = QStringLiteral("Dunvale Untrusted Test CA");
        profile.ca = true;
        stranger.key = makeRsaKey(2048);
        stranger.certificate = stranger.key ? makeCertificate(profile, stranger.key.get(), nullptr) : nullptr;
    }
    const KeyedCertificate& tlsIssuer = identity == TlsIdentity::Untrusted ? stranger : development;
    // Waits for the thread to finish; the result is null if the key could not be made, and the
    // next step then leaves tls null.
    PKeyPtr tlsKey = tlsKeyPair.get();
    X509Ptr tls = tlsIssuer.certificate && tlsKey
                      ? makeCertificate(tlsProfile(identity), tlsKey.get(), &tlsIssuer)
                      : nullptr;

    CertificateProfile renewalProfile;
    renewalProfile.commonName = QStringLiteral("Bruno Lima");
    renewalProfile.organization = QStringLiteral("Test RA");
    renewalProfile.country = QStringLiteral("BR");
    renewalProfile.notAfter = 365L * 24 * 3600;
    renewalProfile.extendedKeyUsage = QStringLiteral("clientAuth,emailProtection");
    KeyedCertificate renewal;
    renewal.key = renewalKey.get();
    // Issued by the issuing CA and not by tlsIssuer, so the choice of TLS identity does not affect
    // the renewal certificate.
    renewal.certificate =
        renewal.key ? makeCertificate(renewalProfile, renewal.key.get(), &issuingCa) : nullptr;
    if (!tls || !renewal.certificate)
    {
        *error = QStringLiteral("cannot make the certificates");
        return false;
    }

    // Kept in memory as well as written below, for the accessors.
    tlsCertificate = pemOf(tls.get());
    tlsKeyText = pemOf(tlsKey.get());
    const QString base = dir + QStringLiteral("/");
    const QByteArray p12 = pkcs12Of(renewal, renewalProfile.commonName, renewalPassword);
    // The checks stop at the first failure. In ca.pem the issuing CA comes before the root, and in
    // renewal.pem the certificate comes before its key.
    const bool written = !p12.isEmpty() &&
                         writePrivateFile(base + QStringLiteral("server.pem"), tlsCertificate) &&
                         writePrivateFile(base + QStringLiteral("server.key"), tlsKeyText) &&
                         writePrivateFile(base + QStringLiteral("ca.pem"),
                                          pemOf(issuingCa.certificate.get()) + pemOf(rootCa.get())) &&
                         writePrivateFile(base + QStringLiteral("renewal.p12"), p12) &&
                         writePrivateFile(base + QStringLiteral("renewal.pem"),
                                          pemOf(renewal.certificate.get()) + pemOf(renewal.key.get()));
    if (!written)
        *error = QStringLiteral("cannot write into %1").arg(dir);
    return written;
}
} // namespace enrolserver
