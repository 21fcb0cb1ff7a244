// zedka-certcheck: checks a certificate or an attribute certificate the way the view dialogs
// do, prints an attribute certificate, or makes one.
//   cert|ac FILE [CA...]   the CA files go to addCACertificate in the order given
//   print-ac FILE
//   make-ac --issuer CERT KEY --holder CERT --serial N [--ocsp URL] [--from T --to T] OUT
// Lines before the code's name what it is about: the certificate of the path, its date, what the
// responder sent.
// T is seconds since 1970 or a GeneralizedTime such as 20300101000000Z.
#include "AcBuilder.h"
#include "QACertificate.h"
#include "QCertificate.h"
#include "QOpenSSL.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <openssl/pem.h>

#include <cstdio>

namespace
{
// Returns 2 so that callers can write "return usage()". The same 2 stands for unreadable input and
// a failed write, while 0 and 1 come from report and are a verdict on the certificate.
int usage()
{
    std::fprintf(stderr, "usage: zedka-certcheck cert|ac FILE [CA...]\n"
                         "       zedka-certcheck print-ac FILE\n"
                         "       zedka-certcheck make-ac --issuer CERT KEY --holder CERT --serial N "
                         "[--ocsp URL] [--from T --to T] OUT\n");
    return 2;
}

QByteArray dateText(const QDateTime& date)
{
    return date.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")).toUtf8();
}

// What the code is about, a line each, before the code's own line.
int report(quint32 code, const VerificationDetail& detail)
{
    // A field is printed when validate filled it in: an empty string or an invalid date means
    // there is nothing to say on that point.
    if (!detail.certificate.isEmpty())
        std::printf("certificate \"%s\"\n", detail.certificate.toUtf8().constData());
    if (detail.date.isValid())
        std::printf("date %s\n", dateText(detail.date).constData());
    if (!detail.fault.isEmpty())
        std::printf("responder %s\n", detail.fault.toUtf8().constData());
    if (detail.thisUpdate.isValid() && code != 0x300C)
        std::printf("thisUpdate %s\n", dateText(detail.thisUpdate).constData());
    if (detail.nextUpdate.isValid() && code != 0x300C)
        std::printf("nextUpdate %s\n", dateText(detail.nextUpdate).constData());
    if (code == 0x3012)
        std::printf("%s\n", detail.responderAsked ? "responders asked answered good" : "no responder asked");
    std::printf("code 0x%s (%u)\n", qPrintable(QString::number(code, 16)), code);
    // 0x300C is the one code that gives exit status 0. It also suppresses the two update times
    // above, so those lines go with a failing code.
    return code == 0x300C ? 0 : 1;
}

// Opens FILE as T, hands it the CA files and validates it.
template <typename T> int check(const QStringList& files)
{
    // files holds FILE first and the CA files after it, so it must not be empty; main checks that.
    // With "a.pem root.pem sub.pem" there are two CAs, and files[1] is read into cas[0].
    QVector<QCertificate> cas(files.size() - 1);
    for (int i = 1; i < files.size(); ++i)
        if (cas[i - 1].open(files.at(i)) != 0)
        {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(files.at(i)));
            return 2;
        }
    T certificate;
    if (certificate.open(files.first()) != 0)
    {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(files.first()));
        return 2;
    }
    // The CAs go in before validate runs, in command-line order.
    for (const QCertificate& ca : cas)
        certificate.addCACertificate(ca);
    VerificationDetail detail;
    const quint32 code = certificate.validate(&detail);
    return report(code, detail);
}

bool parseTime(const QString& text, time_t& out)
{
    bool number = false;
    // A plain integer is tried first, so the trailing Z matters: 20300101000000Z fails here and
    // goes on as a GeneralizedTime, while the same digits without it would be taken as seconds.
    const qlonglong seconds = text.toLongLong(&number);
    if (number)
    {
        out = time_t(seconds);
        return true;
    }
    ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_new();
    tm parts{};
    const bool ok =
        ASN1_GENERALIZEDTIME_set_string(time, qPrintable(text)) == 1 && ASN1_TIME_to_tm(time, &parts) == 1;
    ASN1_GENERALIZEDTIME_free(time);
    // The parts are in UTC, hence timegm; mktime would shift them by the local time zone. When the
    // text cannot be read, out keeps its value.
    if (ok)
        out = timegm(&parts);
    return ok;
}

X509* readCertificate(const QString& path)
{
    QCertificate certificate;
    if (certificate.open(path) != 0)
        return nullptr;
    // The QCertificate goes at the return, so the caller gets a copy and must release it with
    // X509_free.
    return QOpenSSL::copyX509(certificate.getX509());
}

