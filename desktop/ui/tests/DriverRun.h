// One run of the dialog driver around a call that opens dialogs modally.
#pragma once

#include "DialogDriver.h"

#include <QDialog>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

struct DriverRun
{
    int stepsLeft = 0;
    bool failed = false;
    bool guardFired = false;
};

// Runs `what` with the driver answering from `texts` (the worker's queue drained before
// each turn); a dialog under `root` still open after `seconds` is ended with 0.
inline DriverRun runDriven(DumpFile& dump, QWidget* root, QObject* worker, const QStringList& texts,
                           const std::function<void()>& what, int seconds = 60)
{
    QVector<DialogDriver::Step> steps;
    for (const QString& text : texts)
    {
        DialogDriver::Step step;
        EXPECT_TRUE(DialogDriver::parseStep(text, step, nullptr)) << qPrintable(text);
        steps << step;
    }
    DriverRun run;
    DialogDriver driver(dump, QString());
    driver.setSteps(steps);
    driver.setWorker(worker);
    driver.start();
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, root,
                     [&run, root]
                     {
                         run.guardFired = true;
                         for (QDialog* open : root->findChildren<QDialog*>())
                             if (open->isVisible())
                                 open->done(0);
                     });
    guard.start(seconds * 1000);
    what();
    driver.stop();
    run.stepsLeft = driver.stepsLeft();
    run.failed = driver.failed();
    return run;
}
