// Installs the token library into Firefox, or removes it, for the browsers found.
#pragma once

#include "QBaseDialog.h"

#include <QMap>
#include <QModelIndex>

namespace Ui
{
struct QInstallFirefoxDialog;
}

class QInstallFirefoxDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    explicit QInstallFirefoxDialog(QWidget* parent);
    ~QInstallFirefoxDialog() override;

  private slots:
    void on_treeWidget_clicked(QModelIndex index);
    void on_treeWidget_doubleClicked(QModelIndex index);
    void on_installButton_clicked();
    void on_uninstallButton_clicked();

  private:
    void installSelectedBrowser();
    void uninstallSelectedBrowser();
    void changeSelectedBrowser(bool install);
    // Returns false after showing its own error box; callers must not report again.
    bool selectedBrowser(QString& name, QString& path);

    Ui::QInstallFirefoxDialog* ui;
    // Row last clicked. The buttons stay disabled until a click sets it, so the initial 0 is not
    // acted on.
    int selectedRow = 0;
    // Browser name, as shown in the list, to its path.
    QMap<QString, QString> browsers;
};
