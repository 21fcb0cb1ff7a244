/*
 * Runs an enrolment whose key ends up in a .p12 file, as a chain of signals. Features is asked for
 * a key pair and answers with the request; sendP10() posts it, and the certificates' arrival
 * starts buildCertificates(), which hands them back to Features with the file's password.
 * Cancelling, a server error or a storing failure that is not retried ends in closeThisWindow().
 */
#include "SoftToken.h"

#include "CertificateChain.h"
#include "CertificatePassword.h"
#include "Features.h"
#include "Log.h"
#include "NetworkManager.h"
#include "OpenSslObjects.h"
#include "P12FolderStep.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "SoapRequestBuilder.h"
#include "SoftwareKeyFile.h"

#include <QWidget>

namespace
{
const int logCategory = 14;
const char* const className = "SoftToken";
} // namespace

SoftToken::SoftToken(Features* features, QWaitDialog* waitDialog, QString serverUrl, QObject* parent)
    : QObject(parent), features(features), waitDialog(waitDialog), serverUrl(serverUrl)
{
    LogScope scope(logCategory, "SoftToken", className);
    // A queued call has to copy its arguments, which Qt can do by name only for registered types;
    // getCertificateSW_UNIX takes a CertificateChain.
    qRegisterMetaType<CertificateChain>("CertificateChain");
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "Start Self-Enrollment in SOFTWARE LINUX and MAC OS";
    connect(features, &Features::closeThatWindow, this, &SoftToken::closeThisWindow);
    connect(features, &Features::SESW_UNIX_p10, this, &SoftToken::sendP10);
    connect(features, &Features::storeFailed, this, &SoftToken::storeFailed);
}

SoftToken::~SoftToken()
{
    LogScope scope(logCategory, "~SoftToken", className);
    if (logLevel() <= LOG_TRACE)
        LogLine(LOG_TRACE) << "SoftToken::~SoftToken()";
}

QWidget* SoftToken::window() const
{
    // Null when the parent is not a widget.
    return qobject_cast<QWidget*>(parent());
}

void SoftToken::initialize()
{
    LogScope scope(logCategory, "initialize", className);
    if (waitDialog.isNull())
    {
        closeThisWindow();
        return;
    }
    waitDialog->setMessageWithoutAppend(tr("Generating key pair..."));
    // The method is looked up by name, so a misspelling shows only at run time.
    QMetaObject::invokeMethod(features, "generateKeyPairSW_UNIX");
    waitDialog->startExec();
}

void SoftToken::showWaitMessage(const QString& message)
{
    if (waitDialog.isNull())
        return;
    waitDialog->setMessageWithoutAppend(message);
    waitDialog->startShow();
}

bool SoftToken::askCertificatePassword(QString* password)
{
    CertificatePassword dialog(window());
    showWaitMessage(tr("Get certificate..."));
    if (dialog.exec() != 1)
        return false;
    *password = dialog.getPassword();
    return true;
}

void SoftToken::sendP10(QByteArray p10, QString orderID)
{
    LogScope scope(logCategory, "sendP10", className);
    QString password;
    if (!askCertificatePassword(&password))
    {
        closeThisWindow();
        return;
    }
    SoapRequestBuilder builder;
    const QByteArray envelope =
        builder.importPKCS10(p10.toBase64(), orderID, password, QString(), QString(), QString());
    // The envelope already holds the encoded password, so the plain text is no longer needed;
    // wiping it earlier would spoil the request.
    wipeText(password);
    networkManager = new NetworkManager(envelope, SoapRequestType::ImportPKCS10, orderID, serverUrl, this);
    // Connected before initialize(), so that no reply can come unheard.
    connect(networkManager, &NetworkManager::certificateReceived, this, &SoftToken::buildCertificates);
    connect(networkManager, &NetworkManager::replyError, this, &SoftToken::replyError);
    networkManager->initialize();
}

void SoftToken::buildCertificates()
{
    LogScope scope(logCategory, "buildCertificates", className);
    // The worker is idle between its two jobs: a direct call.
    folderStep =
        std::make_unique<P12FolderStep>(features, SoftwareKeyFile::fileName(features->getCN()), window());
    showWaitMessage(tr("Building .p12 file ..."));
    if (!folderStep->choose())
    {
        closeThisWindow();
        return;
    }
    QMetaObject::invokeMethod(features, "getCertificateSW_UNIX",
                              Q_ARG(CertificateChain, networkManager->certificateChain),
                              Q_ARG(QString, folderStep->password()));
    folderStep->forgetPassword();
    // A wait dialog that is already visible must not be started again.
    if (!waitDialog.isNull() && !waitDialog->isVisible())
        waitDialog->startExec();
}

void SoftToken::storeFailed(QString message)
{
    LogScope scope(logCategory, "storeFailed", className);
    // Without a folder step the failure came before the certificates did, and there is no choice
    // to repeat.
    if (folderStep == nullptr || !folderStep->again(message))
        closeThisWindow();
}

void SoftToken::replyError(QString error)
{
    LogScope scope(logCategory, "replyError", className);
    QMessageDialog::showError(error, window(), nullptr);
    closeThisWindow();
}

void SoftToken::closeThisWindow()
{
    LogScope scope(logCategory, "closeThisWindow", className);
    emit closeThis();
    // Slots of this object call this method and are still running, so deletion has to wait for the
    // event loop.
    deleteLater();
}
