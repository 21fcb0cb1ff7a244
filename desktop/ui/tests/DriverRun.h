// Runs a piece of a test while the dialog driver answers its dialogs from step texts;
// a guard ends the dialogs still open over `owner` after 60 s (or `seconds`), so that a turn that
// never comes fails the test instead of hanging it.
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

inline DriverRun runDriven(DumpFile& dump, const QString& pictures, QObject* worker, QWidget* owner,
                           const QStringList& texts, const std::function<void()>& what, int seconds = 60)
{
    QVector<DialogDriver::Step> steps;
    for (const QString& text : texts)
    {
        DialogDriver::Step step;
        EXPECT_TRUE(DialogDriver::parseStep(text, step, nullptr)) << qPrintable(text);
        steps << step;
    }
    DialogDriver driver(dump, pictures);
    driver.setSteps(steps);
    driver.setWorker(worker);
    driver.start();
    DriverRun run;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, owner,
                     [owner, &run]
                     {
                         run.guardFired = true;
                         for (QDialog* open : owner->findChildren<QDialog*>())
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

// The same without pictures: a dialog under `root` still open after `seconds` is ended with 0.
inline DriverRun runDriven(DumpFile& dump, QWidget* root, QObject* worker, const QStringList& texts,
                           const std::function<void()>& what, int seconds = 60)
{
    return runDriven(dump, QString(), worker, root, texts, what, seconds);
}
