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
// How an ImportPKCS10 reply carries the CA certificates: PEM (as the server always did), DER,
// PEM with one element that is no certificate, the root first, each twenty times, the chain of
// another CA; or with the user's certificate made for another key.
enum class CaForm
{
    Pem,
    Der,
    Junk,
    RootFirst,
    Repeated,
    Foreign,
    OtherKey,
};

bool parseCaForm(const QString& text, CaForm* form);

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
    SoapService(Orders& orders, const ServerIdentity& identity, int faultStatus, CaForm caForm = CaForm::Pem);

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
    QByteArray caCertificates();

    Orders& orders;
    const ServerIdentity& identity;
    int faultStatus;
    CaForm caForm;
    // The other CA of CaForm::Foreign, made at its first use.
    KeyedCertificate foreignCa;
};
} // namespace enrolserver
