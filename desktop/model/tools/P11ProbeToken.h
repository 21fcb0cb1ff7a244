// The probe's token-information, Java Card and certificate-cache commands.
#pragma once

#include <QStringList>
#include <QTextStream>

class QJavaCardManager;
class QPKCSManager;

// "tokeninfo SLOT", "jc SLOT", "recycle SLOT", "cache [--chain SHA1]". False when `args` is none of
// them (or malformed); otherwise the command ran and `*rv` holds its result.
bool runTokenCommand(QPKCSManager& manager, QJavaCardManager* javaCard, const QStringList& args,
                     QTextStream& out, quint32* rv);
