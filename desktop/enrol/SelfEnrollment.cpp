/*
 * Asks for an order identifier and password, and fetches the order's personal data from the server
 * that the identifier's prefix selects. Each edit is cleaned and normalised into orderID, and
 * formatOk records whether it has a usable form; OK stays disabled until it has. On OK the prefix
 * is looked up in the configuration and a request is started under a busy overlay. The flag
 * waiting is true while that request is open: the first outcome clears it, and later signals of
 * the client are then ignored. The dialog closes with 1 on success and 0 otherwise.
 */
#include "SelfEnrollment.h"

#include "Configuration.h"
#include "Features.h"
#include "Log.h"
#include "NetworkManager.h"
#include "QMessageDialog.h"
#include "QWaitDialog.h"
#include "QZedkaBalloonTip.h"
#include "SoapRequestBuilder.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

namespace
{
const int logCategory = 1;
const char* const className = "SelfEnrollment";

void logAt(int level, const QString& text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}

QString translated(const char* text)
{
    // The context is the class name, so these texts are found among the same translations as those
    // of tr() in the class.
    return QCoreApplication::translate("SelfEnrollment", text);
}

bool matches(const char* pattern, const QString& text)
{
    // The whole text must match, not a part of it. The pattern is not put in a group, so an
    // alternative such as A|B would tie each anchor to one side only.
    return QRegularExpression(QStringLiteral("^%1$").arg(QLatin1String(pattern))).match(text).hasMatch();
}

bool hasDigit(const QString& text)
{
    return text.contains(QRegularExpression(QStringLiteral("[0-9]")));
}

// The longest form without a named prefix, such as 12-3456-7890: two, four and four digits with
// two hyphens.
const int digitsOnlyLength = 12;

// The prefixes the configuration names a server for that are not two digits (the shipped
// ones are letters), longest first so that none hides a longer one it begins.
QStringList namedPrefixes()
{
    QStringList prefixes;
    if (configurationSettings == nullptr)
        return prefixes;
    const QString group = QStringLiteral("PREFIXES_TEVRA/");
    // Both ABC_CERT and ABC_ACERT yield ABC, which is listed once. 10_CERT yields 10 and is
    // dropped below as digits only.
    const QRegularExpression key(QStringLiteral("^([A-Za-z0-9]+)_A?CERT$"));
    for (auto it = configurationSettings->constBegin(); it != configurationSettings->constEnd(); ++it)
    {
        // A prefix with an empty address has no server and is not offered.
        if (!it.key().startsWith(group) || it.value().isEmpty())
            continue;
        const QRegularExpressionMatch match = key.match(it.key().mid(group.size()));
        if (match.hasMatch() && !matches("[0-9]*", match.captured(1)) &&
            !prefixes.contains(match.captured(1)))
            prefixes << match.captured(1);
    }
    // With AB and ABC configured, a text starting with ABC has to meet ABC first; otherwise AB
    // would be taken and the C treated as part of the number.
    std::sort(prefixes.begin(), prefixes.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return prefixes;
}

// The configured prefix the text begins with, in the configuration's spelling; empty for none.
QString leadingPrefix(const QString& text)
{
    // Case is ignored in the comparison, but the configured spelling is returned, because the
    // settings key is later built from it.
    for (const QString& prefix : namedPrefixes())
        if (text.startsWith(prefix, Qt::CaseInsensitive))
            return prefix;
    return QString();
}

// The text cleaned as typed: digits and hyphens, after a named prefix or the beginning
// of one being typed; every other character goes.
QString cleanedIdentifier(const QString& typed)
{
    // With ABC configured, "ab" becomes "AB", "abc-12x3" becomes "ABC-123", and "xy12" becomes
    // "12" because no prefix begins with xy.
    QString text = typed.trimmed();
    text.remove(QRegularExpression(QStringLiteral("[^0-9A-Za-z-]+")));
    QString head = leadingPrefix(text);
    if (head.isEmpty())
    {
        // The leading letters alone are compared with the prefixes; a negative index means the
        // text is nothing but letters.
        const int letters = int(text.indexOf(QRegularExpression(QStringLiteral("[^A-Za-z]"))));
        const QString start = letters < 0 ? text : text.left(letters);
        if (!start.isEmpty())
            for (const QString& prefix : namedPrefixes())
                if (prefix.startsWith(start, Qt::CaseInsensitive))
                {
                    head = prefix.left(start.size());
                    break;
                }
    }
    // The head replaces just as many characters at the start of the text, so cutting by its size
    // keeps the remainder aligned.
    return head + text.mid(head.size()).remove(QRegularExpression(QStringLiteral("[^0-9-]+")));
}

// The longest identifier the field takes for this text: a named prefix and ten more.
int identifierLimit(const QString& text)
{
    const QString prefix = leadingPrefix(text);
    // The ten are two hyphens and eight digits: ABC-1234-5678 has 3 + 10 = 13 characters. A prefix
    // of one letter would give 11, and the limit stays at 12.
    return prefix.isEmpty() ? digitsOnlyLength : qMax(digitsOnlyLength, prefix.size() + 10);
}
} // namespace

namespace Ui
{
struct SelfEnrollment
{
    QFrame* frame;
    QFrame* dialogMainFrame;
    QLabel* titleLabel;
    QLabel* subtitleLabel;
    QLabel* labelOrderId;
    QLineEdit* reqId;
    QLabel* reqIdStatus;
    QLabel* label;
    QLineEdit* password;
    QLabel* passwordStatus;
    QPushButton* okButton;
    QPushButton* cancelButton;
    QFrame* dialogAlarmFrame;
    QLabel* infoLabel;
    QLabel* warningLabel;

