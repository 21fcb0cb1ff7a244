// One item of an enrolment order's personal data as the server sends it: a
// plain value, copied freely; lists of them go to the worker by direct call.
#pragma once

#include <QList>
#include <QString>

class DataRequestMessage
{
  public:
    QString getKey() const { return key; }
    void setKey(const QString& value) { key = value; }
    QString getTitle() const { return title; }
    void setTitle(const QString& value) { title = value; }
    QString getName() const { return name; }
    void setName(const QString& value) { name = value; }
    QString getType() const { return type; }
    void setType(const QString& value) { type = value; }
    bool isHidden() const { return hidden; }
    void setHidden(bool value) { hidden = value; }
    QString getValue() const { return value_; }
    void setValue(const QString& value) { value_ = value; }
    bool isSan() const { return san; }
    void setSan(bool value) { san = value; }
    QString getEncoding() const { return encoding; }
    void setEncoding(const QString& value) { encoding = value; }
    bool isCertificate() const { return certificate; }
    void setCertificate(bool value) { certificate = value; }
    bool isDocToSign() const { return docToSign; }
    void setDocToSign(bool value) { docToSign = value; }

  private:
    QString key;
    QString title;
    QString name;
    QString type;
    bool hidden = false;
    QString value_;
    bool san = false;
    QString encoding;
    bool certificate = false;
    bool docToSign = false;
};

// An order's production status ("qobProductionstatus") as the client reads it; the
// server may send other numbers, which take none of these branches.
namespace OrderStatus
{
enum Value
{
    NotYetAvailable = 0,
    KeyPairSent = 1,
    Ready = 2,
    KeyPairExpected = 3,
    Revoked = 4,
};
} // namespace OrderStatus

// One order as the server returned it: the request identifier and its items in reply order.
class PersonalData
{
  public:
    QString getOrderID() const { return orderID; }
    void setOrderID(const QString& value) { orderID = value; }
    QList<DataRequestMessage> getItems() const { return items; }
    void setItems(const QList<DataRequestMessage>& value) { items = value; }
    // The value of the first item of that name (any letter case); null when none has it.
    QString valueOf(const QString& name) const
    {
        for (const DataRequestMessage& item : items)
            if (item.getName().compare(name, Qt::CaseInsensitive) == 0)
                return item.getValue();
        return QString();
    }

  private:
    QString orderID;
    QList<DataRequestMessage> items;
};
