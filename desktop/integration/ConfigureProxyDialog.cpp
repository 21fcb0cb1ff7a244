/*
 * Lets the user enter a proxy's protocol, host, port and optional credentials, try the address
 * over TCP, and store the values as user settings. The constructor builds the widgets, fills the
 * protocol list, and then loads the stored values, an order the slots rely on. Later input arrives
 * through slots bound by object name and through the application's focus signal, and both routes
 * end in one check for empty text. A connection test blocks for a bounded time while socket
 * signals record a single outcome, which is then shown in a message.
 */
#include "ConfigureProxyDialog.h"

#include "Configuration.h"
#include "FormKit.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "QZedkaBalloonTip.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpSocket>
#include <QVBoxLayout>

namespace
{
const int logCategory = 15;
const char* const className = "ConfigureProxyDialog";
// Upper bound in milliseconds for the blocking wait of a connection test; the dialog's thread
// handles no other input meanwhile.
const int testWaitMs = 1000;

// QT_TRANSLATE_NOOP just marks these texts for extraction. The lookup happens in checkField
// through tr(), so the context named here has to remain the dialog's class name.
const char* const hostNameMessage =
    QT_TRANSLATE_NOOP("ConfigureProxyDialog", "The value of the 'Host Name' can not be empty.\n");
const char* const portMessage =
    QT_TRANSLATE_NOOP("ConfigureProxyDialog", "The value of the 'Port' can not be empty.\n");
const char* const usernameMessage =
    QT_TRANSLATE_NOOP("ConfigureProxyDialog", "The value of the 'Username' can not be empty.\n");
const char* const passwordMessage =
    QT_TRANSLATE_NOOP("ConfigureProxyDialog", "The value of the 'Password' can not be empty.\n");

QLabel* statusLabel(QWidget* parent, const char* name)
{
    return FormKit::statusLabel(parent, name, 0, false);
}

QLabel* caption(QWidget* parent, const char* name)
{
    return FormKit::fieldLabel(parent, name, Qt::Alignment(), 0);
}
} // namespace

namespace Ui
{
// Holds plain pointers that are unset until setupUi runs. The widgets belong to their Qt parents,
// so deleting this struct frees none of them.
struct ConfigureProxyDialog
{
    QFrame* dialogMainFrame;
    QLabel* titleLabel;
    QLabel* label_22;
    QComboBox* typeEdit;
    QLabel* label_14;
    QLineEdit* hostNameEdit;
    QLabel* hostNameStatus;
    // Shows the 'Port' caption.
    QLabel* confirmLabel;
    QLineEdit* portEdit;
    QLabel* portStatus;
    QLabel* label_15;
    QLineEdit* usernameEdit;
    QLabel* usernameStatus;
    QLabel* label_21;
    QLineEdit* passwordEdit;
    QLabel* passwordStatus;
    // Switches the username and password fields on and off.
    QCheckBox* customLabelCheckBox;
    QPushButton* saveButton;
    QPushButton* connectionTestButton;
    QPushButton* cancelButton;
    QFrame* dialogAlarmFrame;
    QLabel* infoLabel;
    QLabel* warningLabel;

    // Puts the caption above a row holding the edit and, to its right, its status icon. The row
    // becomes a child of the given layout, which then owns it.
    static void addField(QVBoxLayout* layout, QLabel* label, QLineEdit* edit, QLabel* status)
    {
        layout->addWidget(label);
        auto* row = new QHBoxLayout();
        row->addWidget(edit);
        row->addWidget(status);
        layout->addLayout(row);
    }

    // Creates every widget, names it, sets the texts and finally binds the slots. Nothing in the
    // struct may be used before this has run.
    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName(QStringLiteral("ConfigureProxyDialog"));
        QVBoxLayout* column = FormKit::centredColumn(dialog);

        QVBoxLayout* main = nullptr;
        // mainFrame sets main to the frame's layout through its reference parameter, so this call
        // must precede every main->addWidget.
        dialogMainFrame = FormKit::mainFrame(dialog, 320, 4, main, nullptr);
        dialogMainFrame->setFrameShadow(QFrame::Plain);
        dialogMainFrame->setMinimumHeight(395);
        dialogMainFrame->setMaximumHeight(440);
        titleLabel = FormKit::titleLabel(dialogMainFrame);
        main->addWidget(titleLabel);

        label_22 = caption(dialogMainFrame, "label_22");
        main->addWidget(label_22);
        typeEdit = new QComboBox(dialogMainFrame);
        typeEdit->setObjectName(QStringLiteral("typeEdit"));
        main->addWidget(typeEdit);

