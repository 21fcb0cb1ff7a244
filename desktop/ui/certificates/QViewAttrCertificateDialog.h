// One attribute certificate of a token for its owner: version, serial, holder, issuer,
// validity, attributes and extensions, the certification path the token certificate
// cache yields for it, and Verify against its OCSP responder.
#pragma once

#include "QBaseDialog.h"

#include <QVector>

class QACertificate;
class QClipboard;
class QPKCSManager;
class QSystemACertificate;
class QSystemCertificate;
class QTreeWidgetItem;

namespace Ui
{
struct QViewAttrCertificateDialog;
}

class QViewAttrCertificateDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    // How fillpItemValue joins a pair of lists: 1 values only, anything else "name=value".
    enum FORMAT
    {
        NameAndValue = 0,
        ValueOnly = 1
    };
    Q_ENUM(FORMAT)

    // The chain additions of the path go to `record`'s attribute certificate; the path
    // itself is made of copies, so a token pulled while the viewer is open frees nothing
    // it reads.
    QViewAttrCertificateDialog(QPKCSManager* manager, QSystemACertificate* record, QWidget* parent);
    ~QViewAttrCertificateDialog() override;

    // 0 at once, without showing, when there was nothing to show.
    int exec() override;

  signals:
    void updateMainStatus(QString text);

  public slots:
    void on_saveButton_clicked();
    void onverifyButton_clicked();
    void on_generalInformationTreeWidget_itemExpanded(QTreeWidgetItem* pItem);
    void on_rootCertficatesTreeWidget_itemDoubleClicked(QTreeWidgetItem* pItem, int);
    void on_generalInformationTreeWidget_itemCollapsed(QTreeWidgetItem* pItem);
    void networkDestroyed();
    void completeReply(bool isRevoked, QString error);
    void fillAttribute(int nid);
    void replyError(QString error);
    QString fillpItemValue(QVector<QString>& names, QVector<QString>& values,
                           QViewAttrCertificateDialog::FORMAT format = NameAndValue);
    QString fillpItemValueOID(QVector<QString>& names, QVector<QString>& values,
                              QViewAttrCertificateDialog::FORMAT format = NameAndValue);
    QString getNameFromValue(QString nid);
    void contextMenuCopy();
    void contextMenuCopyAll();
    QString allInfoToText();

  private:
    void fillTreeWidget();
    void addNameGroup(const QString& title, const QVector<QString>& keys, const QVector<QString>& values);
    // The holder: its names, or the certificate it is named by and that certificate's subject
    // when a token or store zedka reads holds it.
    void addHolderGroup();
    void addAttributeRows();
    void clearLists();
    void addExtensionRows();
    void fillCertificationPath();
    QString joinValues(QVector<QString>& names, QVector<QString>& values, FORMAT format, bool mapValues);

    QPKCSManager* manager;
    QACertificate* certificate = nullptr;
    QSystemACertificate* record;
    QVector<QSystemCertificate*> certificationPath;
    QTreeWidgetItem* lastExpandedItem = nullptr;
    QObject* busyIndicator = nullptr;
    QVector<QString> valuesA, valuesB, namesA, namesB;
    QTreeWidgetItem* sectionItem = nullptr;
    QTreeWidgetItem* attributeItem = nullptr;
    Ui::QViewAttrCertificateDialog* form;
    QClipboard* clipboard = nullptr;
    bool nothingToShow = false;
};
