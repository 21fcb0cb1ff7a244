// The self-enrolment and renewal page buttons: one run per attempt, the order fetched
// through the request identifier dialog, and the decision whether and how it goes on.
#include "MainWindow.h"
#include "MainWindowForm.h"

#include "EnrolmentRun.h"
#include "Features.h"
#include "Log.h"
#include "NetworkManager.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "SEHardware.h"
#include "Renewal.h"
#include "SelfEnrollment.h"
#include "ShowPersonalDataDialog.h"
#include "SoftToken.h"

namespace
{
// Runs the self-enrolment and renewal buttons, from the request dialog to a started controller.
// Each click creates an EnrolmentRun whose worker serves the dialog and then receives the order's
// values, and the order's status, keystore and renewal flag decide between an error message and a
// start method. A start method connects a controller to the window's wait-dialog slots, lets the
// run adopt it and returns true. Without such a hand-over the entry slot ends the run itself. Both
// slots finish by switching back to the tokens page.
const int logCategory = 9;
const char* const className = "MainWindow";
const char* const connectionText = "Connection with Quandel...";

// Writes when the configured level is at or below the given one, so a lower setting logs more.
void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

// The order's items as the entry reads them.
struct OrderItems
{
    // Text that is not a base-10 number, empty text included, becomes 0: "2048" gives a key size
    // of 2048, "" gives 0. An order with an empty qobIsRenewal therefore counts as no renewal.
    explicit OrderItems(const PersonalData& data)
        : orderID(data.getOrderID()), commonName(data.valueOf(QStringLiteral("CN"))),
          status(data.valueOf(QStringLiteral("qobProductionstatus")).toInt(nullptr, 10)),
          keystore(data.valueOf(QStringLiteral("qobKeystore"))),
          keySize(data.valueOf(QStringLiteral("qobKeySize")).toInt(nullptr, 10)),
          renewal(data.valueOf(QStringLiteral("qobIsRenewal")).toInt(nullptr, 10)),
          keyPairId(data.valueOf(QStringLiteral("qobKeyPairId")).toLatin1()),
          certType(data.valueOf(QStringLiteral("certType"))), email(data.valueOf(QStringLiteral("email")))
    {
    }
    // This and software() are both false for any other keystore text, so the decision chains need
    // a final branch for that case.
    bool hardware() const { return keystore == QLatin1String("HW_KEYSTORE"); }
    bool software() const { return keystore == QLatin1String("SW_KEYSTORE"); }
    void log(bool withEmail) const
    {
        // Leaves before the strings are built, as logAt would drop each of them anyway.
        if (logLevel() > LOG_DEBUG)
            return;
        logAt(LOG_DEBUG, QStringLiteral("OrderID = ") + orderID + QStringLiteral(" with CN = ") + commonName);
        logAt(LOG_DEBUG, QStringLiteral("Status = %1").arg(status));
        logAt(LOG_DEBUG, QStringLiteral("Store = ") + keystore);
        logAt(LOG_DEBUG, QStringLiteral("Type = ") + certType);
        if (withEmail)
            logAt(LOG_DEBUG, QStringLiteral("Email = ") + email);
        logAt(LOG_DEBUG, QStringLiteral("Size key = %1").arg(keySize));
        logAt(LOG_DEBUG, QStringLiteral("Is Renewal = %1").arg(renewal));
    }

    QString orderID;
    QString commonName;
    int status;
    QString keystore;
    int keySize;
    int renewal;
    QByteArray keyPairId;
    QString certType;
    QString email;
};

// QT_TRANSLATE_NOOP only marks the text for extraction and leaves the literal untranslated, so
// each use passes it through tr(). The context has to stay "MainWindow" for that lookup to find
// it.
const char* const notYetAvailable =
    QT_TRANSLATE_NOOP("MainWindow", "Your request is not yet available to continue the process. If you have "
                                    "any questions please, contact your RA.");
const char* const revoked = QT_TRANSLATE_NOOP(
    "MainWindow", "The order is revoked or rejected. If you have any questions please, contact your RA.");
const char* const stateNotAllowed = QT_TRANSLATE_NOOP(
    "MainWindow", "Your request is in a state that does not allow the process to continue. If "
                  "you have any questions please, contact your RA.");
const char* const invalidState = QT_TRANSLATE_NOOP(
    "MainWindow", "Your request is in an invalid state. If you have any questions please, contact your RA.");
const char* const impossibleStore = "This warning isn?t possible happens. Because all stores are verified.";
} // namespace

// Counts by walking the window's direct children, so a run has to be parented to this window to be
// seen; both entry slots pass this when they create one.
int MainWindow::liveRuns() const
{
    int live = 0;
    for (const EnrolmentRun* run : findChildren<EnrolmentRun*>(QString(), Qt::FindDirectChildrenOnly))
        if (run->isLive())
            ++live;
    return live;
}

