// The reply parsers of NetworkManager, one per request type.
#include "NetworkManager.h"

#include "Log.h"

#include <QCoreApplication>
#include <QDomDocument>

namespace
{
// The context "QObject" has to match the one given to QT_TRANSLATE_NOOP below: translations are
// looked up by context and source text together, and a miss returns the source text unchanged.
QString translated(const char* text)
{
    return QCoreApplication::translate("QObject", text);
}

// The level check saves only the UTF-8 conversion and the write. Callers build the text before the
// call, so its cost is paid even when the level is off.
void logText(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text.toUtf8().constData();
}

// An index past the end gives a null string, so callers may ask for an element the reply lacks
// without checking first.
QString textOf(const QDomNodeList& nodes, int index)
{
    return index < nodes.size() ? nodes.item(index).toElement().text() : QString();
}

// Only marked for translation here. The lookup happens in translated() when the error is reported,
// so the text follows the language in use at that time.
const char* const notRecognized = QT_TRANSLATE_NOOP("QObject", "Unknown error. Reply isn't recognized.");

// How the bytes of a decoded base64 value are turned into text; the caller picks it for each list.
enum class ValueText
{
    Utf8,
    Latin1
};

// Fills everything but the value and the certificate, san and docToSign flags, which depend on the
// list. A missing attribute reads as empty, and hidden is set only by the exact text "true".
DataRequestMessage itemOf(const QDomElement& element)
{
    DataRequestMessage item;
    item.setKey(element.nodeName());
    item.setTitle(element.attribute(QStringLiteral("title")));
    item.setName(element.attribute(QStringLiteral("name")));
    item.setType(element.attribute(QStringLiteral("type")));
    item.setEncoding(element.attribute(QStringLiteral("encoding")));
    item.setHidden(element.attribute(QStringLiteral("hidden")) == QLatin1String("true"));
    return item;
}

// Items of the first element of that name: elements holding just their text.
void appendItems(const QDomDocument& document, const QString& list, const char* countLine, ValueText text,
                 bool certificate, bool san, QList<DataRequestMessage>& items)
{
    // When the reply has no such element, item(0) is a null node without children, so the loop
    // adds nothing and an absent list is not an error.
    const QDomNodeList children = document.elementsByTagName(list).item(0).childNodes();
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << countLine << children.size();
    for (int i = 0; i < children.size(); ++i)
    {
        const QDomNode node = children.item(i);
        // Passes over whitespace, comments, empty elements and elements with nested markup; only a
        // single text child is taken as a base64 value.
        if (!node.isElement() || node.childNodes().size() != 1 || !node.firstChild().isText())
            continue;
        const QDomElement element = node.toElement();
        // The value ends at the first zero byte of the decoded data: "QUIAQw==" decodes to 41 42
        // 00 43 in hex and is kept as "AB".
        QByteArray bytes = QByteArray::fromBase64(element.text().toLatin1());
        const int zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        DataRequestMessage item = itemOf(element);
        item.setValue(text == ValueText::Utf8 ? QString::fromUtf8(bytes) : QString::fromLatin1(bytes));
        item.setCertificate(certificate);
        item.setSan(san);
        items.append(item);
    }
}
} // namespace

