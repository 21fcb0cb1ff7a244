// The probe's certificate commands: a token's certificate objects, a certificate
// file, a digital-ID file (and a signature made with it).
#pragma once

#include "QPKCSManager.h"

#include <QStringList>
#include <QTextStream>

quint32 probeTokenCertificates(QPKCSManager& manager, CK_SLOT_ID slot, const QString* pin, QTextStream& out);
quint32 probeCertificateFile(const QString& fileName, QTextStream& out);
// args: FILE PASSWORD [--sign IN OUT]; false when they do not fit.
bool probeDigitalID(const QStringList& args, QTextStream& out, quint32* rv);
