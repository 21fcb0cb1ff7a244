// zedka-enrolprobe: sends one request to the enrolment server as zedka does and
// prints every signal of the client as a tab-separated line.
#include "Log.h"
#include "NetworkManager.h"
#include "SoapRequestBuilder.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

#include <openssl/bio.h>
#include <openssl/x509.h>

namespace
{
// The words listed after an action must match the count its branch in buildRequest passes to
// needs(): five for validate-token, six for import-pkcs10.
const char usageText[] =
    "usage: zedka-enrolprobe --url URL [--timeout MS] [--log debug] ACTION ARGS...\n"
    "       zedka-enrolprobe envelope ACTION ARGS...\n"
    "       zedka-enrolprobe cas\n"
    "  get-request-data REQID PASSPHRASE | validate-token REQID PASSPHRASE SERIAL MODEL MANUFACTURER |\n"
    "  associate-key-pair REQID PASSPHRASE KEYPAIRID | define-password REQID PASSPHRASE NEWPASSPHRASE EMAIL "
    "|\n"
    "  validate-term REQID PASSPHRASE CMSFILE | import-pkcs10 REQID PERSOPASSPHRASE CSRFILE SERIAL MODEL "
    "MANUFACTURER\n";

// Returns 2 so that main can write "return usage(...)"; 0 and 1 stay reserved for the outcome of a
// request. The text goes to stderr, which keeps stdout for the tab-separated records.
int usage(const QString& problem = QString())
{
    if (!problem.isEmpty())
        std::fprintf(stderr, "zedka-enrolprobe: %s\n", problem.toLocal8Bit().constData());
    std::fputs(usageText, stderr);
    return 2;
}

// Each call writes one record. Line breaks are replaced after the fields are joined, so a
// multi-line error text still takes up a single line, with a backslash and an n where each break
// was.
void print(const QStringList& fields)
{
    QString line = fields.join(QLatin1Char('\t'));
    line.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    // Output to a pipe is block-buffered, so without the flush a reading script would see the
    // records only when the buffer fills or the program ends.
    std::fflush(stdout);
}

// Only a failed open gives false, and then bytes is left untouched; an empty file succeeds with
// empty bytes.
bool readFile(const QString& path, QByteArray* bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    return true;
}

// The DER of a PEM file, or the file as it is.
QByteArray derOf(const QByteArray& bytes)
{
    // Any label between the dashes is accepted. The body may span lines, because the negated class
    // also matches line breaks, and it ends at the first hyphen, which is not in the standard
    // base64 alphabet. Only the first block of a file is used.
    static const QRegularExpression pem(QStringLiteral("-----BEGIN [^-]+-----([^-]*)-----END"));
    // Latin-1 maps every byte to one character, so binary DER can be searched too without a
    // decoding error.
    const QRegularExpressionMatch match = pem.match(QString::fromLatin1(bytes));
    // fromBase64 skips characters outside the alphabet, which removes the line breaks of the PEM
    // body.
    return match.hasMatch() ? QByteArray::fromBase64(match.captured(1).toLatin1()) : bytes;
}

// What buildRequest hands to main: the three values the NetworkManager constructor takes besides
// the address. The default type only holds until an action branch sets its own.
struct Request
{
    SoapRequestType type = SoapRequestType::GetRequestData;
    QString orderID;
    QByteArray envelope;
};

// The envelope of the action; false (with a message) when the arguments do not fit.
bool buildRequest(const QStringList& args, Request* request, QString* problem)
{
    // value(0) gives an empty string for an empty list, which ends in the "no action" message
    // below.
    const QString action = args.value(0);
    // The action itself is not counted. With no arguments at all this is -1, but then no action
    // matches and needs() is not reached.
    const int count = args.size() - 1;
    // Every branch calls this before it indexes args, since args[n] beyond the end is invalid. The
    // count must be exact: validate-token with four arguments sets "validate-token takes 5
    // arguments" and fails.
    auto needs = [&](int n)
    {
        if (count == n)
            return true;
        *problem = QStringLiteral("%1 takes %2 arguments").arg(action).arg(n);
        return false;
    };
    SoapRequestBuilder builder;
    // Read before the count is checked, hence value(1), which gives an empty string when the
    // argument is absent.
    request->orderID = args.value(1);
    if (action == QLatin1String("get-request-data"))
    {
        if (!needs(2))
            return false;
        request->type = SoapRequestType::GetRequestData;
        request->envelope = builder.getRequestData(args[1], args[2]);
    }
    else if (action == QLatin1String("validate-token"))
    {
        if (!needs(5))
            return false;
        request->type = SoapRequestType::ValidateToken;
        request->envelope = builder.validateToken(args[1], args[2], args[3], args[4], args[5]);
    }
    else if (action == QLatin1String("associate-key-pair"))
    {
        if (!needs(3))
            return false;
        request->type = SoapRequestType::AssociateKeyPair;
        request->envelope = builder.associateKeyPair(args[1], args[2], args[3].toUtf8());
    }
    else if (action == QLatin1String("define-password"))
    {
        if (!needs(4))
            return false;
        request->type = SoapRequestType::DefinePasswordAndEmail;
        request->envelope = builder.definePasswordAndEmail(args[1], args[2], args[3], args[4]);
    }
    else if (action == QLatin1String("validate-term"))
    {
        QByteArray cms;
        if (!needs(3))
            return false;
        if (!readFile(args[3], &cms))
        {
            *problem = QStringLiteral("cannot read ") + args[3];
            return false;
        }
        request->type = SoapRequestType::ValidateSignatureTerm;
        // The CMS file is passed on byte for byte, whereas the CSR below goes through derOf first.
        request->envelope = builder.validateSignatureTerm(args[1], args[2], cms);
    }
    else if (action == QLatin1String("import-pkcs10"))
    {
        QByteArray csr;
        if (!needs(6))
            return false;
        if (!readFile(args[3], &csr))
        {
            *problem = QStringLiteral("cannot read ") + args[3];
            return false;
        }
        request->type = SoapRequestType::ImportPKCS10;
        // A PEM and a DER request file both end up as the base64 of the DER, without armour or
        // line breaks. The builder takes the request first and the identifiers after it, so
        // args[3], the file name, is skipped in the list.
        request->envelope =
            builder.importPKCS10(derOf(csr).toBase64(), args[1], args[2], args[4], args[5], args[6]);
    }
    else
    {
        *problem =
            action.isEmpty() ? QStringLiteral("no action") : QStringLiteral("unknown action ") + action;
        return false;
    }
    return true;
}

// Letters are added in the fixed order c, s, d, h, so an item that is both SAN and hidden gives
// "sh". The "-" keeps the column from being empty when no flag is set.
QString flagsOf(const DataRequestMessage& item)
{
    QString flags;
    if (item.isCertificate())
        flags += QLatin1Char('c');
    if (item.isSan())
        flags += QLatin1Char('s');
    if (item.isDocToSign())
        flags += QLatin1Char('d');
    if (item.isHidden())
        flags += QLatin1Char('h');
    return flags.isEmpty() ? QStringLiteral("-") : flags;
}

// Prints one CERT record for each entry, tagged with the name of the list it came from.
void printCertificates(const char* list, const QList<QByteArray>& certificates)
{
    for (const QByteArray& text : certificates)
    {
        // The entries are base64 text, and what they decode to may be DER or PEM again; derOf
        // reduces both to DER.
        const QByteArray der = derOf(QByteArray::fromBase64(text));
        const QSslCertificate certificate(der, QSsl::Der);
        // The hash is taken over the DER bytes, so it equals the certificate's usual SHA-1
        // fingerprint. It is printed even when the bytes do not parse as a certificate, in which
        // case the name column is empty. Several common names are joined with a comma.
        print({QStringLiteral("CERT"), QLatin1String(list),
               QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha1).toHex()),
               certificate.subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", "))});
    }
}
// The subject as openssl prints it ("C = BR, O = ..., CN = ..."), in the certificate's own order.
QString subjectOf(const QSslCertificate& certificate)
{
    const QByteArray der = certificate.toDer();
    // d2i_X509 advances the pointer it is given, so it gets this separate variable. The bytes
    // belong to der, which has to stay alive during the parse.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    X509* x509 = d2i_X509(nullptr, &bytes, der.size());
    BIO* out = BIO_new(BIO_s_mem());
    QString text;
    // ASN1_STRFLGS_ESC_MSB is taken out of the one-line format so that bytes above 127 are written
    // as they are. With it, accented letters would come out as backslash escapes instead of the
    // UTF-8 decoded below.
    if (x509 != nullptr && out != nullptr &&
        X509_NAME_print_ex(out, X509_get_subject_name(x509), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) >= 0)
    {
        char* data = nullptr;
        // The data pointer refers to memory owned by the BIO and is not null-terminated, so the
        // length is needed and the text must be copied before BIO_free.
        const long length = BIO_get_mem_data(out, &data);
        text = QString::fromUtf8(data, int(length));
    }
    // Both free functions accept null, so a failed parse or allocation also passes through here
    // and returns an empty string.
    BIO_free(out);
    X509_free(x509);
    return text;
}

