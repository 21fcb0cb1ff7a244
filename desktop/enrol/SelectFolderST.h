// Asks where a new PKCS#12 file goes and for the password that protects it. The
// caller names the file; only a folder the user may write that has no entry of
// that name is taken. The dialog writes nothing itself.
#pragma once

#include "QBaseDialog.h"

#include "FormKit.h"

#include <QFile>

class QZedkaBalloonTip;

namespace Ui
{
struct SelectFolderST;
}

class SelectFolderST : public QBaseDialog
{
    Q_OBJECT

  public:
    SelectFolderST(const QString& fileName, QWidget* parent);
    ~SelectFolderST() override;

    QString getFolderPath() const;
    QString getPassword() const;

  private slots:
    void on_fileButton_clicked();
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void on_fileEdit_textEdited(QString arg1);
    void on_newPassword_textEdited(QString pass);
    void on_confirmPassword_textEdited(QString pass);
    void focusChanged(QWidget* old, QWidget* now);

  private:
    void updateButtonsState();
    QString lengthMessage(const QString& pass) const;

    QString fileName;
    QString folderPath;
    QFile file;
    QString chooserCaption;
    int minPasswordLength = 4;
    int maxPasswordLength = 18;
    QZedkaBalloonTip* balloonTip = nullptr;
    FormKit::CheckIcons icons;
    Ui::SelectFolderST* form;
};
