/*
 * Turns an exception thrown by an event handler into a text, so that it doesn't unwind through the
 * event loop. The text is queued to a modal box, whose buttons either leave the event loop or
 * start a new instance and end this process at once.
 */
#include "Zedka_Application.h"

#include "Log.h"
#include "Regwrapper.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>

#include <exception>

#include <unistd.h>

// QApplication keeps referring to argc and argv, so both must outlive this object.
Zedka_Application::Zedka_Application(int& argc, char** argv) : QApplication(argc, argv, QT_VERSION) {}

Zedka_Application::~Zedka_Application() = default;

bool Zedka_Application::notify(QObject* receiver, QEvent* event)
{
    try
    {
        return QApplication::notify(receiver, event);
    }
    catch (const QString& error)
    {
        LogLine(LOG_FATAL) << "Catched an Error = " << error;
        queueMessage(error);
    }
    catch (const std::exception& error)
    {
        LogLine(LOG_FATAL) << "Exception! Error = " << error.what();
        queueMessage(QString::fromUtf8(error.what()));
    }
    catch (...)
    {
        LogLine(LOG_FATAL) << "The program caught an unexpected error";
        queueMessage(QStringLiteral("The program caught an unexpected error:"));
    }
    return false;
}

void Zedka_Application::queueMessage(const QString& message)
{
    // Queued, so the box opens after the catch block has ended, in this object's thread. The slot
    // is found by name: a changed name or parameter type fails only at run time.
    QMetaObject::invokeMethod(this, "showMessage", Qt::QueuedConnection, Q_ARG(QString, message));
}

void Zedka_Application::showMessage(QString message)
{
    LogScope scope(1, "showMessage", "Zedka_Application");
    QMessageBox box(QMessageBox::Critical, tr("Error"), message);
    box.setWindowModality(Qt::ApplicationModal);
    box.setInformativeText(tr("What do you want to do? <br>"));
    QPushButton* restart = box.addButton(tr("Restart"), QMessageBox::RejectRole);
    QPushButton* exit = box.addButton(tr("Exit"), QMessageBox::RejectRole);
    box.setDefaultButton(restart);
    box.exec();
    // Both buttons share a role, so the pointer tells them apart.
    if (box.clickedButton() == exit)
        exitApplication();
    else if (box.clickedButton() == restart)
        restartApplication();
}

void Zedka_Application::exitApplication()
{
    LogScope scope(1, "exitApplication", "Zedka_Application");
    if (logLevel() <= LOG_INFO)
        LogLine(LOG_INFO) << "Program will exit";
    // This resolves to QCoreApplication::exit, not the C function: exec returns 0 and this call
    // comes back.
    exit(0);
}

void Zedka_Application::restartApplication()
{
    {
        // The inner block destroys this scope before the log stops; _exit would skip its
        // destructor.
        LogScope scope(1, "restartApplication", "Zedka_Application");
        if (logLevel() <= LOG_INFO)
            LogLine(LOG_INFO) << "Program will restart.";
        QProcess::startDetached(applicationFilePath(), QStringList());
    }
    // Other threads may still be logging: the log is closed under its lock and
    // the process ends without running static destructors (logMutex among them).
    stopLogging();
    Regwrapper::Discard();
    ::_exit(12);
}
