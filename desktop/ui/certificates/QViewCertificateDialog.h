// One X.509 certificate for the token owner: its general information, its
// certification path from the token certificate cache, Verify and Save to File.
#pragma once

#include "QBaseDialog.h"

#include <QVector>

class QCertificate;
class QClipboard;
class QPKCSManager;
class QSystemCertificate;
class QTreeWidgetItem;

namespace Ui
{
struct QViewCertificateDialog;
}

class QViewCertificateDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    // The dialog works on copies of `record` and of its path's cached records, so a
    // token pulled while it is open frees nothing it reads.
    QViewCertificateDialog(QPKCSManager* manager, QSystemCertificate* record, QWidget* parent);
    ~QViewCertificateDialog() override;

  signals:
    void updateMainStatus(QString text);

  private slots:
    void on_saveButton_clicked();
    void on_rootCertficatesTreeWidget_itemDoubleClicked(QTreeWidgetItem* item, int column);
    void on_generalInformationTreeWidget_itemExpanded(QTreeWidgetItem* item);
    void onverifyButton_clicked();
    void contextMenuCopy();
    void contextMenuCopyAll();
    QString allInfoToText();

  private:
    void fillGeneralInformation(const QCertificate& certificate, int daysToExpire);
    void fillCertificationPath();

    QPKCSManager* manager;
    QSystemCertificate* record = nullptr;
    QVector<QSystemCertificate*> certificationPath;
    QTreeWidgetItem* lastExpandedItem = nullptr;
    QClipboard* clipboard = nullptr;
    Ui::QViewCertificateDialog* form;
};