        label_14 = caption(dialogMainFrame, "label_14");
        hostNameEdit = FormKit::lineEdit(dialogMainFrame, "hostNameEdit");
        hostNameStatus = statusLabel(dialogMainFrame, "hostNameStatus");
        addField(main, label_14, hostNameEdit, hostNameStatus);

        confirmLabel = caption(dialogMainFrame, "confirmLabel");
        portEdit = FormKit::lineEdit(dialogMainFrame, "portEdit");
        portStatus = statusLabel(dialogMainFrame, "portStatus");
        addField(main, confirmLabel, portEdit, portStatus);

        customLabelCheckBox = new QCheckBox(dialogMainFrame);
        customLabelCheckBox->setObjectName(QStringLiteral("customLabelCheckBox"));
        main->addWidget(customLabelCheckBox);

        label_15 = caption(dialogMainFrame, "label_15");
        usernameEdit = FormKit::lineEdit(dialogMainFrame, "usernameEdit");
        usernameEdit->setMaxLength(30);
        usernameStatus = statusLabel(dialogMainFrame, "usernameStatus");
        addField(main, label_15, usernameEdit, usernameStatus);

        label_21 = caption(dialogMainFrame, "label_21");
        passwordEdit = FormKit::lineEdit(dialogMainFrame, "passwordEdit");
        passwordEdit->setEchoMode(QLineEdit::Password);
        passwordStatus = statusLabel(dialogMainFrame, "passwordStatus");
        addField(main, label_21, passwordEdit, passwordStatus);

        auto* buttons = new QHBoxLayout();
        buttons->setSpacing(10);
        saveButton = new QPushButton(dialogMainFrame);
        saveButton->setObjectName(QStringLiteral("saveButton"));
        // Clicking Save leaves the keyboard focus where it is, so the click itself sets off no
        // focus-driven field check.
        saveButton->setFocusPolicy(Qt::NoFocus);
        saveButton->setCursor(Qt::PointingHandCursor);
        connectionTestButton = new QPushButton(dialogMainFrame);
        connectionTestButton->setObjectName(QStringLiteral("connectionTestButton"));
        connectionTestButton->setCursor(Qt::PointingHandCursor);
        cancelButton = new QPushButton(dialogMainFrame);
        cancelButton->setObjectName(QStringLiteral("cancelButton"));
        cancelButton->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(saveButton);
        buttons->addWidget(connectionTestButton);
        buttons->addWidget(cancelButton);
        main->addSpacing(8);
        main->addLayout(buttons);
        column->addWidget(dialogMainFrame);

        // Assigns infoLabel and warningLabel as output arguments; the text and the pixmap are set
        // on them later.
        dialogAlarmFrame =
            FormKit::alarmFrame(dialog, FormKit::AlarmLayout::IconBeside, 270, infoLabel, warningLabel);
        dialogAlarmFrame->setMinimumHeight(40);
        column->addWidget(dialogAlarmFrame);

        // This struct has no tr() of its own, so the context is passed explicitly and matches the
        // one the dialog class uses.
        const char* context = "ConfigureProxyDialog";
        dialog->setWindowTitle(QCoreApplication::translate(context, "Dialog"));
        titleLabel->setText(QCoreApplication::translate(context, "Configure Proxy"));
        label_22->setText(QCoreApplication::translate(context, "Protocol"));
        label_14->setText(QCoreApplication::translate(context, "Host Name"));
        confirmLabel->setText(QCoreApplication::translate(context, "Port"));
        label_15->setText(QCoreApplication::translate(context, "Username"));
        label_21->setText(QCoreApplication::translate(context, "Password"));
        customLabelCheckBox->setText(QCoreApplication::translate(context, "Enable authentication options"));
        saveButton->setText(QCoreApplication::translate(context, "Save"));
        connectionTestButton->setText(QCoreApplication::translate(context, "Test"));
        cancelButton->setText(QCoreApplication::translate(context, "Cancel"));
        warningLabel->setText(QCoreApplication::translate(
            context, "Please contact the system administrator of your company for more information on which "
                     "information to use."));

        // Binds slots called on_<objectName>_<signal> to the child widgets. It must follow the
        // creation and naming of all of them, and renaming a widget or slot on one side alone
        // silently drops the connection at compile time.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// The order matters: widgets and slot bindings first, then the protocol items, then the stored
// values, and last the balloon and the focus connection.
ConfigureProxyDialog::ConfigureProxyDialog(QWidget* parent)
    : QBaseDialog(parent), form(new Ui::ConfigureProxyDialog)
{
    LogScope scope(logCategory, "ConfigureProxyDialog", className);
    form->setupUi(this);
    form->infoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));

