#include "QImportP12FileDialog.h"

#include "Configuration.h"
#include "FileDialogs.h"
#include "InputDialogParts.h"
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
    QFrame* dialogMainFrame;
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
        using namespace InputDialogParts;
        dialog->setObjectName(QStringLiteral("QImportP12FileDialog"));
        QVBoxLayout* column = nullptr;
        dialogMainFrame = panel(dialog, "dialogMainFrame", 290, &column);
        titleLabel = title(dialogMainFrame);
        column->addWidget(titleLabel);
        label1 = caption(dialogMainFrame, "label1");
        column->addWidget(label1);
        fileEdit = field(dialogMainFrame, "fileEdit", QLineEdit::Normal);
        fileButton = button(dialogMainFrame, "fileButton", false);
        fileButton->setFixedSize(27, 27);
        addFieldRow(column, fileEdit, fileButton);
        label2 = caption(dialogMainFrame, "label2");
        column->addWidget(label2);
        passwordEdit = field(dialogMainFrame, "passwordEdit", QLineEdit::Password);
        column->addWidget(passwordEdit);
        okButton = button(dialogMainFrame, "okButton", true);
        cancelButton = button(dialogMainFrame, "cancelButton", false);
        addButtonRow(column, okButton, cancelButton);
        centre(dialog, dialogMainFrame);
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
        QObject::connect(passwordEdit, SIGNAL(textChanged(QString)), dialog, SLOT(updateButtonsState()));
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
    if (chosen.isEmpty())
        return;
    defaultFileDialogFolder = QFileInfo(chosen).absolutePath();
    filePath = chosen;
    form->fileEdit->setText(filePath);
    updateButtonsState();
}

void QImportP12FileDialog::updateButtonsState()
{
    form->okButton->setEnabled(!filePath.isEmpty() && !form->passwordEdit->text().isEmpty());
}
