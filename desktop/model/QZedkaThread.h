// The watcher of reader and token events: each run makes one blocking slot-event
// wait through the token manager and turns the slot's change into event flags.
// The owner reads the public members only between finished() and the next
// start(); nothing here locks.
#pragma once

#include "QPKCSManager.h"

#include <QMap>
#include <QThread>

enum : quint64
{
    WAIT_FOR_SLOT_CHANGE = 0,
};

enum : quint64
{
    SLOT_EVENT_SLOT_AVAILABLE = 0x01,
    SLOT_EVENT_SLOT_UNAVAILABLE = 0x02,
    SLOT_EVENT_TOKEN_INSERTED = 0x10,
    SLOT_EVENT_TOKEN_REMOVED = 0x20,
    SLOT_EVENT_TOKEN_CHANGED = 0x40,
};

class QZedkaThread : public QThread
{
    Q_OBJECT

  public:
    QZedkaThread(QPKCSManager* manager, quint64 operation);
    ~QZedkaThread() override;

    QPKCSManager* manager;
    quint64 operation;
    CK_SLOT_ID slotID = 0;
    quint64 status = 0;
    QMap<CK_SLOT_ID, CK_SLOT_INFO> slotInfos;
    // The result of the last run: 0 only when it computed `status`; a failed
    // wait or slot read leaves its code here (0x190 once the library is finalised).
    quint32 lastResult = CKR_FUNCTION_NOT_SUPPORTED;

  protected:
    void run() override;
};
