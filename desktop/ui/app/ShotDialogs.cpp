#include "ShotDialogs.h"

#include "MainWindow.h"
#include "PutOnlyData.h"
#include "QMessageDialog.h"
#include "QueryUnknown.h"
#include "QueryUnknownMessage.h"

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
         if (!number || kind < QMessageDialog::Information || kind > QMessageDialog::Error)
         {
             error = QStringLiteral("QMessageDialog's second --arg is 0, 1 or 2");
             return nullptr;
         }
         return new QMessageDialog(args[0], kind, window.tokenManager(), &window);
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
};
} // namespace

const ShotDialog* shotDialog(const QString& className)
{
    for (const ShotDialog& row : dialogs)
        if (className == QLatin1String(row.className))
            return &row;
    return nullptr;
}
