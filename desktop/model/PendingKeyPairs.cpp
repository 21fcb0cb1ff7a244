/*
 * Keeps a small text record of key pairs by ID, token serial number and order, so that a later run
 * can look them up. The file is the only state: a change reads the lines into a list, edits the
 * list and writes it back whole. An empty list removes the file, which lets any() answer from the
 * file's existence alone.
 */
#include "PendingKeyPairs.h"

#include "SoftwareKeyFile.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>

namespace PendingKeyPairs
{
namespace
{
struct Line
{
    QByteArray id;
    QByteArray serial;
    QString order;
};

QList<Line> read()
{
    QList<Line> lines;
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray& text : file.read(1 << 20).split('\n'))
    {
        const QList<QByteArray> fields = text.split(' ');
        if (fields.size() < 3 || fields[0].isEmpty())
            continue;
        // The order may contain spaces, so it is cut from the line instead of taken from fields:
        // for "ab 01 x y" the offset is 2 + 2 + 2 = 6, which leaves "x y".
        lines.append({QByteArray::fromHex(fields[0]), QByteArray::fromHex(fields[1]),
                      QString::fromUtf8(text.mid(fields[0].size() + fields[1].size() + 2))});
    }
    return lines;
}

// The record is replaced whole, never written in place: a run cut short leaves the old one.
bool write(const QList<Line>& lines)
{
    const QString target = path();
    if (lines.isEmpty())
        return !QFile::exists(target) || QFile::remove(target);
    QByteArray text;
    for (const Line& line : lines)
    {
        QByteArray order = line.order.toUtf8();
        // A line break inside the order would split the entry in two when it is read back.
        order.replace('\n', ' ');
        text += line.id.toHex() + ' ' + line.serial.toHex() + ' ' + order + '\n';
    }
    return SoftwareKeyFile::replaceWhole(target, text);
}
} // namespace

QByteArray newId()
{
    QByteArray id(20, '\0');
    // fillRange counts 32-bit words, not bytes: 20 / 4 = 5.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(id.data()), id.size() / 4);
    return id;
}

QString path()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/zedka/pending-key-pairs");
}

bool remember(const QByteArray& serial, const QString& order, const QByteArray& id)
{
    QList<Line> lines = read();
    lines.append({id, serial, order});
    return write(lines);
}

bool any()
{
    return QFile::exists(path());
}

QList<Pending> of(const QByteArray& serial)
{
    QList<Pending> pending;
    for (const Line& line : read())
        if (line.serial == serial)
            pending.append({line.id, line.order});
    return pending;
}

void forget(const QByteArray& id)
{
    QList<Line> lines = read();
    QList<Line> kept;
    for (const Line& line : lines)
        if (line.id != id)
            kept.append(line);
    if (kept.size() != lines.size())
        write(kept);
}
} // namespace PendingKeyPairs
