/*
 * Takes a passphrase twice and enables the confirm button once both texts agree and fit the length
 * and character rules. Edits and focus changes meet in the same two check slots: each refreshes
 * the button, then shows the broken rules of its own field in the balloon and status icon.
 * getPassphrase() is meant for after exec() returned 1, when the button's condition has held.
 */
#include "QDefinePassphrase.h"

#include "Log.h"
#include "QZedkaBalloonTip.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const int logCategory = 14;
const char* const className = "QDefinePassphrase";

// Plain ASCII ranges: an accented letter such as "é" is refused, which QChar::isLetterOrNumber
// would let through. Empty text passes here and is caught by the length rule.
bool lettersAndDigitsOnly(const QString& text)
{
    for (const QChar c : text)
        if (!((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
              (c >= QLatin1Char('0') && c <= QLatin1Char('9'))))
            return false;
    return true;
}
} // namespace

namespace Ui
{
struct QDefinePassphrase : FormKit::ConfirmForm
{
    QLabel* titleLabel;
    QLabel* newPasswordLabel;
    QLineEdit* newPassword;
    QLabel* newPasswordStatus;
    QLabel* confirmPasswordLabel;
    QLineEdit* confirmPassword;
    QLabel* confirmPasswordStatus;

    void setupUi(QDialog* dialog)
    {
        FormKit::Column& column = begin(dialog, "QDefinePassphrase");
        titleLabel = column.titleLabel;
        newPasswordLabel = column.caption("newPasswordLabel");
        newPassword =
            column.field("newPassword", QLineEdit::Password, "newPasswordStatus", &newPasswordStatus);
        confirmPasswordLabel = column.caption("confirmPasswordLabel");
        confirmPassword = column.field("confirmPassword", QLineEdit::Password, "confirmPasswordStatus",
                                       &confirmPasswordStatus);
        end(dialog);

        titleLabel->setText(QCoreApplication::translate("QDefinePassphrase", "Enter renewal password"));
        newPasswordLabel->setText(QCoreApplication::translate("QDefinePassphrase", "Enter renewal password"));
        confirmPasswordLabel->setText(
            QCoreApplication::translate("QDefinePassphrase", "Re-enter renewal password"));
        ProductNameLabel->setText(QCoreApplication::translate("QDefinePassphrase", "Product to be renewed"));
        okButton->setText(QCoreApplication::translate("QDefinePassphrase", "Confirm"));
        warningLabel->setText(QCoreApplication::translate(
            "QDefinePassphrase",
            "This password is used to manage the certificate (issuing, revocation, etc...). "
            "Please keep it safe, you can need it in the future."));
        // Finds the on_..._textEdited and on_okButton_clicked slots by the object names given
        // above, so those names and the slot names must change together.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

QDefinePassphrase::QDefinePassphrase(const QString& product, QWidget* parent)
    : QBaseDialog(parent), form(new Ui::QDefinePassphrase)
{
    LogScope scope(logCategory, "QDefinePassphrase", className);
    form->setupUi(this);
    form->productName->setText(product);
    // Both fields start empty and so break the length rule; the error icon is right before the
    // first key press.
    form->newPasswordStatus->setPixmap(icons.errorIcon);
    form->confirmPasswordStatus->setPixmap(icons.errorIcon);
    // The signal comes from the application and reports focus moves in all its windows;
    // focusChanged() picks out the two fields of this dialog.
    connect(qApp, &QApplication::focusChanged, this, &QDefinePassphrase::focusChanged);
    balloonTip = new QZedkaBalloonTip(this);
    configureValidationBalloon(balloonTip);
    form->newPassword->setFocus();
    updateButtonsState();
}

QDefinePassphrase::~QDefinePassphrase()
{
    // The base destructors delete the fields, and the focus leaving them must not reach
    // a dialog that is half gone.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    delete form;
}

void QDefinePassphrase::updateButtonsState()
{
    const QString pass = form->newPassword->text();
    const int length = FormKit::characterCount(pass);
    // "abc123" typed twice enables the button; "abc12" is too short, "abc-123" has a forbidden
    // character, and "abc123" against "abc124" differs.
    form->okButton->setEnabled(length >= minPasswordLength && length <= maxPasswordLength &&
                               lettersAndDigitsOnly(pass) && pass == form->confirmPassword->text());
}

QString QDefinePassphrase::getPassphrase() const
{
    // Either field would do after a confirmation, since the button requires them to be equal.
    return form->confirmPassword->text();
}

// Collects all broken rules instead of stopping at the first: "ab-1" gets both the length and the
// character message. An empty result means that the text is acceptable.
QString QDefinePassphrase::ruleMessage(const QString& pass) const
{
    QString message;
    const int length = FormKit::characterCount(pass);
    if (length < minPasswordLength || length > maxPasswordLength)
        message += tr("Passphrase must have length between\n%1 and %2 characters.\n")
                       .arg(minPasswordLength)
                       .arg(maxPasswordLength);
    if (!lettersAndDigitsOnly(pass))
        message += tr("Passphrase must contains only letters and/or numbers.\n");
    return message;
}

void QDefinePassphrase::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    accept();
}

void QDefinePassphrase::on_newPassword_textEdited(QString pass)
{
    updateButtonsState();
    FormKit::showCheck(balloonTip, form->newPassword, form->newPasswordStatus, ruleMessage(pass), icons);
}

void QDefinePassphrase::on_confirmPassword_textEdited(QString pass)
{
    updateButtonsState();
    QString message = ruleMessage(pass);
    // The comparison belongs to the second field alone; while the first is being typed, a mismatch
    // is to be expected and disables the button without a message.
    if (pass != form->newPassword->text())
        message += tr("Passphrase not equal to confirmed Passphrase.\n");
    FormKit::showCheck(balloonTip, form->confirmPassword, form->confirmPasswordStatus, message, icons);
}

// Entering a field repeats its check, because the other one may have changed since. When the focus
// leaves the application, now is null and neither branch runs.
void QDefinePassphrase::focusChanged(QWidget*, QWidget* now)
{
    if (now == form->confirmPassword)
        on_confirmPassword_textEdited(form->confirmPassword->text());
    else if (now == form->newPassword)
        on_newPassword_textEdited(form->newPassword->text());
}
