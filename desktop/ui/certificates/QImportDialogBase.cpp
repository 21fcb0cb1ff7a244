/*
 * Takes an import dialog from OK to its result: it hides the dialog, makes sure the session has a
 * user login, starts the worker's job under a wait overlay and turns the worker's answer into the
 * dialog's result code. A derived dialog builds its form, calls prepareFileRow and
 * followWorkerAndSlots, and supplies queueImport, which starts the job. The answer comes back
 * through dones, whose flags on_okButton_clicked reads once the overlay is gone.
 */
#include "QImportDialogBase.h"

#include "Configuration.h"
#include "Features.h"
#include "FileDialogs.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QOSManager.h"
#include "QPKCSManager.h"
#include "QWaitDialog.h"
#include "token/QLoginDialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
const int logCategory = 11;
} // namespace

QImportDialogBase::QImportDialogBase(const ImportTexts& texts, Features* worker, QPKCSManager* manager,
                                     CK_SESSION_HANDLE session, QWidget* parent)
    : QBaseDialog(parent), pkcsManager(manager), hSession(session), worker(worker), texts(texts)
{
}

QImportDialogBase::~QImportDialogBase()
{
    delete waitDialog;
}

void QImportDialogBase::prepareFileRow(QWidget* fileButton, QLineEdit* fileEdit, QCheckBox* importCACheckBox)
{
    fileField = fileEdit;
    fileButton->setAttribute(Qt::WA_LayoutUsesWidgetRect);
    fileEdit->setAttribute(Qt::WA_LayoutUsesWidgetRect);
    emptyWidgetHook(fileEdit);
    importCACheckBox->setChecked(false);
}

void QImportDialogBase::followWorkerAndSlots()
{
    connect(worker, &Features::done, this, &QImportDialogBase::dones);
    connect(pkcsManager, &QPKCSManager::slotsChanged, this, &QImportDialogBase::slotsChanged);
}

QWidget* QImportDialogBase::overlayParent()
{
    return parentWidget() != nullptr ? parentWidget() : this;
}

QString QImportDialogBase::translated(const char* text) const
{
    // metaObject() is virtual, so the text is looked up under the class name of the derived
    // dialog, not of this base.
    return QCoreApplication::translate(metaObject()->className(), text);
}

void QImportDialogBase::on_fileButton_clicked()
{
    LogScope scope(logCategory, "on_fileButton_clicked", metaObject()->className());
    const QString chosen =
        FileDialogs::getOpenFileName(this, translated(texts.chooserCaption), defaultFileDialogFolder,
                                     QString::fromLatin1(texts.chooserFilter));
    // An empty answer keeps the earlier choice, its folder and the state of the buttons.
    if (chosen.isEmpty())
        return;
    defaultFileDialogFolder = QFileInfo(chosen).absolutePath();
    filePath = chosen;
    fileField->setText(chosen);
    updateButtonsState();
}

// The field shows the chooser's path only: whatever is typed is taken back.
void QImportDialogBase::on_fileEdit_textEdited(QString)
{
    fileField->undo();
}

void QImportDialogBase::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", metaObject()->className());
    hide();
    beforeLoginCheck();
    const quint32 rv = pkcsManager->loggedIn(hSession, CKU_USER);
    // 1 leads to the login dialog, 0 goes straight to the import, and any other value is shown in
    // hexadecimal, 10 as 0xa.
    if (rv == 1)
    {
        beforeLoginDialog();
        QLoginDialog login(pkcsManager, hSession, overlayParent());
        if (login.exec() != 1)
        {
            done(0);
            return;
        }
    }
    else if (rv != 0)
    {
        QMessageDialog::showError(
            translated(QT_TR_NOOP("Failed to import the Certificate. Login error (0x%1).")).arg(rv, 0, 16),
            overlayParent(), nullptr);
        done(0);
        return;
    }
    imported = false;
    running = true;
    const auto once = [this]
    {
        // The job runner may call this more than once, so each run replaces the overlay of the run
        // before.
        delete waitDialog;
        waitDialog = new QWaitDialog(translated(texts.waitText), overlayParent(), 1.0);
        beforeWorkerCall();
        worker->setSession(hSession);
        // Cleared before the job starts: a worker called directly runs dones inside queueImport,
        // and an overlay started after that would have no answer left to close it.
        answered = false;
        queueImport();
        // A worker in this thread has answered already.
        if (!answered)
            waitDialog->startExec();
    };
    if (jobRunner)
        jobRunner(hSession, once);
    else
        once();
    running = false;
    afterImport();
    // The worker's answer decides, whatever a slot event said meanwhile.
    done(imported ? 1 : 0);
}

void QImportDialogBase::setJobRunner(WorkerJobRunner runner)
{
    jobRunner = std::move(runner);
}

void QImportDialogBase::dones(int v)
{
    answered = true;
    imported = v != 0;
    if (waitDialog != nullptr)
        waitDialog->close();
    // An answer outside OK's import (a slot event's) ends the dialog; during it the import ends
    // once no login is to be asked for again.
    if (!running)
        done(imported ? 1 : 0);
}

void QImportDialogBase::slotsChanged(CK_ULONG slotID, int)
{
    // A slot ID of 0 for the session ends the dialog on an event of any slot; otherwise only an
    // event of the session's own slot does.
    const CK_SLOT_ID sessionSlot = pkcsManager->sessionSlotID(hSession);
    if (sessionSlot == 0 || sessionSlot == slotID)
        done(0);
}
