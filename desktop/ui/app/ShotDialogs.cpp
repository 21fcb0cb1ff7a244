/*
 * Maps a dialog's class name to a way of making it over the main window, kept in one constant
 * table that shotDialog searches. A row's function takes the window, text arguments and an error
 * text, and returns a new dialog; where it checks an argument and finds it wrong, it sets the
 * error and returns null. Some rows add named functions that read a text from the finished dialog.
 * The functions index the arguments without testing the list's length, so the caller must supply
 * as many as the row reads.
 */
#include "ShotDialogs.h"

#include "ConfigureProxyDialog.h"
#include "MainWindow.h"
#include "PutOnlyData.h"
#include "QAuthTimeOut.h"
#include "QInstallFirefoxDialog.h"
#include "QMessageDialog.h"
#include "QOSManager.h"
#include "QSystemCertificate.h"
#include "QueryUnknown.h"
#include "QueryUnknownMessage.h"
#include "certificates/QCheckCertificatesDialog.h"
#include "certificates/QViewCertificateDialog.h"
#include "token/QLoginDialog.h"
#include "token/QShowTokenInfoDialog.h"
#include "token/QVersionInfoDialog.h"

#include <memory>

namespace
{
// One row per dialog class; each new dialog adds its own.
const ShotDialog dialogs[] = {
    {"QMessageDialog",
     2,
     [](MainWindow& window, const QStringList& args, QString& error) -> QDialog*
     {
         bool number = false;
         const int kind = args[1].toInt(&number);
         // A failed toInt returns 0, which is one of the kinds the message allows, so the range
         // test alone would let a word through.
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
         // Base 0 follows the C prefixes: 0x10 is slot 16, 010 is slot 8 and 10 is slot 10.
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
           // Called by name through the meta-object, so the compiler does not check it: if the
           // method is renamed or not invokable, the call fails at run time and text stays empty.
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
         // Anything but 0 from open counts as failure. The unique_ptr frees the record on this
         // early return as well.
         if (record->certificate->open(args[0]) != 0)
         {
             error = QStringLiteral("QViewCertificateDialog's --arg is a certificate file (DER or PEM)");
             return nullptr;
         }
         // Needs the opened certificate, so it has to follow open.
         record->digest = record->certificate->digest(1);
         // The record is freed when this function returns, so the pointer passed here holds only
         // while the constructor runs.
         return new QViewCertificateDialog(window.tokenManager(), record.get(), &window);
     },
     {}},
    {"QCheckCertificatesDialog",
     1,
     [](MainWindow& window, const QStringList& args, QString& error) -> QDialog*
     {
         // Every cached certificate of the window's tokens, and the ignored count.
         bool number = false;
         // Any whole number passes, negative ones included; only text that is not a number is
         // refused.
         const int ignored = args[0].toInt(&number);
         if (!number)
         {
             error = QStringLiteral("QCheckCertificatesDialog's --arg is the ignored count");
             return nullptr;
         }
         // Made only after the argument has been checked, so the error return has nothing to free.
         // It lives on the heap because the dialog outlasts this function.
         auto* records = new QList<QSystemCertificate*>();
         QOSManager::enumerateSystemCertificates(records, window.tokenManager());
         auto* dialog = new QCheckCertificatesDialog(window.tokenManager(), records, ignored, &window);
         // destroyed is sent from QObject's destructor, after the dialog's own destructor has run,
         // so the dialog can use the records to its very end. The list holds plain pointers, hence
         // the separate deletion of its elements.
         QObject::connect(dialog, &QObject::destroyed,
                          [records]
                          {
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
         return new QueryUnknownMessage(
             args[0], QStringLiteral("Morvane Standard Cryptographic Service Provider"), &window);
     },
     {}},
    {"QueryUnknown",
     1,
     [](MainWindow& window, const QStringList& args, QString&) -> QDialog*
     { return new QueryUnknown(window.tokenManager(), args[0], window.selectedSlotID(), &window); },
     {}},
    {"PutOnlyData",
     1,
     [](MainWindow& window, const QStringList& args, QString&) -> QDialog*
     { return new PutOnlyData(args[0], &window); },
     {{"getText", false, [](QDialog* d) { return static_cast<PutOnlyData*>(d)->getText(); }}}},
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

// The name must match exactly, including case. The result points into the constant table: it stays
// valid for the whole run and must not be deleted. An unknown name gives null, which the caller
// has to test for.
const ShotDialog* shotDialog(const QString& className)
{
    for (const ShotDialog& row : dialogs)
        if (className == QLatin1String(row.className))
            return &row;
    return nullptr;
}
