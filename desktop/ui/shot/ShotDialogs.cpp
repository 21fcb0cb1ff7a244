/*
 * Holds a table with one row per dialog class and finds a row by class name. A row's make function
 * checks the argument texts, builds the dialog over the main window's token manager, worker or
 * session, and gives back null with the error text set when it cannot. The row's getters are then
 * run on that dialog to read its results. They cast without a check, so a getter may only be given
 * a dialog made by its own row. Records and sessions that a dialog needs for its whole life are
 * released when it is destroyed.
 */
#include "ShotDialogs.h"

#include "Features.h"
#include "CertificatePassword.h"
#include "ConfigureProxyDialog.h"
#include "MainWindow.h"
#include "PutOnlyData.h"
#include "QAuthTimeOut.h"
#include "QInstallFirefoxDialog.h"
#include "QMessageDialog.h"
#include "QSystemCertificate.h"
#include "QueryUnknown.h"
#include "QueryUnknownMessage.h"
#include "certificates/AttributeCertificateDialog.h"
#include "SelfEnrollment.h"
#include "ShowPersonalDataDialog.h"
#include "certificates/QCheckCertificatesDialog.h"
#include "certificates/QImportCertificateDialog.h"
#include "certificates/QImportDigitalIDDialog.h"
#include "certificates/QViewAttrCertificateDialog.h"
#include "certificates/QViewCertificateDialog.h"
#include "Features.h"
#include "SystemCertificates.h"
#include "token/QInitTokenDialog.h"
#include "token/QLoginDialog.h"
#include "token/QSelectTokenDialog.h"
#include "token/QShowTokenInfoDialog.h"
#include "token/QVersionInfoDialog.h"
// The renewal's input dialogs.
#include "QDefineEmail.h"
#include "QDefinePassphrase.h"
#include "QImportP12FileDialog.h"
#include "QSelectDigitalIDDialog.h"
#include "SelectFolderST.h"

#include <memory>

