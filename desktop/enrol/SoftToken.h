// One software self-enrolment from start to end: the worker makes the key and the
// request, the server issues the certificates, and the worker writes them with the key
// into a PKCS #12 file in a folder the user chooses.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class Features;
class NetworkManager;
class P12FolderStep;
class QWaitDialog;
class QWidget;

class SoftToken : public QObject
{
    Q_OBJECT

  public:
    SoftToken(Features* features, QWaitDialog* waitDialog, QString serverUrl, QObject* parent);
    ~SoftToken() override;

  signals:
    void closeThis();
    void messageError(QString error);

  public slots:
    // Returns when the wait dialog closes: every later step runs inside it.
    void initialize();
    void sendP10(QByteArray p10, QString orderID);
    void buildCertificates();
    void replyError(QString error);
    void closeThisWindow();

  private slots:
    void storeFailed(QString message);

  private:
    QWidget* window() const;
    void showWaitMessage(const QString& message);
    bool askCertificatePassword(QString* password);

    Features* features;
    // The window's dialog goes with the window's job, which may end before this run.
    QPointer<QWaitDialog> waitDialog;
    QString serverUrl;
    NetworkManager* networkManager = nullptr;
    std::unique_ptr<P12FolderStep> folderStep;
};
