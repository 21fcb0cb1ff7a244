/*
 * Collects a file path and a password and enables OK once both are there. The path comes from the
 * file chooser and is kept in filePath, the password stays in its field until the caller reads it.
 * Both ways of input end in updateButtonsState().
 */
#include "QImportP12FileDialog.h"

#include "Configuration.h"
#include "FileDialogs.h"
#include "FormKit.h"
#include "Log.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const int logCategory = 14;
const char* const className = "QImportP12FileDialog";
} // namespace

namespace Ui
{
struct QImportP12FileDialog
{
    QLabel* titleLabel;
    QLabel* label1;
    QLineEdit* fileEdit;
    QPushButton* fileButton;
    QLabel* label2;
    QLineEdit* passwordEdit;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName(QStringLiteral("QImportP12FileDialog"));
        FormKit::Column column(dialog, 290);
        titleLabel = column.titleLabel;
        label1 = column.caption("label1");
        fileEdit = column.fileField(&fileButton);
        label2 = column.caption("label2");
        passwordEdit = column.field("passwordEdit", QLineEdit::Password);
        column.buttons(&okButton, &cancelButton);
        FormKit::centre(dialog, column.panel);
        // Each call places its second widget after its first, so the chain is file button,
        // password, OK, Cancel and last the path field. The order of the calls matters.
        QWidget::setTabOrder(fileButton, passwordEdit);
        QWidget::setTabOrder(passwordEdit, okButton);
        QWidget::setTabOrder(okButton, cancelButton);
        QWidget::setTabOrder(cancelButton, fileEdit);

        titleLabel->setText(QCoreApplication::translate("QImportP12FileDialog", "Import P12"));
        label1->setText(QCoreApplication::translate("QImportP12FileDialog", "P12 File"));
        label2->setText(QCoreApplication::translate("QImportP12FileDialog", "P12 FIle Password"));
        okButton->setText(QCoreApplication::translate("QImportP12FileDialog", "OK"));
        cancelButton->setText(QCoreApplication::translate("QImportP12FileDialog", "Cancel"));

        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        QObject::connect(okButton, &QPushButton::clicked, dialog, &QDialog::accept);
        // The string form is needed because dialog is a plain QDialog here, which has no such slot
        // at compile time; it is looked up by name at run time. A rename of the slot would
        // therefore fail with no more than a run-time warning.
        QObject::connect(passwordEdit, SIGNAL(textChanged(QString)), dialog, SLOT(updateButtonsState()));
        // Links on_fileButton_clicked to the child named fileButton.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

QImportP12FileDialog::QImportP12FileDialog(QWidget* parent)
    : QBaseDialog(parent), form(new Ui::QImportP12FileDialog)
{
    LogScope scope(logCategory, "QImportP12FileDialog", className);
    form->setupUi(this);
    form->fileButton->setFocus();
    updateButtonsState();
}

QImportP12FileDialog::~QImportP12FileDialog()
{
    delete form;
}

QString QImportP12FileDialog::getFilePath()
{
    // Empty until a file was chosen.
    return filePath;
}

QString QImportP12FileDialog::getPassword()
{
    return form->passwordEdit->text();
}

void QImportP12FileDialog::on_fileButton_clicked()
{
    LogScope scope(logCategory, "on_fileButton_clicked", className);
    const QString chosen =
        FileDialogs::getOpenFileName(this, tr("Select a Digital ID file"), defaultFileDialogFolder,
                                     QStringLiteral("Digital ID Files (*.pfx *.p12);;All Files(*.*)"));
    // A cancelled chooser gives an empty name; an earlier choice then stays in force.
    if (chosen.isEmpty())
        return;
    // The next chooser starts in the folder of this file.
    defaultFileDialogFolder = QFileInfo(chosen).absolutePath();
    filePath = chosen;
    form->fileEdit->setText(filePath);
    // No signal of the path field leads to the button check, so it is called by hand.
    updateButtonsState();
}

void QImportP12FileDialog::updateButtonsState()
{
    form->okButton->setEnabled(!filePath.isEmpty() && !form->passwordEdit->text().isEmpty());
}
