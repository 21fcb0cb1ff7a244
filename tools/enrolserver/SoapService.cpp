/*
 * Answers SOAP requests about orders, and on demand answers them wrongly in a chosen way. handle
 * parses the body, checks the client statement and the action, finds the order and passes it to
 * answer. There an order's road may replace the whole reply through roadReply; otherwise the
 * password is checked and the action carried out, with importRequest issuing certificates and
 * orderData describing the order. Replies are built by success, code and fault, which wrap their
 * content in the same envelope. DefinePasswordAndEmail changes the order it was given, so later
 * requests depend on it.
 */
#include "SoapService.h"

#include "ClientStatement.h"

#include <QDomDocument>
#include <QHash>
#include <QRegularExpression>

namespace enrolserver
{
namespace
{
const QString passphraseField = QStringLiteral("passphrase");

// Escapes &, <, > and the double quote, but not the single quote, so attribute values built with
// it must stand in double quotes.
QByteArray escaped(const QString& text)
{
    return text.toHtmlEscaped().toUtf8();
}

// The content goes in as it is, so callers must have escaped or encoded it already.
QByteArray envelope(const QByteArray& content)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
           "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>" +
           content + "</env:Body></env:Envelope>";
}

QByteArray statementElement()
{
    return QByteArray("<statement>") + kClientStatement + "</statement>";
}

// The statement is included unless the caller turns it off, as roadReply does to produce a reply
// without one.
QByteArray replyElement(const QString& action, const QByteArray& content, bool withStatement = true)
{
    return "<reply action=\"" + escaped(action) + "\">" +
           (withStatement ? statementElement() : QByteArray()) + content + "</reply>";
}

// One order-data item: attributes in the order given, the value as Base64 of its UTF-8.
QByteArray item(const char* key, std::initializer_list<std::pair<const char*, QString>> attributes,
                const QString& value)
{
    // Element and attribute names are written as given, so they must be valid XML names; only the
    // attribute values are escaped.
    QByteArray element = QByteArray("<") + key;
    for (const auto& attribute : attributes)
        element += QByteArray(" ") + attribute.first + "=\"" + escaped(attribute.second) + "\"";
    // Base64 has no character that needs escaping in XML. The value "BR", for example, is sent as
    // "QlI=".
    return element + ">" + value.toUtf8().toBase64() + "</" + key + ">";
}

// Looks at direct children only. A missing element gives an empty text, so callers cannot tell it
// from an empty one.
QString field(const QDomElement& request, const QString& name)
{
    return request.firstChildElement(name).text();
}

// A missing field decodes to an empty string, which the callers below treat as a value that was
// not given.
QString base64Field(const QDomElement& request, const QString& name)
{
    return QString::fromUtf8(QByteArray::fromBase64(field(request, name).toLatin1()));
}

// These two actions report their codes inside an error element; code uses the answer to choose the
// layout.
bool usesErrorElement(const QString& action)
{
    return action == QLatin1String("AssociateKeyPair") || action == QLatin1String("ValidateSignatureTerm");
}

// An action added here also needs a branch in SoapService::answer, whose last part handles
// whatever is left over.
bool knownAction(const QString& action)
{
    static const QStringList actions = {
        QStringLiteral("GetRequestData"),         QStringLiteral("ImportPKCS10"),
        QStringLiteral("ValidateToken"),          QStringLiteral("AssociateKeyPair"),
        QStringLiteral("DefinePasswordAndEmail"), QStringLiteral("ValidateSignatureTerm")};
    return actions.contains(action);
}
} // namespace

// An unknown text returns false and leaves *form unchanged.
bool parseCaForm(const QString& text, CaForm* form)
{
    static const QHash<QString, CaForm> forms = {
        {QStringLiteral("pem"), CaForm::Pem},           {QStringLiteral("der"), CaForm::Der},
        {QStringLiteral("junk"), CaForm::Junk},         {QStringLiteral("root-first"), CaForm::RootFirst},
        {QStringLiteral("repeated"), CaForm::Repeated}, {QStringLiteral("foreign"), CaForm::Foreign},
        {QStringLiteral("other-key"), CaForm::OtherKey}};
    const auto found = forms.find(text);
    if (found == forms.end())
        return false;
    *form = found.value();
    return true;
}