EVP_PKEY* readKey(const QString& path)
{
    BIO* bio = BIO_new_file(qPrintable(path), "rb");
    // Null means either that the file did not open or that it holds no readable PEM key. With no
    // callback given, OpenSSL asks for the passphrase of an encrypted key on the terminal.
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

int makeAc(const QStringList& args)
{
    QString issuerFile, keyFile, holderFile, serialText, ocsp, from, to, out;
    for (int i = 0; i < args.size(); ++i)
    {
        const QString& arg = args.at(i);
        // The number of arguments after this one. An option matches when enough values follow, so
        // a final "--serial" falls through to usage; OUT is accepted in the last place alone.
        const int left = args.size() - i - 1;
        if (arg == QLatin1String("--issuer") && left >= 2)
        {
            issuerFile = args.at(++i);
            keyFile = args.at(++i);
        }
        else if (arg == QLatin1String("--holder") && left >= 1)
            holderFile = args.at(++i);
        else if (arg == QLatin1String("--serial") && left >= 1)
            serialText = args.at(++i);
        else if (arg == QLatin1String("--ocsp") && left >= 1)
            ocsp = args.at(++i);
        else if (arg == QLatin1String("--from") && left >= 1)
            from = args.at(++i);
        else if (arg == QLatin1String("--to") && left >= 1)
            to = args.at(++i);
        else if (left == 0 && !arg.startsWith(QLatin1String("--")))
            out = arg;
        else
            return usage();
    }
    bool serialOk = false;
    // Base 0 takes 0x as hexadecimal and a leading 0 as octal, so "010" is 8. A missing --serial
    // leaves the text empty, which fails to convert and is caught below.
    const long serial = serialText.toLong(&serialOk, 0);
    // The last condition demands --from and --to together or neither.
    if (issuerFile.isEmpty() || holderFile.isEmpty() || !serialOk || out.isEmpty() ||
        from.isEmpty() != to.isEmpty())
        return usage();
    AcSpec spec;
    spec.serial = serial;
    spec.notBefore = time(nullptr);
    // A year from now unless told otherwise.
    spec.notAfter = spec.notBefore + 365L * 24 * 3600;
    if (!from.isEmpty() && (!parseTime(from, spec.notBefore) || !parseTime(to, spec.notAfter)))
    {
        std::fprintf(stderr, "cannot read the validity times\n");
        return 2;
    }
    // constData() points into url, so url is a named variable that outlives the call to
    // buildAttributeCertificate.
    const QByteArray url = ocsp.toUtf8();
    if (!ocsp.isEmpty())
        spec.ocspUrl = url.constData();
    spec.issuer = readCertificate(issuerFile);
    spec.holder = readCertificate(holderFile);
    spec.issuerKey = readKey(keyFile);
    // Starts as failure; the branches below just print, and all of them reach the frees at the
    // end.
    int result = 2;
    if (spec.issuer == nullptr || spec.holder == nullptr || spec.issuerKey == nullptr)
        std::fprintf(stderr, "cannot read the issuer, its key or the holder\n");
    else
    {
        X509AcPtr ac = buildAttributeCertificate(spec);
        QFile file(out);
        // OUT is opened after the certificate has been made, so a failed build does not truncate
        // an existing file.
        if (!ac)
            std::fprintf(stderr, "cannot make the attribute certificate\n");
        else if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        else
        {
            const QByteArray pem = QOpenSSL::X509ACToBuffer(ac.get(), QOPENSSL_PEM);
            // QFile buffers, so write can accept all the bytes before the disk has them; flush
            // brings out a late error such as a full disk.
            result = file.write(pem) == pem.size() && file.flush() ? 0 : 2;
        }
    }
    // These frees accept null, so they also serve when just some of the inputs could be read.
    X509_free(spec.issuer);
    X509_free(spec.holder);
    EVP_PKEY_free(spec.issuerKey);
    return result;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList args = application.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    QOpenSSL::initialize();
    const QString command = args.takeFirst();
    int result;
    if (command == QLatin1String("cert") && !args.isEmpty())
        result = check<QCertificate>(args);
    else if (command == QLatin1String("ac") && !args.isEmpty())
        result = check<QACertificate>(args);
    else if (command == QLatin1String("print-ac") && args.size() == 1)
    {
        QACertificate certificate;
        if (certificate.open(args.first()) != 0)
        {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(args.first()));
            result = 2;
        }
        else
        {
            X509AC_print(certificate.getX509AC());
            result = 0;
        }
    }
    else if (command == QLatin1String("make-ac"))
        result = makeAc(args);
    else
        result = usage();
    std::fflush(stdout);
    // The certificates live inside the branches and functions above and are destroyed by now,
    // before OpenSSL is shut down.
    QOpenSSL::finalize();
    return result;
}
