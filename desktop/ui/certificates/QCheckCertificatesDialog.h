// The warning about certificates of the token cache that have expired or expire
// within 30 days, with the choice to stop warning about them.
#pragma once

#include "QBaseDialog.h"
#include "pkcs11.h"

#include <QList>

class QPKCSManager;
class QSystemCertificate;
class QTreeWidgetItem;

namespace Ui
{
struct QCheckCertificatesDialog;
}

class QCheckCertificatesDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    // `certificates` is read here only; an `ignoredCount` equal to its size starts
    // with the box checked.
    QCheckCertificatesDialog(QPKCSManager* manager, QList<QSystemCertificate*>* certificates,
                             int ignoredCount, QWidget* parent);
    ~QCheckCertificatesDialog() override;

  private slots:
    void on_viewCertificateButton_clicked();
    void on_certficatesTreeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void on_certficatesTreeWidget_itemDoubleClicked(QTreeWidgetItem* item, int column);
    void on_warningCheckBox_stateChanged(int state);
    void slotsChanged(CK_ULONG slotID, int status);

  private:
    QPKCSManager* manager;
    QList<QSystemCertificate*>* certificates;
    QTreeWidgetItem* currentItem = nullptr;
    Ui::QCheckCertificatesDialog* form;
};
