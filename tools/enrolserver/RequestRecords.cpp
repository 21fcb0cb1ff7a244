/*
 * Leaves a trace of the requests on disk: one log line and up to two numbered files for each. open
 * must run before add, since it prepares the folder and the log that add writes to, and it clears
 * what an earlier start left. add passes the request body through maskPasswords before storing it.
 * The counter shared by the calls keeps the files in the order the requests were added.
 */
#include "RequestRecords.h"

#include "ServerIdentity.h"

#include <QDateTime>
#include <QDir>

namespace enrolserver
{
namespace
{
// A header value on one line of the log; "-" for none.
QByteArray logValue(const QByteArray& value)
{
    if (value.isEmpty())
        return "-";
    QByteArray clean = value;
    // Control characters become question marks, so a value with a line feed cannot start a log
    // line of its own: "a", line feed, "b" is logged as "a?b".
    for (char& c : clean)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return clean;
}

bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':';
}
} // namespace

// Scans the bytes instead of parsing XML, so malformed bodies are handled too. Text outside a
// password element is copied unchanged. For example <x:passphrase>abc</x:passphrase> keeps both
// tags and gets eight asterisks in place of abc.
QByteArray maskPasswords(const QByteArray& body)
{
    static const QByteArray names[] = {"passphrase", "newpassphrase", "persoPassphrase"};
    QByteArray out;
    int at = 0;
    while (at < body.size())
    {
        const int open = body.indexOf('<', at);
        if (open < 0)
            break;
        int nameEnd = open + 1;
        while (nameEnd < body.size() && isNameCharacter(body[nameEnd]))
            ++nameEnd;
        // For a closing tag the name is empty, because the slash is no name character, so the tag
        // is copied through.
        const QByteArray qualified = body.mid(open + 1, nameEnd - open - 1);
        // Without a colon lastIndexOf gives -1, and the whole name is taken.
        const QByteArray local = qualified.mid(qualified.lastIndexOf(':') + 1);
        const int close = body.indexOf('>', nameEnd);
        bool password = false;
        for (const QByteArray& name : names)
            password = password || local == name;
        // An element that closes itself has no text to mask. The test for a missing '>' comes
        // first, as body[close - 1] needs a valid position.
        if (!password || close < 0 || body[close - 1] == '/')
        {
            out += body.mid(at, nameEnd - at);
            at = nameEnd;
            continue;
        }
        // The text runs to the next markup, or over a whole CDATA section.
        int textEnd = body.indexOf('<', close + 1);
        if (body.mid(close + 1, 9) == "<![CDATA[")
        {
            // The CDATA marker is nine characters long, so its content starts at close + 10. A '<'
            // inside it is plain text, hence the search for its end; an unclosed section is masked
            // to the end of the body.
            const int cdataEnd = body.indexOf("]]>", close + 10);
            textEnd = cdataEnd < 0 ? body.size() : body.indexOf('<', cdataEnd);
        }
        if (textEnd < 0)
            textEnd = body.size();
        // The number of asterisks is fixed, so the length of the password does not show.
        out += body.mid(at, close + 1 - at) + "********";
        at = textEnd;
    }
    return out + body.mid(at);
}

bool RequestRecords::open(const QString& requestsFolder, const QString& logPath, QString* error)
{
    folder = requestsFolder;
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral(".")) ||
        !QFile::setPermissions(folder,
                               QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
    {
        *error = QStringLiteral("cannot make %1").arg(folder);
        return false;
    }
    for (const QString& old : dir.entryList({QStringLiteral("*.xml")}, QDir::Files))
        dir.remove(old);
    // Without a path the log stays closed, and add then writes only the files.
    if (logPath.isEmpty())
        return true;
    log.setFileName(logPath);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        !log.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    {
        *error = QStringLiteral("cannot write %1").arg(logPath);
        return false;
    }
    return true;
}

void RequestRecords::add(const RequestRecord& record)
{
    const QString action = record.action.isEmpty() ? QStringLiteral("-") : record.action;
    if (log.isOpen())
    {
        const QByteArray line =
            QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + ' ' + action.toUtf8() +
            " reqid=" + logValue(record.reqid.toUtf8()) +
            " status=" + (record.answered ? QByteArray::number(record.status) : QByteArray("none")) +
            " content-type=" + logValue(record.contentType) + " soapaction=" + logValue(record.soapAction) +
            " accept-encoding=" + logValue(record.acceptEncoding) + '\n';
        log.write(line);
        // Flushed for each request, so the log can be read while the server is still running.
        log.flush();
    }
    // The number is padded to three digits, as in 001, and the thousandth simply gets four.
    const QString base = QStringLiteral("%1/%2-%3")
                             .arg(folder)
                             .arg(++count, 3, 10, QLatin1Char('0'))
                             .arg(action == QLatin1String("-") ? QStringLiteral("none") : action);
    writePrivateFile(base + QStringLiteral(".xml"), maskPasswords(record.request));
    if (record.answered)
        writePrivateFile(base + QStringLiteral("-reply.xml"), record.reply);
}
} // namespace enrolserver
