/*
 * Asks for a digital ID file, its password and, if wanted, a label, and hands them to the worker's
 * importDigitalID slot. The Ui struct builds the form in code, while the base class runs the
 * chooser, the login and the wait, calling back into the overrides here for the button state, the
 * log line, the queued call and the clean-up. OK is enabled only when a file is chosen and the
 * label choice is complete.
 */
#include "QImportDigitalIDDialog.h"

#include "Features.h"
#include "Log.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace
{
const int logCategory = 11;
const char* const className = "QImportDigitalIDDialog";
// The caption and the wait text are only marked for translation here and translated when shown.
// Their marked context must stay equal to the class name, because the base looks them up by it.
const ImportTexts digitalIDTexts = {
    QT_TRANSLATE_NOOP("QImportDigitalIDDialog", "Select a Digital ID file"),
    "Digital ID Files (*.pfx *.p12);;All Files(*.*)",
    QT_TRANSLATE_NOOP("QImportDigitalIDDialog", "The Digital ID is being imported.")};

// The digital-ID form's field captions: 18 high, aligned at the top.
QLabel* fieldLabel(QWidget* parent, const char* name)
{
    return FormKit::fieldLabel(parent, name, Qt::AlignLeft | Qt::AlignTop);
}
} // namespace

namespace Ui
{
struct QImportDigitalIDDialog
{
    QGridLayout* gridLayout;
    QFrame* dialogMainFrame;
    QGridLayout* gridLayout_2;
    QVBoxLayout* verticalLayout;
    QLabel* titleLabel;
    QLabel* label1;
    QHBoxLayout* horizontalLayout_2;
    QLineEdit* fileEdit;
    QPushButton* fileButton;
    QLabel* label2;
    QLineEdit* passwordEdit;
    QLabel* labelTokenLabel;
    QLineEdit* customLabelEdit;
    QCheckBox* customLabelCheckBox;
    QCheckBox* importCACheckBox;
    QHBoxLayout* horizontalLayout;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        // The margins of the certificate import's panel: its label choice's text fits on one line.
        dialogMainFrame = FormKit::gridMainFrame(dialog, "QImportDigitalIDDialog", QMargins(12, 15, 12, 15),
                                                 gridLayout, gridLayout_2, verticalLayout);
        // gridMainFrame has filled in the three layout pointers by now; verticalLayout takes the
        // rows from here on, top to bottom in the order of the calls.
        titleLabel = FormKit::titleLabel(dialogMainFrame, true);
        verticalLayout->addWidget(titleLabel);
        verticalLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
        label1 = fieldLabel(dialogMainFrame, "label1");
        verticalLayout->addWidget(label1);
        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        horizontalLayout_2->setSpacing(0);
        fileEdit = FormKit::fileEdit(dialogMainFrame);
        horizontalLayout_2->addWidget(fileEdit);
        fileButton = FormKit::fileButton(dialogMainFrame);
        horizontalLayout_2->addWidget(fileButton);
        verticalLayout->addLayout(horizontalLayout_2);
        label2 = fieldLabel(dialogMainFrame, "label2");
        verticalLayout->addWidget(label2);
        passwordEdit = FormKit::lineEdit(dialogMainFrame, "passwordEdit", QLineEdit::Password);
        verticalLayout->addWidget(passwordEdit);
        labelTokenLabel = fieldLabel(dialogMainFrame, "labelTokenLabel");
        verticalLayout->addWidget(labelTokenLabel);
        customLabelEdit = FormKit::lineEdit(dialogMainFrame, "customLabelEdit");
        verticalLayout->addWidget(customLabelEdit);
        customLabelCheckBox = FormKit::checkBox(dialogMainFrame, "customLabelCheckBox");
        verticalLayout->addWidget(customLabelCheckBox);
        importCACheckBox = FormKit::checkBox(dialogMainFrame, "importCACheckBox");
        verticalLayout->addWidget(importCACheckBox);
        verticalLayout->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
        // buttonRow creates both buttons and hands them back through its last two arguments, so
        // neither pointer may be used before this call.
        horizontalLayout =
            FormKit::buttonRow(dialogMainFrame, "horizontalLayout", 30, true, okButton, &cancelButton);
        verticalLayout->addLayout(horizontalLayout);

