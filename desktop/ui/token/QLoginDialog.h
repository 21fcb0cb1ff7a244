// Logs a session in as the user: the PIN checked against the token's limits while
// it is typed, the tries left shown when the token says they are few, and a box
// for each failed login.
#pragma once

#include "FormKit.h"
#include "QBaseDialog.h"

#include "pkcs11.h"

#include <QPixmap>

class QPKCSManager;
class QZedkaBalloonTip;

namespace Ui
{
struct QLoginDialog;
}

class QLoginDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    QLoginDialog(QPKCSManager* manager, CK_SESSION_HANDLE session, QWidget* parent);
    ~QLoginDialog() override;

    // A close asked for while the dialog was being built ends exec at once.
    int exec() override;
    void done(int result) override;

    bool isTokenLocked();
    bool isTokenWorking();

    // The session's login ended under the program (the token answered CKR_USER_NOT_LOGGED_IN,
    // for example after another program changed the PIN): the dialog says so above the PIN.
    void setLoginEnded();
    // The same when the login went with the token, which left the reader and is back.
    void setTokenRemoved();
    static QString tokenRemovedText();
    // Why: the sentence the dialog and the boxes about an ended login share.
    static QString loginEndedText();
    // The box for a login that ended where no PIN can be asked for at once.
    static QString loginEndedAdvice();

  public slots:
    void on_PINEdit_textEdited(QString PIN);
    void on_okButton_clicked();
    void slotsChanged(CK_ULONG slotID, int status);
    void initialize();
    void on_cancelButton_clicked();

  private:
    void updateButtonsState();
    void closeWith(int result);
    QWidget* boxParent();
    // The change dialog for a PIN the token wants replaced, its current field filled with
    // the PIN just typed; a change leads to one login with the new PIN, anything else ends.
    void changeExpiredPin(const QString& typed);
    // What a blocked PIN leaves the user: the PUK under Manage PIN/PUK, or, where the card has
    // no PUK, its PUK is blocked too or cannot be used here, its issuer. `code` is the login's
    // answer, 0 before any login.
    QString blockedText(quint32 code);

    QPKCSManager* manager;
    CK_SESSION_HANDLE session;
    CK_SLOT_ID slot = 0;
    int maxPinLength = 15;
    int minPinLength = 4;
    CK_FLAGS tokenFlags = 0xFFFFFFFF;
    int triesRemaining = 0;
    bool triesKnown = false;
    bool followingSlots = false;
    bool constructing = true;
    bool closedEarly = false;
    bool finished = false;
    bool loginEnded = false;
    bool tokenCameBack = false;
    FormKit::CheckIcons icons;
    QZedkaBalloonTip* balloon = nullptr;
    Ui::QLoginDialog* form;
};
