// Lets the user pick one of the tokens in the readers; in the session mode it
// also opens a session on the chosen token and makes sure the user is logged in.
#pragma once

#include "QBaseDialog.h"

#include "pkcs11.h"

class QPKCSManager;

namespace Ui
{
struct QSelectTokenDialog;
}

class QSelectTokenDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    QSelectTokenDialog(QPKCSManager* manager, bool listUninitialized, bool openSession, QWidget* parent);
    ~QSelectTokenDialog() override;

    int nReadyTokens();
    CK_SLOT_ID getSelectedSlotID();
    // A new session on the chosen token, for the caller to keep.
    CK_SESSION_HANDLE getSelectedHSession();
    bool getObjectPIN(CK_SESSION_HANDLE session);
    bool doTokenLogin();

    void done(int result) override;

  private slots:
    void slotsChanged(CK_ULONG slotID, int status);
    void on_okButton_clicked();

  private:
    void fillTokens();
    CK_SESSION_HANDLE openSelectedSession();
    void closeOwnSession();

    QPKCSManager* pkcsManager;
    CK_SESSION_HANDLE hSession = 0;
    // hSession was opened here and no caller has it yet: the dialog closes it.
    bool ownSession = false;
    bool withSession;
    bool withUninitialized;
    Ui::QSelectTokenDialog* form;
};
