// The facts about the token in one slot as a two-column table, with copy, copy
// all and save; it closes when its slot reports an event.
#pragma once

#include "QBaseDialog.h"

#include "pkcs11.h"

#include <QByteArray>
#include <QDate>
#include <QString>

class QJavaCardManager;
class QPKCSManager;

namespace Ui
{
struct QShowTokenInfoDialog;
}

class QShowTokenInfoDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    QShowTokenInfoDialog(QPKCSManager* manager, QJavaCardManager* javaCard, CK_SLOT_ID slotID,
                         QWidget* parent);
    ~QShowTokenInfoDialog() override;

  signals:
    void updateMainStatus(QString text);

  private slots:
    void slotsChanged(CK_ULONG slotID, int status);
    QString getTokenModel(CK_TOKEN_INFO tokenInfo);
    void getAppletInfo();
    void contextMenuCopy();
    void contextMenuCopyAll();
    QString allInfoToText();
    CK_ULONG getRecycleCount(QString& recycle_count);
    CK_ULONG getSecureMessage(bool& secureMessaging);
    void on_saveButton_clicked();

  private:
    void updateData();
    void getPINObject();
    void addRow(const QString& name, const QString& value);

    QPKCSManager* pkcsManager;
    QJavaCardManager* javaCardManager;
    CK_SLOT_ID slotID;
    QByteArray readerName;
    QString appletVersion;
    int pinTimeout = -1;
    QDate pinLastChange;
    bool pinLastChangeKnown = false;
    int pinMaxTries = -1;
    int pinTriesLeft = -1;
    Ui::QShowTokenInfoDialog* form;
};