SoapService::SoapService(Orders& orders, const ServerIdentity& identity, int faultStatus, CaForm caForm)
    : orders(orders), identity(identity), faultStatus(faultStatus), caForm(caForm)
{
}

// Builds the CA part of a certificate chain in the form chosen at the start. Normally the issuing
// CA is sent as caCert and the root as rootCaCert, each as Base64 over the PEM text, so the client
// has to decode twice.
QByteArray SoapService::caCertificates()
{
    const auto element = [](const char* type, const QByteArray& bytes)
    { return QByteArray("<certificate type=\"") + type + "\">" + bytes.toBase64() + "</certificate>"; };
    X509* issuing = identity.issuing().certificate.get();
    X509* root = identity.root();
    switch (caForm)
    {
    // Base64 over the DER bytes, one layer of encoding less than in the PEM forms.
    case CaForm::Der:
        return element("caCert", derOf(issuing)) + element("rootCaCert", derOf(root));
    // The second caCert decodes to plain words between two real certificates, so a client has to
    // cope with an entry it cannot parse.
    case CaForm::Junk:
        return element("caCert", pemOf(issuing)) + element("caCert", "no certificate") +
               element("rootCaCert", pemOf(root));
    // Both certificates are marked caCert with the root in front, so neither the type nor the
    // position tells which one issued the user's certificate.
    case CaForm::RootFirst:
        return element("caCert", pemOf(root)) + element("caCert", pemOf(issuing));
    case CaForm::Repeated:
    {
        QByteArray all;
        // Twenty rounds of two elements give forty certificates, all copies of the same two.
        for (int i = 0; i < 20; ++i)
            all += element("caCert", pemOf(issuing)) + element("rootCaCert", pemOf(root));
        return all;
    }
    case CaForm::Foreign:
        // Made at the first use and then kept, so later replies carry the same certificate. If
        // making it fails, it stays null and the next call tries again.
        if (!foreignCa.certificate)
        {
            CertificateProfile profile;
            profile.commonName = QStringLiteral("Dunvale Foreign Test CA");
            profile.ca = true;
            foreignCa.key = makeRsaKey(2048);
            if (foreignCa.key)
                foreignCa.certificate = makeCertificate(profile, foreignCa.key.get(), nullptr);
        }
        // The foreign root is sent alone, so the chain lacks the CA that signed the user's
        // certificate.
        return foreignCa.certificate ? element("rootCaCert", pemOf(foreignCa.certificate.get()))
                                     : QByteArray();
    // Other forms end up here as well, such as OtherKey, which changes the user's certificate in
    // importRequest and leaves the CA certificates as usual.
    default:
        return element("caCert", pemOf(issuing)) + element("rootCaCert", pemOf(root));
    }
}

// The Base64 text itself is what gets signed: orderData sends it and answer compares the signed
// content with it byte for byte. A client that signs the decoded XML fails the check.
QByteArray SoapService::termToSign()
{
    return QByteArray("<term1 title=\"Term\">I agree to the terms of use.</term1><term2 "
                      "title=\"Date\">2025-01-01</term2>")
        .toBase64();
}

// Used both for sending the term and for checking its signature, so the two cannot differ for an
// unchanged order. An order's own docToSign goes into the XML without escaping and so has to be
// encoded already.
QByteArray SoapService::termOf(const Order& order)
{
    return order.docToSign.isEmpty() ? termToSign() : order.docToSign;
}

// An empty faultString leaves the element out instead of sending it empty. Each message becomes an
// element of its own in the detail, after the client statement, and the status is the one given to
// the constructor.
SoapReply SoapService::fault(const QString& faultString, const QStringList& messages) const
{
    QByteArray content = "<env:Fault><faultcode>env:Server</faultcode>";
    if (!faultString.isEmpty())
        content += "<faultstring>" + escaped(faultString) + "</faultstring>";
    content += "<detail>" + statementElement();
    for (const QString& message : messages)
        content += "<st:messages xmlns:st=\"urn:dunvale:enrolserver\">" + escaped(message) + "</st:messages>";
    content += "</detail></env:Fault>";
    SoapReply reply;
    reply.status = faultStatus;
    reply.body = envelope(content);
    return reply;
}

SoapReply SoapService::success(const QString& action, const QByteArray& content) const
{
    SoapReply reply;
    reply.body = envelope(replyElement(action, content));
    return reply;
}

