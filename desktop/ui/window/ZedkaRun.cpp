// zedka's start-up, run and shutdown, shared by the program and its screenshot tool.
#include "ZedkaRun.h"

#include "Configuration.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "MainWindow.h"
#include "QOpenSSL.h"
#include "QuitSignals.h"
#include "ResultCodes.h"
#include "Startup.h"
#include "Zedka_Application.h"

#include <QDate>
#include <QDebug>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QTranslator>

#include <cstdio>
#include <exception>

namespace
{
// Qt's own line-edit context menu, listed here so that the catalogues carry its texts.
[[maybe_unused]] const char* const lineEditTexts[] = {
    QT_TRANSLATE_NOOP("QLineEdit", "&Copy"),      QT_TRANSLATE_NOOP("QLineEdit", "&Undo"),
    QT_TRANSLATE_NOOP("QLineEdit", "&Redo"),      QT_TRANSLATE_NOOP("QLineEdit", "Cu&t"),
    QT_TRANSLATE_NOOP("QLineEdit", "Delete"),     QT_TRANSLATE_NOOP("QLineEdit", "&Paste"),
    QT_TRANSLATE_NOOP("QLineEdit", "Select All"), QT_TRANSLATE_NOOP("QLineEdit", "Copy Link Location"),
};

// Builds the text for a failed loadConfiguration. The two-value arg() fills both places in one
// pass, so a "%1" that happens to be in the detail, say in a path, is not replaced in turn. The
// missing component case shows the detail alone, without the code.
QString configurationFailureText(quint32 code, const QString& detail)
{
    const QString hex = resultCodeText(code);
    switch (code)
    {
    case ZEDKA_CONFIGURATION_MISSING:
        return QObject::tr("Unable to start the software, missing configuration file (0x%1).\n%2")
            .arg(hex, detail);
    case ZEDKA_VENDOR_INFORMATION_MISSING:
        return QObject::tr("Unable to start the software, missing vendor information (0x%1).\n%2")
            .arg(hex, detail);
    case ZEDKA_THEME_FOLDER_MISSING:
        return QObject::tr("Unable to start the software, missing theme folder (0x%1).\n%2").arg(hex, detail);
    case ZEDKA_COMPONENT_MISSING:
        return QObject::tr("Failed to load software. %1").arg(detail);
    default:
        return QObject::tr("Unable to start the software. Missing component (0x%1).\n%2").arg(hex, detail);
    }
}

// Builds the text for a log that did not start. In the too-big case the path takes the first place
// and the code the second, unlike the others, where the code is the only value.
QString logFailureText(quint32 code, const QString& logPath)
{
    const QString hex = resultCodeText(code);
    switch (code)
    {
    case ZEDKA_FILE_ACCESS_FAILED:
        return QStringLiteral("Unable to start the software, cannot open log file (0x%1).").arg(hex);
    case ZEDKA_LOG_FILE_TOO_BIG:
        return QStringLiteral(
                   "Unable to start the software, log file is too big. Log file is located in %1, please "
                   "remove it or rename it (0x%2).")
            .arg(logPath, hex);
    default:
        return QStringLiteral("Unable to start the software, failed to start the log operation (0x%1).")
            .arg(hex);
    }
}
// A start that cannot go on: the reason on standard error too (the box needs someone at the
// screen), and a failing exit status for whoever started the program.
int startFailed(const QString& text, const QString& file = QString())
{
    std::fprintf(stderr, "zedka: %s\n", qPrintable(text));
    if (!file.isEmpty())
        std::fprintf(stderr, "zedka: %s\n", qPrintable(file));
    // Flushed before the box opens, so that the reason is already out while the box waits for
    // someone to close it.
    std::fflush(stderr);
    criticalErrorBox(text, nullptr);
    return 1;
}
} // namespace