// Collects the items in a fixed order: certificate, noncertificate, docToSign, ous, sans. They are
// stored in personalData before the success signals go out, so a slot connected directly can
// already read them.
void NetworkManager::extractPersonalData()
{
    const QDomDocument document = replyDocument(replyData);
    // Names are matched with any prefix included, because the document is read without namespace
    // processing: "x:code" would not be found here.
    const QDomNodeList codes = document.elementsByTagName(QStringLiteral("code"));
    if (hasError())
    {
        // An error ends in one of three ways here: a code is reported with its message, an empty
        // reply gets the general message, and a non-empty reply without a code only closes the
        // window.
        if (!replyData.isEmpty() && !codes.isEmpty())
        {
            if (logLevel() <= LOG_DEBUG)
                LogLine(LOG_DEBUG) << "Certificate hasn't node childs.";
            const QString code = textOf(codes, 0);
            logText(LOG_DEBUG, QStringLiteral("Quandel complete error = ") + code);
            emit replyError(serverErrorMessage(code, true));
        }
        else
        {
            if (logLevel() <= LOG_DEBUG)
                LogLine(LOG_DEBUG) << "Reply isn't recognized.";
            // A fault has said what it is; an empty reply has said nothing yet.
            if (replyData.isEmpty())
                emit replyError(translated(notRecognized));
            else
                emit closeWindow();
        }
        return;
    }

    personalData.setOrderID(orderID);

    QList<DataRequestMessage> items;
    appendItems(document, QStringLiteral("certificate"),
                "Child Nodes - certificate count = ", ValueText::Utf8, true, false, items);
    appendItems(document, QStringLiteral("noncertificate"),
                "Child Node - noncertificate count = ", ValueText::Latin1, false, false, items);

    // Stays base64 throughout: the decoded form is used only to build the items below, while
    // dataToSign later hands on this encoded text.
    const QString terms = textOf(document.elementsByTagName(QStringLiteral("docToSign")), 0);
    logText(LOG_DEBUG, QStringLiteral("docToSign: ") + terms);
    // The decoded terms may hold several top-level nodes, and XML allows only one root, so they
    // are wrapped in an element. The result passes the same depth, size and DTD checks as a reply;
    // if it is refused, the terms add no items.
    const QDomDocument fragment =
        replyDocument("<docToSign>" + QByteArray::fromBase64(terms.toLatin1()) + "</docToSign>");
    const QDomNodeList termNodes =
        fragment.elementsByTagName(QStringLiteral("docToSign")).item(0).childNodes();
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Child Node - docToSign count = " << termNodes.size();
    for (int i = 0; i < termNodes.size(); ++i)
    {
        const QDomNode node = termNodes.item(i);
        // An element gives the joined text of all its descendants; a plain text node has no
        // element form and gives its own node value.
        const QString value = node.isElement() ? node.toElement().text() : node.nodeValue();
        logText(LOG_DEBUG, QStringLiteral("Node = ") + node.nodeName() + QStringLiteral(" Value = ") + value);
        // For a text node toElement() is null, so the attributes and the key come back empty. The
        // key is therefore set again from the node itself, "#text" for such a node.
        DataRequestMessage item = itemOf(node.toElement());
        item.setKey(node.nodeName());
        item.setValue(value);
        item.setDocToSign(true);
        items.append(item);
    }

    appendItems(document, QStringLiteral("ous"), "Child Node - OUS count = ", ValueText::Utf8, true, false,
                items);
    // Both flags are set: these entries count as certificate data and are also marked as san,
    // which tells them apart from the ous items.
    appendItems(document, QStringLiteral("sans"), "Child Node - SANS count = ", ValueText::Utf8, true, true,
                items);
    personalData.setItems(items);

    // The terms go out before personalDataReceived, so a directly connected receiver has them by
    // the time it learns that the data is complete.
    emit dataToSign(terms);
    emit personalDataReceived();
}

// Returns true on each path where it has emitted replyError. The caller must then return at once,
// or it would report a second outcome for the same reply.
bool NetworkManager::reportedCodeError(const QDomDocument& document)
{
    const QDomNodeList codes = document.elementsByTagName(QStringLiteral("code"));
    if (!hasError())
        return false;
    if (replyData.isEmpty() || codes.isEmpty())
    {
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "Reply isn't recognized.";
        emit replyError(translated(notRecognized));
        return true;
    }
    const QString code = textOf(codes, 0);
    logText(LOG_DEBUG, QStringLiteral("Error getting certificates. Error code = ") + code +
                           QStringLiteral("Message = ") + textOf(codes, 1));
    logText(LOG_DEBUG, QStringLiteral("Quandel complete error = ") + code);
    emit replyError(serverErrorMessage(code, true));
    return true;
}