    template <typename T> static T* named(T* widget, const char* name)
    {
        // connectSlotsByName finds the widgets by these names, so they must agree with the on_..._
        // slots.
        widget->setObjectName(QString::fromLatin1(name));
        return widget;
    }

    static QLabel* whiteLabel(QWidget* parent, const char* name, int pixels)
    {
        QLabel* label = named(new QLabel(parent), name);
        label->setStyleSheet(QStringLiteral("color: white; font-size: %1px;").arg(pixels));
        return label;
    }

    // A field with its tick or cross on the right.
    static QHBoxLayout* fieldRow(QLineEdit* edit, QLabel* status)
    {
        auto* row = new QHBoxLayout();
        row->addWidget(edit);
        row->addWidget(status);
        return row;
    }

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName(QStringLiteral("SelfEnrollment"));
        dialog->resize(800, 600);
        frame = named(new QFrame(dialog), "frame");
        // Centred in the 800 by 600 dialog: (800 - 333) / 2 gives 233 and (600 - 300) / 2 gives
        // 150.
        frame->setGeometry(233, 150, 333, 300);
        auto* frameLayout = new QVBoxLayout(frame);
        frameLayout->setContentsMargins(30, 0, 0, 0);

        // Filled in by mainFrame, which hands back the layout that the rows below are added to.
        QVBoxLayout* main = nullptr;
        dialogMainFrame = FormKit::mainFrame(frame, 290, 6, main, nullptr);
        dialogMainFrame->setFrameShadow(QFrame::Plain);
        titleLabel = FormKit::titleLabel(dialogMainFrame, true);
        main->addWidget(titleLabel);
        subtitleLabel = whiteLabel(dialogMainFrame, "subtitleLabel", 12);
        subtitleLabel->setAlignment(Qt::AlignCenter);
        subtitleLabel->setWordWrap(true);
        main->addWidget(subtitleLabel);
        labelOrderId = whiteLabel(dialogMainFrame, "labelOrderId", 12);
        labelOrderId->setFixedHeight(18);
        main->addWidget(labelOrderId);
        reqId = FormKit::lineEdit(dialogMainFrame, "reqId");
        // Far above the real limit, which on_reqId_textEdited applies after cleaning. A pasted
        // identifier with spaces in it is thus not cut before the stray characters are gone.
        reqId->setMaxLength(120);
        reqId->setFocusPolicy(Qt::StrongFocus);
        reqIdStatus = FormKit::statusLabel(dialogMainFrame, "reqIdStatus", 0, false);
        main->addLayout(fieldRow(reqId, reqIdStatus));
        label = whiteLabel(dialogMainFrame, "label", 12);
        main->addWidget(label);
        password = FormKit::lineEdit(dialogMainFrame, "password", QLineEdit::Password);
        passwordStatus = FormKit::statusLabel(dialogMainFrame, "passwordStatus", 0, false);
        main->addLayout(fieldRow(password, passwordStatus));
        main->addLayout(FormKit::buttonRow(dialogMainFrame, nullptr, 30, true, okButton, &cancelButton));
        frameLayout->addWidget(dialogMainFrame);

        // This form's warning has no frame line.
        dialogAlarmFrame =
            FormKit::alarmFrame(frame, FormKit::AlarmLayout::IconBeside, 240, infoLabel, warningLabel, false);
        dialogAlarmFrame->setMaximumHeight(45);
        frameLayout->addWidget(dialogAlarmFrame);
        frameLayout->addStretch();

