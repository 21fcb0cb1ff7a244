// What the test server keeps of each request: a line in the request log and the
// request and reply bodies in numbered files, passwords masked in both.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace enrolserver
{
struct RequestRecord
{
    QString action = QStringLiteral("-");
    QString reqid;
    int status = 0; // 0: never answered
    QByteArray contentType;
    QByteArray soapAction;
    QByteArray acceptEncoding;
    QByteArray request;
    QByteArray reply;
    bool answered = true;
};

// The body with the text of every password element replaced by asterisks.
QByteArray maskPasswords(const QByteArray& body);

class RequestRecords
{
  public:
    // Starts an empty requests folder, and an empty log when logPath is not empty.
    bool open(const QString& folder, const QString& logPath, QString* error);
    void add(const RequestRecord& record);

  private:
    QString folder;
    QFile log;
    int count = 0;
};
} // namespace enrolserver