        const char* const context = "QImportDigitalIDDialog";
        dialog->setWindowTitle(QCoreApplication::translate(context, "Dialog"));
        titleLabel->setText(QCoreApplication::translate(context, "Import Digital ID"));
        label1->setText(QCoreApplication::translate(context, "Digital ID File"));
        label2->setText(QCoreApplication::translate(context, "Digital ID Password"));
        labelTokenLabel->setText(QCoreApplication::translate(context, "Label on Token"));
        customLabelCheckBox->setText(
            QCoreApplication::translate(context, "Set the ID label to a non default value"));
        importCACheckBox->setText(QCoreApplication::translate(context, "Import CA certificates"));
        okButton->setText(QCoreApplication::translate(context, "OK"));
        cancelButton->setText(QCoreApplication::translate(context, "Cancel"));
        FormKit::connectCancel(dialog, cancelButton);
    }
};
} // namespace Ui

QImportDigitalIDDialog::QImportDigitalIDDialog(Features* worker, QPKCSManager* manager,
                                               CK_SESSION_HANDLE session, QWidget* parent)
    : QImportDialogBase(digitalIDTexts, worker, manager, session, parent),
      form(new Ui::QImportDigitalIDDialog)
{
    LogScope scope(logCategory, "QImportDigitalIDDialog", className);
    // The calls for the file row, the button state and the label choice use the form's widgets, so
    // the form is built first. The signals of the worker and the slots are connected last, when
    // the dialog they reach is complete.
    form->setupUi(this);
    prepareFileRow(form->fileButton, form->fileEdit, form->importCACheckBox);
    form->customLabelEdit->setVisible(true);
    updateButtonsState();
    // Applies the checkbox's starting state to the label field: without a tick the field is empty
    // and disabled.
    on_customLabelCheckBox_clicked();
    followWorkerAndSlots();
}

QImportDigitalIDDialog::~QImportDigitalIDDialog()
{
    // The struct holds only pointers; the widgets themselves are freed by their Qt parents.
    delete form;
}

void QImportDigitalIDDialog::updateButtonsState()
{
    // A ticked box needs a label with at least one character that is not white space: three blanks
    // trim to nothing and keep OK disabled. Without the tick the label is not looked at.
    const bool labelOk =
        !form->customLabelCheckBox->isChecked() || !form->customLabelEdit->text().trimmed().isEmpty();
    form->okButton->setEnabled(!filePath.isEmpty() && labelOk);
}

void QImportDigitalIDDialog::on_customLabelCheckBox_clicked()
{
    const bool custom = form->customLabelCheckBox->isChecked();
    // Emptied and not just disabled, because queueImport sends the field's text without asking the
    // checkbox; a label typed before the tick was removed would still be sent.
    if (!custom)
        form->customLabelEdit->clear();
    form->customLabelEdit->setEnabled(custom);
    updateButtonsState();
}

void QImportDigitalIDDialog::on_customLabelEdit_textEdited(QString)
{
    updateButtonsState();
}

void QImportDigitalIDDialog::beforeLoginDialog()
{
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR)
            << QStringLiteral("Failed to import the Digital ID. Device error (0x%1).").arg(1, 0, 16);
}

// With AutoConnection the slot runs at once if the worker lives in this thread and is queued
// otherwise. It is found at run time by its name and argument types, so a changed signature still
// compiles but no longer gets called. Three of the arguments are strings, file, label and
// password, and swapping two of them would go unnoticed.
void QImportDigitalIDDialog::queueImport()
{
    // The password leaves the dialog only as the queued call's own copy.
    QMetaObject::invokeMethod(worker, "importDigitalID", Qt::AutoConnection, Q_ARG(QString, filePath),
                              Q_ARG(QString, form->customLabelEdit->text()),
                              Q_ARG(QString, form->passwordEdit->text()),
                              Q_ARG(bool, form->importCACheckBox->isChecked()));
}

// The base calls this once for each OK that reached the import, after its last run and whatever
// the worker answered.
void QImportDigitalIDDialog::afterImport()
{
    // Kept until now for an import run again after a new login.
    form->passwordEdit->clear();
}
