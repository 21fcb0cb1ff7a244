// The probe's CMS, CRMF and PKCS #10 commands over the request library.
#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTextStream>

#include <functional>
#include <string>

// Options of the CMS commands.
struct CmsOptions
{
    int type = 2;
    bool detached = false;
    bool withSigningTime = false;
    qint64 signingTime = 0;
};

// Reads "--type N", "--signing-time EPOCH" and "--detached" (those allowed) from args; false for
// anything else.
bool parseCmsOptions(const QStringList& args, bool allowTypeAndDetached, CmsOptions* options);

// The renewal's order over content: content, SignedData, one signer with signed attributes,
// the data to sign handed to sign (empty answer: signing failed), signature, signer, certificate,
// ContentInfo into fileName. Prints "signer type=<n> <name>" and "cms <bytes> bytes"; a builder
// error prints "error <text>" and gives 0x5.
quint32 writeCms(const QByteArray& content, const CmsOptions& options, const std::string& certificateDer,
                 const QString& signerName,
                 const std::function<quint32(const std::string&, std::string*)>& sign,
                 const QString& fileName, QTextStream& out);

// "digitalid FILE PASSWORD --cms IN OUT [--signing-time EPOCH]", "crmf ...", "p10 ...": false when
// args is none of them (or malformed); otherwise the command ran and *rv holds its result.
bool runRequestCommand(const QStringList& args, QTextStream& out, quint32* rv);
