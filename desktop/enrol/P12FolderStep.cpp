/*
 * Loops between a folder dialog and a discard question until one of them gives a final answer. The
 * chosen folder goes straight to the worker, while the password stays here until the caller or
 * again() hands it on and forgets it. After a failed store, again() shows the error, repeats
 * choose() and starts the new attempt.
 */
#include "P12FolderStep.h"

#include "Features.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "SelectFolderST.h"

#include <QCoreApplication>

namespace
{
const int logCategory = 14;
const char* const className = "P12FolderStep";
} // namespace

P12FolderStep::P12FolderStep(Features* worker, const QString& fileName, QWidget* dialogParent)
    : worker(worker), fileName(fileName), dialogParent(dialogParent)
{
}

P12FolderStep::~P12FolderStep()
{
    forgetPassword();
}

void P12FolderStep::forgetPassword()
{
    filePassword.clear();
}

bool P12FolderStep::choose()
{
    LogScope scope(logCategory, "choose", className);
    // A refused discard comes round to a new dialog, so folder and password are entered afresh.
    for (;;)
    {
        SelectFolderST dialog(fileName, dialogParent);
        if (dialog.exec() == 1)
        {
            // The worker is idle between its jobs: a direct call.
            worker->setFolderPath(dialog.getFolderPath());
            filePassword = dialog.getPassword();
            return true;
        }
        // The key exists nowhere else: one key press must not throw the certificate away.
        const QString question = QCoreApplication::translate(
            "P12FolderStep",
            "Your certificate was issued, but its private key exists only until it is saved. "
            "Without the PKCS#12 file the certificate cannot be used. Discard it?");
        if (QMessageDialog::showQuestion(question, dialogParent, nullptr) == 1)
        {
            if (logLevel() <= LOG_INFO)
                LogLine(LOG_INFO) << "The issued certificate and its key were discarded.";
            worker->clear();
            return false;
        }
    }
}

bool P12FolderStep::again(const QString& message)
{
    LogScope scope(logCategory, "again", className);
    QMessageDialog::showError(message, dialogParent, nullptr);
    if (!choose())
        return false;
    // Without a connection type the call is queued if the worker lives in another thread. Q_ARG's
    // value is copied then, so the password can be forgotten right after.
    QMetaObject::invokeMethod(worker, "storeCertificatesAgain", Q_ARG(QString, filePassword));
    forgetPassword();
    return true;
}
