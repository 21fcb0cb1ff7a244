// A developer program over the token manager: loads a token library the way
// zedka does and prints what one operation read, then "rv 0x..."; exit 0 only
// when that result is 0.
#include "GuiUtilities.h"
#include "P11ProbeToken.h"
#include "ProbeCertificates.h"
#include "ProbeRequests.h"
#include "QJavaCardManager.h"
#include "QOpenSSL.h"
#include "QPKCSManager.h"
#include "QZedkaThread.h"
#include "ResultCodes.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <vector>

namespace
{
const char* const usage =
    "usage: zedka-p11probe --lib LIB [--jc LIB] info|slots [--present]|token SLOT|login SLOT PIN|"
    "setpin SLOT user|so OLD NEW|wait|objects SLOT [--pin PIN]|mechs SLOT|"
    "sign SLOT PIN ID MECH IN OUT|keypair SLOT PIN LABEL SUBJECT BITS|events [--seconds S]|"
    "certs SLOT [--pin PIN]|tokeninfo SLOT|jc SLOT|recycle SLOT|cache [--chain SHA1]|"
    "cms SLOT PIN ID IN OUT [--type N] [--signing-time EPOCH] [--detached] (jc and recycle need --jc)\n"
    "       zedka-p11probe certfile FILE|digitalid FILE PASSWORD [--sign IN OUT]|"
    "digitalid FILE PASSWORD --cms IN OUT [--signing-time EPOCH]\n"
    "       zedka-p11probe crmf KEYFILE OUT --id N [--subject KEYWORD=VALUE]... [--san KIND=VALUE]... "
    "[--validity NOTBEFORE NOTAFTER]\n"
    "       zedka-p11probe p10 KEYFILE OUT [--subject KEYWORD=VALUE]... [--san KIND=VALUE]...\n";

QString hex(quint64 value)
{
    // Lower case without padding: 48 gives "0x30", and success gives "0x0".
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

// Base 0 accepts decimal, 0x and leading-zero octal: "16", "0x10" and "020" all name slot 16. Text
// that is no number gives false and leaves 0 in *slot.
bool parseSlot(const QString& text, CK_SLOT_ID* slot)
{
    bool ok = false;
    *slot = CK_SLOT_ID(text.toULongLong(&ok, 0));
    return ok;
}

// A mechanism by its name ("CKM_SHA1_RSA_PKCS") or number.
bool parseMechanism(const QString& text, CK_MECHANISM_TYPE* type)
{
    bool ok = false;
    *type = CK_MECHANISM_TYPE(text.toULongLong(&ok, 0));
    // A number skips this loop. For a name, *type is set to each candidate before the comparison,
    // so it holds the match when the loop stops. Mechanisms above 0x3000 are not searched and must
    // be given by number. When nothing matches, *type is left at 0x3000, so callers must look at
    // the return value.
    for (CK_MECHANISM_TYPE t = 0; !ok && t <= 0x3000; ++t)
        ok = QPKCSManager::getMechanismName(*type = t) == text;
    return ok;
}

// A session on the slot, logged in as the user when a PIN is given; closed when it goes.
class ProbeSession
{
  public:
    // Callers check result before using handle; it holds the error of the open or of the login. A
    // failed open resets handle to 0 so that nothing is closed later. A failed login keeps handle,
    // because that session is open and still has to be closed.
    ProbeSession(QPKCSManager& manager, CK_SLOT_ID slot, const QString* pin) : manager(manager)
    {
        result = manager.openSession(slot, &handle);
        if (result != 0)
            handle = 0;
        else if (pin != nullptr)
            result = manager.login(handle, CKU_USER, *pin);
    }
    // There is no separate logout: under PKCS#11 the login ends when the application's last
    // session with the token closes.
    ~ProbeSession()
    {
        if (handle != 0)
            manager.closeSession(handle);
    }
    // A copy would close the same handle a second time.
    ProbeSession(const ProbeSession&) = delete;
    ProbeSession& operator=(const ProbeSession&) = delete;

    QPKCSManager& manager;
    // 0 is PKCS#11's invalid handle, so it can stand for "nothing to close".
    CK_SESSION_HANDLE handle = 0;
    quint32 result = 0;
};

quint32 listObjects(QPKCSManager& manager, CK_SLOT_ID slot, const QString* pin, QTextStream& out)
{
    ProbeSession session(manager, slot, pin);
    if (session.result != 0)
        return session.result;
    QVector<CK_OBJECT_HANDLE> objects;
    // Without a PIN the access flag is true. The result is kept until after the loop, so objects
    // found before an error are still printed.
    const quint32 rv = manager.findObjectsByAccess(session.handle, pin == nullptr, &objects);
    for (CK_OBJECT_HANDLE object : objects)
    {
        QVariant objectClass, id, label;
        // The results of these reads are ignored on purpose of listing: an object without one of
        // the attributes still gets its line, with class=0 or an empty field where the variant
        // stayed unset.
        manager.getAttributeValue(session.handle, object, CKA_CLASS, &objectClass);
        manager.getAttributeValue(session.handle, object, CKA_ID, &id);
        manager.getAttributeValue(session.handle, object, CKA_LABEL, &label);
        out << hex(object) << " class=" << objectClass.toULongLong() << " id=" << id.toByteArray().toHex()
            << " label=" << QString::fromUtf8(label.toByteArray()) << "\n";
    }
    return rv;
}

quint32 listMechanisms(QPKCSManager& manager, CK_SLOT_ID slot, QTextStream& out)
{
    CK_ULONG count = 0;
    // The usual PKCS#11 pair of calls: a null buffer asks for the count, the second call fills a
    // buffer of that size and writes back how many entries it used.
    quint32 rv = manager.C_GetMechanismList(slot, nullptr, &count);
    std::vector<CK_MECHANISM_TYPE> types(count);
    if (rv == 0 && count != 0)
        rv = manager.C_GetMechanismList(slot, types.data(), &count);
    if (rv != 0)
        return rv;
    // The second count may be smaller than the first, and the surplus zero entries must not be
    // listed as mechanisms. The minimum keeps resize from adding entries that the library never
    // wrote.
    types.resize(std::min<size_t>(count, types.size()));
    for (CK_MECHANISM_TYPE type : types)
    {
        CK_MECHANISM_INFO info{};
        const QString name = QPKCSManager::getMechanismName(type);
        out << hex(type) << " " << (name.isEmpty() ? QStringLiteral("-") : name);
        // A mechanism whose details cannot be read is still listed, without flags and key sizes,
        // and the command as a whole still succeeds.
        if (manager.getMechanismInfo(slot, type, &info) == 0)
            out << " flags=" << hex(info.flags) << " keys=" << info.ulMinKeySize << ".." << info.ulMaxKeySize;
        out << "\n";
    }
    return 0;
}

// The first object of the class whose CKA_ID is the hexadecimal id; 0 when there is none.
CK_OBJECT_HANDLE findById(QPKCSManager& manager, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                          const QString& hexId)
{
    QByteArray id = QByteArray::fromHex(hexId.toLatin1());
    // The template holds raw pointers to objectClass and to the bytes of id, so both must live
    // until findObjects returns.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {CKA_ID, id.data(), CK_ULONG(id.size())}};
    QVector<CK_OBJECT_HANDLE> objects;
    // The result is not looked at: a failed search leaves the list empty and is reported as 0, the
    // same as no match.
    manager.findObjects(session, search, 2, &objects);
    return objects.isEmpty() ? 0 : objects.first();
}

// args is the whole command: 2 is the PIN, 3 the ID, 4 the mechanism, 5 the input and 6 the
// output. run has already checked that there are seven.
quint32 signFile(QPKCSManager& manager, CK_SLOT_ID slot, const QStringList& args, QTextStream& out)
{
    const QString pin = args.at(2);
    CK_MECHANISM_TYPE type = 0;
    // The return value can be ignored, since run accepted the same text with the same function
    // before calling.
    parseMechanism(args.at(4), &type);
    QFile in(args.at(5));
    // The input is read before the session opens, so a wrong file name does not cost a login.
    if (!in.open(QIODevice::ReadOnly))
        return ZEDKA_FILE_ACCESS_FAILED;
    const QByteArray data = in.readAll();
    ProbeSession session(manager, slot, &pin);
    if (session.result != 0)
        return session.result;
    const CK_OBJECT_HANDLE key = findById(manager, session.handle, CKO_PRIVATE_KEY, args.at(3));
    if (key == 0)
        return ZEDKA_NO_MATCHING_OBJECT;
    const std::string signature = manager.sign(session.handle, slot, key, data.toStdString(), type, {});
    // sign hands back a string and no code, so an empty one is turned into a general failure. The
    // output file is opened after this point and stays untouched when signing fails.
    if (signature.empty())
        return CKR_FUNCTION_FAILED;
    QFile sigFile(args.at(6));
    if (!sigFile.open(QIODevice::WriteOnly) ||
        sigFile.write(signature.data(), qint64(signature.size())) != qint64(signature.size()))
        return ZEDKA_FILE_ACCESS_FAILED;
    out << "signature " << signature.size() << " bytes\n";
    return 0;
}

// CMS signed on the token with the key of the certificate whose CKA_ID is ID.
quint32 signCms(QPKCSManager& manager, CK_SLOT_ID slot, const QStringList& args, const CmsOptions& options,
                QTextStream& out)
{
    // Signature types 0 to 4 and their token mechanisms (0x46: SHA-224 with RSA).
    static const CK_MECHANISM_TYPE mechanisms[] = {CKM_SHA1_RSA_PKCS, 0x46, CKM_SHA256_RSA_PKCS,
                                                   CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
    const QString pin = args.at(2);
    QFile in(args.at(4));
    if (!in.open(QIODevice::ReadOnly))
        return ZEDKA_FILE_ACCESS_FAILED;
    const QByteArray content = in.readAll();
    ProbeSession session(manager, slot, &pin);
    if (session.result != 0)
        return session.result;
    // Here the ID picks the certificate; the key is then looked up from that certificate and not
    // by the ID, unlike in signFile.
    const CK_OBJECT_HANDLE certificate = findById(manager, session.handle, CKO_CERTIFICATE, args.at(3));
    if (certificate == 0)
        return ZEDKA_NO_MATCHING_OBJECT;
    QVariant value;
    // CKA_VALUE of an X.509 certificate is its encoded form, which writeCms needs beside the
    // signature.
    const quint32 read = manager.getAttributeValue(session.handle, certificate, CKA_VALUE, &value);
    if (read != 0)
        return read;
    const CK_OBJECT_HANDLE key = manager.findCertificateKey(session.handle, certificate);
    if (key == 0)
        return ZEDKA_NO_PRIVATE_KEY;
    // The type is used as an index without a check here: run lets through 0 to 4 alone. Type 2,
    // for example, gives CKM_SHA256_RSA_PKCS.
    const CK_MECHANISM_TYPE mechanism = mechanisms[options.type];
    const QString name = QPKCSManager::getMechanismName(mechanism);
    // writeCms gets a callback in place of a key, so signing goes through the open session, which
    // lasts until this function returns. The callback translates sign's empty string into a result
    // code. A mechanism without a name is passed as its number, such as "0x46".
    return writeCms(
        content, options, value.toByteArray().toStdString(), name.isEmpty() ? hex(mechanism) : name,
        [&](const std::string& data, std::string* signature)
        {
            *signature = manager.sign(session.handle, slot, key, data, mechanism, {});
            return signature->empty() ? quint32(CKR_FUNCTION_FAILED) : 0u;
        },
        args.at(5), out);
}

quint32 generatePair(QPKCSManager& manager, CK_SLOT_ID slot, const QStringList& args, QTextStream& out)
{
    const QString pin = args.at(2);
    ProbeSession session(manager, slot, &pin);
    if (session.result != 0)
        return session.result;
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    // BITS was checked to be a number by run; whether the size is acceptable is left to the call,
    // whose result is returned.
    const quint32 rv = manager.generateKeyPair(session.handle, CKM_RSA_PKCS_KEY_PAIR_GEN, args.at(3),
                                               args.at(4), args.at(5).toInt(), &publicKey, &privateKey);
    if (rv == 0)
        out << "public " << hex(publicKey) << " private " << hex(privateKey) << "\n";
    return rv;
}

// The slot-event thread as the main window runs it: started again after every
// run, until the library is finalised (after S seconds, when given).
quint32 watchEvents(QPKCSManager& manager, int seconds, QTextStream& out)
{
    QZedkaThread thread(&manager, WAIT_FOR_SLOT_CHANGE);
    // The thread object belongs to the calling thread, so with it as context the handler is queued
    // to the event loop below and does not run on the worker. It reads the results of a run that
    // is over and may start the next one.
    QObject::connect(&thread, &QThread::finished, &thread,
                     [&]
                     {
                         if (thread.lastResult == 0)
                             out << "slot " << hex(thread.slotID) << " status " << hex(thread.status) << "\n";
                         else
                             out << "run rv " << hex(thread.lastResult) << "\n";
                         out.flush();
                         // This is the one result that ends the loop. Other errors are printed and
                         // the thread is started again.
                         if (thread.lastResult == CKR_CRYPTOKI_NOT_INITIALIZED)
                             QCoreApplication::quit();
                         else
                             thread.start(QThread::InheritPriority);
                     });
    // A negative value means no limit was given. Otherwise the timer does not quit the event loop
    // itself: it finalises the library, and the next run that reports CKR_CRYPTOKI_NOT_INITIALIZED
    // makes the handler quit.
    if (seconds >= 0)
        QTimer::singleShot(seconds * 1000, &thread, [&] { manager.finalize(); });
    out << "ready\n";
    // Flushed here and after each event so that a program reading through a pipe sees the lines as
    // they happen.
    out.flush();
    thread.start(QThread::InheritPriority);
    QCoreApplication::exec();
    // A QThread must not be destroyed while it runs, and the handler uses this function's locals
    // by reference, so the worker has to be over before they go.
    thread.wait();
    return 0;
}

// Picks the command by name and argument count. at() needs an index that exists, so the size is
// tested before it; value() gives an empty string past the end. When nothing matches, *usageError
// is set and the 0 returned is no result; main prints the usage instead.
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
            // loggedIn answers with a result code, so 0 means yes.
            out << "logged in " << (manager.loggedIn(session, CKU_USER) == 0 ? "yes" : "no") << "\n";
            manager.logout(session);
        }
        // Reached after a failed login too, since the session was opened either way.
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
    // The slot is parsed before the size is known, hence value(1): a bare "objects" gives an empty
    // text, which is not a slot.
    if (command == "objects" && parseSlot(args.value(1), &slot) &&
        (args.size() == 2 || (args.size() == 4 && args.at(2) == "--pin")))
    {
        const QString pin = args.value(3);
        // The pointer tells "no PIN" from an empty PIN: null lists without a login, while --pin ""
        // attempts one.
        return listObjects(manager, slot, args.size() == 4 ? &pin : nullptr, out);
    }
    if (command == "certs" && parseSlot(args.value(1), &slot) &&
        (args.size() == 2 || (args.size() == 4 && args.at(2) == "--pin")))
    {
        const QString pin = args.value(3);
        return probeTokenCertificates(manager, slot, args.size() == 4 ? &pin : nullptr, out);
    }
    if (command == "mechs" && args.size() == 2 && parseSlot(args.at(1), &slot))
        return listMechanisms(manager, slot, out);
    // Used to reject an unreadable mechanism as a usage error; signFile parses the text again for
    // itself.
    CK_MECHANISM_TYPE type = 0;
    if (command == "sign" && args.size() == 7 && parseSlot(args.at(1), &slot) &&
        parseMechanism(args.at(4), &type))
        return signFile(manager, slot, args, out);
    CmsOptions cms;
    // The fixed arguments take places 0 to 5, so the options begin at 6. The range test on type
    // protects the table lookup in signCms.
    if (command == "cms" && args.size() >= 6 && parseSlot(args.at(1), &slot) &&
        parseCmsOptions(args.mid(6), true, &cms) && cms.type >= 0 && cms.type <= 4)
        return signCms(manager, slot, args, cms, out);
    bool ok = false;
    // The comma operator runs toInt for its effect on ok, drops the number and lets ok decide.
    if (command == "keypair" && args.size() == 6 && parseSlot(args.at(1), &slot) &&
        (args.at(5).toInt(&ok), ok))
        return generatePair(manager, slot, args, out);
    // Stays -1 when --seconds is absent, which watchEvents takes as no limit. A value that is not
    // a number fails the condition and ends in the usage text.
    int seconds = -1;
    if (command == "events" && (args.size() == 1 || (args.size() == 3 && args.at(1) == "--seconds" &&
                                                     (seconds = args.at(2).toInt(&ok), ok))))
        return watchEvents(manager, seconds, out);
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
    // As zedka starts: OpenSSL set up before anything reads a certificate.
    QOpenSSL::initialize();
    // Files need no token library.
    if (args.value(0) == "--lib" && (args.value(2) == "certfile" || args.value(2) == "digitalid" ||
                                     args.value(2) == "crmf" || args.value(2) == "p10"))
        args = args.mid(2);
    quint32 fileResult = 0;
    // File commands are tried in turn, and the first that recognises args sets fileCommand. They
    // finish before the token managers below exist.
    bool fileCommand = runRequestCommand(args, out, &fileResult);
    if (!fileCommand && args.value(0) == "certfile" && args.size() == 2)
    {
        fileCommand = true;
        fileResult = probeCertificateFile(args.at(1), out);
    }
    else if (!fileCommand && args.value(0) == "digitalid")
    {
        // Here the function itself says whether the arguments fit. On false the program goes on to
        // the --lib test, which "digitalid" fails, and so prints the usage.
        fileCommand = probeDigitalID(args.mid(1), out, &fileResult);
    }
    if (fileCommand)
    {
        out << "rv " << hex(fileResult) << "\n";
        return fileResult == 0 ? 0 : 1;
    }
    // Three is the least that can work: --lib, the library and a command.
    if (args.size() < 3 || args.at(0) != "--lib")
    {
        err << usage;
        return 2;
    }
    // Qt's loader tries prefixes and suffixes before a relative name as given.
    auto absolute = [](const QString& path)
    { return path.isEmpty() ? QString() : QFileInfo(path).absoluteFilePath(); };
    const QString library = absolute(args.at(1));
    // Drops the pair just read, so that args starts at --jc or at the command. "--lib a --jc b jc
    // 1" becomes "--jc b jc 1" and, after the next block, "jc 1".
    args = args.mid(2);
    QString javaCardLibrary;
    if (args.size() >= 3 && args.at(0) == "--jc")
    {
        javaCardLibrary = absolute(args.at(1));
        args = args.mid(2);
    }

    QPKCSManager manager;
    QJavaCardManager javaCard;
    // The Java Card library is loaded first when given. If either load fails, no command runs and
    // its code is printed as the final rv.
    quint32 rv = javaCardLibrary.isEmpty() ? 0 : javaCard.initialize(javaCardLibrary);
    if (rv == 0)
        rv = manager.initialize(library);
    if (rv == 0)
    {
        bool usageError = false;
        // runTokenCommand is asked first and gets null when there is no --jc. When it returns
        // false, the command goes to run, whose result replaces rv.
        if (!runTokenCommand(manager, javaCardLibrary.isEmpty() ? nullptr : &javaCard, args, out, &rv))
            rv = run(manager, args, out, &usageError);
        // Comes before the usage check so that an unknown command also leaves the library
        // finalised.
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
