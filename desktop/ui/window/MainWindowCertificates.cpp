// The certificate details of the objects and digital-ID pages and the expiration check.
#include "Configuration.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "MainWindow.h"
#include "certificates/QCheckCertificatesDialog.h"
#include "QMessageDialog.h"
#include "QACertificate.h"
#include "QCertificate.h"
#include "QSystemCertificate.h"
#include "certificates/QViewAttrCertificateDialog.h"
#include "certificates/QViewCertificateDialog.h"
#include "SystemCertificates.h"

#include <QTreeWidgetItem>

#include <memory>

namespace
{
// Shows the details of the selected object or digital ID and lists certificates that expire within
// 30 days. For an object, the value and type are read from the token through pkcsManager and the
// type picks the viewer; for a digital ID, the record pointer kept in the tree item is used
// directly. Double clicks in both trees run the same menu handlers. The expiration check adds keys
// to notifiedCertificateKeys, which carries over from one check to the next.
const int logCategory = 9;
const char* const className = "MainWindow";

void logError(const QString& text)
{
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << text;
}

void logDebug(const QString& text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}

// The return value is printed in base 16, so an rv of 18 ends the message with (0x12).
QString readError(const char* name, quint32 rv)
{
    return QStringLiteral("Error when trying to find the value of the '%1' (0x%2).")
        .arg(QString::fromLatin1(name), QString::number(rv, 16));
}

// The leading '$' keeps keys apart when they are strung together in one text, so contains() can
// look for a whole key from its start.
QString expirationKey(const QSystemCertificate* record)
{
    return QLatin1Char('$') + toHexColonString(record->digest);
}
} // namespace

void MainWindow::onMenu_Object_ShowCertificateDetails()
{
    LogScope scope(logCategory, "onMenu_Object_ShowCertificateDetails", className);
    if (currentObjectItem == nullptr)
        return;
    // The tree item carries the object class in column 1 and the object handle in column 0, both
    // under Qt::UserRole; whatever fills the tree has to keep that layout.
    const ulong objectClass = currentObjectItem->data(1, Qt::UserRole).toUInt();
    const CK_OBJECT_HANDLE handle = currentObjectItem->data(0, Qt::UserRole).toUInt();
    QVariant value;
    quint32 rv = pkcsManager.getAttributeValue(mainSession, handle, CKA_VALUE, &value);
    if (rv != 0)
    {
        logError(readError("CKA_VALUE", rv));
        return;
    }
    // Only a certificate object has CKA_CERTIFICATE_TYPE, so other classes leave before it is
    // asked for.
    if (objectClass != CKO_CERTIFICATE)
        return;
    QVariant type;
    rv = pkcsManager.getAttributeValue(mainSession, handle, CKA_CERTIFICATE_TYPE, &type);
    if (rv != 0)
    {
        logError(readError("CKA_CERTIFICATE_TYPE", rv));
        return;
    }
    const ulong certificateType = type.value<ulong>();
    if (certificateType == CKC_X_509_ATTR_CERT)
    {
        logDebug(QStringLiteral("It will show the information about an Attribute Certificate"));
        QSystemACertificate record;
        if (record.attributeCertificate->open(value.toByteArray(), 16) != 0)
            return;
        // The record's certificate part stays empty: its digest is the one of nothing.
        record.digest = record.certificate->digest(1);
        QViewAttrCertificateDialog viewer(&pkcsManager, &record, this);
        viewer.exec();
        return;
    }
    if (certificateType != CKC_X_509)
    {
        logError(QStringLiteral("The type received is unexpected (0x%1).").arg(certificateType, 0, 16));
        return;
    }
    logDebug(QStringLiteral("It will show the information about a Certificate"));
    // The record lives on the stack while the viewer holds its address; exec() returns only once
    // the dialog is closed, so the record outlasts its use.
    QSystemCertificate record;
    if (record.certificate->open(value.toByteArray(), 16) != 0)
        return;
    record.digest = record.certificate->digest(1);
    QViewCertificateDialog viewer(&pkcsManager, &record, this);
    viewer.exec();
}

void MainWindow::onMenu_DigitalIDs_ShowDigitalIDDetails()
{
    LogScope scope(logCategory, "onMenu_DigitalIDs_ShowDigitalIDDetails", className);
    if (currentDigitalIDItem == nullptr)
        return;
    const QVariant data = currentDigitalIDItem->data(0, Qt::UserRole);
    if (!data.canConvert<void*>())
        return;
    // A cast from void* adjusts nothing, so the item must have stored exactly a QSystemCertificate
    // pointer. The record is borrowed and not deleted here.
    auto* record = static_cast<QSystemCertificate*>(data.value<void*>());
    if (record == nullptr)
        return;
    QViewCertificateDialog viewer(&pkcsManager, record, this);
    viewer.exec();
}

void MainWindow::onMenu_DigitalIDs_CheckExpiration()
{
    checkExpiration(true);
}

void MainWindow::checkExpiration(bool check)
{
    LogScope scope(logCategory, "checkExpiration", className);
    if (!check)
        return;
    logDebug(QStringLiteral("Starting check expiration of all certificates."));
    const QString ignored = readUserSetting(QStringLiteral("System/IgnoredCertificates"));
    QList<QSystemCertificate*> records;
    SystemCertificates::enumerateSystemCertificates(&records, &pkcsManager);
    // The copies belong to this check.
    std::unique_ptr<QList<QSystemCertificate*>, void (*)(QList<QSystemCertificate*>*)> owner(
        &records, [](QList<QSystemCertificate*>* list) { qDeleteAll(*list); });
    int counter = 0;
    QList<QSystemCertificate*> expiring;
    for (QSystemCertificate* record : qAsConst(records))
    {
        if (record->certificate == nullptr)
            continue;
        const QString key = expirationKey(record);
        if (ignored.contains(key) || notifiedCertificateKeys.contains(key))
            ++counter;
        const qint64 days = record->certificate->daysToExpire();
        if (logLevel() <= LOG_TRACE)
            LogLine(LOG_TRACE) << QStringLiteral("Certificate - ") << record->certificate->subjectCommonName()
                               << QStringLiteral("days to expire - ") << QString::number(days);
        // A certificate with 29 days left is listed and one with 30 is not; a negative count is
        // listed too.
        if (days < 30)
        {
            expiring.append(record);
            // Keeps a key from being added twice, be it by a later check or by two records with
            // the same digest.
            if (!notifiedCertificateKeys.contains(key))
                notifiedCertificateKeys += key;
        }
    }
    if (expiring.isEmpty())
    {
        QMessageDialog::showInformation(tr("No Digital ID about to expire in the next 30 days."), this,
                                        nullptr);
        return;
    }
    // The dialog works on pointers into records, which the owner above frees only when this method
    // returns.
    QCheckCertificatesDialog dialog(&pkcsManager, &expiring, counter, this);
    dialog.exec();
}

// Found by its name through connectSlotsByName in setupUi. The clicked item is ignored; the
// handler works on currentObjectItem.
void MainWindow::on_objectsTreeWidget_itemDoubleClicked(QTreeWidgetItem*, int)
{
    onMenu_Object_ShowCertificateDetails();
}

void MainWindow::on_digitalIDsTreeWidget_itemDoubleClicked(QTreeWidgetItem*, int)
{
    onMenu_DigitalIDs_ShowDigitalIDDetails();
}

void MainWindow::onMenu_ACertificate_Synchronize() {}