        titleLabel->setText(translated("Login"));
        subtitleLabel->setText(translated("Self enrollment"));
        labelOrderId->setText(translated("Order ID"));
        label->setText(translated("Password"));
        okButton->setText(translated("OK"));
        cancelButton->setText(translated("Cancel"));
        warningLabel->setText(
            translated("The Proxy configuration is active. To disable it go to the Preferences Menu."));
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

SelfEnrollment::SelfEnrollment(Features* worker, QWidget* parent)
    : QBaseDialog(parent), worker(worker), form(new Ui::SelfEnrollment)
{
    LogScope scope(logCategory, "SelfEnrollment", className);
    form->setupUi(this);
    // Only the subtitle depends on the kind of worker here; one of neither kind keeps the text
    // from setupUi.
    if (qobject_cast<RenewalFeatures*>(worker) != nullptr)
        form->subtitleLabel->setText(tr("Renewal"));
    else if (qobject_cast<SelfEnrollFeatures*>(worker) != nullptr)
        form->subtitleLabel->setText(tr("Self enrollment"));

    form->reqIdStatus->setPixmap(icons.errorIcon);
    form->passwordStatus->setPixmap(icons.errorIcon);

    balloon = new QZedkaBalloonTip(this);
    balloon->hide();
    QFont font = QApplication::font();
    font.setPixelSize(12);
    balloon->configure(12, QColor(readSetting(QStringLiteral("Theme/ALARM_COLOR_MEDIUM"))), Qt::white,
                       QColor(readSetting(QStringLiteral("Theme/ALARM_FONTCOLOR"))), font);

    form->okButton->setEnabled(false);
    form->infoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));

    // The client uses a proxy on the same test.
    const QString protocol = readUserSetting(QStringLiteral("Preferences/ProtocolType"));
    logAt(LOG_DEBUG, QStringLiteral("Protocol Type Value = ") + protocol);
    // An empty setting or "1" hides the proxy warning; any other value leaves it on view.
    if (protocol.isEmpty() || protocol == QLatin1String("1"))
        form->dialogAlarmFrame->hide();

