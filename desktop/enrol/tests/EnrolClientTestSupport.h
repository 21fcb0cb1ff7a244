// A NetworkManager under test: its signals as lines in the order they came, and a
// wait for the end of its request.
#pragma once

#include "Configuration.h"
#include "NetworkManager.h"
#include "SoapRequestBuilder.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

// Every signal of the client, "name" or "name|bool|text".
inline void recordSignals(NetworkManager* client, QStringList* lines)
{
    auto text = [lines](const char* name)
    {
        return [lines, name](const QString& value)
        { lines->append(QLatin1String(name) + QLatin1Char('|') + value); };
    };
    auto result = [lines](const char* name)
    {
        return [lines, name](bool ok, const QString& value) {
            lines->append(QLatin1String(name) + (ok ? QStringLiteral("|true|") : QStringLiteral("|false|")) +
                          value);
        };
    };
    auto plain = [lines](const char* name) { return [lines, name] { lines->append(QLatin1String(name)); }; };
    QObject::connect(client, &NetworkManager::certificateReceived, plain("certificateReceived"));
    QObject::connect(client, &NetworkManager::personalDataReceived, plain("personalDataReceived"));
    QObject::connect(client, &NetworkManager::dataToSign, text("dataToSign"));
    QObject::connect(client, &NetworkManager::tokenInfoReceived, result("tokenInfoReceived"));
    QObject::connect(client, &NetworkManager::replyError, text("replyError"));
    QObject::connect(client, &NetworkManager::replyModulusKey, result("replyModulusKey"));
    QObject::connect(client, &NetworkManager::replyValidateTerm, result("replyValidateTerm"));
    QObject::connect(client, &NetworkManager::definePassAndEmailReceived,
                     plain("definePassAndEmailReceived"));
    QObject::connect(client, &NetworkManager::closeWindow, plain("closeWindow"));
}

// The user settings file in a folder of the test's own, for the proxy keys.
class UserSettingsFolder
{
  public:
    UserSettingsFolder() : saved(documentsPath) { documentsPath = folder.path() + QStringLiteral("/"); }
    ~UserSettingsFolder() { documentsPath = saved; }
    UserSettingsFolder(const UserSettingsFolder&) = delete;
    UserSettingsFolder& operator=(const UserSettingsFolder&) = delete;

  private:
    QTemporaryDir folder;
    QString saved;
};

// One request through a new client: its signal lines once the access manager has
// finished (or nothing was sent), within 60 s.
struct Exchange
{
    QStringList lines;
    bool finished = false;
    PersonalData personalData;
    CertificateChain certificateChain;
};

inline Exchange exchangeWith(const QString& url, const QByteArray& envelope, SoapRequestType type,
                             const QString& orderID)
{
    Exchange result;
    QObject owner;
    auto* client = new NetworkManager(envelope, type, orderID, url, &owner);
    recordSignals(client, &result.lines);
    client->initialize();
    QSignalSpy done(client->accessManager(), &QNetworkAccessManager::finished);
    if (client->accessManager()->findChildren<QNetworkReply*>().isEmpty())
        result.finished = true;
    else
        result.finished = done.wait(60000);
    result.personalData = client->personalData;
    result.certificateChain = client->certificateChain;
    return result;
}

// GetRequestData for an order with the test server's password.
inline Exchange orderData(const QString& url, const QString& orderID)
{
    return exchangeWith(url, SoapRequestBuilder().getRequestData(orderID, QStringLiteral("demo123")),
                        SoapRequestType::GetRequestData, orderID);
}

// Waits (events running) until the server's request log names the order; false after 60 s.
inline bool waitForLogLine(const QString& path, const QString& orderID)
{
    QElapsedTimer clock;
    clock.start();
    while (!clock.hasExpired(60000))
    {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(orderID.toUtf8()))
            return true;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return false;
}
