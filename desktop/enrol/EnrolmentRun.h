// One self-enrolment or renewal attempt: its worker in a thread of its own, and the
// controller that goes on with it once one is made. The run ends (the thread quits
// and the worker goes) when no controller takes it over or when its controller goes.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class Features;
class QThread;

class EnrolmentRun : public QObject
{
    Q_OBJECT

  public:
    // Takes the worker, moves it into a new thread and starts that thread.
    EnrolmentRun(Features* worker, QObject* parent);
    ~EnrolmentRun() override;

    Features* worker() const { return features; }
    QThread* thread() const { return workerThread; }
    QObject* controller() const { return owner; }
    bool isLive() const { return !finished; }

    // The controller that keeps using the worker; the run ends when it is destroyed.
    void adoptController(QObject* controller);

    // Asks the thread to quit and waits: up to waitMs, then terminates it; with a
    // negative waitMs until the job in progress is done. Then the worker goes.
    void end(int waitMs = 3000);

  signals:
    void ended();

  private:
    Features* features;
    QThread* workerThread;
    QPointer<QObject> owner;
    bool finished = false;
};

// What the renewal entry hands to the renewal controller.
struct RenewalOrder
{
    QString serverUrl;
    QString password;
    QString email;
    QString certType;
    QString keystore;
};
