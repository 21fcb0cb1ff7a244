// The system certificate store: on this platform the token certificate cache serves it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QVector>

class QPKCSManager;
class QSystemCertificate;

namespace SystemCertificates
{
quint32 enumerateSystemCertificates(QList<QSystemCertificate*>* list, QPKCSManager* manager);
quint32 enumerateSystemCACertificates(const QByteArray& identifier, QVector<QSystemCertificate*>& list,
                                      QPKCSManager* manager);
} // namespace SystemCertificates