// A job in progress finishes before the token library goes.
void MainWindow::endEnrolmentRuns()
{
    // The loop walks the list findChildren returned, so a run that leaves the window's children
    // during end() does not disturb it.
    for (EnrolmentRun* run : findChildren<EnrolmentRun*>(QString(), Qt::FindDirectChildrenOnly))
        run->end(-1);
}

// Checks run from cheap to final: dialog accepted, right mode, not a renewal, items present, data
// confirmed by the user, then the order's status and keystore. Only a started controller sets
// handedOver.
void MainWindow::on_selfEnrollRadioButton_clicked()
{
    LogScope scope(logCategory, "on_selfEnrollRadioButton_clicked", className);
    logAt(LOG_INFO, QStringLiteral("Open menu 'Quandel Self-Enrollment'"));
    form->currentMenuLabel->setText(tr("Self-Enrollment"));
    // The run comes before the request dialog because the dialog already works through the run's
    // worker.
    auto* run = new EnrolmentRun(new SelfEnrollFeatures(&pkcsManager), this);
    Features* target = run->worker();
    connectWorkerRelay(target);

    // Tells who ends the run. It stays false on cancel, on refusal and on error, and the end of
    // this slot then calls run->end(); once true, the run must be left alone here.
    bool handedOver = false;
    SelfEnrollment request(target, this);
    if (request.exec() != 1)
        logAt(LOG_DEBUG, QStringLiteral("Exit menu 'Quandel Self-Enrollment'."));
    else if (request.getMode() == SelfEnrollment::AttributeCertificateMode)
        logAt(LOG_WARN, QStringLiteral("Attribute-certificate synchronisation is not available yet."));
    else
    {
        const QString serverUrl = request.getServerUrl();
        // Not const, since the confirmation dialog takes its address; it is declared first and so
        // outlives that dialog.
        PersonalData data = request.getPersonalData();
        ShowPersonalDataDialog confirmation(&data, false, this);
        const OrderItems order(data);
        logAt(LOG_DEBUG, QString::fromLatin1(order.keyPairId));
        order.log(false);
        // Set ahead of the other values because the first test below reads it back from the
        // worker.
        target->setIsRenewal(order.renewal);
        // The cards in the readers while the personal data wait: the run's own.
        const QSet<QString> startTokens = SEHardware::tokensPresent(&pkcsManager);

        if (target->isRenewal())
            QMessageDialog::showError(tr("The request ID is for a renewal process. If you want to renew your "
                                         "certificate, please press "
                                         "the R button on the main screen of Morvane. If you have any "
                                         "questions, please contact your "
                                         "RA."),
                                      this, nullptr);
        else if (data.getItems().isEmpty())
            QMessageDialog::showError(
                tr("An error occurred, please check your request ID (0x%1). If you have any "
                   "questions please, contact your RA.")
                    .arg(QString::number(0x80001021u, 16)),
                this, nullptr);
        else if (confirmation.exec() != 1)
            logAt(LOG_DEBUG, QStringLiteral("User not confirm data."));
        else
        {
            // The remaining values reach the worker only after the user has confirmed them.
            target->setStatus(order.status);
            target->setOrderID(order.orderID);
            target->setCN(order.commonName);
            target->setKeySize(order.keySize);
            target->setListDataRequestMessage(data.getItems());
            target->setModulusByQuandel(order.keyPairId);
            if (order.status == OrderStatus::NotYetAvailable)
                QMessageDialog::showError(tr(notYetAvailable), this, nullptr);
            else if (order.status == OrderStatus::Revoked)
                QMessageDialog::showError(tr(revoked), this, nullptr);
            else
            {
                // A hardware order whose key pair was sent is refused only if it also names a key
                // pair. With an empty qobKeyPairId the same status falls through to the hardware
                // start below.
                if (order.status == OrderStatus::KeyPairSent && !order.keyPairId.isEmpty() &&
                    order.hardware())
                    QMessageDialog::showError(tr(stateNotAllowed), this, nullptr);
                else if (order.hardware())
                {
                    // Has to precede the start call, which hands currentWaitDialog to the
                    // controller.
                    replaceWaitDialog(new QWaitDialog(QString::fromLatin1(connectionText), this, 1.0));
                    handedOver = startHardwareEnrolment(run, serverUrl, startTokens);
                }
                else if (order.status == OrderStatus::Ready && order.software())
                {
                    // Software orders get here only in the Ready state; in any other state they
                    // fall to the invalid-state message.
                    replaceWaitDialog(new QWaitDialog(tr(""), this, 1.0));
                    handedOver = startSoftwareEnrolment(run, serverUrl);
                }
                else if (order.software())
                    QMessageDialog::showError(tr(invalidState), this, nullptr);
                else
                    logAt(LOG_WARN, QString::fromLatin1(impossibleStore));
                // With no controller started, nothing else would close a wait dialog.
                if (!handedOver)
                    closeWaitDialog();
                showTokens();
            }
        }
    }
    if (!handedOver)
        run->end();
    // setChecked() does not emit clicked(), so the slot that shows the page is called by hand.
    form->tokensRadioButton->setChecked(true);
    on_tokensRadioButton_clicked();
}

