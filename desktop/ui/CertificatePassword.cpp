/*
 * Shows a modal-style prompt for a certificate's password and hands the typed text to the caller.
 * The form struct builds the widgets and names them, and Qt connects the dialog's slots through
 * those names. The OK button follows the text field and is enabled only while there is text. The
 * buttons end the dialog with 1 or 0, after which the caller reads the password, while the dialog
 * object still exists.
 */
#include "CertificatePassword.h"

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
// Holds plain pointers to the widgets. The struct owns none of them: Qt's parent chain, which
// starts at the dialog, deletes them.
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

    // Must run once, before any of the pointers is used. The object names set here are part of the
    // behaviour, as the automatic slot connection at the end looks them up.
    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("CertificatePassword"));
        dialog->resize(800, 600);
        gridLayout = new QGridLayout(dialog);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        dialogMainFrame = new QFrame(dialog);
        dialogMainFrame->setObjectName(QStringLiteral("dialogMainFrame"));
        // Equal minimum and maximum fix the frame at 290 pixels while the dialog around it can be
        // resized. The side margins of 30 leave at most 230 for the contents.
        dialogMainFrame->setMinimumWidth(290);
        dialogMainFrame->setMaximumWidth(290);
        dialogMainFrame->setFrameShape(QFrame::StyledPanel);
        dialogMainFrame->setFrameShadow(QFrame::Raised);
        gridLayout_2 = new QGridLayout(dialogMainFrame);
        gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
        gridLayout_2->setContentsMargins(30, 15, 30, 15);
        // Created without a parent; adding it to the frame's grid further down gives it one. The
        // two row layouts are adopted the same way.
        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(15);
        titleLabel = new QLabel(dialogMainFrame);
        titleLabel->setObjectName(QStringLiteral("titleLabel"));
        titleLabel->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
        titleLabel->setAlignment(Qt::AlignCenter);
        verticalLayout->addWidget(titleLabel);
        label = new QLabel(dialogMainFrame);
        label->setObjectName(QStringLiteral("label"));
        label->setStyleSheet(QStringLiteral("color: white; font-size: 12px;\n"));
        verticalLayout->addWidget(label);
        fileLayout = new QHBoxLayout();
        fileLayout->setObjectName(QStringLiteral("fileLayout"));
        fileLayout->setSpacing(0);
        lineEdit = new QLineEdit(dialogMainFrame);
        lineEdit->setObjectName(QStringLiteral("lineEdit"));
        lineEdit->setEchoMode(QLineEdit::Password);
        fileLayout->addWidget(lineEdit);
        fileLayout->addItem(new QSpacerItem(0, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout->addLayout(fileLayout);
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->setSpacing(30);
        // Together with the equal spacer after the Cancel button, this keeps both buttons centred.
        horizontalLayout->addItem(new QSpacerItem(18, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        okButton = new QPushButton(dialogMainFrame);
        okButton->setObjectName(QStringLiteral("okButton"));
        horizontalLayout->addWidget(okButton);
        cancelButton = new QPushButton(dialogMainFrame);
        cancelButton->setObjectName(QStringLiteral("cancelButton"));
        horizontalLayout->addWidget(cancelButton);
        horizontalLayout->addItem(new QSpacerItem(18, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout->addLayout(horizontalLayout);
        gridLayout_2->addLayout(verticalLayout, 0, 0);
        gridLayout->addWidget(dialogMainFrame, 0, 0);

        dialog->setWindowTitle(QCoreApplication::translate("CertificatePassword", "Dialog"));
        titleLabel->setText(QCoreApplication::translate("CertificatePassword", "Certificate password"));
        label->setText(QCoreApplication::translate("CertificatePassword", "Insert password"));
        okButton->setText(QCoreApplication::translate("CertificatePassword", "OK"));
        cancelButton->setText(QCoreApplication::translate("CertificatePassword", "Cancel"));

        // Has to come last: it finds child widgets by object name and connects signals to slots
        // named on_<object>_<signal>. Renaming okButton, cancelButton or lineEdit without its slot
        // would break the connection with no compile error.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

CertificatePassword::CertificatePassword(QWidget* parent)
    : QBaseDialog(parent), form(new Ui::CertificatePassword)
{
    form->setupUi(this);
    // textChanged fires only when the text changes, so the initial state of the button has to be
    // set by hand.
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
    // Frees only the struct of pointers. The widgets are still alive here and go when the base
    // class destructor deletes the dialog's children.
    delete form;
}

// Returns the current text whichever button was pressed, so the caller should look at the dialog's
// result first.
QString CertificatePassword::getPassword()
{
    return form->lineEdit->text();
}

void CertificatePassword::on_okButton_clicked()
{
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "Button 'Ok' was pressed.";
    // Closes the dialog with the value of QDialog::Accepted; the text field keeps its contents for
    // getPassword.
    done(1);
}

void CertificatePassword::on_cancelButton_clicked()
{
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "Button 'Cancel' was pressed.";
    // The value of QDialog::Rejected, which QDialog also gives when the user presses Escape.
    done(0);
}

// Runs on every edit, so clearing the field disables OK again. A password of blanks counts as
// text.
void CertificatePassword::on_lineEdit_textChanged(QString pass)
{
    form->okButton->setEnabled(!pass.isEmpty());
}
