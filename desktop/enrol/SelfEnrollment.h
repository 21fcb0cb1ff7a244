// The first dialog of a self-enrolment or a renewal: the order's request identifier
// and password, cleaned and checked while typed; OK finds the server for the
// identifier's prefix and fetches the order's personal data from it.
#pragma once

#include "FormKit.h"
#include "QBaseDialog.h"

#include "CertificateChain.h"
#include "DataRequestMessage.h"
#include "NetworkManager.h"

#include <QPixmap>
#include <QPointer>
#include <QString>

class Features;
class QWaitDialog;
class QZedkaBalloonTip;

namespace Ui
{
struct SelfEnrollment;
}

class SelfEnrollment : public QBaseDialog
{
    Q_OBJECT

  public:
    SelfEnrollment(Features* worker, QWidget* parent);
    ~SelfEnrollment() override;

    // What the identifier's prefix asked for.
    enum Mode
    {
        NoMode = 0,
        CertificateMode = 1,
        AttributeCertificateMode = 2,
    };

    // Read after exec() returned 1.
    Mode getMode() const { return mode; }
    QString getServerUrl() const { return serverUrl; }
    QString getPassword() const;
    PersonalData getPersonalData() const;
    // Always empty: attribute certificates are never synchronised here.
    CertificateChain getCertificateChain() const { return CertificateChain(); }

    // For tests and tools: what the edits made of the identifier.
    QString requestIdentifier() const { return orderID; }
    bool hasValidFormat() const { return formatOk; }
    NetworkManager* serverClient() const { return client; }

  public slots:
    void completeReply();

  protected:
    // Escape while the request runs would leave the reply without a dialog.
    void reject() override;

  private slots:
    void closeWindow();
    void on_okButton_clicked();
    void on_cancelButton_clicked();
    void replyError(QString error);
    void networkDestroyed();
    void on_reqId_textEdited(QString text);
    void on_password_textEdited(QString password);
    void isNecessaryHifen(QString str);

  private:
    void updateButtonsState();
    void requestPersonalData();
    void refuseAttributeCertificateSync();
    void showRequestError();
    void finishRequest(int result);

    Features* worker;
    QString orderID;
    bool formatOk = false;
    QString serverUrl;
    Mode mode = NoMode;
    QPointer<NetworkManager> client;
    bool waiting = false;
    FormKit::CheckIcons icons;
    QZedkaBalloonTip* balloon = nullptr;
    QWaitDialog* busy = nullptr;
    Ui::SelfEnrollment* form;
};