namespace
{
// One row per dialog class; each new dialog adds its own.
const ShotDialog dialogs[] = {
    {"QMessageDialog",
     2,
     [](MainWindow& window, const QStringList& args, QString& error) -> QDialog*
     {
         // The texts are indexed without a size check here and in the other rows, so the caller
         // must pass at least as many as the row's argument count before it calls make.
         bool number = false;
         const int kind = args[1].toInt(&number);
         // toInt gives 0 for text that is not a number, and 0 is a kind the error text allows, so
         // the flag has to be tested as well as the range. Both ends of the range are accepted.
         if (!number || kind < QMessageDialog::Information || kind > QMessageDialog::Error)
         {
             error = QStringLiteral("QMessageDialog's second --arg is 0, 1 or 2");
             return nullptr;
         }
         return new QMessageDialog(args[0], kind, window.tokenManager(), &window);
     },
     {}},
    {"QInstallFirefoxDialog",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new QInstallFirefoxDialog(&window); },
     {}},
    {"QShowTokenInfoDialog",
     1,
     [](MainWindow& window, const QStringList& args, QString& error) -> QDialog*
     {
         bool number = false;
         // Base 0 lets the prefix choose the base: "10" is 10, "0x10" is 16 and "010" is 8.
         const CK_SLOT_ID slot = args[0].toULong(&number, 0);
         if (!number)
         {
             error = QStringLiteral("QShowTokenInfoDialog's --arg is a slot ID");
             return nullptr;
         }
         return new QShowTokenInfoDialog(window.tokenManager(), window.javaCardManagerObject(), slot,
                                         &window);
     },
     {{"rows", false,
       [](QDialog* dialog)
       {
           QString text;
           // The method is looked up by its name at run time, so it must stay a slot or an
           // invokable method that returns QString. Renaming it would still compile, but the call
           // would then fail and this getter would report an empty text.
           QMetaObject::invokeMethod(dialog, "allInfoToText", Q_RETURN_ARG(QString, text));
           return text;
       }}}},
    {"QVersionInfoDialog",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new QVersionInfoDialog(&window); },
     {}},
    // Over the window's session on the selected token (--token).
    {"QLoginDialog",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new QLoginDialog(window.tokenManager(), window.mainSessionHandle(), &window); },
     {{"isTokenLocked", false,
       [](QDialog* d)
       { return QString::fromLatin1(static_cast<QLoginDialog*>(d)->isTokenLocked() ? "true" : "false"); }},
      {"isTokenWorking", false,
       [](QDialog* d)
       { return QString::fromLatin1(static_cast<QLoginDialog*>(d)->isTokenWorking() ? "true" : "false"); }}}},
    {"QViewCertificateDialog",
     1,
     [](MainWindow& window, const QStringList& args, QString& error) -> QDialog*
     {
         // A certificate file, shown as one from outside the tokens (slot 0); the
         // dialog keeps its own copy.
         auto record = std::make_unique<QSystemCertificate>();
         // Any result but 0 counts as a failure; the unique_ptr then frees the record on the early
         // return.
         if (record->certificate->open(args[0]) != 0)
         {
             error = QStringLiteral("QViewCertificateDialog's --arg is a certificate file (DER or PEM)");
             return nullptr;
         }
         record->digest = record->certificate->digest(1);
         // The record is freed when this function returns, after the dialog's constructor has
         // finished. That is only right while the dialog copies what it needs; one that kept the
         // pointer would need the handling of the attribute-certificate row below.
         return new QViewCertificateDialog(window.tokenManager(), record.get(), &window);
     },
     {}},
    {"QViewAttrCertificateDialog",
     1,
     [](MainWindow& window, const QStringList& args, QString& error) -> QDialog*
     {
         // An attribute-certificate file; its path comes from the tokens' certificates. The
         // dialog reads the record while it lives.
         auto record = std::make_unique<QSystemACertificate>();
         if (record->attributeCertificate->open(args[0]) != 0)
         {
             error = QStringLiteral("QViewAttrCertificateDialog's --arg is an attribute-certificate file");
             return nullptr;
         }
         record->digest = record->certificate->digest(1);
         // The dialog goes on reading the record after this function returns, so the unique_ptr
         // gives it up here and the lambda connected below becomes its owner.
         QSystemACertificate* kept = record.release();
         auto* dialog = new QViewAttrCertificateDialog(window.tokenManager(), kept, &window);
         // QObject's destructor emits this signal, after the dialog's own destructor has run, so
         // the record is still there for everything the dialog does while closing down.
         QObject::connect(dialog, &QObject::destroyed, [kept] { delete kept; });
         return dialog;
     },
     {}},
    {"QCheckCertificatesDialog",
     1,
     [](MainWindow& window, const QStringList& args, QString& error) -> QDialog*
     {
         // Every cached certificate of the window's tokens, and the ignored count.
         bool number = false;
         const int ignored = args[0].toInt(&number);
         if (!number)
         {
             error = QStringLiteral("QCheckCertificatesDialog's --arg is the ignored count");
             return nullptr;
         }
         // The list and the records in it both have to outlast this function, so they are on the
         // heap and are freed together with the dialog.
         auto* records = new QList<QSystemCertificate*>();
         SystemCertificates::enumerateSystemCertificates(records, window.tokenManager());
         auto* dialog = new QCheckCertificatesDialog(window.tokenManager(), records, ignored, &window);
         QObject::connect(dialog, &QObject::destroyed,
                          [records]
                          {
                              // The records go first, since deleting the list alone would free
                              // only the pointers it holds.
                              qDeleteAll(*records);
                              delete records;
                          });
         return dialog;
     },
     {}},
    {"QueryUnknownMessage",
     1,
     [](MainWindow& window, const QStringList& args, QString&) -> QDialog*
     {
         // Only the first text comes from the command line; the provider name is fixed.
         return new QueryUnknownMessage(
             args[0], QStringLiteral("Morvane Standard Cryptographic Service Provider"), &window);
     },
     {}},
    {"QueryUnknown",
     1,
     [](MainWindow& window, const QStringList& args, QString&) -> QDialog*
     { return new QueryUnknown(window.tokenManager(), args[0], window.selectedSlotID(), &window); },
     {}},
    // Type 0, 1 or 2 and the direct start (0 or 1), over the selected token (--token).
    {"QInitTokenDialog",
     2,
     [](MainWindow& window, const QStringList& args, QString& error) -> QDialog*
     {
         bool typeNumber = false;
         bool directNumber = false;
         const int type = args[0].toInt(&typeNumber);
         const int direct = args[1].toInt(&directNumber);
         // Both texts are checked before the worker is touched, so a refused call leaves its slot
         // and type as they were. "2" and "1" pass, while "3" and "1" or "0" and "yes" are
         // refused.
         if (!typeNumber || type < 0 || type > 2 || !directNumber || direct < 0 || direct > 1)
         {
             error = QStringLiteral(
                 "QInitTokenDialog's --arg texts are the type (0, 1, 2) and the direct start (0, 1)");
             return nullptr;
         }
         // This is the window's own worker, not a new one: the slot and type set here stay set on
         // it after the dialog is gone. They are set before the dialog is built, so its
         // constructor already finds them in place.
         Features* worker = window.workerObject();
         worker->setSlotID(window.selectedSlotID());
         worker->setType(type);
         return new QInitTokenDialog(type, worker, direct == 1, &window);
     },
     {{"caFolder", false, [](QDialog* d) { return static_cast<QInitTokenDialog*>(d)->caFolder(); }},
      {"caFiles", false,
       [](QDialog* d) { return static_cast<QInitTokenDialog*>(d)->caFiles().join(QLatin1Char('\n')); }}}},
    {"PutOnlyData",
     1,
     [](MainWindow& window, const QStringList& args, QString&) -> QDialog*
     { return new PutOnlyData(args[0], &window); },
     {{"getText", false, [](QDialog* d) { return static_cast<PutOnlyData*>(d)->getText(); }}}},
    // The renewal's input dialogs.
    {"QDefineEmail",
     2,
     [](MainWindow& window, const QStringList& args, QString&) -> QDialog*
     { return new QDefineEmail(args[0], args[1], &window); },
     {{"getEmail", false, [](QDialog* d) { return static_cast<QDefineEmail*>(d)->getEmail(); }}}},
    {"QDefinePassphrase",
     1,
     [](MainWindow& window, const QStringList& args, QString&) -> QDialog*
     { return new QDefinePassphrase(args[0], &window); },
     {{"getPassphrase", true,
       [](QDialog* d) { return static_cast<QDefinePassphrase*>(d)->getPassphrase(); }}}},
    {"SelectFolderST",
     1,
     [](MainWindow& window, const QStringList& args, QString&) -> QDialog*
     { return new SelectFolderST(args[0], &window); },
     {{"getFolderPath", false, [](QDialog* d) { return static_cast<SelectFolderST*>(d)->getFolderPath(); }},
      {"getPassword", true, [](QDialog* d) { return static_cast<SelectFolderST*>(d)->getPassword(); }}}},
    {"CertificatePassword",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new CertificatePassword(&window); },
     {{"getPassword", true, [](QDialog* d) { return static_cast<CertificatePassword*>(d)->getPassword(); }}}},
    {"QImportP12FileDialog",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new QImportP12FileDialog(&window); },
     {{"getFilePath", false, [](QDialog* d) { return static_cast<QImportP12FileDialog*>(d)->getFilePath(); }},
      {"getPassword", true,
       [](QDialog* d) { return static_cast<QImportP12FileDialog*>(d)->getPassword(); }}}},
    // Over a session of its own on the selected token (--token), logged in as the
    // renewal would be: the login dialog is the first turn.
    {"QSelectDigitalIDDialog",
     0,
     [](MainWindow& window, const QStringList&, QString& error) -> QDialog*
     {
         QPKCSManager* manager = window.tokenManager();
         CK_SESSION_HANDLE session = 0;
         // A failed open leaves nothing to close. From here on, each way out has to see to the
         // session: the refused login closes it at once, and success leaves it to the dialog's
         // end.
         if (manager->openSession(window.selectedSlotID(), &session) != 0)
         {
             error = QStringLiteral("QSelectDigitalIDDialog needs a session on the token");
             return nullptr;
         }
         // The login runs on the new session and before the dialog is built, so the dialog starts
         // with a session whose user is already logged in.
         if (!window.doTokenLogin(session))
         {
             manager->closeSession(session);
             error = QStringLiteral("QSelectDigitalIDDialog needs the user logged in");
             return nullptr;
         }
         auto* dialog = new QSelectDigitalIDDialog(manager, session, &window);
         // The session closes when the dialog is destroyed, not when it is merely closed, so the
         // getters can still be read after exec. The manager is the connection's context object:
         // if it is destroyed first, Qt drops the connection and the lambda is not run on a dead
         // manager.
         QObject::connect(dialog, &QObject::destroyed, manager,
                          [manager, session] { manager->closeSession(session); });
         return dialog;
     },
     {{"count", false,
       [](QDialog* d) { return QString::number(static_cast<QSelectDigitalIDDialog*>(d)->count()); }},
      {"selectedCertificateHandle", false,
       [](QDialog* d)
       {
           // Written in hexadecimal with the same prefix as the handles of the OBJECT lines, so
           // the two can be compared as text.
           return QStringLiteral("0x") +
                  QString::number(static_cast<QSelectDigitalIDDialog*>(d)->selectedCertificateHandle(), 16);
       }}}},
    // Nothing in the program opens it or sends the request its reply slots wait for.
    {"AttributeCertificateDialog",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new AttributeCertificateDialog(nullptr, &window); },
     {}},
    // With the window's worker; --set PREFIXES_TEVRA/<prefix>_CERT=URL names the server.
    {"SelfEnrollment",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new SelfEnrollment(window.workerObject(), &window); },
     {{"getMode", false,
       [](QDialog* d) { return QString::number(static_cast<SelfEnrollment*>(d)->getMode()); }},
      {"getServerUrl", false, [](QDialog* d) { return static_cast<SelfEnrollment*>(d)->getServerUrl(); }},
      {"getPassword", true, [](QDialog* d) { return static_cast<SelfEnrollment*>(d)->getPassword(); }},
      {"getPersonalData", false,
       [](QDialog* d)
       {
           // One copy serves both fields, so the order ID and the item count belong to the same
           // data. An order 17 with three items reads "17 (3 items)".
           const PersonalData data = static_cast<SelfEnrollment*>(d)->getPersonalData();
           return QStringLiteral("%1 (%2 items)").arg(data.getOrderID()).arg(data.getItems().size());
       }}}},
    // --arg 0|1 (the renewal form), --arg "Title=Value|..." with "!" before a hidden
    // item's title and "~" before a document-to-sign item's.
    {"ShowPersonalDataDialog",
     2,
     [](MainWindow& window, const QStringList& args, QString& error) -> QDialog*
     {
         // The text itself is compared, not its number, so "01" or an empty text is refused too.
         if (args[0] != QLatin1String("0") && args[0] != QLatin1String("1"))
         {
             error = QStringLiteral("ShowPersonalDataDialog's first --arg is 0 or 1");
             return nullptr;
         }
         QList<DataRequestMessage> items;
         // Empty parts are skipped, so "A=1||B=2" gives two items and an empty text gives none.
         // Each entry is a copy because the marker is cut off it below.
         for (QString entry : args[1].split(QLatin1Char('|'), Qt::SkipEmptyParts))
         {
             DataRequestMessage item;
             // Only the first character is looked at, so an entry has at most one marker. "!Pin=1"
             // becomes a hidden item titled Pin, while "!~Pin=1" is hidden and keeps "~Pin" as its
             // title.
             item.setHidden(entry.startsWith(QLatin1Char('!')));
             item.setDocToSign(entry.startsWith(QLatin1Char('~')));
             // The marker must go before the title is cut out, or it would become part of the
             // title.
             if (item.isHidden() || item.isDocToSign())
                 entry.remove(0, 1);
             item.setTitle(entry.section(QLatin1Char('='), 0, 0));
             // Everything after the first "=" is the value, so "Query=a=b" gives the title Query
             // and the value "a=b". An entry without "=" is all title and has an empty value.
             item.setValue(entry.section(QLatin1Char('='), 1));
             items.append(item);
         }
         PersonalData data;
         data.setItems(items);
         return new ShowPersonalDataDialog(&data, args[0] == QLatin1String("1"), &window);
     },
     {}},
    // As the synchronisation and the hardware enrolment use it: uninitialised tokens too, no session.
    {"QSelectTokenDialog",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new QSelectTokenDialog(window.tokenManager(), true, false, &window); },
     {{"getSelectedSlotID", false,
       [](QDialog* d)
       {
           // In hexadecimal, so slot 16 reads 0x10, a form that the slot argument of
           // QShowTokenInfoDialog accepts as it stands.
           return QStringLiteral("0x") +
                  QString::number(static_cast<QSelectTokenDialog*>(d)->getSelectedSlotID(), 16);
       }}}},
    // Over the window's session on the selected token (--token), as the objects page opens them.
    {"QImportDigitalIDDialog",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     {
         // The session is the window's own, so unlike in the QSelectDigitalIDDialog row nothing is
         // opened here and nothing is closed when the dialog goes.
         return new QImportDigitalIDDialog(window.workerObject(), window.tokenManager(),
                                           window.mainSessionHandle(), &window);
     },
     {}},
    {"QImportCertificateDialog",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     {
         return new QImportCertificateDialog(window.workerObject(), window.tokenManager(),
                                             window.mainSessionHandle(), &window);
     },
     {}},
    {"ConfigureProxyDialog",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new ConfigureProxyDialog(&window); },
     {}},
    // Over the window's session on the selected token (--token).
    {"QAuthTimeOut",
     0,
     [](MainWindow& window, const QStringList&, QString&) -> QDialog*
     { return new QAuthTimeOut(window.tokenManager(), window.mainSessionHandle(), &window); },
     {}},
};
} // namespace

// Finds the row by exact, case-sensitive class name and gives null for an unknown one. The pointer
// leads into the static table, so it stays valid while the program runs and must not be deleted.
// The table's function objects are built at run time during static initialisation, so other static
// initialisers should not call this.
const ShotDialog* shotDialog(const QString& className)
{
    // The first match wins, so a second row with the same class name would never be reached.
    for (const ShotDialog& row : dialogs)
        if (className == QLatin1String(row.className))
            return &row;
    return nullptr;
}
