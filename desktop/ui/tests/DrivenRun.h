// Runs a piece of the window with the dialog driver answering its dialogs from steps,
// bounded so that a turn that never comes cannot hang the test.
#pragma once

#include "DialogDriver.h"
#include "Features.h"
#include "FileDialogs.h"
#include "MainWindow.h"
#include "QMessageDialog.h"

#include <QDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

// For a test's lifetime: no box or chooser shown, their answers queued by the test only.
struct QuietAnswers
{
    QuietAnswers()
    {
        reset();
        FileDialogs::setAnswersOnly(true);
    }
    ~QuietAnswers() { reset(); }
    static void reset()
    {
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
    }
};

struct DrivenRun
{
    int stepsLeft = 0;
    bool failed = false;
    bool guardFired = false;
};

inline DrivenRun runDriven(MainWindow& window, DumpFile& dump, const QStringList& texts,
                           const std::function<void()>& what)
{
    QVector<DialogDriver::Step> steps;
    for (const QString& text : texts)
    {
        DialogDriver::Step step;
        EXPECT_TRUE(DialogDriver::parseStep(text, step, nullptr)) << qPrintable(text);
        steps << step;
    }
    DrivenRun run;
    DialogDriver driver(dump, QString());
    driver.setSteps(steps);
    driver.setWorker(window.workerObject());
    driver.start();
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &window,
                     [&window, &run]
                     {
                         run.guardFired = true;
                         for (QDialog* open : window.findChildren<QDialog*>())
                             if (open->isVisible())
                                 open->done(0);
                     });
    guard.start(90000);
    what();
    EXPECT_FALSE(run.guardFired);
    driver.stop();
    run.stepsLeft = driver.stepsLeft();
    run.failed = driver.failed();
    return run;
}

// The dump's lines of one kind ("TURN", "WAIT", ...).
inline QStringList dumpedLines(const DumpFile& dump, const char* kind)
{
    QStringList out;
    for (const QString& line : dump.lines())
        if (line.startsWith(QLatin1String(kind) + QLatin1Char('\t')))
            out << line;
    return out;
}