// Unlike self-enrolment, this puts up the wait dialog before the request dialog and passes the
// values to the worker before any check. An order that is not a renewal is refused here, the
// mirror image of the other slot.
void MainWindow::on_renewalRadioButton_clicked()
{
    LogScope scope(logCategory, "on_renewalRadioButton_clicked", className);
    logAt(LOG_INFO, QStringLiteral("Open menu 'Renewal Certificate'"));
    // Keeps the button state right when the slot is called from code and not by a click.
    form->renewalRadioButton->setChecked(true);
    // The renewal controller shows and closes it.
    replaceWaitDialog(new QWaitDialog(QString::fromLatin1(connectionText), this, 1.0));
    auto* run = new EnrolmentRun(new RenewalFeatures(&pkcsManager), this);
    Features* target = run->worker();
    connectWorkerRelay(target);

    bool handedOver = false;
    SelfEnrollment request(target, this);
    if (request.exec() != 1)
        logAt(LOG_DEBUG, QStringLiteral("Exit menu 'Renewals'."));
    else if (request.getMode() == SelfEnrollment::AttributeCertificateMode)
        QMessageDialog::showError(
            tr("An error occurred, please check your request ID. If you have any questions "
               "please, contact your RA."),
            this, nullptr);
    else
    {
        const PersonalData data = request.getPersonalData();
        const OrderItems order(data);
        // Filled by position: server URL, password, email, certificate type, keystore. The order
        // here must follow the declaration of RenewalOrder, as swapped strings would still
        // compile.
        RenewalOrder renewal{request.getServerUrl(), request.getPassword(), order.email, order.certType,
                             order.keystore};
        order.log(true);
        target->setStatus(order.status);
        target->setOrderID(order.orderID);
        target->setCN(order.commonName);
        target->setKeySize(order.keySize);
        target->setIsRenewal(order.renewal);
        target->setModulusByQuandel(order.keyPairId);

        // KeyPairExpected counts as not yet available for a renewal, while self-enrolment has no
        // such test and lets a hardware order in that state start.
        const bool waiting =
            order.status == OrderStatus::NotYetAvailable || order.status == OrderStatus::KeyPairExpected;
        if (!target->isRenewal())
            QMessageDialog::showError(tr("The request ID is not for a renewal process. If you want to issue "
                                         "a new certificate, please "
                                         "press the X button on the main screen of Morvane. If you have any "
                                         "questions, please contact "
                                         "your RA."),
                                      this, nullptr);
        else if (waiting)
            QMessageDialog::showError(tr(notYetAvailable), this, nullptr);
        else if (order.status == OrderStatus::Revoked)
            QMessageDialog::showError(tr(revoked), this, nullptr);
        else if (order.status == OrderStatus::KeyPairSent && !order.keyPairId.isEmpty() && order.hardware())
            QMessageDialog::showError(tr(stateNotAllowed), this, nullptr);
        else if (order.hardware() || (order.status == OrderStatus::Ready && order.software()))
            handedOver = startRenewal(run, renewal);
        else if (order.software())
            QMessageDialog::showError(tr(invalidState), this, nullptr);
        else
        {
            logAt(LOG_WARN, QString::fromLatin1(impossibleStore));
            QMessageDialog::showError(tr(invalidState), this, nullptr);
        }
    }
    // Reached with false after a cancel or any refusal; the wait dialog opened at the top then has
    // to be closed here along with the run.
    if (!handedOver)
    {
        closeWaitDialog();
        run->end();
    }
    form->tokensRadioButton->setChecked(true);
    on_tokensRadioButton_clicked();
}

