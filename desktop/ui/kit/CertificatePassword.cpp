/*
 * Builds the password form in code and lets OK through only while the field holds text. The
 * constructor runs setupUi, whose last step connects the slots by object name; typing then
 * switches OK, and the buttons end the dialog with 1 or 0. The text lives only in the line edit,
 * so a caller reads it after the dialog has ended and before it is destroyed.
 */
#include "CertificatePassword.h"

#include "FormKit.h"
#include "Log.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Ui
{
// Holds pointers only; the widgets belong to the dialog through their parents.
struct CertificatePassword
{
    QGridLayout* gridLayout;
    QFrame* dialogMainFrame;
    QGridLayout* gridLayout_2;
    QVBoxLayout* verticalLayout;
    QLabel* titleLabel;
    QLabel* label;
    QHBoxLayout* fileLayout;
    QLineEdit* lineEdit;
    QHBoxLayout* horizontalLayout;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        dialogMainFrame = FormKit::gridMainFrame(dialog, "CertificatePassword", QMargins(30, 15, 30, 15),
                                                 gridLayout, gridLayout_2, verticalLayout);
        verticalLayout->setSpacing(15);
        titleLabel = FormKit::titleLabel(dialogMainFrame);
        verticalLayout->addWidget(titleLabel);
        label = new QLabel(dialogMainFrame);
        label->setObjectName(QStringLiteral("label"));
        label->setStyleSheet(QStringLiteral("color: white; font-size: 12px;\n"));
        verticalLayout->addWidget(label);
        fileLayout = new QHBoxLayout();
        fileLayout->setObjectName(QStringLiteral("fileLayout"));
        fileLayout->setSpacing(0);
        lineEdit = new QLineEdit(dialogMainFrame);
        // The name is part of the wiring: on_lineEdit_textChanged is matched against it, and
        // without a match OK would stay disabled.
        lineEdit->setObjectName(QStringLiteral("lineEdit"));
        lineEdit->setEchoMode(QLineEdit::Password);
        fileLayout->addWidget(lineEdit);
        fileLayout->addItem(new QSpacerItem(0, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout->addLayout(fileLayout);
        horizontalLayout =
            FormKit::buttonRow(dialogMainFrame, "horizontalLayout", 30, false, okButton, &cancelButton);
        verticalLayout->addLayout(horizontalLayout);

        dialog->setWindowTitle(QCoreApplication::translate("CertificatePassword", "Dialog"));
        titleLabel->setText(QCoreApplication::translate("CertificatePassword", "Certificate password"));
        label->setText(QCoreApplication::translate("CertificatePassword", "Insert password"));
        okButton->setText(QCoreApplication::translate("CertificatePassword", "OK"));
        cancelButton->setText(QCoreApplication::translate("CertificatePassword", "Cancel"));

        // Has to come last, since it searches the children that exist at this point.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

CertificatePassword::CertificatePassword(QWidget* parent)
    : QBaseDialog(parent), form(new Ui::CertificatePassword)
{
    form->setupUi(this);
    // Set by hand because connecting a slot does not emit textChanged for the initial text.
    form->okButton->setEnabled(false);
    form->lineEdit->setFocus(Qt::OtherFocusReason);
    if (!form->lineEdit->text().isEmpty())
        form->okButton->setEnabled(true);
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "'CertificatePassword' dialog is open.";
}

CertificatePassword::~CertificatePassword()
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "~CertificatePassword()";
    // Frees just the struct; QWidget's destructor deletes the child widgets afterwards.
    delete form;
}

// Returns the text after Cancel as well, so the dialog's result has to be checked first.
QString CertificatePassword::getPassword()
{
    return form->lineEdit->text();
}

void CertificatePassword::on_okButton_clicked()
{
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "Button 'Ok' was pressed.";
    done(1);
}

void CertificatePassword::on_cancelButton_clicked()
{
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "Button 'Cancel' was pressed.";
    done(0);
}

void CertificatePassword::on_lineEdit_textChanged(QString pass)
{
    // Spaces count as text: a single blank enables OK, and deleting it disables OK again.
    form->okButton->setEnabled(!pass.isEmpty());
}
