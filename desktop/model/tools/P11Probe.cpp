// A developer program over the token manager: loads a token library the way
// zedka does and prints what one operation read, then "rv 0x..."; exit 0 only
// when that result is 0.
#include "GuiUtilities.h"
#include "QPKCSManager.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>

namespace
{
const char* const usage = "usage: zedka-p11probe --lib LIB info|slots [--present]|token SLOT|login SLOT PIN|"
                          "setpin SLOT user|so OLD NEW|wait\n";

QString hex(quint64 value)
{
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

bool parseSlot(const QString& text, CK_SLOT_ID* slot)
{
    bool ok = false;
    *slot = CK_SLOT_ID(text.toULongLong(&ok, 0));
    return ok;
}

quint32 run(QPKCSManager& manager, const QStringList& args, QTextStream& out, bool* usageError)
{
    const QString command = args.value(0);
    CK_SLOT_ID slot = 0;
    if (command == "info" && args.size() == 1)
    {
        CK_INFO info{};
        const quint32 rv = manager.getInfo(&info);
        if (rv == 0)
        {
            out << "cryptoki " << info.cryptokiVersion.major << "." << info.cryptokiVersion.minor << "\n";
            out << "manufacturer " << fromFixedUtf8(info.manufacturerID, sizeof info.manufacturerID) << "\n";
            out << "library " << fromFixedUtf8(info.libraryDescription, sizeof info.libraryDescription)
                << "\n";
            out << "version " << info.libraryVersion.major << "." << info.libraryVersion.minor << "\n";
        }
        return rv;
    }
    if (command == "slots" && (args.size() == 1 || (args.size() == 2 && args.at(1) == "--present")))
    {
        QVector<CK_SLOT_ID> slotList;
        const quint32 rv = manager.getSlotList(args.size() == 2, &slotList);
        for (CK_SLOT_ID id : slotList)
            out << hex(id) << "\n";
        return rv;
    }
    if (command == "token" && args.size() == 2 && parseSlot(args.at(1), &slot))
    {
        CK_TOKEN_INFO info{};
        const quint32 rv = manager.getTokenInfo(slot, &info);
        if (rv == 0)
        {
            out << "label " << fromFixedUtf8(info.label, sizeof info.label) << "\n";
            out << "manufacturer " << fromFixedUtf8(info.manufacturerID, sizeof info.manufacturerID) << "\n";
            out << "model " << fromFixedUtf8(info.model, sizeof info.model) << "\n";
            out << "serial " << fromFixedUtf8(info.serialNumber, sizeof info.serialNumber) << "\n";
            out << "flags " << hex(info.flags) << "\n";
        }
        return rv;
    }
    if (command == "login" && args.size() == 3 && parseSlot(args.at(1), &slot))
    {
        CK_SESSION_HANDLE session = 0;
        const quint32 opened = manager.openSession(slot, &session);
        if (opened != 0)
            return opened;
        const quint32 rv = manager.login(session, CKU_USER, args.at(2));
        if (rv == 0)
        {
            out << "logged in " << (manager.loggedIn(session, CKU_USER) == 0 ? "yes" : "no") << "\n";
            manager.logout(session);
        }
        manager.closeSession(session);
        return rv;
    }
    if (command == "setpin" && args.size() == 5 && parseSlot(args.at(1), &slot) &&
        (args.at(2) == "user" || args.at(2) == "so"))
        return manager.setPIN(slot, args.at(2) == "so" ? CKU_SO : CKU_USER, args.at(3), args.at(4));
    if (command == "wait" && args.size() == 1)
    {
        const quint32 rv = manager.waitForSlotEvent(&slot);
        if (rv == 0)
            out << hex(slot) << "\n";
        return rv;
    }
    *usageError = true;
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (args.size() < 3 || args.at(0) != "--lib")
    {
        err << usage;
        return 2;
    }
    // Qt's loader tries prefixes and suffixes before a relative name as given.
    const QString library = args.at(1).isEmpty() ? QString() : QFileInfo(args.at(1)).absoluteFilePath();
    args = args.mid(2);

    QPKCSManager manager;
    quint32 rv = manager.initialize(library);
    if (rv == 0)
    {
        bool usageError = false;
        rv = run(manager, args, out, &usageError);
        manager.finalize();
        if (usageError)
        {
            err << usage;
            return 2;
        }
    }
    out << "rv " << hex(rv) << "\n";
    return rv == 0 ? 0 : 1;
}