// One line per authority the client trusts: file name, subject and the SHA-256
// fingerprint as openssl prints it.
int printAuthorities()
{
    QStringList names;
    // names[i] is read for authorities[i], so trustedAuthorities has to supply one name for each
    // certificate, in the same order. The digest is printed as upper-case hex pairs separated by
    // colons.
    const QList<QSslCertificate> authorities = NetworkManager::trustedAuthorities(&names);
    for (int i = 0; i < authorities.size(); ++i)
        print({QStringLiteral("CA"), names[i], subjectOf(authorities[i]),
               QString::fromLatin1(authorities[i].digest(QCryptographicHash::Sha256).toHex(':').toUpper())});
    return 0;
}
} // namespace

// Runs one of three modes: cas and envelope print local data and return without sending anything,
// and the default mode sends one request and stays in the event loop until it has finished. The
// exit status is 2 for wrong usage, 0 for success and 1 for a request that did not succeed.
int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QStringList args = application.arguments().mid(1);

    // cas and envelope are recognised only as the first word. After an option they would reach
    // buildRequest and be refused as unknown actions.
    if (args.value(0) == QLatin1String("cas"))
        return args.size() == 1 ? printAuthorities() : usage(QStringLiteral("cas takes no arguments"));
    if (args.value(0) == QLatin1String("envelope"))
    {
        Request request;
        QString problem;
        if (!buildRequest(args.mid(1), &request, &problem))
            return usage(problem);
        // Written directly and not through print(), which would replace the line breaks inside the
        // envelope.
        std::fputs((request.envelope + '\n').constData(), stdout);
        return 0;
    }

    QString url;
    bool debug = false;
    // Options are read only before the action and each takes one value. The loop stops at the
    // first word without "--", so a later argument such as a passphrase may itself begin with two
    // dashes.
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--")))
    {
        const QString option = args.takeFirst();
        if (args.isEmpty())
            return usage(option + QStringLiteral(" needs a value"));
        const QString value = args.takeFirst();
        if (option == QLatin1String("--url"))
            url = value;
        else if (option == QLatin1String("--timeout"))
        {
            bool ok = false;
            const int ms = value.toInt(&ok);
            // Text that is not an integer, zero and negative numbers are all refused here, before
            // the timeout is set.
            if (!ok || ms <= 0)
                return usage(QStringLiteral("--timeout takes milliseconds"));
            NetworkManager::setTransferTimeout(ms);
        }
        else if (option == QLatin1String("--log") && value == QLatin1String("debug"))
            debug = true;
        else
            return usage(QStringLiteral("unknown option ") + option + QLatin1Char(' ') + value);
    }
    if (url.isEmpty())
        return usage(QStringLiteral("--url is needed"));
    // Started before the envelope is built and the client is created, so that log lines from both
    // steps are included.
    if (debug)
        startLogging(LOG_MODE_EXPERT, LOG_TYPE_STDERR, LOG_DEBUG, QString());
    Request request;
    QString problem;
    if (!buildRequest(args, &request, &problem))
        return usage(problem);

    // These three are updated by the signal handlers and read when the request ends. success and
    // failed are never reset: one good signal is enough for success, but a replyError at any time
    // still gives status 1.
    int signalCount = 0;
    bool success = false;
    bool failed = false;
    NetworkManager client(request.envelope, request.type, request.orderID, url, nullptr);
    auto seen = [&](bool good)
    {
        ++signalCount;
        success = success || good;
    };
    // Makes the handler for signals that carry a flag and a text. name is captured by value
    // because it is a parameter that is gone once result returns, while the captured locals of
    // main live on. A false flag withholds success but does not set failed.
    auto result = [&](const char* name)
    {
        return [&, name](bool ok, const QString& text)
        {
            seen(ok);
            print({QStringLiteral("SIGNAL"), QLatin1String(name),
                   ok ? QStringLiteral("true") : QStringLiteral("false"), text});
        };
    };
    // The only handler that sets failed, which overrides an earlier good signal in the exit
    // status.
    QObject::connect(&client, &NetworkManager::replyError,
                     [&](const QString& text)
                     {
                         seen(false);
                         failed = true;
                         print({QStringLiteral("SIGNAL"), QStringLiteral("replyError"), text});
                     });
    // Counted, but not as a success: a reply that produces only this signal ends with status 1.
    QObject::connect(&client, &NetworkManager::dataToSign,
                     [&](const QString& text)
                     {
                         seen(false);
                         print({QStringLiteral("SIGNAL"), QStringLiteral("dataToSign"), text});
                     });
    // The handler reads client.personalData directly, so the client must have filled it before it
    // emits. The order comes first, then one ITEM record for each entry with its value in the last
    // column.
    QObject::connect(&client, &NetworkManager::personalDataReceived,
                     [&]
                     {
                         seen(true);
                         print({QStringLiteral("SIGNAL"), QStringLiteral("personalDataReceived")});
                         print({QStringLiteral("ORDER"), client.personalData.getOrderID()});
                         for (const DataRequestMessage& item : client.personalData.getItems())
                             print({QStringLiteral("ITEM"), item.getKey(), item.getName(), item.getTitle(),
                                    item.getType(), item.getEncoding(), flagsOf(item), item.getValue()});
                     });
    QObject::connect(&client, &NetworkManager::certificateReceived,
                     [&]
                     {
                         seen(true);
                         print({QStringLiteral("SIGNAL"), QStringLiteral("certificateReceived")});
                         printCertificates("MY", client.certificateChain.getCertsMY_List());
                         printCertificates("CA", client.certificateChain.getCertsCA_List());
                         printCertificates("ROOT", client.certificateChain.getCertsROOT_List());
                     });
    QObject::connect(&client, &NetworkManager::tokenInfoReceived, result("tokenInfoReceived"));
    QObject::connect(&client, &NetworkManager::replyModulusKey, result("replyModulusKey"));
    QObject::connect(&client, &NetworkManager::replyValidateTerm, result("replyValidateTerm"));
    QObject::connect(&client, &NetworkManager::definePassAndEmailReceived,
                     [&]
                     {
                         seen(true);
                         print({QStringLiteral("SIGNAL"), QStringLiteral("definePassAndEmailReceived")});
                     });
    QObject::connect(&client, &NetworkManager::closeWindow,
                     [&]
                     {
                         seen(false);
                         print({QStringLiteral("SIGNAL"), QStringLiteral("closeWindow")});
                     });

    // Called after the handlers are connected, because a signal emitted during the call itself
    // would otherwise go unprinted.
    client.initialize();
    auto end = [&]
    {
        print({QStringLiteral("END"), QString::number(signalCount)});
        application.exit(success && !failed ? 0 : 1);
    };
    // Connected after initialize(): runs once every signal of the reply is out.
    QObject::connect(client.accessManager(), &QNetworkAccessManager::finished, &application, end,
                     Qt::QueuedConnection);
    // A reply is a child of its access manager, so no children means no request is under way.
    // finished would then never arrive and exec() would wait forever. The END record is printed by
    // hand because application.exit() has no effect before the event loop runs.
    if (client.accessManager()->findChildren<QNetworkReply*>().isEmpty())
    {
        // Nothing was sent (the address was refused).
        print({QStringLiteral("END"), QString::number(signalCount)});
        return 1;
    }
    // exec() returns the status that the end handler passes to exit().
    return application.exec();
}