    // Typed text such as 70000 is refused, but empty text and "0" count as unfinished input and
    // can stand in the field. The validator does not filter setText, so a stored port is shown as
    // it is.
    portValidator = new QIntValidator(1, 65535, this);
    form->portEdit->setValidator(portValidator);

    form->hostNameStatus->setPixmap(icons.errorIcon);
    form->hostNameStatus->hide();
    form->portStatus->setPixmap(icons.errorIcon);
    form->portStatus->hide();

    // The first item becomes current and runs the type rule: everything off.
    for (const char* type :
         {QT_TRANSLATE_NOOP("QObject", "No Proxy"), QT_TRANSLATE_NOOP("QObject", "SOCKS V5"),
          QT_TRANSLATE_NOOP("QObject", "HTTP"), QT_TRANSLATE_NOOP("QObject", "HTTP caching"),
          QT_TRANSLATE_NOOP("QObject", "FTP caching")})
        form->typeEdit->addItem(QCoreApplication::translate("QObject", type));

    // These defaults must come before readConfigurations, which switches the fields and the check
    // box back on when credentials are stored.
    form->usernameEdit->setEnabled(false);
    form->passwordEdit->setEnabled(false);
    form->usernameStatus->hide();
    form->passwordStatus->hide();
    form->customLabelCheckBox->setChecked(false);

    // The items must exist by now, since the stored type selects one by index. Adding the first
    // item also clears the fields, which would wipe values loaded earlier.
    readConfigurations();

    balloonTip = new QZedkaBalloonTip(this);
    balloonTip->hide();
    configureValidationBalloon(balloonTip);

    waitDialog = new QWaitDialog(tr("Testing the connection..."), parentWidget(), 1);

    updateButtonsState();
    // Connected last because a focus check uses the balloon, which has to exist by then.
    connect(qApp, &QApplication::focusChanged, this, &ConfigureProxyDialog::focusChanged);
}

ConfigureProxyDialog::~ConfigureProxyDialog()
{
    // Hiding the dialog on its way out moves the focus: no check may run on what is gone.
    disconnect(qApp, &QApplication::focusChanged, this, &ConfigureProxyDialog::focusChanged);
    balloonTip->close();
    // The balloon and the validator are deleted by hand before the base destructor runs; a deleted
    // QObject leaves its parent's child list, so it is not freed twice.
    delete balloonTip;
    delete waitDialog;
    delete portValidator;
    delete form;
}

// Fills the form without running the field checks, because setText does not emit textEdited. The
// text is set before the type; choosing a real protocol enables the host and port fields and keeps
// their text.
void ConfigureProxyDialog::readConfigurations()
{
    LogScope scope(logCategory, "readConfigurations", className);
    const QString host = readUserSetting(QStringLiteral("Preferences/HostName"));
    const QString port = readUserSetting(QStringLiteral("Preferences/Port"));
    const QString type = readUserSetting(QStringLiteral("Preferences/ProtocolType"));
    const QString user = readUserSetting(QStringLiteral("Preferences/Username"));
    const QString password = readProxyPassword();
    form->hostNameEdit->setText(host);
    form->portEdit->setText(port);
    form->usernameEdit->setText(user);
    form->passwordEdit->setText(password);
    // A number outside 1 to 5 leaves no entry current.
    if (!type.isEmpty())
        form->typeEdit->setCurrentIndex(type.toInt() - 1);
    // One stored credential is enough to turn authentication on. setChecked does not emit clicked,
    // so the slot that clears both fields is not run, and the fields have to be enabled here.
    if (!user.isEmpty() || !password.isEmpty())
    {
        form->customLabelCheckBox->setChecked(true);
        form->usernameEdit->setEnabled(true);
        form->passwordEdit->setEnabled(true);
    }
}

// A test needs both a host and a port. Programmatic changes to the fields do not trigger this, so
// code that sets them must call it or set the button itself.
void ConfigureProxyDialog::updateButtonsState()
{
    form->connectionTestButton->setEnabled(!form->hostNameEdit->text().isEmpty() &&
                                           !form->portEdit->text().isEmpty());
    form->saveButton->setEnabled(true);
    form->cancelButton->setEnabled(true);
}

