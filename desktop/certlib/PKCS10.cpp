/*
 * Sorts the items of a data request into the name lists that CertificateRequest takes for the
 * subject and for the alternative names. Both methods look only at items marked for the
 * certificate, and the isSan flag decides which of the two picks an item up. The item's type, not
 * its name, becomes the entry's keyword, and the encoding text becomes a number. Items keep their
 * order.
 */
#include "PKCS10.h"

#include "Log.h"

namespace
{
const int logCategory = 13;
const char* const className = "PKCS10";

void logDebug(const QString& text)
{
    // Lower level values let more through: text is written when the level is LOG_DEBUG or below.
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}

// The size is the count of UTF-8 bytes, not of characters: "é" gives 2.
certlib::CBinString Bytes(const QByteArray& utf8)
{
    return certlib::CBinString(reinterpret_cast<const unsigned char*>(utf8.constData()),
                               static_cast<size_t>(utf8.size()));
}

certlib::RequestNameEntry Entry(const QByteArray& name, const QByteArray& value, int type)
{
    certlib::RequestNameEntry entry;
    entry.name = Bytes(name);
    entry.value = Bytes(value);
    entry.type = type;
    return entry;
}
} // namespace

certlib::RequestNameList PKCS10::MessageToRDN(QList<DataRequestMessage> items)
{
    LogScope scope(logCategory, "MessageToRDN", className);
    logDebug(QStringLiteral("Fill pkcs10 object with OU's and other mandatory attributes."));
    certlib::RequestNameList entries;
    for (const DataRequestMessage& item : items)
    {
        const QByteArray name = item.getName().toUtf8();
        const QByteArray value = item.getValue().toUtf8();
        const QByteArray type = item.getType().toUtf8();
        QByteArray encoding = item.getEncoding().toUtf8();
        if (encoding.isEmpty())
        {
            logDebug(QStringLiteral("The encoding is empty from ") + QString::fromUtf8(name) +
                     QStringLiteral(" attribute, it was changed to default encoding UTF8String"));
            // Subject items may come without an encoding. Type "O" with an empty one becomes an
            // entry named O with string type 2.
            encoding = "UTF8String";
        }
        logDebug(QString::fromUtf8(value));
        // An item of type "DN" is left out of the subject list even when it is marked for the
        // certificate.
        if (item.isCertificate() && !item.isSan() && type != "DN")
        {
            logDebug(QStringLiteral("Name = ") + QString::fromUtf8(type));
            const int stringType = certlib::CertificateRequest::ParseStringType(encoding.toStdString());
            entries.push_back(Entry(type, value, stringType));
        }
    }
    return entries;
}

certlib::RequestNameList PKCS10::MessageToSAN(QList<DataRequestMessage> items)
{
    LogScope scope(logCategory, "MessageToSAN", className);
    logDebug(QStringLiteral("Fill pkcs10 object with sans."));
    certlib::RequestNameList entries;
    for (const DataRequestMessage& item : items)
    {
        if (!item.isCertificate() || !item.isSan())
            continue;
        const QByteArray type = item.getType().toUtf8();
        logDebug(QStringLiteral("Name = ") + QString::fromUtf8(type));
        // No default is filled in here, unlike for the subject: the encoding goes to the parser as
        // it stands. This parser also knows "OCTET STRING", which subject items cannot use.
        const int encoding =
            certlib::CertificateRequest::ParseAttributeEncoding(item.getEncoding().toUtf8().toStdString());
        entries.push_back(Entry(type, item.getValue().toUtf8(), encoding));
    }
    return entries;
}
