/*
 * Holds the certificates of one result in three independent lists and traces each access to the
 * log. The setters add to a list instead of replacing it, so a chain is built by calling one once
 * per certificate. The getters return the whole list by value, so changing the result leaves the
 * object as it was.
 */
#include "CertificateChain.h"

#include "Log.h"

namespace
{
const int logCategory = 2;

// Returns the list unchanged, so that a getter can log its size and return it in one expression.
QList<QByteArray> logged(const QList<QByteArray>& list, const char* which)
{
    // The level is tested first so that the message is not put together when debug lines are off.
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << (QByteArray("The list of ") + which + " certificates has ").constData()
                           << list.size() << " certificate(s)";
    return list;
}

// The bytes are stored as given: nothing is parsed, and empty or repeated certificates are added
// like others.
void append(QList<QByteArray>& list, const QByteArray& certificate, const char* sizeText)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << sizeText << certificate.size();
    list.append(certificate);
}
} // namespace

CertificateChain::CertificateChain()
{
    LogScope scope(logCategory, "CertificateChain", "");
    certsCA.clear();
    certsROOT.clear();
    certsMY.clear();
}

bool CertificateChain::caIsEmpty() const
{
    LogScope scope(logCategory, "caIsEmpty", "");
    return certsCA.isEmpty();
}

bool CertificateChain::rootIsEmpty() const
{
    LogScope scope(logCategory, "rootIsEmpty", "");
    return certsROOT.isEmpty();
}

bool CertificateChain::myIsEmpty() const
{
    LogScope scope(logCategory, "myIsEmpty", "");
    return certsMY.isEmpty();
}

QList<QByteArray> CertificateChain::getCertsCA_List() const
{
    LogScope scope(logCategory, "getCertsCA_List", "");
    return logged(certsCA, "CA");
}

QList<QByteArray> CertificateChain::getCertsROOT_List() const
{
    LogScope scope(logCategory, "getCertsROOT_List", "");
    return logged(certsROOT, "ROOT");
}

QList<QByteArray> CertificateChain::getCertsMY_List() const
{
    LogScope scope(logCategory, "getCertsMY_List", "");
    return logged(certsMY, "MY");
}

void CertificateChain::setCertsCA_List(const QByteArray& certificate)
{
    LogScope scope(logCategory, "setCertsCA_List", "");
    append(certsCA, certificate, "Size of the CA certificate = ");
}

void CertificateChain::setCertsROOT_List(const QByteArray& certificate)
{
    LogScope scope(logCategory, "setCertsROOT_List", "");
    append(certsROOT, certificate, "Size of the ROOT certificate = ");
}

void CertificateChain::setCertsMY_List(const QByteArray& certificate)
{
    LogScope scope(logCategory, "setCertsMY_List", "");
    append(certsMY, certificate, "Size of the MY certificate = ");
}