// Applies the protocol choice to the other fields. It runs on user choices and on changes made in
// code, including the first addItem and the load of stored values.
void ConfigureProxyDialog::on_typeEdit_currentIndexChanged(QString option)
{
    // Compares displayed text, so the context and source string must equal those used when the
    // item was added; otherwise, 'No Proxy' would be treated as a real protocol.
    const bool noProxy = option == QCoreApplication::translate("QObject", "No Proxy");
    if (!noProxy)
    {
        // The credential fields are left alone, since the check box governs them.
        form->hostNameEdit->setEnabled(true);
        form->portEdit->setEnabled(true);
        form->customLabelCheckBox->setEnabled(true);
        return;
    }
    for (QLineEdit* field : {form->hostNameEdit, form->portEdit, form->passwordEdit, form->usernameEdit})
    {
        field->clear();
        field->setEnabled(false);
    }
    form->customLabelCheckBox->setChecked(false);
    form->customLabelCheckBox->setEnabled(false);
    for (QLabel* status :
         {form->hostNameStatus, form->portStatus, form->usernameStatus, form->passwordStatus})
        status->hide();
    // Clearing the fields emits no textEdited, so the button is disabled directly.
    form->connectionTestButton->setEnabled(false);
}

// Runs on a user's click, not on setChecked. Both credentials are emptied in either direction, so
// switching authentication off and on again does not bring the old text back.
void ConfigureProxyDialog::on_customLabelCheckBox_clicked()
{
    form->usernameEdit->clear();
    form->passwordEdit->clear();
    const bool on = form->customLabelCheckBox->isChecked();
    form->usernameEdit->setEnabled(on);
    form->passwordEdit->setEnabled(on);
    for (QLabel* status : {form->usernameStatus, form->passwordStatus})
    {
        // The fields were just cleared, so when authentication is switched on both start out
        // marked as errors.
        status->setPixmap(icons.errorIcon);
        status->setVisible(on);
    }
    if (!on && balloonTip->isVisible())
        balloonTip->hide();
    updateButtonsState();
}

// Shared by all four fields. Empty text yields the translated message, other text yields an empty
// one, and showCheck gets the balloon and icon to present the result.
void ConfigureProxyDialog::checkField(QLineEdit* field, QLabel* status, const char* message)
{
    updateButtonsState();
    FormKit::showCheck(balloonTip, field, status, field->text().isEmpty() ? tr(message) : QString(), icons);
}

// The argument is ignored because checkField reads the field itself; this lets focusChanged call
// the slot directly.
void ConfigureProxyDialog::on_hostNameEdit_textEdited(QString)
{
    checkField(form->hostNameEdit, form->hostNameStatus, hostNameMessage);
}

void ConfigureProxyDialog::on_portEdit_textEdited(QString)
{
    checkField(form->portEdit, form->portStatus, portMessage);
}

void ConfigureProxyDialog::on_usernameEdit_textEdited(QString)
{
    checkField(form->usernameEdit, form->usernameStatus, usernameMessage);
}

void ConfigureProxyDialog::on_passwordEdit_textEdited(QString)
{
    checkField(form->passwordEdit, form->passwordStatus, passwordMessage);
}

// Entering a field runs the same check as typing in it, so an empty field is reported before the
// first keystroke. The new widget is null when focus leaves the application, and then no branch
// matches.
void ConfigureProxyDialog::focusChanged(QWidget*, QWidget* now)
{
    if (now == form->hostNameEdit)
        on_hostNameEdit_textEdited(form->hostNameEdit->text());
    else if (now == form->portEdit)
        on_portEdit_textEdited(form->portEdit->text());
    else if (now == form->usernameEdit)
        on_usernameEdit_textEdited(form->usernameEdit->text());
    else if (now == form->passwordEdit)
        on_passwordEdit_textEdited(form->passwordEdit->text());
}

// Stores the fields as they stand, empty ones included, which is how 'No Proxy' overwrites an
// earlier host and port.
void ConfigureProxyDialog::on_saveButton_clicked()
{
    LogScope scope(logCategory, "on_saveButton_clicked", className);
    writeUserSetting(QStringLiteral("Preferences/HostName"), form->hostNameEdit->text());
    writeUserSetting(QStringLiteral("Preferences/Port"), form->portEdit->text());
    // Stored as index plus one: HTTP is index 2, is written as "3", and is read back as 3 - 1 = 2.
    // Reordering the protocol items would therefore change the meaning of saved settings.
    writeUserSetting(QStringLiteral("Preferences/ProtocolType"),
                     QString::number(form->typeEdit->currentIndex() + 1));
    const bool authentication = form->customLabelCheckBox->isChecked();
    // With authentication off, empty values replace the stored credentials, so the next load
    // leaves the check box clear.
    writeUserSetting(QStringLiteral("Preferences/Username"),
                     authentication ? form->usernameEdit->text() : QString());
    writeUserSecret(QStringLiteral("Preferences/Password"),
                    authentication ? form->passwordEdit->text() : QString());
    accept();
}

