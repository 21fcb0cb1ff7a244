// "Synchronize with Quandel": a holder number checked while it is typed, and the reply
// slots of a synchronisation request to the card-management server.
#pragma once

#include "FormKit.h"
#include "QBaseDialog.h"

#include <QPixmap>

class QWaitDialog;
class QZedkaBalloonTip;

namespace Ui
{
struct AttributeCertificateDialog;
}

class AttributeCertificateDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    // `context` is kept for the request's owner; the dialog does not read it.
    AttributeCertificateDialog(void* context, QWidget* parent);
    ~AttributeCertificateDialog() override;

  public slots:
    void on_cancelButton_clicked();
    void on_okButton_clicked();
    void on_holderText_textEdited(QString holder);
    void replyError(QString error);
    void networkDestroyed();
    void completeReply();

  private:
    QZedkaBalloonTip* balloon = nullptr;
    FormKit::CheckIcons icons;
    Ui::AttributeCertificateDialog* form;
    QWaitDialog* waitDialog = nullptr;
    void* context;
};