// Sorts the children of certificateChain by their type attribute into the lists of the
// certificateChain member, then announces them. The member is filled before the signal, so a slot
// can read it straight away.
void NetworkManager::getCertificateP10()
{
    const QDomDocument document = replyDocument(replyData);
    if (reportedCodeError(document))
        return;

    const QDomNodeList children =
        document.elementsByTagName(QStringLiteral("certificateChain")).item(0).childNodes();
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Child Certificate Chain count = " << children.size();
    if (children.isEmpty())
    {
        // The sender waits for a signal: a reply without certificates is an error.
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "Not received certificates.";
        emit replyError(translated(notRecognized));
        return;
    }
    for (int i = 0; i < children.size(); ++i)
    {
        // A child that is not an element becomes a null element with an empty type. It matches no
        // branch below and leaves the chain untouched, as does an unknown type.
        const QDomElement child = children.item(i).toElement();
        const QString type = child.attribute(QStringLiteral("type"));
        logText(LOG_DEBUG, QStringLiteral("Type of certificate = ") + type);
        const QString text = child.text();
        // The type is compared without regard to case, and the text is passed on as it came, with
        // no base64 decoding here.
        if (type.compare(QLatin1String("endUser"), Qt::CaseInsensitive) == 0)
            certificateChain.setCertsMY_List(text.toUtf8());
        else if (type.compare(QLatin1String("rootCaCert"), Qt::CaseInsensitive) == 0)
        {
            logText(LOG_DEBUG, QStringLiteral("Value of Certificate = ") + text);
            certificateChain.setCertsROOT_List(text.toUtf8());
        }
        else if (type.compare(QLatin1String("caCert"), Qt::CaseInsensitive) == 0)
        {
            logText(LOG_DEBUG, QStringLiteral("Value of Certificate = ") + text);
            certificateChain.setCertsCA_List(text.toUtf8());
        }
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Certificates were obtained successfully.";
    emit certificateReceived();
}

// One signal carries both outcomes: true with an empty string, or false with the message to show.
void NetworkManager::extractTokenInfo()
{
    const QDomDocument document = replyDocument(replyData);
    const QDomNodeList codes = document.elementsByTagName(QStringLiteral("code"));
    if (hasError())
    {
        if (replyData.isEmpty())
        {
            if (logLevel() <= LOG_DEBUG)
                LogLine(LOG_DEBUG)
                    << "The response of by Quandel is empty.The problem is because DLL there isn't.";
            // The text is translated before the number goes in, so each language can place %1
            // where it needs it. Base 16 with no minimum width writes the number as "11000002",
            // without a 0x prefix.
            emit tokenInfoReceived(
                false, translated(QT_TRANSLATE_NOOP("QObject", "Please contact your RA. Error code %1"))
                           .arg(0x11000002, 0, 16));
            return;
        }
        logText(LOG_WARN, QStringLiteral("Token info is wrong = ") +
                              codes.item(0).toElement().firstChildElement().text());
        const QString code = textOf(codes, 0);
        logText(LOG_WARN, QStringLiteral("Quandel complete error = ") + code);
        emit tokenInfoReceived(false, serverErrorMessage(code, true));
        return;
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Token info is correct.";
    emit tokenInfoReceived(true, QString());
}

// The work is shared with extractReplyValidateTerm(); only the signal that carries the result
// differs.
void NetworkManager::extractModulusKeyPair()
{
    extractErrorElement(&NetworkManager::replyModulusKey);
}

void NetworkManager::extractReplyValidateTerm()
{
    extractErrorElement(&NetworkManager::replyValidateTerm);
}

// The signal arrives as a member pointer and is called through it, which works because a Qt signal
// is an ordinary member function. It is emitted once on each path, with true only when hasError()
// finds nothing.
void NetworkManager::extractErrorElement(void (NetworkManager::*signal)(bool, QString))
{
    const QDomDocument document = replyDocument(replyData);
    const QDomNodeList errors = document.elementsByTagName(QStringLiteral("error"));
    if (hasError())
    {
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN) << "Reply has error.";
        if (replyData.isEmpty() || errors.isEmpty())
        {
            if (logLevel() <= LOG_DEBUG)
                LogLine(LOG_DEBUG) << "Reply isn't recognized.";
            emit(this->*signal)(false, translated(notRecognized));
            return;
        }
        // Code and message are found by position, not by name: the first child element is the code
        // and the next element after it the message. With children holding "12" and "Bad", the log
        // gets "12: Bad", while the table is asked for "12" alone.
        const QDomElement codeElement = errors.item(0).toElement().firstChildElement();
        const QDomElement messageElement = codeElement.nextSiblingElement();
        const QString combined = codeElement.text() + QStringLiteral(": ") + messageElement.text();
        logText(LOG_DEBUG, QStringLiteral("Error Code = ") + codeElement.text());
        logText(LOG_DEBUG, QStringLiteral("Quandel complete error = ") + combined);
        // Known by its code: the message after it would hide the code from the table.
        QString text = serverErrorMessage(codeElement.text(), false);
        // The table text was requested without a full stop because the server's message may follow
        // it. With no second element, nothing is added, not even the colon.
        if (!messageElement.isNull())
            text += QStringLiteral(": ") + messageElement.text();
        emit(this->*signal)(false, text);
        return;
    }
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Reply hasn't error.";
    emit(this->*signal)(true, QString());
}

// Success carries no data: a reply without an error is itself the confirmation, and nothing is
// read from its body.
void NetworkManager::extractReplyDefinePassAndEmail()
{
    const QDomDocument document = replyDocument(replyData);
    if (reportedCodeError(document))
        return;
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Password and email defined successfully";
    emit definePassAndEmailReceived();
}
