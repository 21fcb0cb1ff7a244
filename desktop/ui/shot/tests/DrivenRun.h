// Runs a piece of window code with the dialog driver answering its dialogs from a
// script, bounded by a guard that closes a dialog whose turn never comes.
#pragma once

#include "DialogDriver.h"
#include "Features.h"
#include "FileDialogs.h"
#include "MainWindow.h"
#include "QMessageDialog.h"

#include <QDialog>
#include <QTimer>
#include <QWidget>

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
    QStringList dump;
    int stepsLeft = 0;
    bool failed = false;
    bool guardFired = false;

    // "CLASS:title" for each turn's dialog, from the dump.
    QStringList titles() const
    {
        QStringList list;
        QString current;
        for (const QString& line : dump)
        {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.value(0) == QLatin1String("TURN"))
                current = fields.value(2);
            if (fields.value(0) == QLatin1String("WIDGET") && fields.value(2) == QLatin1String("titleLabel"))
                list << current + QLatin1Char(':') + fields.last();
        }
        return list;
    }
    // The WIDGET lines' "name state value" of the widgets of `kind` shown in turn `turn` (from 1).
    QStringList shown(int turn, const QString& kind) const
    {
        QStringList list;
        for (const QString& line : dump)
        {
            const QStringList fields = line.split(QLatin1Char('\t'));
            if (fields.value(0) == QLatin1String("WIDGET") && fields.value(1) == QString::number(turn) &&
                fields.value(3) == kind && fields.value(4) == QLatin1String("shown"))
                list << fields.value(6);
        }
        return list;
    }
};

// The driver over `dump`, with the worker whose runs it waits for (may be null); a dialog
// still open under `window` after `seconds` is ended with 0.
inline DrivenRun runDrivenInto(QWidget& window, DumpFile& dump, const QString& pictures, QObject* worker,
                               const QStringList& texts, const std::function<void()>& what,
                               int seconds = 90)
{
    QVector<DialogDriver::Step> steps;
    for (const QString& text : texts)
    {
        DialogDriver::Step step;
        EXPECT_TRUE(DialogDriver::parseStep(text, step, nullptr)) << qPrintable(text);
        steps << step;
    }
    DrivenRun run;
    DialogDriver driver(dump, pictures);
    driver.setSteps(steps);
    if (worker)
        driver.setWorker(worker);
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
    guard.start(seconds * 1000);
    what();
    driver.stop();
    run.dump = dump.lines();
    run.stepsLeft = driver.stepsLeft();
    run.failed = driver.failed();
    return run;
}

inline DrivenRun runDriven(QWidget& window, const QString& pictures, const QStringList& texts,
                           const std::function<void()>& what)
{
    DumpFile dump;
    return runDrivenInto(window, dump, pictures, nullptr, texts, what);
}

// Over the main window, waiting for its worker's runs; the dump stays the caller's.
inline DrivenRun runDriven(MainWindow& window, DumpFile& dump, const QStringList& texts,
                           const std::function<void()>& what)
{
    DrivenRun run = runDrivenInto(window, dump, QString(), window.workerObject(), texts, what);
    EXPECT_FALSE(run.guardFired);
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

// With the dump, pictures and worker the caller gives; dialogs under `owner`.
inline DrivenRun runDriven(DumpFile& dump, const QString& pictures, QObject* worker, QWidget* owner,
                           const QStringList& texts, const std::function<void()>& what, int seconds = 60)
{
    return runDrivenInto(*owner, dump, pictures, worker, texts, what, seconds);
}

// The same without pictures.
inline DrivenRun runDriven(DumpFile& dump, QWidget* root, QObject* worker, const QStringList& texts,
                           const std::function<void()>& what, int seconds = 60)
{
    return runDrivenInto(*root, dump, QString(), worker, texts, what, seconds);
}