// A refusal is still an ordinary reply, built by success without faultStatus. Most callers' layout
// is two code elements in a row, the first with the number and the second with the message; the
// actions named in usesErrorElement get separate code and message elements instead.
SoapReply SoapService::code(const QString& action, const QString& code, const QString& message) const
{
    if (usesErrorElement(action))
        return success(action, "<error><code>" + escaped(code) + "</code><message>" + escaped(message) +
                                   "</message></error>");
    return success(action, "<code>" + escaped(code) + "</code><code>" + escaped(message) + "</code>");
}

SoapReply SoapService::handle(const QByteArray& body)
{
    // No document type: nothing for an entity expansion to feed on.
    QDomDocument document;
    // The text checks come before setContent, so a body with a document type is refused without
    // being parsed. Namespace processing is off, so elements are found by their full tag name and
    // a prefixed one is not recognised.
    if (body.toLower().contains("<!doctype") || body.contains("<!ENTITY") ||
        !document.setContent(body, false))
        return fault(QStringLiteral("Malformed request"), {QStringLiteral("Malformed request")});
    // Without an action element this is a null element whose name attribute is empty, which later
    // ends as an unknown action.
    const QDomElement request = document.elementsByTagName(QStringLiteral("action")).item(0).toElement();
    const QString action = request.attribute(QStringLiteral("name"));
    // Decides whether the name may be passed back in the reply as it was sent; a name such as
    // "../x" is replaced by "-".
    const bool plainName = QRegularExpression(QStringLiteral("^[A-Za-z0-9]{1,64}$")).match(action).hasMatch();

    SoapReply reply;
    const QDomNodeList statements = document.elementsByTagName(QStringLiteral("statement"));
    // Exactly one statement is required, so none or two are refused even if the text is right.
    // This is tested before the action, and a client that fails both tests hears only about the
    // statement.
    if (statements.size() != 1 || statements.item(0).toElement().text() != QLatin1String(kClientStatement))
        reply = fault(QStringLiteral("Client not approved"), {QStringLiteral("Client not approved")});
    else if (!knownAction(action))
        reply = fault(QStringLiteral("Unknown action"), {QStringLiteral("Unknown action")});
    else
    {
        const QString reqid = field(request, QStringLiteral("reqid"));
        Order* order = orders.find(reqid);
        if (order == nullptr)
            reply = code(action, QStringLiteral("00006"), QStringLiteral("Order not found"));
        else
            reply = answer(action, request, *order);
        // Set after the reply has been assigned as a whole, since an earlier value would be
        // overwritten; the same holds for the action below.
        reply.reqid = reqid;
    }
    reply.action = plainName ? action : QStringLiteral("-");
    return reply;
}

