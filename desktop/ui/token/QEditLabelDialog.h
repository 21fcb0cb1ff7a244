// Changes the label of one token object: the worker writes it in its own
// thread while a wait overlay is up; a slot event of the token closes the dialog.
#pragma once

#include "QBaseDialog.h"

#include "WorkerJobRunner.h"
#include "pkcs11.h"

class Features;
class QPKCSManager;
class QWaitDialog;

namespace Ui
{
struct QEditLabelDialog;
}

class QEditLabelDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    QEditLabelDialog(Features* worker, QPKCSManager* tokenManager, CK_SESSION_HANDLE session,
                     CK_OBJECT_HANDLE object, QWidget* parent);
    ~QEditLabelDialog() override;

    void done(int result) override;
    // The window's road for writes: a login ended under the write is asked for again in place.
    void setJobRunner(WorkerJobRunner runner);

  public slots:
    void on_okButton_clicked();
    void dones(int v);
    void slotsChanged(CK_ULONG slotID, int status);

  private:
    void writeOnce(const CK_ATTRIBUTE& attribute);

    QPKCSManager* pkcsManager;
    CK_SESSION_HANDLE hSession;
    CK_OBJECT_HANDLE hObject;
    Ui::QEditLabelDialog* form;
    Features* worker;
    QWaitDialog* waitDialog = nullptr;
    // The worker has answered the running write.
    bool answered = true;
    bool written = false;
    // OK's write runs, perhaps again after a new login.
    bool running = false;
    bool ended = false;
    WorkerJobRunner jobRunner;
};
