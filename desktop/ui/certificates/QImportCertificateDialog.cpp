/*
 * Lets the user choose a certificate file and passes its path, with the choice to import CA
 * certificates too, to the worker. The constructor gives the texts, worker, manager and session to
 * QImportDialogBase, builds the form with FormKit and then hands the file row to the base's
 * prepareFileRow. OK is enabled only while a path is set, and queueImport calls the worker by
 * method name.
 */
#include "QImportCertificateDialog.h"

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
const char* const className = "QImportCertificateDialog";
// QT_TRANSLATE_NOOP only marks a text for the translation tools and leaves it in English, so the
// translation has to be looked up at the point of use, under the same context. In the filter ";;"
// separates two choices: a .p7b file shows under the first, a .txt file only under All Files.
const ImportTexts certificateTexts = {
    QT_TRANSLATE_NOOP("QImportCertificateDialog", "Select a Certificate file"),
    "Certificate Files (*.pem *.cer *.crt *.p7b *.der);;All Files(*.*)",
    QT_TRANSLATE_NOOP("QImportCertificateDialog", "The Certificate is being imported.")};
} // namespace

namespace Ui
{
struct QImportCertificateDialog
{
    QGridLayout* gridLayout;
    QFrame* dialogMainFrame;
    QGridLayout* gridLayout_2;
    QVBoxLayout* verticalLayout;
    QLabel* titleLabel;
    QLabel* label1;
    QHBoxLayout* fileLayout;
    QLineEdit* fileEdit;
    QPushButton* fileButton;
    QCheckBox* importCACheckBox;
    QHBoxLayout* horizontalLayout;
    QPushButton* okButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        // Returns the frame and also fills the three layout pointers, passed by reference;
        // verticalLayout has no valid value before this call.
        dialogMainFrame = FormKit::gridMainFrame(dialog, "QImportCertificateDialog", QMargins(12, 12, 12, 12),
                                                 gridLayout, gridLayout_2, verticalLayout);
        titleLabel = FormKit::titleLabel(dialogMainFrame);
        verticalLayout->addWidget(titleLabel);
        verticalLayout->addItem(new QSpacerItem(20, 13, QSizePolicy::Minimum, QSizePolicy::Fixed));
        label1 = FormKit::fieldLabel(dialogMainFrame, "label1", Qt::AlignLeft | Qt::AlignTop, 0);
        verticalLayout->addWidget(label1);
        fileLayout = new QHBoxLayout();
        fileLayout->setObjectName(QStringLiteral("fileLayout"));
        fileLayout->setSpacing(0);
        fileLayout->setContentsMargins(5, -1, 5, -1);
        fileEdit = FormKit::fileEdit(dialogMainFrame);
        fileEdit->setAutoFillBackground(false);
        fileLayout->addWidget(fileEdit);
        // Zero wide and fixed, and the row's spacing is 0 as well, so the button sits directly
        // against the edit field.
        fileLayout->addItem(new QSpacerItem(0, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
        fileButton = FormKit::fileButton(dialogMainFrame);
        fileLayout->addWidget(fileButton);
        verticalLayout->addLayout(fileLayout);
        importCACheckBox = FormKit::checkBox(dialogMainFrame, "importCACheckBox");
        verticalLayout->addWidget(importCACheckBox);
        verticalLayout->addItem(new QSpacerItem(20, 13, QSizePolicy::Minimum, QSizePolicy::Fixed));
        // Sets okButton and cancelButton as well as returning the row, so it must precede the
        // lines that give them texts and connect Cancel.
        horizontalLayout =
            FormKit::buttonRow(dialogMainFrame, "horizontalLayout", 30, false, okButton, &cancelButton);
        verticalLayout->addLayout(horizontalLayout);

        const char* const context = "QImportCertificateDialog";
        dialog->setWindowTitle(QCoreApplication::translate(context, "Dialog"));
        titleLabel->setText(QCoreApplication::translate(context, "Import Certificate"));
        label1->setText(QCoreApplication::translate(context, "Certificate File"));
        importCACheckBox->setText(QCoreApplication::translate(context, "Import CA certificates"));
        okButton->setText(QCoreApplication::translate(context, "OK"));
        cancelButton->setText(QCoreApplication::translate(context, "Cancel"));
        FormKit::connectCancel(dialog, cancelButton);
    }
};
} // namespace Ui

// The base is constructed before `form` exists, so all work on widgets waits for setupUi in the
// body. followWorkerAndSlots comes last, when the form is complete and the OK button has its first
// state.
QImportCertificateDialog::QImportCertificateDialog(Features* worker, QPKCSManager* manager,
                                                   CK_SESSION_HANDLE session, QWidget* parent)
    : QImportDialogBase(certificateTexts, worker, manager, session, parent),
      form(new Ui::QImportCertificateDialog)
{
    LogScope scope(logCategory, "QImportCertificateDialog", className);
    form->setupUi(this);
    prepareFileRow(form->fileButton, form->fileEdit, form->importCACheckBox);
    logSession("Session 0x%1");
    updateButtonsState();
    followWorkerAndSlots();
}

QImportCertificateDialog::~QImportCertificateDialog()
{
    delete form;
}

// `format` needs a %1, which takes the handle in hexadecimal without padding: handle 26 with
// "Session 0x%1" gives "Session 0x1a". The level test comes first so that nothing is formatted
// when debug lines are off.
void QImportCertificateDialog::logSession(const char* format)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << QString::fromLatin1(format).arg(hSession, 0, 16);
}

void QImportCertificateDialog::updateButtonsState()
{
    // Tests only that a path is set, not that the file exists. It has to run again whenever
    // filePath changes.
    form->okButton->setEnabled(!filePath.isEmpty());
}

void QImportCertificateDialog::beforeLoginCheck()
{
    logSession("Session 0x%1");
}

void QImportCertificateDialog::beforeWorkerCall()
{
    // The underscore sets this line apart in the log from the otherwise equal one of the
    // constructor and beforeLoginCheck.
    logSession("Session_ 0x%1");
}

void QImportCertificateDialog::queueImport()
{
    // The method is found at run time by its name and argument types, so a change to
    // importCertificate's signature still compiles and fails only when called. AutoConnection
    // queues the call with copied arguments if the worker lives in another thread, and otherwise
    // runs it before returning. The check box is read here, at the moment of the call.
    QMetaObject::invokeMethod(worker, "importCertificate", Qt::AutoConnection, Q_ARG(QString, filePath),
                              Q_ARG(bool, form->importCACheckBox->isChecked()));
}
