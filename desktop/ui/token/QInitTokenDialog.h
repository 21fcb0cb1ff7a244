// The token initialisation wizard: label, PUK and new PIN, and an optional folder
// of CA certificates, handed to the worker, which initialises, wipes or recycles the
// token while the wizard waits under its overlay.
#pragma once

#include "FormKit.h"
#include "QBaseDialog.h"

#include <QList>
#include <QPixmap>
#include <QStringList>

class Features;
class QShortcut;
class QWaitDialog;
class QZedkaBalloonTip;

namespace Ui
{
struct QInitTokenDialog;
}

class QInitTokenDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    enum Type
    {
        Initialize = 0,
        Wipe = 1,
        Recycle = 2,
    };

    QInitTokenDialog(int type, Features* worker, bool directToPinPage, QWidget* parent);
    ~QInitTokenDialog() override;

    // For the owner's tools and tests.
    int minimumLength() const { return minLength; }
    int maximumLength() const { return maxLength; }
    QString caFolder() const { return caCertificatePath; }
    QStringList caFiles() const { return caCertsFiles; }
    QWaitDialog* waitOverlay() const { return waitDialog; }

  private slots:
    void on_PUKEdit_textEdited(QString PUK);
    void on_confirmPUKEdit_textEdited(QString confirmPUK);
    void on_newPINEdit_textEdited(QString newPIN);
    void on_confirmNewPINEdit_textEdited(QString confirmNewPIN);
    void on_labelEdit_textEdited(QString label);
    void on_labelEdit_editingFinished();
    void on_PUKEdit_editingFinished();
    void on_newPINEdit_editingFinished();
    void on_confirmNewPINEdit_editingFinished();
    void on_confirmPUKEdit_editingFinished();
    void on_nextButton_clicked();
    void on_previousButton_clicked();
    void on_fileButton_clicked();
    void on_okButton_clicked();
    void tokenInfoPinValues(int min, int max);

  public slots:
    void focusChanged(QWidget* old, QWidget* now);
    void on_fileEdit_textEdited(QString text);
    void onDelete();
    void dones(int v);
    void messageDialogString(QString msg, QString arg);
    void messageDialogQuint32(QString msg, uint arg);
    void setModel(QString msg);
    void setTextInLabelToken(QString label);

  protected:
    // Escape cancels as the Cancel button does; Return presses no default button.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void updateButtonsState();
    void updatePage();
    // Runs the checks of row `field` of the validation table on `text`.
    void validate(int field, const QString& text);
    void handOverCAFiles();

    Ui::QInitTokenDialog* form;
    Features* worker;
    int type = Initialize;
    int minLength = 4;
    int maxLength = 15;
    QZedkaBalloonTip* balloon = nullptr;
    QWaitDialog* waitDialog = nullptr;
    FormKit::CheckIcons icons;
    QString caCertificatePath;
    QStringList caCertsFiles;
    QList<QShortcut*> shortcuts;
};
