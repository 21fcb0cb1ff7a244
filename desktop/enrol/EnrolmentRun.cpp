/*
 * Gives a worker a thread of its own and takes both down in a fixed order (thread first, worker
 * next), once per run, however often end() is called.
 */
#include "EnrolmentRun.h"

#include "Features.h"
#include "Log.h"

#include <QThread>

EnrolmentRun::EnrolmentRun(Features* worker, QObject* parent)
    : QObject(parent), features(worker), workerThread(new QThread())
{
    features->moveToThread(workerThread);
    workerThread->start(QThread::InheritPriority);
}

EnrolmentRun::~EnrolmentRun()
{
    end(-1);
}

void EnrolmentRun::adoptController(QObject* controller)
{
    owner = controller;
    connect(controller, &QObject::destroyed, this, [this] { end(); });
}

void EnrolmentRun::end(int waitMs)
{
    if (finished)
        return;
    finished = true;
    // A controller that outlives the run must not call end() on it later. If the controller is the
    // one going, the QPointer is already null.
    if (owner != nullptr)
        owner->disconnect(this);
    workerThread->quit();
    if (waitMs < 0)
        workerThread->wait();
    else if (!workerThread->wait(static_cast<unsigned long>(waitMs)))
    {
        if (logLevel() <= LOG_WARN)
            LogLine(LOG_WARN) << "The enrolment worker did not stop in time; it is terminated.";
        workerThread->terminate();
        workerThread->wait();
    }
    // The thread has ended: nothing of the worker runs any more.
    delete features;
    features = nullptr;
    delete workerThread;
    workerThread = nullptr;
    emit ended();
    // Deferred, since the caller may still be inside this object; the destructor's own end() then
    // returns at `finished`.
    deleteLater();
}
