// What the certificate and digital-ID import dialogs share: the file chooser, the
// read-only file field, the login step, the worker job under a wait overlay and
// the slot events of the session's token.
#pragma once

#include "FormKit.h"
#include "QBaseDialog.h"

#include "WorkerJobRunner.h"
#include "pkcs11.h"

class Features;
class QCheckBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMargins;
class QPKCSManager;
class QPushButton;
class QVBoxLayout;
class QWaitDialog;

// What a chooser and the wait overlay of one import dialog say (the filter is not translated).
struct ImportTexts
{
    const char* chooserCaption;
    const char* chooserFilter;
    const char* waitText;
};

class QImportDialogBase : public QBaseDialog
{
    Q_OBJECT

  public:
    ~QImportDialogBase() override;

    QString chosenFile() const { return filePath; }
    // The window's road for writes: a login ended under the import is asked for again in place.
    void setJobRunner(WorkerJobRunner runner);

  public slots:
    void on_fileButton_clicked();
    void on_okButton_clicked();
    void slotsChanged(CK_ULONG slotID, int status);
    void on_fileEdit_textEdited(QString arg1);
    void dones(int v);

  protected:
    QImportDialogBase(const ImportTexts& texts, Features* worker, QPKCSManager* manager,
                      CK_SESSION_HANDLE session, QWidget* parent);

    // The form's shared fields, once it is built.
    void prepareFileRow(QWidget* fileButton, QLineEdit* fileEdit, QCheckBox* importCACheckBox);
    void followWorkerAndSlots();
    // Where boxes and overlays go while this dialog is hidden.
    QWidget* overlayParent();

    virtual void updateButtonsState() = 0;
    // Log lines of the import's steps; nothing by default.
    virtual void beforeLoginCheck() {}
    virtual void beforeLoginDialog() {}
    virtual void beforeWorkerCall() {}
    // Invokes the worker's slot by name (queued to its thread).
    virtual void queueImport() = 0;
    // OK's import is over, run again after a new login or not.
    virtual void afterImport() {}

    QString translated(const char* text) const;

    QString filePath;
    QPKCSManager* pkcsManager;
    CK_SESSION_HANDLE hSession;
    Features* worker;
    QWaitDialog* waitDialog = nullptr;

  private:
    ImportTexts texts;
    QLineEdit* fileField = nullptr;
    bool answered = false;
    bool imported = false;
    // OK's import runs, perhaps again after a new login.
    bool running = false;
    WorkerJobRunner jobRunner;
};
