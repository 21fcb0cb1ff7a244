// One PIN operation on a slot's token: change the user PIN, change the PUK, unlock
// the user PIN with the PUK, or replace a transport PIN. The current value once
// and the new one twice, checked as they are typed; a failure goes out as a text.
#pragma once

#include "FormKit.h"
#include "QBaseDialog.h"

#include "pkcs11.h"

#include <QPixmap>

class QLineEdit;
class QLabel;
class QPKCSManager;
class QZedkaBalloonTip;

namespace Ui
{
struct QChangeLoginDialog;
}

class QChangeLoginDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    enum Mode
    {
        ChangeUserPIN = 0,
        ChangePUK = 1,
        UnlockUserPIN = 2,
        ChangeTransportPIN = 3,
    };

    QChangeLoginDialog(QPKCSManager* manager, CK_SLOT_ID slot, int mode, QWidget* parent);
    ~QChangeLoginDialog() override;

    void done(int result) override;
    // The current value already known (a login just refused it as expired): typed for the user.
    void presetCurrentPIN(const QString& current);
    // The token left while the dialog read it (a box said so): nothing to show.
    bool tokenRemoved() const { return removed; }
    // The dialog closed because its token left or came back: the caller says so.
    bool closedBySlotEvent() const { return slotEvent; }

  signals:
    void messageError(QString text);

  public slots:
    void on_PINEdit_textEdited(QString PIN);
    void on_newPINEdit_textEdited(QString newPIN);
    void on_confirmNewPINEdit_textEdited(QString confirmNewPIN);
    void focusChanged(QWidget* old, QWidget* now);
    void on_okButton_clicked();
    void slotsChanged(CK_ULONG slotID, int status);
    void initialize();

  public:
    // Hide the balloon; no signal of the form drives them (as slots, the by-name
    // connection would warn about each).
    void on_PINEdit_lostFocus();
    void on_newPINEdit_lostFocus();
    void on_confirmNewPINEdit_lostFocus();

  private:
    bool removed = false;
    bool slotEvent = false;
    enum Field
    {
        First,
        Second,
        Third,
    };
    void updateButtonsState();
    bool withinLimits(const QString& text) const;
    // The field's check: the texts of what fails, trimmed; empty when it passes.
    QString fieldMessage(Field field, const QString& text) const;
    void checkField(Field field, const QString& text);
    // The operation's result; `pukAccepted` tells whether an unlock got past the PUK, so that its
    // failure names the PIN rather than the PUK.
    quint32 perform(const QString& current, const QString& next, bool* pukAccepted);
    // The box of an operation the card's removal cut short, naming what to try once it is back.
    QString removedText(quint32 rv) const;
    QWidget* boxParent();

    QPKCSManager* manager;
    CK_SLOT_ID slot;
    int mode;
    int maxPinLength = 15;
    int minPinLength = 4;
    int triesRemaining = -1;
    FormKit::CheckIcons icons;
    QZedkaBalloonTip* balloon = nullptr;
    Ui::QChangeLoginDialog* form;
};
