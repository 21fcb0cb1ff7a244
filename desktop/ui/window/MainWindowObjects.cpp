// The objects page's delete, label and save actions and the digital-ID page's
// transfer and delete actions.
#include "MainWindow.h"

#include "Features.h"
#include "FileDialogs.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QEditLabelDialog.h"
#include "QMessageDialog.h"
#include "QSystemCertificate.h"
#include "token/QSelectTokenDialog.h"

#include <QTreeWidgetItem>

#include <memory>

namespace
{
const int logCategory = 9;
const char* const className = "MainWindow";

void logAtLevel(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

// "Issued to", "Issued By" and "Expiration Date" of a digital ID's questions.
QString describeDigitalID(const QString& question, QSystemCertificate* record)
{
    QCertificate* certificate = record->certificate;
    return question.arg(
        certificate->subjectLabel(), certificate->issuerCommonName(),
        certificate->expirationDate().toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}
} // namespace

// The record of the current digital-ID line, or null.
static QSystemCertificate* currentDigitalIDRecord(QTreeWidgetItem* item)
{
    if (item == nullptr)
        return nullptr;
    const QVariant data = item->data(0, Qt::UserRole);
    if (!data.canConvert<void*>())
        return nullptr;
    auto* record = static_cast<QSystemCertificate*>(data.value<void*>());
    return record != nullptr && record->certificate != nullptr ? record : nullptr;
}

void MainWindow::onMenu_Object_DeleteObject()
{
    LogScope scope(logCategory, "onMenu_Object_DeleteObject", className);
    if (currentObjectItem == nullptr)
        return;
    const CK_OBJECT_HANDLE handle = currentObjectItem->data(0, Qt::UserRole).toUInt();
    if (QMessageDialog::showQuestion(tr("Are you sure you want to delete the object with the label '%1'")
                                         .arg(currentObjectItem->text(1)),
                                     this, &pkcsManager) != 1)
    {
        showObjects();
        return;
    }
    if (!doTokenLogin())
        return;
    worker->setSession(mainSession);
    startWorkerJob(worker, "deleteObject", tr("Object is being deleted."), Q_ARG(CK_OBJECT_HANDLE, handle));
    showObjects();
}

void MainWindow::onMenu_Object_EditLabel()
{
    LogScope scope(logCategory, "onMenu_Object_EditLabel", className);
    if (currentObjectItem == nullptr)
        return;
    const CK_OBJECT_HANDLE handle = currentObjectItem->data(0, Qt::UserRole).toUInt();
    // A card takes no write without a login: the label would stay as it was.
    if (!doTokenLogin())
        return;
    QEditLabelDialog dialog(worker, &pkcsManager, mainSession, handle, this);
    dialog.setJobRunner(jobRunner());
    if (dialog.exec() != 1)
        return;
    const QString text = tr("Object label is changed successfully.");
    updateMainStatus(text);
    logAtLevel(LOG_INFO, text);
    showObjects();
}

void MainWindow::onMenu_Object_SaveObject()
{
    LogScope scope(logCategory, "onMenu_Object_SaveObject", className);
    if (currentObjectItem == nullptr)
        return;
    const CK_OBJECT_HANDLE handle = currentObjectItem->data(0, Qt::UserRole).toUInt();
    QVariant label;
    QString proposed;
    if (pkcsManager.getAttributeValue(mainSession, handle, CKA_LABEL, &label) != 0)
        proposed = tr("Unknown Label");
    else
        proposed = QString::fromUtf8(label.toByteArray());
    if (proposed.isEmpty())
        proposed = tr("unspecified");
    const QString derFilter = QStringLiteral("Certificate File (*.cer)");
    QString selectedFilter;
    const QString filePath =
        appendFileExtension(FileDialogs::getSaveFileName(
                                this, tr("Save Certificate"), proposed,
                                derFilter + QStringLiteral(";;Certificate File (*.pem)"), &selectedFilter),
                            QString());
    const uint encoding = selectedFilter == derFilter ? 16 : 32;
    logAtLevel(LOG_DEBUG, QStringLiteral("filePath:  ") + filePath);
    if (filePath.isEmpty())
        return;
    QVariant type;
    quint32 rv = pkcsManager.getAttributeValue(mainSession, handle, CKA_CERTIFICATE_TYPE, &type);
    CK_ULONG certificateType = type.value<CK_ULONG>();
    // An object without a certificate type is read as an X.509 certificate.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID)
    {
        rv = 0;
        certificateType = CKC_X_509;
    }
    if (rv != 0)
    {
        logAtLevel(LOG_ERROR,
                   QStringLiteral("Error when trying to find the value of the 'CKA_CERTIFICATE_TYPE' "
                                  "(0x%1).")
                       .arg(rv, 0, 16));
        return;
    }
    if (certificateType != CKC_X_509 && certificateType != CKC_X_509_ATTR_CERT)
    {
        logAtLevel(LOG_ERROR,
                   QStringLiteral("The type received is unexpected (0x%1).").arg(certificateType, 0, 16));
        return;
    }
    worker->setSession(mainSession);
    // The wait text says what runs; the worker's status line says how it ended.
    startWorkerJob(worker, "saveObject", tr("Saving the object..."), Q_ARG(CK_OBJECT_HANDLE, handle),
                   Q_ARG(QString, filePath), Q_ARG(QVariant, QVariant(qulonglong(certificateType))),
                   Q_ARG(uint, encoding));
}

void MainWindow::onMenu_DigitalIDs_TransferDigitalIDtoToken()
{
    LogScope scope(logCategory, "onMenu_DigitalIDs_TransferDigitalIDtoToken", className);
    QSystemCertificate* record = currentDigitalIDRecord(currentDigitalIDItem);
    if (record == nullptr)
        return;
    // Everything after this reads a copy: the page frees its records whenever it is
    // filled again (a slot event under a question, the job's own showDigitalIDs).
    std::unique_ptr<QSystemCertificate> copy(record->duplicate());
    if (QMessageDialog::showQuestion(
            describeDigitalID(tr("Are you sure you want to transfer the digital ID:\n"
                                 "Issued to: %1\nIssued By: %2\nExpiration Date: %3"),
                              copy.get()),
            this, nullptr) != 1)
        return;
    const bool withCAs =
        QMessageDialog::showQuestion(tr("Should the CA Certificates belong to the Digital ID be imported?"),
                                     this, nullptr) == 1;
    CK_SLOT_ID slotID = 0;
    {
        QSelectTokenDialog chooser(&pkcsManager, false, false, this);
        const int tokens = chooser.nReadyTokens();
        if (tokens == 1)
            slotID = chooser.getSelectedSlotID();
        else if (tokens >= 2)
        {
            if (chooser.exec() != 1)
                return;
            slotID = chooser.getSelectedSlotID();
        }
    }
    CK_SESSION_HANDLE session = 0;
    if (pkcsManager.openSession(slotID, &session) != 0)
    {
        QMessageDialog::showError(tr("Unable to contact token."), this, nullptr);
        return;
    }
    if (doTokenLogin(session))
    {
        worker->setSession(session);
        logAtLevel(LOG_DEBUG, QStringLiteral("Let?s go to other thread."));
        startWorkerJob(worker, "transferDigitalID", tr("Digital ID is being transferred."),
                       Q_ARG(QSystemCertificate*, copy.get()), Q_ARG(bool, withCAs));
    }
    pkcsManager.closeSession(session);
}

void MainWindow::onMenu_DigitalIDs_DeleteDigitalID()
{
    LogScope scope(logCategory, "onMenu_DigitalIDs_DeleteDigitalID", className);
    QSystemCertificate* record = currentDigitalIDRecord(currentDigitalIDItem);
    if (record == nullptr)
        return;
    std::unique_ptr<QSystemCertificate> copy(record->duplicate());
    // The deletion's own session, opened before the question: the token's login as it stands
    // now tells a login that ends under the question from one there never was.
    CK_SESSION_HANDLE session = 0;
    const quint32 rv = pkcsManager.openSession(copy->slotID, &session);
    const bool loggedInBefore = rv == 0 && pkcsManager.loggedIn(session, CKU_USER) == 0;
    if (QMessageDialog::showQuestion(
            describeDigitalID(tr("Are you sure you want to delete the digital ID from the "
                                 "token:\nIssued to: %1\nIssued By: %2\nExpiration Date: %3"),
                              copy.get()),
            this, &pkcsManager) != 1)
    {
        if (rv == 0)
            pkcsManager.closeSession(session);
        return;
    }
    if (rv != 0)
    {
        QMessageDialog::showError(tr("Failed to delete the Digital ID from the token (0x%1).").arg(rv, 0, 16),
                                  this, nullptr);
        return;
    }
    // Another program ended it meanwhile (it changed the PIN, say): the login box says so.
    if (loggedInBefore && pkcsManager.loggedIn(session, CKU_USER) == 1)
        loginEnded(session);
    // The session stays open while a login ended under the job is asked for again, and goes
    // when the job is over.
    if (doTokenLogin(session))
    {
        worker->setSession(session);
        startWorkerJob(worker, "deleteDigitalID", tr("Digital ID is being deleted."),
                       Q_ARG(QSystemCertificate*, copy.get()));
    }
    pkcsManager.closeSession(session);
}
