// The card-management server's six SOAP actions over the test orders: one request
// body in, one reply out.
#pragma once

#include "Orders.h"
#include "ServerIdentity.h"

#include <QByteArray>
#include <QDomElement>
#include <QString>

namespace enrolserver
{
struct SoapReply
{
    bool silent = false; // never answered
    int status = 200;
    QByteArray contentType = "text/xml;charset=UTF-8";
    QByteArray body;
    QString action = QStringLiteral("-");
    QString reqid;
};

class SoapService
{
  public:
    SoapService(Orders& orders, const ServerIdentity& identity, int faultStatus);

    SoapReply handle(const QByteArray& body);

    // The Base64 text that an order's renewal signs unless its row gives another.
    static QByteArray termToSign();
    static QByteArray termOf(const Order& order);

  private:
    SoapReply answer(const QString& action, const QDomElement& request, Order& order);
    SoapReply roadReply(const QString& action, Road road) const;
    SoapReply fault(const QString& faultString, const QStringList& messages) const;
    SoapReply success(const QString& action, const QByteArray& content) const;
    SoapReply code(const QString& action, const QString& code, const QString& message) const;
    QByteArray orderData(const Order& order) const;
    SoapReply importRequest(const QDomElement& request, const Order& order);

    Orders& orders;
    const ServerIdentity& identity;
    int faultStatus;
};
} // namespace enrolserver