// Runs the program from environment to exit status: configuration, log, look, window, event loop,
// in that order, since each step uses what the earlier ones set up. A step that fails before the
// window returns 1 through startFailed; otherwise the result is the event loop's own code, or 1
// after an exception.
int runZedka(int& argc, char** argv, const ZedkaRunHooks& hooks)
{
    // Before the toolkit, the module or any other thread reads the environment.
    useAccountHomeWhenUnset();
    // Start-up's notes on the toolkit's debug output are for the developer tree only.
    if (!developerMode())
        QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    // Silent outside developer mode through the rule just above, as are the later qDebug notes
    // such as the log path. Warnings of the same category still pass.
    qDebug("====================|| *STARTING DESKTOP ZEDKA* ||====================\n");
    // Before any secret is typed or read.
    if (keepSecretsOutOfCoreFiles())
        qDebug("Core files: off");
    // Made before the application object and therefore destroyed after it; the sweep waits until
    // the application exists.
    ToolkitRuntimeFolder toolkitRuntime;
    Zedka_Application application(argc, argv);
    toolkitRuntime.sweep();
    quitOnTerminationSignals();
    QOpenSSL::initialize();

    const quint32 starterLog = writeStarterLog();
    // Only a refused file access ends the start here; any other result is passed over.
    if (starterLog == ZEDKA_FILE_ACCESS_FAILED)
    {
        return startFailed(
            QObject::tr(
                "Unable to start the software, make sure you have permissions to create/write files (0x%1).")
                .arg(resultCodeText(starterLog)));
    }

    QString startupDetail;
    const quint32 loaded = loadConfiguration(startupDetail);
    if (loaded != 0)
        return startFailed(configurationFailureText(loaded, startupDetail));
    if (hooks.afterConfiguration)
        hooks.afterConfiguration();

    // Read only after the afterConfiguration hook has run, so that settings it changes count for
    // the log.
    int logMode = logModeFromSetting(readSetting(QStringLiteral("Product/LogMode")));
    const int logOutput = logTypeFromSetting(readSetting(QStringLiteral("Product/LogType")));
    QString logFileName = readSetting(QStringLiteral("Product/LogFile"));
    // The word "date" stands for a name made from today's date: 5 March 2024 gives 05032024.txt.
    // It is worked out once, so a run that goes past midnight keeps its name.
    if (logFileName == QLatin1String("date"))
        logFileName = QDate::currentDate().toString(QStringLiteral("ddMMyyyy.txt"));
    // A log that cannot be written anywhere is no reason to refuse the token manager.
    QString logOff;
    // A log file given by the hooks overrides the configured mode, type and name. Failing to open
    // it ends the start, because the caller asked for that very file.
    if (!hooks.logFile.isEmpty())
    {
        logMode = LOG_MODE_EXTENSIVE;
        const quint32 logging =
            startLogging(logMode, LOG_TYPE_FILE, logLevelFromMode(logMode), hooks.logFile);
        if (logging != 0)
            return startFailed(logFailureText(logging, hooks.logFile), hooks.logFile);
    }
    else if (logOutput == LOG_TYPE_FILE)
    {
        const FileLogStart log =
            startFileLog(logMode, logLevelFromMode(logMode), logDirectory(), logFileName);
        // Three outcomes are told apart: a non-zero code ends the start; zero with an empty path
        // means that no folder could be written, and the run goes on without a log; zero with a
        // path and some passed folders means the log landed in a later choice, which is reported
        // on standard error.
        if (log.code != 0)
            return startFailed(logFailureText(log.code, log.path), log.path);
        qDebug().noquote().nospace() << "Log Path: " << log.path;
        if (log.path.isEmpty())
            logOff = QObject::tr("No log is kept: none of %1 can be written.")
                         .arg(log.passed.join(QStringLiteral(", ")));
        else if (!log.passed.isEmpty())
            std::fprintf(stderr, "zedka: cannot write the log in %s, logging into %s\n",
                         qPrintable(log.passed.join(QStringLiteral(", "))), qPrintable(log.path));
    }
    else
    {
        // Other log types have no file, hence the empty path here and in the failure text.
        const quint32 logging = startLogging(logMode, logOutput, logLevelFromMode(logMode), QString());
        if (logging != 0)
            return startFailed(logFailureText(logging, QString()));
    }

    // The threshold is the lowest level written, so information lines go out when it is at or
    // below LOG_INFO. Testing it first saves building lines that would be dropped.
    if (logLevel() <= LOG_INFO)
    {
        LogLine(LOG_INFO) << "====================|| *START ZEDKA* ||====================\n";
        LogLine(LOG_INFO) << "Built with Qt" << QT_VERSION_STR << "running on" << qVersion();
        LogLine(LOG_INFO) << "Application Path: " << applicationFolder();
    }
    QOpenSSL::printInformation();
    if (logLevel() <= LOG_INFO)
    {
        LogLine(LOG_INFO) << "USER = " << qgetenv("USER").constData();
        LogLine(LOG_INFO) << "HOME = " << qgetenv("HOME").constData();
    }

    // Declared after the application and before the window, so it outlives the window that shows
    // its texts and is gone before the application is.
    QTranslator translator;
    applyLookAndFeel(application, translator);

    int code = 0;
    try
    {
        MainWindow window(nullptr);
        window.show();
        if (!logOff.isEmpty())
        {
            // Said once the window is up, so that the status line carries it too.
            std::fprintf(stderr, "zedka: %s\n", qPrintable(logOff));
            std::fflush(stderr);
            window.updateMainStatus(logOff);
        }
        // The event loop is not running yet, so a direct quit() from this hook has no effect; it
        // has to be queued to be handled inside exec().
        if (hooks.afterShow)
            hooks.afterShow(window);
        code = application.exec();
        freeSettings();
        stopLogging();
    }
    catch (const std::exception& e)
    {
        // Unwinding has already destroyed the window, so the box has no parent. An exception from
        // the window or the event loop arrives before stopLogging, so the log can still take this
        // line.
        if (logLevel() <= LOG_ERROR)
            LogLine(LOG_ERROR) << "Exception catched = " << e.what();
        QMessageBox::warning(nullptr, QObject::tr("An error occurred"), QString::fromLocal8Bit(e.what()),
                             QMessageBox::Ok);
        code = 1;
    }
    catch (...)
    {
        if (logLevel() <= LOG_FATAL)
            LogLine(LOG_FATAL) << "Got an unhandled exception.";
        QMessageBox::warning(nullptr, QObject::tr("An error occurred"),
                             QStringLiteral("An unexpected error occurred"), QMessageBox::Ok);
        code = 1;
    }
    return code;
}