    busy = new QWaitDialog(tr("Login..."), this, 0);
    formatOk = false;
    form->reqId->setFocusPolicy(Qt::StrongFocus);
    form->reqId->setFocus();
}

SelfEnrollment::~SelfEnrollment()
{
    // The clients go with the dialog: their end is no error any more.
    waiting = false;
    // The clients are children and are deleted by the base destructor, after this body. Their
    // destroyed signal would otherwise reach networkDestroyed when the form and the overlay are
    // already gone.
    for (NetworkManager* each : findChildren<NetworkManager*>())
        each->disconnect(this);
    balloon->close();
    // Deleting a child takes it off its parent's list, so the base destructor does not delete it a
    // second time.
    delete balloon;
    delete busy;
    delete form;
}

QString SelfEnrollment::getPassword() const
{
    return form->password->text();
}

PersonalData SelfEnrollment::getPersonalData() const
{
    // Empty before the first request. The data lives in the client, which the dialog owns, so it
    // has to be fetched before the dialog is deleted.
    return client != nullptr ? client->personalData : PersonalData();
}

void SelfEnrollment::reject()
{
    // Escape and the window's close button end up here. They are ignored during a request, which
    // ends through the client's signals or the overlay's cancel.
    if (!waiting)
        QBaseDialog::reject();
}

void SelfEnrollment::on_reqId_textEdited(QString text)
{
    orderID = cleanedIdentifier(text);
    // Drops the one character typed beyond the limit. A longer paste stays too long and gets the
    // message below: 13 digits are cut to 12, but 15 only to 14.
    if (orderID.size() > identifierLimit(orderID))
        orderID.chop(1);
    // setText does not emit textEdited, so this does not call the slot again.
    form->reqId->setText(orderID);
    // May rewrite orderID but not the field: the user still sees 1234567890 while orderID holds
    // 12-3456-7890. It also sets formatOk, which updateButtonsState reads, so it has to run first.
    isNecessaryHifen(orderID);

    QString message;
    if (orderID.isEmpty())
        message = tr("The text box is empty.");
    else if (orderID.size() > identifierLimit(orderID))
        message = tr("The Request ID is too long.");
    updateButtonsState();

    // A length fault first, then the format; the balloon plays either as it stands.
    const QString shown = !message.trimmed().isEmpty() ? message
                          : formatOk                   ? QString()
                                                       : tr("The format of RequestID is invalid");
    FormKit::showCheck(balloon, form->reqId, form->reqIdStatus, shown, icons, FormKit::Message::AsIs);
}

void SelfEnrollment::isNecessaryHifen(QString str)
{
    const QChar hyphen(QLatin1Char('-'));
    QString normalised;
    // A named prefix takes the eight digits with or without their hyphens; the forms below
    // are digits only, so none of them matches such a text.
    const QString prefix = leadingPrefix(str);
    QString digits = str.mid(prefix.size());
    // ABC12345678, ABC-12345678 and ABC1234-5678 all become ABC-1234-5678.
    if (!prefix.isEmpty() && matches("-?[0-9]{4}-?[0-9]{4}", digits))
    {
        digits.remove(hyphen);
        normalised = prefix + hyphen + digits.left(4) + hyphen + digits.right(4);
    }
    // The length tells which hyphens can be missing. The result has either two parts, as
    // 1234-5678, or three, as 12-3456-7890, and on_okButton_clicked chooses the server by that
    // number.
    switch (str.size())
    {
    case 10:
        if (matches("[0-9]{10}", str))
            normalised = str.left(2) + hyphen + str.mid(2, 4) + hyphen + str.right(4);
        break;
    case 12:
        if (matches("[0-9]{2}-[0-9]{4}-[0-9]{4}", str))
            normalised = str;
        break;
    case 11:
        // The second hyphen is missing: 12-34567890 is split after seven characters into 12-3456
        // and 7890.
        if (matches("[0-9]{2}-[0-9]{8}", str))
            normalised = str.left(7) + hyphen + str.right(4);
        else if (matches("[0-9]{6}-[0-9]{4}", str))
            normalised = str.left(2) + hyphen + str.right(9);
        break;
    case 9:
        if (matches("[0-9]{4}-[0-9]{4}", str))
            normalised = str;
        break;
    case 8:
        if (matches("[0-9]{8}", str))
            normalised = str.left(4) + hyphen + str.right(4);
        break;
    default:
        break;
    }
    // If no form fits, orderID keeps the cleaned text and OK stays disabled.
    formatOk = !normalised.isEmpty();
    if (formatOk)
    {
        orderID = normalised;
        logAt(LOG_DEBUG, orderID);
    }
    else
        logAt(LOG_DEBUG, QStringLiteral("RequestID not valid"));
}

void SelfEnrollment::on_password_textEdited(QString text)
{
    // The limits of 1 and 10 are stated here for the message and in updateButtonsState for the
    // button; they must be changed together.
    updateButtonsState();
    QString message;
    if (text.isEmpty())
        message = tr("The password is empty.\n");
    else if (text.size() > 10)
        message = tr("The password is too long.\n");
    FormKit::showCheck(balloon, form->password, form->passwordStatus, message, icons);
}

void SelfEnrollment::updateButtonsState()
{
    const int idLength = form->reqId->text().size();
    const int passwordLength = form->password->text().size();
    form->okButton->setEnabled(idLength >= 1 && idLength <= identifierLimit(form->reqId->text()) &&
                               passwordLength >= 1 && passwordLength <= 10 && formatOk);
}

void SelfEnrollment::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    // Keeps a second click out while the request runs. Each path that sends none must enable the
    // frame again, as showRequestError and refuseAttributeCertificateSync do.
    form->dialogMainFrame->setEnabled(false);
    const QStringList parts = orderID.split(QLatin1Char('-'));
    logAt(LOG_DEBUG, QStringLiteral("Req:") + orderID);
    // Writes serverUrl even when nothing is found, so after a miss it is empty until the next
    // lookup succeeds.
    auto lookUp = [this](const QString& prefix, const char* suffix)
    {
        serverUrl = readSetting(QStringLiteral("PREFIXES_TEVRA/") + prefix + QLatin1String(suffix));
        return !serverUrl.isEmpty();
    };

