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
struct QDefineEmail
{
    QFrame* frame;
    QFrame* dialogMainFrame;
    QLabel* titleLabel;
    QLabel* CurrentEmailLabel;
    QLineEdit* currentEmail;
    QLabel* newEmailLabel;
    QLineEdit* newEmail;
    QLabel* newEmailStatus;
    QLabel* ProductNameLabel;
    QLineEdit* productName;
    QPushButton* okButton;
    QFrame* dialogAlarmFrame;
    QLabel* infoLabel;
    QLabel* warningLabel;

    void setupUi(QDialog* dialog)
    {
        using namespace InputDialogParts;
        dialog->setObjectName(QStringLiteral("QDefineEmail"));
        frame = new QFrame(dialog);
        frame->setObjectName(QStringLiteral("frame"));
        auto* outer = new QVBoxLayout(frame);
        outer->setContentsMargins(0, 0, 0, 0);
        QVBoxLayout* column = nullptr;
        dialogMainFrame = panel(frame, "dialogMainFrame", 290, &column);
        titleLabel = title(dialogMainFrame);
        titleLabel->setWordWrap(false);
        column->addWidget(titleLabel);
        CurrentEmailLabel = caption(dialogMainFrame, "CurrentEmailLabel");
        column->addWidget(CurrentEmailLabel);
        currentEmail = field(dialogMainFrame, "currentEmail", QLineEdit::Normal);
        currentEmail->setReadOnly(true);
        column->addWidget(currentEmail);
        newEmailLabel = caption(dialogMainFrame, "newEmailLabel");
        column->addWidget(newEmailLabel);
        newEmail = field(dialogMainFrame, "newEmail", QLineEdit::Normal);
        newEmailStatus = status(dialogMainFrame, "newEmailStatus");
        addFieldRow(column, newEmail, newEmailStatus);
        ProductNameLabel = caption(dialogMainFrame, "ProductNameLabel");
        column->addWidget(ProductNameLabel);
        productName = field(dialogMainFrame, "productName", QLineEdit::Normal);
        productName->setReadOnly(true);
        productName->setEnabled(false);
        productName->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);"));
        column->addWidget(productName);
        okButton = button(dialogMainFrame, "okButton", true);
        okButton->setFocusPolicy(Qt::WheelFocus);
        addButtonRow(column, okButton, nullptr);
        outer->addWidget(dialogMainFrame);
        dialogAlarmFrame = hintBox(frame, &infoLabel, &warningLabel);
        outer->addWidget(dialogAlarmFrame);
        centre(dialog, frame);

        titleLabel->setText(QCoreApplication::translate("QDefineEmail", "Amendment email"));
        CurrentEmailLabel->setText(QCoreApplication::translate("QDefineEmail", "Current email"));
        newEmailLabel->setText(QCoreApplication::translate("QDefineEmail", "New email"));
        ProductNameLabel->setText(QCoreApplication::translate("QDefineEmail", "Product to be renewed"));
        okButton->setText(QCoreApplication::translate("QDefineEmail", "Confirm"));
        warningLabel->setText(QCoreApplication::translate(
            "QDefineEmail",
            "If you pretend change the current email,  insert a new email to be changed. Keep the "
            "field blank if you want to use the same email."));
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
    form->productName->setText(productName);
    balloonTip = new QZedkaBalloonTip(this);
    configureValidationBalloon(balloonTip);
    form->newEmail->setFocus();
    updateButtonsState();
}

QDefineEmail::~QDefineEmail()
{
    delete form;
}

QString QDefineEmail::getEmail() const
{
    return form->newEmail->text();
}

void QDefineEmail::updateButtonsState()
{
    const QString text = form->newEmail->text();
    form->okButton->setEnabled(text.isEmpty() || looksLikeAnAddress(text));
}

void QDefineEmail::on_newEmail_textEdited(QString newEmail)
{
    updateButtonsState();
    QString message;
    if (!newEmail.isEmpty() && !looksLikeAnAddress(newEmail))
        message = tr("Please confirm if the email is correct.\n");
    // A refused address shows the cross only where a tick was shown before.
    if (InputDialogParts::showCheck(balloonTip, form->newEmail, form->newEmailStatus, message, icons))
        form->newEmailStatus->setVisible(!newEmail.isEmpty());
}

void QDefineEmail::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    accept();
}