// Gives the finished reply for roads that replace the normal handling. The password and the
// request's fields play no part in it.
SoapReply SoapService::roadReply(const QString& action, Road road) const
{
    SoapReply reply;
    switch (road)
    {
    case Road::Busy:
        return fault(QStringLiteral("Server busy"),
                     {QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")});
    case Road::FaultWithoutString:
        return fault(QString(), {QStringLiteral("Internal error")});
    case Road::NoStatement:
        reply.body = envelope(replyElement(action, QByteArray(), false));
        break;
    case Road::PlainText:
    case Road::NotFound:
        // Both are plain text in place of XML: 503 for PlainText and 404 for NotFound.
        reply.status = road == Road::PlainText ? 503 : 404;
        reply.contentType = "text/plain;charset=UTF-8";
        reply.body = road == Road::PlainText ? "Service unavailable" : "Not found";
        break;
    // Leaves the reply as it was constructed, without an envelope.
    case Road::EmptyReply:
        break;
    case Road::Silence:
        reply.silent = true;
        break;
    case Road::UnknownCode:
        return code(action, QStringLiteral("12345"), QStringLiteral("Unknown"));
    // The code has seven digits where the other codes in use have five, to try a client that
    // expects a fixed length.
    case Road::LongCode:
        return code(action, QStringLiteral("1000023"), QStringLiteral("Long code"));
    default:
        break;
    }
    return reply;
}

// Relies on handle having checked the action and found the order. Both the order's password and
// its e-mail may change here, so the order is not const.
SoapReply SoapService::answer(const QString& action, const QDomElement& request, Order& order)
{
    // Depends on the order of the Road values: those before EmptyChain replace the reply for every
    // action, while those from EmptyChain on take effect inside a single action below. A new value
    // must be placed on the side that fits it.
    if (order.road != Road::None && order.road < Road::EmptyChain)
        return roadReply(action, order.road);
    const bool import = action == QLatin1String("ImportPKCS10");
    // ImportPKCS10 sends the password in a field of its own, while the other actions use
    // passphrase. A missing field counts as an empty password.
    if (base64Field(request, import ? QStringLiteral("persoPassphrase") : passphraseField) != order.password)
        return code(action, QStringLiteral("00023"), QStringLiteral("Wrong password"));

    // With NoItems the reply is still a success and holds the statement, but no order data.
    if (action == QLatin1String("GetRequestData"))
        return success(action, order.road == Road::NoItems ? QByteArray() : orderData(order));
    if (action == QLatin1String("ValidateToken"))
        return order.road == Road::TokenRefused
                   ? code(action, QStringLiteral("00020"), QStringLiteral("Token not registered"))
                   : success(action, QByteArray());
    if (action == QLatin1String("AssociateKeyPair"))
    {
        if (order.road == Road::KeyRefused)
            return code(action, QStringLiteral("00019"), QStringLiteral("Key pair refused"));
        // An id made only of white space counts as missing.
        return field(request, QStringLiteral("keypairid")).trimmed().isEmpty()
                   ? code(action, QStringLiteral("00019"), QStringLiteral("No key"))
                   : success(action, QByteArray());
    }
    if (action == QLatin1String("DefinePasswordAndEmail"))
    {
        const QString newPassword = base64Field(request, QStringLiteral("newpassphrase"));
        // Checked before anything is stored, so a refused request leaves the order unchanged.
        if (newPassword.isEmpty())
            return code(action, QStringLiteral("00019"), QStringLiteral("No new passphrase"));
        // The old password was needed to get here; from now on requests for this order must carry
        // the new one.
        order.password = newPassword;
        const QString email = base64Field(request, QStringLiteral("email")).trimmed();
        // An empty or blank e-mail keeps the old address and does not clear it.
        if (!email.isEmpty())
            order.email = email;
        return success(action, QByteArray());
    }
    if (action == QLatin1String("ImportPKCS10"))
        return importRequest(request, order);
    // ValidateSignatureTerm
    const QByteArray signature =
        QByteArray::fromBase64(field(request, QStringLiteral("signature")).toLatin1());
    // The term must be signed by a certificate from the issuing CA with the order's common name. A
    // missing or undecodable signature fails in the same way and gets the same code.
    return verifySignedTerm(signature, termOf(order), identity.issuing().certificate.get(), identity.root(),
                            order.commonName)
               ? success(action, QByteArray())
               : code(action, QStringLiteral("00187"), QStringLiteral("Signature does not match"));
}

// The roads are handled in steps: the first three return before any certificate is made, NoEndUser
// returns with the CA certificates only, and after that the request is really read and signed.
SoapReply SoapService::importRequest(const QDomElement& request, const Order& order)
{
    const QString action = QStringLiteral("ImportPKCS10");
    if (order.road == Road::ImportSilence)
    {
        SoapReply reply;
        reply.silent = true;
        return reply;
    }
    if (order.road == Road::EmptyChain)
        return success(action, "<certificateChain></certificateChain>");
    if (order.road == Road::ImportFault)
        return fault(QStringLiteral("Server busy"), {QStringLiteral("Issuing failed")});
    // Fetched before the request is looked at, because the reply without an end user needs these
    // certificates too.
    const QByteArray cas = caCertificates();
    if (order.road == Road::NoEndUser)
        return success(action, "<certificateChain>" + cas + "</certificateChain>");
    X509Ptr issued =
        issueFromRequest(field(request, QStringLiteral("pkcs10")).toLatin1(), identity.issuing());
    if (!issued)
        return code(action, QStringLiteral("00019"), QStringLiteral("Invalid request"));
    // The request had to be valid to get this far. The certificate issued from it is then replaced
    // by one for a fresh key, so the client's private key does not match what it receives.
    if (caForm == CaForm::OtherKey)
    {
        // The request's subject, another key.
        CertificateProfile profile;
        // Common name, organisation and country repeat what orderData announces, so the key is the
        // difference a client should notice and not the name.
        profile.commonName = order.commonName;
        profile.organization = QStringLiteral("Test RA");
        profile.country = QStringLiteral("BR");
        PKeyPtr other = makeRsaKey(1024);
        issued = other ? makeCertificate(profile, other.get(), &identity.issuing()) : nullptr;
        if (!issued)
            return fault(QStringLiteral("Server busy"), {QStringLiteral("Issuing failed")});
    }
    // The user's certificate as DER, the CA certificates in the form the server was told.
    return success(action, "<certificateChain><certificate type=\"endUser\">" +
                               derOf(issued.get()).toBase64() + "</certificate>" + cas +
                               "</certificateChain>");
}

// Writes the sections in a fixed order: certificate fields, other data, the term to sign, units
// and alternative names. Items marked hidden are still sent; it is left to the client not to show
// them.
QByteArray SoapService::orderData(const Order& order) const
{
    // Affects only the certificate type shown below: A3 for a hardware keystore, A1 for any other
    // value.
    const bool hardware = order.keystore == QLatin1String("HW_KEYSTORE");
    const QString firstName = firstNameOf(order.commonName);
    QByteArray data = "<certificate>";
    data += item("C", {{"name", "C"}, {"title", "Country"}, {"type", "C"}, {"encoding", "PrintableString"}},
                 QStringLiteral("BR"));
    data +=
        item("O", {{"name", "O"}, {"title", "Organization"}, {"type", "O"}, {"encoding", "PrintableString"}},
             QStringLiteral("Test RA"));
    data += item("CN", {{"name", "CN"}, {"title", "Name"}, {"type", "CN"}, {"encoding", "UTF8String"}},
                 order.commonName);
    data += item("DN", {{"name", "DN"}, {"type", "DN"}, {"hidden", "true"}},
                 QStringLiteral("CN=%1,O=Test RA,C=BR").arg(order.commonName));
    data += "</certificate><noncertificate>";
    // The order's bookkeeping is no personal data: hidden from the confirmation like the renewal flag.
    data += item("qobProductionstatus", {{"name", "qobProductionstatus"}, {"hidden", "true"}},
                 QString::number(order.status));
    data += item("qobKeystore", {{"name", "qobKeystore"}, {"hidden", "true"}}, order.keystore);
    data += item("qobKeySize", {{"name", "qobKeySize"}, {"hidden", "true"}}, QString::number(order.keySize));
    data +=
        item("qobIsRenewal", {{"name", "qobIsRenewal"}, {"hidden", "true"}}, QString::number(order.renewal));
    // Without a key pair the item is left out, so the client sees no id at all instead of an empty
    // one.
    if (!order.keyPairId.isEmpty())
        data += item("qobKeyPairId", {{"name", "qobKeyPairId"}, {"hidden", "true"}}, order.keyPairId);
    // "True" is not "true": the client shows this one.
    data += item("certType", {{"name", "certType"}, {"title", "Certificate type"}, {"hidden", "True"}},
                 hardware ? QStringLiteral("Personal A3") : QStringLiteral("Personal A1"));
    // The address is sent twice, hidden here and visible as sanEmail below. Both read order.email,
    // so a change made by DefinePasswordAndEmail appears in both.
    data += item("email", {{"name", "email"}, {"title", "E-mail"}, {"hidden", "true"}}, order.email);
    data +=
        item("city", {{"name", "city"}, {"title", "City"}, {"hidden", "true"}}, QStringLiteral("São Paulo"));
    // The term is Base64 already and goes in directly; item would encode it a second time.
    data += "</noncertificate><docToSign>" + termOf(order) + "</docToSign><ous>";
    data += item("OU", {{"name", "OU"}, {"title", "Unit"}, {"type", "OU"}, {"encoding", "UTF8String"}},
                 QStringLiteral("Test Unit"));
    data += "</ous><sans>";
    data +=
        item("sanEmail",
             {{"name", "sanEmail"}, {"title", "E-mail"}, {"type", "emailAddress"}, {"encoding", "IA5String"}},
             order.email);
    data += item(
        "sanUpn",
        {{"name", "sanUpn"}, {"title", "Login"}, {"type", "userPrincipalName"}, {"encoding", "UTF8String"}},
        firstName + QStringLiteral("@corp.test"));
    return data + "</sans>";
}
} // namespace enrolserver
