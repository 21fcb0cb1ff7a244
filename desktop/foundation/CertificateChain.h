// The certificates of one enrolment result: CA, root and end-user (or attribute)
// certificates, each list in the order they were added. Crosses threads by value.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>

class CertificateChain
{
  public:
    CertificateChain();

    bool caIsEmpty() const;
    bool rootIsEmpty() const;
    bool myIsEmpty() const;

    QList<QByteArray> getCertsCA_List() const;
    QList<QByteArray> getCertsROOT_List() const;
    QList<QByteArray> getCertsMY_List() const;

    // Each call appends one certificate.
    void setCertsCA_List(const QByteArray& certificate);
    void setCertsROOT_List(const QByteArray& certificate);
    void setCertsMY_List(const QByteArray& certificate);

  private:
    QList<QByteArray> certsCA;
    QList<QByteArray> certsROOT;
    QList<QByteArray> certsMY;
};

Q_DECLARE_METATYPE(CertificateChain)
