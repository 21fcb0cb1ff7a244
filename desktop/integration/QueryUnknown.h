// "Unknown Java Card": registers a card the library does not know by copying the
// entry of a known card, or writes the same entries as a registry file.
#pragma once

#include "QBaseDialog.h"
#include "QOSManager.h"
#include "Regwrapper.h"
#include "pkcs11.h"

#include <QByteArray>
#include <QStringList>

class QPKCSManager;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class QueryUnknown : public QBaseDialog
{
    Q_OBJECT

  public:
    QueryUnknown(QPKCSManager* manager, const QString& cardKey, CK_SLOT_ID slotID, QWidget* parent);
    ~QueryUnknown() override;

  signals:
    void updateMainStatus(QString status);

  private slots:
    void on_cancelButton_clicked();
    void on_okButton_clicked();
    void on_saveButton_clicked();
    void on_checkBox_stateChanged(int state);
    void fillComboBox();
    void on_copyButton_clicked();
    QString saveToFile();
    unsigned int registerInRegistry();
    QString tchar_to_qstring(const Regwrapper::TCHAR* str);
    const Regwrapper::TCHAR* qstring_to_tchar(QString str);

  private:
    bool askName();
    void showFailure(int outcome, const QString& path);

    QPKCSManager* manager;
    SmartCardInfo cardInfo;
    QStringList templates;
    bool legacy = false;
    QString cardKey;
    CK_SLOT_ID slotID;
    QByteArray converted;

    QLineEdit* CPLCToken;
    QPushButton* copyButton;
    QCheckBox* checkBox;
    QComboBox* comboBox;
    QPushButton* saveButton;
    QPushButton* okButton;
};
