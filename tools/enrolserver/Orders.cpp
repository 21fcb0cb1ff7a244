/*
 * Fills a table of orders, keyed by reqid, from a tab-separated text file and then adds a fixed
 * series whose replies go wrong in chosen ways. load has to succeed before find can see the whole
 * set: a bad row stops it, leaving the earlier rows in the table and the fixed series out. Callers
 * work on the stored orders through the pointers find returns.
 */
#include "Orders.h"

#include <QFile>
#include <QRegularExpression>
#include <QTextStream>

namespace enrolserver
{
namespace
{
// Leaves the target untouched on failure, so a default survives. Only decimal text passes: "0x10"
// fails.
bool readNumber(const QString& text, int* into)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (ok)
        *into = value;
    return ok;
}
} // namespace

// Cuts at the first blank or colon: "Test Card:7" gives "test".
QString firstNameOf(const QString& commonName)
{
    return commonName.section(QRegularExpression(QStringLiteral("[\\s:]")), 0, 0).toLower();
}

QString emailFor(const QString& commonName)
{
    return firstNameOf(commonName) + QStringLiteral("@example.org");
}

// Takes a copy so that it can fill in a missing e-mail address. A repeated reqid replaces the
// earlier order, so the last row wins and a built-in order replaces a row of the same number.
void Orders::add(Order order)
{
    if (order.email.isEmpty())
        order.email = emailFor(order.commonName);
    orders.insert(order.reqid, order);
}

bool Orders::load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
    {
        *error = QStringLiteral("cannot read the orders file %1").arg(path);
        return false;
    }
    QTextStream in(&file);
    in.setCodec("UTF-8");
    // Skipped blank and comment lines count too, so the number in an error matches the file.
    for (int line = 1; !in.atEnd(); ++line)
    {
        const QString text = in.readLine();
        if (text.trimmed().isEmpty() || text.trimmed().startsWith('#'))
            continue;
        // Splits the untrimmed text, so empty fields at the end still count towards the five to
        // eight.
        const QStringList fields = text.split('\t');
        Order order;
        bool ok = fields.size() >= 5 && fields.size() <= 8;
        if (ok)
        {
            order.reqid = fields[0].trimmed();
            order.commonName = fields[1].trimmed();
            order.keystore = fields[2].trimmed();
            // The size test comes first to guard fields[5]. An absent or blank key size keeps the
            // default of 2048.
            ok =
                !order.reqid.isEmpty() && readNumber(fields[3], &order.status) &&
                readNumber(fields[4], &order.renewal) &&
                (fields.size() < 6 || fields[5].trimmed().isEmpty() || readNumber(fields[5], &order.keySize));
            if (fields.size() >= 7)
                order.keyPairId = fields[6].trimmed();
            // The file holds a backslash and an n, since a real line break would end the row.
            if (fields.size() == 8)
                order.docToSign =
                    fields[7].trimmed().replace(QLatin1String("\\n"), QLatin1String("\n")).toUtf8();
        }
        if (!ok)
        {
            *error =
                QStringLiteral("%1:%2: expected reqid, CN, keystore, status, renewal[, key size[, key-pair "
                               "identifier[, docToSign]]] separated by tabs")
                    .arg(path)
                    .arg(line);
            return false;
        }
        add(order);
    }

    // 99-0000-0001 onwards, in this order.
    const Road roads[] = {Road::Busy,          Road::FaultWithoutString,
                          Road::NoStatement,   Road::PlainText,
                          Road::EmptyReply,    Road::NotFound,
                          Road::Silence,       Road::UnknownCode,
                          Road::LongCode,      Road::EmptyChain,
                          Road::TokenRefused,  Road::KeyRefused,
                          Road::ImportSilence, Road::NoItems};
    // Shared by both uses of addRoad: the 14 roads get 0001 to 0014, the two software orders 0015
    // and 0016. A road inserted earlier shifts the numbers after it.
    int number = 1;
    const auto addRoad = [this, &number](Road road, const char* keystore)
    {
        Order order;
        order.reqid = QStringLiteral("99-0000-%1").arg(number++, 4, 10, QLatin1Char('0'));
        order.commonName = QStringLiteral("Eva Nunes");
        order.keystore = QString::fromLatin1(keystore);
        order.status = 2;
        order.road = road;
        add(order);
    };
    for (Road road : roads)
        addRoad(road, "HW_KEYSTORE");
    // The software road's certificate replies: the CA certificates without the user's, and none.
    addRoad(Road::NoEndUser, "SW_KEYSTORE");
    addRoad(Road::EmptyChain, "SW_KEYSTORE");
    return true;
}

// Returns nullptr for an unknown reqid. The pointer leads into the table, so changes through it
// last, but a later add may invalidate it.
Order* Orders::find(const QString& reqid)
{
    auto at = orders.find(reqid);
    return at == orders.end() ? nullptr : &at.value();
}
} // namespace enrolserver