    if (parts.size() == 3)
    {
        // A prefix without digits must be a configured one in its exact spelling. One that holds a
        // digit skips this test and is judged by the lookup alone.
        if (!hasDigit(parts[0]) && leadingPrefix(parts[0]) != parts[0])
        {
            logAt(LOG_WARN, QStringLiteral("IT HAS A PREFIX(cert) BUT NOT the REQID correctly"));
            showRequestError();
            return;
        }
        const QString prefix = parts[0];
        logAt(LOG_DEBUG, QStringLiteral("PREFIX IS ") + prefix);
        // _CERT is tried first, so a prefix configured with both addresses is treated as a
        // certificate order.
        if (lookUp(prefix, "_CERT"))
        {
            logAt(LOG_DEBUG, QStringLiteral("IT HAS PREFIX, let's go to personalize"));
            mode = CertificateMode;
            requestPersonalData();
        }
        else if (lookUp(prefix, "_ACERT"))
        {
            logAt(LOG_DEBUG, QStringLiteral("IT HAS PREFIX, let's go to syncronize"));
            mode = AttributeCertificateMode;
            refuseAttributeCertificateSync();
        }
        else
        {
            logAt(LOG_WARN, QStringLiteral("IT HAS A PREFIX(acert) BUT NOT the REQID correctly"));
            showRequestError();
        }
        return;
    }
    if (parts.size() == 2 && hasDigit(parts[0]))
    {
        // An identifier of two parts names no server, so the address filed under prefix 10 serves
        // for it.
        if (lookUp(QStringLiteral("10"), "_CERT"))
        {
            logAt(LOG_DEBUG, QStringLiteral("IT HAS NOT PREFIX, let's go to personalize"));
            mode = CertificateMode;
            requestPersonalData();
        }
        else
        {
            logAt(LOG_WARN, QStringLiteral("IT HAS A PREFIX(acert) BUT NOT the REQID correctly"));
            showRequestError();
        }
        return;
    }
    logAt(LOG_WARN, QStringLiteral("IT HAS NOT A PREFIX AND THE REQID is not correctly"));
    showRequestError();
}

void SelfEnrollment::showRequestError()
{
    QMessageDialog::showError(tr("Check the request id. Please try again."), this, nullptr);
    form->dialogMainFrame->setEnabled(true);
}

void SelfEnrollment::refuseAttributeCertificateSync()
{
    QMessageDialog::showInformation(
        tr("At the moment, it is not possible synchronize an attribute certificate in MacOSx e Linux"), this,
        nullptr);
    form->dialogMainFrame->setEnabled(true);
}

void SelfEnrollment::requestPersonalData()
{
    // The identifier only: the password stays out of every log line.
    logAt(LOG_INFO,
          QStringLiteral("Initialization of connection with Quandel. OID = ") + form->reqId->text());
    logAt(LOG_INFO, QStringLiteral("Waiting."));
    worker->setManagement_pass(form->password->text());
    // Sends the normalised orderID, not the text in the field, so the server gets the hyphens even
    // if the user left them out.
    const QByteArray body = SoapRequestBuilder().getRequestData(orderID, form->password->text());
    client = new NetworkManager(body, SoapRequestType::GetRequestData, orderID, serverUrl, this);
    connect(client, SIGNAL(personalDataReceived()), this, SLOT(completeReply()));
    connect(client, SIGNAL(replyError(QString)), this, SLOT(replyError(QString)));
    connect(client, SIGNAL(destroyed()), this, SLOT(networkDestroyed()));
    connect(client, SIGNAL(closeWindow()), this, SLOT(closeWindow()));
    // Must be set before initialize, which can report an error at once: replyError would ignore it
    // with the flag still false, and the dialog would stay disabled.
    waiting = true;
    client->initialize();
    // An address the client refuses ends the request before it is sent.
    if (waiting)
    {
        // Removes the link to an earlier client, so that cancelling reaches the current one only.
        disconnect(busy, &QWaitDialog::cancelRequested, nullptr, nullptr);
        connect(busy, &QWaitDialog::cancelRequested, client, &NetworkManager::cancel);
        busy->setCancelable(true);
        busy->startShow();
    }
}

// Every end of the request closes the busy overlay first: a box behind it could not be answered.
void SelfEnrollment::finishRequest(int result)
{
    // Cleared first, so that a signal the client sends while the overlay and dialog are closing
    // can't end the request twice.
    waiting = false;
    busy->close();
    done(result);
}

void SelfEnrollment::completeReply()
{
    if (!waiting)
        return;
    logAt(LOG_INFO, QStringLiteral("Complete Reply - no internet errors."));
    finishRequest(1);
}

void SelfEnrollment::replyError(QString error)
{
    if (!waiting)
        return;
    // Does the work of finishRequest with the box in between: the overlay goes before it, the
    // dialog closes after it. With the flag cleared, a second error can't open another box.
    waiting = false;
    busy->close();
    QMessageDialog::showError(error, this, nullptr);
    done(0);
}

void SelfEnrollment::closeWindow()
{
    // Ends the request as a failure but without a message, unlike replyError.
    if (waiting)
        finishRequest(0);
}

void SelfEnrollment::networkDestroyed()
{
    // Reached when the client dies without having reported an outcome; each regular end has
    // cleared the flag by then.
    if (waiting)
        replyError(tr("The key or certificate is invalid."));
}

void SelfEnrollment::on_cancelButton_clicked()
{
    logAt(LOG_INFO, QStringLiteral("Button 'Cancel' was pressed."));
    // Calls done directly, past the test in reject. The button lies in the frame that is disabled
    // during a request, so it can't be clicked while one is open.
    done(0);
}
