// How long a login with the user PIN lasts on a token: the user-PIN object's
// time-out, read and written in the caller's session; 20 to 1800 seconds, or none.
#pragma once

#include "FormKit.h"
#include "QBaseDialog.h"

#include "pkcs11.h"

#include <QPixmap>

class QPKCSManager;
class QZedkaBalloonTip;

namespace Ui
{
struct QAuthTimeOut;
}

class QAuthTimeOut : public QBaseDialog
{
    Q_OBJECT

  public:
    QAuthTimeOut(QPKCSManager* manager, CK_SESSION_HANDLE session, QWidget* parent);
    ~QAuthTimeOut() override;

    // A start that failed (its box shown) ends exec at once.
    int exec() override;

    void updateButtonsState();

  private slots:
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void on_timeoutEdit_textEdited(QString text);
    void on_checkBox_stateChanged(int state);
    void initialize();
    void slotsChanged(CK_ULONG slotID, int status);
    void getTimeOutValue();
    bool setTimeOutValue(int value);

  private:
    void closeWith(int result);
    void queryFailed(quint32 rv, const QString& what);
    QWidget* boxParent();

    QPKCSManager* manager;
    CK_SESSION_HANDLE session;
    CK_OBJECT_HANDLE pinObject = 0;
    bool constructing = true;
    bool closedEarly = false;
    FormKit::CheckIcons icons;
    QZedkaBalloonTip* balloonTip = nullptr;
    Ui::QAuthTimeOut* form;
};
