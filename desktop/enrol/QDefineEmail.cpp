/*
 * Shows the current address read-only beside an optional new one and enables the confirm button by
 * a loose pattern check. Each edit of the new address runs the check twice over: for the button,
 * and for the balloon and status icon. The caller reads getEmail() after exec() returned 1 and
 * takes an empty text as "no change".
 */
#include "QDefineEmail.h"

#include "Log.h"
#include "QZedkaBalloonTip.h"

#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace
{
const int logCategory = 14;
const char* const className = "QDefineEmail";

// Something, an "@", then at least three characters, anywhere in the text.
bool looksLikeAnAddress(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(".+@.+..+"));
    return pattern.match(text).hasMatch();
}
} // namespace

namespace Ui
{
struct QDefineEmail : FormKit::ConfirmForm
{
    QLabel* titleLabel;
    QLabel* CurrentEmailLabel;
    QLineEdit* currentEmail;
    QLabel* newEmailLabel;
    QLineEdit* newEmail;
    QLabel* newEmailStatus;

    void setupUi(QDialog* dialog)
    {
        FormKit::Column& column = begin(dialog, "QDefineEmail");
        titleLabel = column.titleLabel;
        titleLabel->setWordWrap(false);
        CurrentEmailLabel = column.caption("CurrentEmailLabel");
        currentEmail = column.field("currentEmail", QLineEdit::Normal);
        currentEmail->setReadOnly(true);
        newEmailLabel = column.caption("newEmailLabel");
        newEmail = column.field("newEmail", QLineEdit::Normal, "newEmailStatus", &newEmailStatus);
        end(dialog);
        productName->setEnabled(false);
        okButton->setFocusPolicy(Qt::WheelFocus);

        titleLabel->setText(QCoreApplication::translate("QDefineEmail", "Amendment email"));
        CurrentEmailLabel->setText(QCoreApplication::translate("QDefineEmail", "Current email"));
        newEmailLabel->setText(QCoreApplication::translate("QDefineEmail", "New email"));
        ProductNameLabel->setText(QCoreApplication::translate("QDefineEmail", "Product to be renewed"));
        okButton->setText(QCoreApplication::translate("QDefineEmail", "Confirm"));
        warningLabel->setText(QCoreApplication::translate(
            "QDefineEmail", "If you want to change the current email, insert the new one. Keep the "
                            "field blank if you want to use the same email."));
        // Ties on_newEmail_textEdited and on_okButton_clicked to the children by object name, so
        // it comes after the fields are built. Renaming a field or a slot alone would silently
        // break the link.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

QDefineEmail::QDefineEmail(const QString& currentEmail, const QString& productName, QWidget* parent)
    : QBaseDialog(parent), form(new Ui::QDefineEmail)
{
    LogScope scope(logCategory, "QDefineEmail", className);
    form->setupUi(this);
    form->newEmailStatus->hide();
    form->currentEmail->setText(currentEmail);
    // The current address is seen whole: the panel widens for a long one, up to 520 pixels.
    if (auto* panel = findChild<QFrame*>(QStringLiteral("dialogMainFrame")))
    {
        // Nothing is on screen yet; without this the width read below would not come from a
        // finished layout.
        layout()->activate();
        // Text width plus 16 pixels. If that makes 400 where the field has 300, a panel of 350
        // grows to 450; a panel of 450 would stop at 520.
        const int needed = form->currentEmail->fontMetrics().horizontalAdvance(currentEmail) + 16;
        const int have = form->currentEmail->width();
        if (needed > have)
            panel->setFixedWidth(qMin(panel->width() + needed - have, 520));
        // setText leaves the cursor at the end, which would scroll a still too long address to its
        // tail.
        form->currentEmail->setCursorPosition(0);
    }
    form->productName->setText(productName);
    balloonTip = new QZedkaBalloonTip(this);
    configureValidationBalloon(balloonTip);
    form->newEmail->setFocus();
    updateButtonsState();
}

QDefineEmail::~QDefineEmail()
{
    // Frees the struct of pointers; the widgets belong to the dialog and go with its base class.
    delete form;
}

QString QDefineEmail::getEmail() const
{
    return form->newEmail->text();
}

void QDefineEmail::updateButtonsState()
{
    const QString text = form->newEmail->text();
    // An empty field is a valid answer, so the dialog opens with the button enabled.
    form->okButton->setEnabled(text.isEmpty() || looksLikeAnAddress(text));
}

void QDefineEmail::on_newEmail_textEdited(QString newEmail)
{
    updateButtonsState();
    QString message;
    if (!newEmail.isEmpty() && !looksLikeAnAddress(newEmail))
        message = tr("Please confirm if the email is correct.\n");
    // A refused address shows the cross only where a tick was shown before.
    if (FormKit::showCheck(balloonTip, form->newEmail, form->newEmailStatus, message, icons))
        form->newEmailStatus->setVisible(!newEmail.isEmpty());
}

void QDefineEmail::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    accept();
}
