// Which authorities a request trusts for its server. The production ones come from
// the deployer; a developer build also carries the test servers' ones, whose keys
// lie in its build tree, and those vouch for loopback hosts only: with them a
// certificate for a production host name would prove nothing.
#include "NetworkManager.h"

#include "Log.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSslSocket>

#include <algorithm>

namespace
{
const QString productionFolder = QStringLiteral(":/ca_certificates/ca_certificates");
const QString testServerFolder = QStringLiteral(":/ca_certificates/test_servers");

struct Entry
{
    QString name;
    QString path;
};

void listFolder(const QString& path, QList<Entry>* entries)
{
    const QDir folder(path);
    const QStringList names =
        folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        entries->append({name, folder.absolutePath() + QStringLiteral("/") + name});
}

void logText(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text.toUtf8().constData();
}

QList<QSslCertificate> readAuthorities(const QStringList& folders, QStringList* names)
{
    QList<Entry> entries;
    for (const QString& folder : folders)
        listFolder(folder, &entries);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b)
                     { return a.name.compare(b.name, Qt::CaseInsensitive) < 0; });
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "It was found " << entries.size() << " certificate(s) on folder";
    QList<QSslCertificate> authorities;
    for (const Entry& entry : entries)
    {
        QFile file(entry.path);
        const bool opened = file.open(QIODevice::ReadOnly);
        logText(LOG_DEBUG, QStringLiteral("The file path ") + entry.path +
                               (opened ? QStringLiteral(" is correct.") : QStringLiteral(" is incorrect.")));
        const QSslCertificate certificate(opened ? file.readAll() : QByteArray(), QSsl::Pem);
        if (certificate.isNull())
        {
            logText(LOG_ERROR, QStringLiteral("Certificate is NULL."));
            continue;
        }
        authorities.append(certificate);
        if (names != nullptr)
            names->append(entry.name);
    }
    return authorities;
}
} // namespace

QList<QSslCertificate> NetworkManager::trustedAuthorities(QStringList* names)
{
    return readAuthorities({productionFolder, testServerFolder}, names);
}

bool NetworkManager::isTestServerHost(const QString& host)
{
    // QUrl gives an IPv6 host without its brackets.
    const QHostAddress address(host);
    if (!address.isNull())
        return address.isLoopback();
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

QList<QSslCertificate> NetworkManager::trustedAuthoritiesFor(const QString& host)
{
    if (isTestServerHost(host))
        return readAuthorities({productionFolder, testServerFolder}, nullptr);
    return readAuthorities({productionFolder}, nullptr);
}

QSslConfiguration NetworkManager::sslConfigurationFor(const QString& host)
{
    QSslConfiguration configuration;
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Replaces the CA list and ends on-demand loading of the system's roots.
    configuration.setCaCertificates(trustedAuthoritiesFor(host));
    return configuration;
}
