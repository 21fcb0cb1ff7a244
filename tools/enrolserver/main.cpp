// dunvale-enrolserver: a stand-in of the card-management server for tests, serving
// SOAP over HTTPS on 127.0.0.1 until SIGTERM or SIGINT.
#include "HttpsServer.h"
#include "Orders.h"
#include "QuitSignals.h"
#include "RequestRecords.h"
#include "ServerIdentity.h"
#include "SoapService.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>

#include <csignal>
#include <cstdio>

using namespace enrolserver;

namespace
{
// Turns the command line into a running server. Options are parsed and checked first, then the
// identity files, the orders and the request records are prepared, then the service and the HTTPS
// listener are built on them, and the event loop runs until a signal ends it. A failure on the way
// goes through fail(), which prints one line to stderr and hands back the exit code: 2 for bad
// usage, 1 for a start that could not be completed. The service keeps references to the orders and
// the identity, so both must be declared before it and outlive it.
int fail(const QString& message, int code)
{
    std::fprintf(stderr, "dunvale-enrolserver: %s\n", qPrintable(message));
    return code;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // A client may close its connection while a reply is being written; with the signal ignored
    // that write fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Enrolment test server (SOAP over HTTPS on 127.0.0.1)"));
    parser.addHelpOption();
    const QCommandLineOption dirOption(QStringLiteral("dir"), QStringLiteral("Folder of the start's files."),
                                       QStringLiteral("DIR"));
    const QCommandLineOption caDirOption(QStringLiteral("ca-dir"),
                                         QStringLiteral("Folder of the build's CAs."),
                                         QStringLiteral("CADIR"), QStringLiteral(ENROLSERVER_CA_DIR));
    const QCommandLineOption ordersOption(QStringLiteral("orders"), QStringLiteral("Orders file."),
                                          QStringLiteral("FILE"), QStringLiteral(ENROLSERVER_ORDERS));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port; 0 for any free one."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption identityOption(
        QStringLiteral("identity"), QStringLiteral("TLS identity: good, wrong-name, expired or untrusted."),
        QStringLiteral("IDENTITY"), QStringLiteral("good"));
    const QCommandLineOption gzipOption(QStringLiteral("gzip"),
                                        QStringLiteral("Gzip bodies for clients that ask."));
    const QCommandLineOption faultStatusOption(QStringLiteral("fault-status"),
                                               QStringLiteral("HTTP status of faults: 500 or 200."),
                                               QStringLiteral("STATUS"), QStringLiteral("500"));
    const QCommandLineOption logOption(QStringLiteral("log"), QStringLiteral("A line per request."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption caFormOption(
        QStringLiteral("ca-form"),
        QStringLiteral("How ImportPKCS10 sends the CA certificates: pem, der, junk, root-first, repeated, "
                       "foreign; or other-key (the user's certificate for another key)."),
        QStringLiteral("FORM"), QStringLiteral("pem"));
    parser.addOptions({dirOption, caDirOption, ordersOption, portOption, identityOption, gzipOption,
                       faultStatusOption, logOption, caFormOption});
    // parse() only reports, while process() would print and exit by itself; this way bad usage
    // leaves through fail() with status 2, and help has to be handled by hand.
    if (!parser.parse(application.arguments()))
        return fail(parser.errorText(), 2);
    // Comes before the checks below, so that --help works without --dir; showHelp() ends the
    // process.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);

    // A failed conversion also returns 0, which is a valid port here, so only the flag tells "abc"
    // or "-1" from "0". 65536 converts well and is caught by the range check.
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    const QString faultStatus = parser.value(faultStatusOption);
    TlsIdentity identity = TlsIdentity::Good;
    // An empty path would mean the current directory to QDir, so it is refused like an absent
    // option.
    if (!parser.isSet(dirOption) || parser.value(dirOption).isEmpty())
        return fail(QStringLiteral("--dir DIR is needed"), 2);
    if (!portOk || port > 65535)
        return fail(QStringLiteral("--port takes 0 to 65535"), 2);
    if (!parseTlsIdentity(parser.value(identityOption), &identity))
        return fail(QStringLiteral("--identity takes good, wrong-name, expired or untrusted"), 2);
    if (faultStatus != QLatin1String("500") && faultStatus != QLatin1String("200"))
        return fail(QStringLiteral("--fault-status takes 500 or 200"), 2);
    CaForm caForm = CaForm::Pem;
    if (!parseCaForm(parser.value(caFormOption), &caForm))
        return fail(
            QStringLiteral("--ca-form takes pem, der, junk, root-first, repeated, foreign or other-key"), 2);

    const QString dir = QDir(parser.value(dirOption)).absolutePath();
    QString error;
    ServerIdentity files;
    Orders orders;
    RequestRecords records;
    // The steps run in this order and stop at the first that fails, so error holds that step's
    // message and the later ones are not tried.
    if (!files.prepare(dir, parser.value(caDirOption), identity, &error) ||
        !orders.load(parser.value(ordersOption), &error) ||
        !records.open(dir + QStringLiteral("/requests"), parser.value(logOption), &error))
        return fail(error, 1);

    SoapService service(orders, files, faultStatus.toInt(), caForm);
    HttpsSettings settings;
    settings.certificate = QSslCertificate(files.tlsCertificatePem(), QSsl::Pem);
    settings.key = QSslKey(files.tlsKeyPem(), QSsl::Rsa, QSsl::Pem);
    settings.gzip = parser.isSet(gzipOption);
    HttpsServer server(settings, service, records);
    // Qt gives null objects for PEM data it cannot read, not an error, so both are tested before
    // listening.
    if (settings.certificate.isNull() || settings.key.isNull())
        return fail(QStringLiteral("TLS is not available"), 1);
    // The range check above makes the cast to 16 bits lossless.
    if (!server.listen(QHostAddress::LocalHost, quint16(port)))
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(server.errorString()),
                    1);

    // Done before the URL is printed, because a caller may send SIGTERM as soon as it has read
    // that line.
    quitOnTerminationSignals();
    // The port is asked of the listening server, since with --port 0 the system picks it and this
    // line is how the caller learns it.
    std::printf("URL https://localhost:%u/\n", unsigned(server.serverPort()));
    // Stdout to a pipe is buffered in full; without the flush the line would stay inside the
    // process while exec() runs.
    std::fflush(stdout);
    return application.exec();
}
