// The orders the test server knows: those of the orders file, and the built-in
// orders of prefix 99 whose replies go wrong on purpose.
#pragma once

#include <QHash>
#include <QString>

namespace enrolserver
{
// How an order's replies go wrong; None answers as a server should.
enum class Road
{
    None,
    Busy,
    FaultWithoutString,
    NoStatement,
    PlainText,
    EmptyReply,
    NotFound,
    Silence,
    UnknownCode,
    LongCode,
    EmptyChain,
    TokenRefused,
    KeyRefused,
    ImportSilence,
    NoItems,
    NoEndUser,
};

struct Order
{
    QString reqid;
    QString commonName;
    QString keystore;
    int status = 0;
    int renewal = 0;
    int keySize = 2048;
    QString keyPairId;
    QString password = QStringLiteral("demo123");
    QString email;
    // The docToSign text as sent and as signed; empty: the server's usual term.
    QByteArray docToSign;
    Road road = Road::None;
};

class Orders
{
  public:
    // Reads the tab-separated rows (reqid, CN, keystore, status, renewal[, key size
    // [, key-pair identifier[, docToSign text, where \n stands for a line break]]]);
    // '#' starts a comment line. Adds the built-in orders.
    bool load(const QString& path, QString* error);
    Order* find(const QString& reqid);

  private:
    void add(Order order);
    QHash<QString, Order> orders;
};

// The first name in lower case, at example.org.
QString emailFor(const QString& commonName);
// The first name in lower case.
QString firstNameOf(const QString& commonName);
} // namespace enrolserver