void ConfigureProxyDialog::on_cancelButton_clicked()
{
    reject();
}

// Signals of a socket other than the one whose test is waiting (a late one of an
// earlier test) change nothing.
bool ConfigureProxyDialog::fromCurrentTest() const
{
    // sender() is meaningful while a slot is handling a signal, so call this from the socket
    // slots. The null test keeps a missing sender from matching a missing socket.
    return testing && testSocket != nullptr && sender() == testSocket.data();
}

void ConfigureProxyDialog::isConnected()
{
    if (fromCurrentTest() && outcome == Outcome::None)
        outcome = Outcome::Connected;
}

void ConfigureProxyDialog::testError(QAbstractSocket::SocketError error)
{
    // The first outcome wins. An error that follows an authentication request must not replace the
    // more specific result.
    if (!fromCurrentTest() || outcome != Outcome::None)
        return;
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << QStringLiteral("Error establishing the connection. Error = %1").arg(int(error));
    outcome = Outcome::Failed;
    outcomeText = testSocket->errorString();
}

// Records the request and leaves the authenticator unfilled, so no credentials are supplied from
// here.
void ConfigureProxyDialog::setAuthentication(QNetworkProxy, QAuthenticator*)
{
    if (fromCurrentTest() && outcome == Outcome::None)
        outcome = Outcome::AuthenticationRequired;
}

// Tries the typed host and port and reports one result. The socket's slots run inside the calls
// below, on this same stack, and leave their finding in outcome and outcomeText.
void ConfigureProxyDialog::on_connectionTestButton_clicked()
{
    LogScope scope(logCategory, "on_connectionTestButton_clicked", className);
    auto* socket = new QTcpSocket(this);
    testSocket = socket;
    connect(socket, &QTcpSocket::connected, this, &ConfigureProxyDialog::isConnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &ConfigureProxyDialog::testError);
    connect(socket, &QTcpSocket::proxyAuthenticationRequired, this, &ConfigureProxyDialog::setAuthentication);
    bool number = false;
    quint16 port = form->portEdit->text().toUShort(&number, 10);
    // Text that is not a number up to 65535, such as "70000" or an empty string, becomes port 0.
    if (!number)
        port = 0;
    // The previous result is cleared and testing is set before connectToHost, since signals that
    // arrive earlier than that would be ignored or judged against an old outcome.
    outcome = Outcome::None;
    outcomeText.clear();
    testing = true;
    socket->connectToHost(form->hostNameEdit->text(), port, QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
    const bool connected = socket->waitForConnected(testWaitMs);
    testing = false;
    if (connected && logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Connected!";
    // A wait that runs out ends with the socket's time-out error and no signal:
    // it is reported like any other failure, so that a dead proxy shows.
    if (outcome == Outcome::None)
    {
        // No slot has recorded anything, so the return value of the wait decides.
        outcome = connected ? Outcome::Connected : Outcome::Failed;
        if (!connected)
        {
            if (logLevel() <= LOG_ERROR)
                LogLine(LOG_ERROR) << QStringLiteral("Error establishing the connection. Error = %1")
                                          .arg(int(socket->error()));
            outcomeText = socket->errorString();
        }
    }
    // The test is over: its socket goes, and nothing it says later reaches the dialog.
    testSocket = nullptr;
    // Disconnecting comes before abort, which can itself emit signals. deleteLater leaves the
    // deletion to the event loop, and the error text has already been copied by then.
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    report(outcome, outcomeText);
}

// Shows the message for a finished test. The test replaces Outcome::None before calling, so that
// case needs no message.
void ConfigureProxyDialog::report(Outcome result, const QString& errorText)
{
    waitDialog->close();
    switch (result)
    {
    case Outcome::Connected:
        QMessageDialog::showInformation(tr("The connection was established successfully."), this, nullptr);
        break;
    case Outcome::Failed:
        QMessageDialog::showError(tr("Error establishing the connection. Error = %1.").arg(errorText), this,
                                  nullptr);
        break;
    case Outcome::AuthenticationRequired:
        if (logLevel() <= LOG_INFO)
            LogLine(LOG_INFO) << "Authentication required";
        QMessageDialog::showError(QStringLiteral("The authentication is required!"), this, nullptr);
        break;
    case Outcome::None:
        break;
    }
}