// Ties the wait dialog's cancel button to the server request in progress. Each call adds another
// pair of connections, because lambdas cannot be connected uniquely, so it should be called once
// per window.
void MainWindow::offerServerRequestCancel()
{
    connect(ServerRequests::instance(), &ServerRequests::started, this,
            [this](NetworkManager* request)
            {
                // The member is read when the signal arrives, not when it was connected, so the
                // dialog on display at that moment is used; a request without one simply cannot be
                // cancelled from here.
                if (currentWaitDialog == nullptr)
                    return;
                currentWaitDialog->setCancelable(true);
                // Bound to this one request, so a cancel reaches its own cancel() and nothing
                // else.
                connect(currentWaitDialog, &QWaitDialog::cancelRequested, request, &NetworkManager::cancel);
            });
    connect(ServerRequests::instance(), &ServerRequests::ended, this,
            [this](NetworkManager* request)
            {
                if (currentWaitDialog == nullptr)
                    return;
                currentWaitDialog->setCancelable(false);
                // Undoes only the link made for this request, so a later cancel in the same dialog
                // does not reach a request that has ended.
                disconnect(currentWaitDialog, &QWaitDialog::cancelRequested, request,
                           &NetworkManager::cancel);
            });
}

// Everything is wired before updateTokens() runs at the end, so that signals sent during that call
// already find their slots. The true result tells the entry slot to leave the run alone.
bool MainWindow::startHardwareEnrolment(EnrolmentRun* run, const QString& serverUrl,
                                        const QSet<QString>& startTokens)
{
    auto* controller = new SEHardware(&pkcsManager, run->worker(), currentWaitDialog, serverUrl, this);
    // Must precede updateTokens(), so the controller knows which cards were present while the user
    // was still confirming.
    controller->setStartTokens(startTokens);
    run->adoptController(controller);
    // These string-based connections are checked only at run time: a misspelt or changed signature
    // gives a warning and no connection. The slot names, starExec included, must match their
    // declarations to the letter.
    connect(controller, SIGNAL(closeThis()), this, SLOT(closeWaitDialog()));
    connect(controller, SIGNAL(showTokensWidget()), this, SLOT(showTokens()));
    connect(controller, SIGNAL(sig_startShow()), this, SLOT(startShow()));
    connect(controller, SIGNAL(sig_startExec()), this, SLOT(starExec()));
    connect(controller, SIGNAL(sig_changeMessage(QString)), this, SLOT(setMessageAppend(QString)));
    connect(controller, SIGNAL(sig_changeMessageWithoutAppend(QString)), this,
            SLOT(setMessageWithoutAppend(QString)));
    connect(controller, SIGNAL(sig_newWaitDialog(int)), this, SLOT(newWaitDialog(int)));
    // The token's initialisation and the server's acceptance reach the status line too.
    connect(controller, SIGNAL(updateMainStatus(QString)), this, SLOT(updateMainStatusSlot(QString)));
    controller->updateTokens();
    return true;
}

// Needs currentWaitDialog to be in place, as the controller receives the pointer once, at
// construction.
bool MainWindow::startSoftwareEnrolment(EnrolmentRun* run, const QString& serverUrl)
{
    auto* controller = new SoftToken(run->worker(), currentWaitDialog, serverUrl, this);
    connect(controller, &SoftToken::messageError, this, &MainWindow::replyError);
    connect(controller, &SoftToken::closeThis, this, &MainWindow::closeWaitDialog);
    run->adoptController(controller);
    // Comes last, after the error and close signals are connected and the run has adopted the
    // controller, so a failure reported during the call is still shown.
    controller->initialize();
    return true;
}

// Copies the order into the controller before any selection starts, since both keystore paths
// below run on these values. The wait dialog is not passed in; it is driven through signals alone.
bool MainWindow::startRenewal(EnrolmentRun* run, const RenewalOrder& order)
{
    auto* renewal = new Renewal(&pkcsManager, run->worker(), this);
    connect(renewal, &Renewal::closeThis, this, &MainWindow::closeWaitDialog);
    connect(renewal, &Renewal::sig_startShow, this, &MainWindow::startShow);
    connect(renewal, &Renewal::sig_changeMessageWithoutAppend, this, &MainWindow::setMessageWithoutAppend);
    connect(renewal, &Renewal::sig_newWaitDialog, this, &MainWindow::newWaitDialog);
    connect(renewal, &Renewal::sig_changeMessage, this, &MainWindow::setMessageAppend);
    renewal->setPassword(order.password);
    renewal->setEmail(order.email);
    renewal->setCertType(order.certType);
    renewal->setKeystore(order.keystore);
    renewal->setServerUrl(order.serverUrl);
    // The run, its worker and its thread end when the controller goes.
    run->adoptController(renewal);
    // The hardware path asks for a digital ID only after a token was selected; any other keystore
    // goes to ShowDigitalIdsA1().
    if (order.keystore == QLatin1String("HW_KEYSTORE"))
    {
        if (renewal->selectToken())
            renewal->selectDigitalID();
    }
    else
        renewal->ShowDigitalIdsA1();
    // True even if no token was selected: the controller has been adopted by then, and the run's
    // end depends on it and no longer on the entry slot.
    return true;
}
