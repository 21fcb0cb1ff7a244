/*
 * Turns a PKCS #11 result code into a cause and then into translated text. Codes that name their
 * cause are decided at once, while general device and session errors are settled by polling the
 * slot, which blocks the calling thread for up to the settle time. The text functions give an
 * empty string for a cause that is not known, so a caller can tell when to keep its own message.
 */
#include "FailureCause.h"

#include "QPKCSManager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace FailureCause
{
namespace
{
enum class Presence
{
    // The slot query itself failed. Kept apart from Gone so that a failed query is not reported as
    // a removal.
    Unknown,
    Present,
    Gone
};

Presence presence(QPKCSManager* manager, CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    if (manager->getSlotInfo(slot, &info) != 0)
        return Presence::Unknown;
    return (info.flags & CKF_TOKEN_PRESENT) != 0 ? Presence::Present : Presence::Gone;
}
} // namespace

Kind of(QPKCSManager* manager, CK_SLOT_ID slot, quint32 rv, int settleMs)
{
    switch (rv)
    {
    case CKR_OK:
        return Kind::Other;
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
        return Kind::Removed;
    case CKR_DEVICE_MEMORY:
    case CKR_HOST_MEMORY:
        return Kind::OutOfMemory;
    // These codes fit several causes, so they go on to the slot check. With the token still
    // present, only the first two end as Refused; the others become Other.
    case CKR_DEVICE_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_GENERAL_ERROR:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
        break;
    default:
        return Kind::Other;
    }
    if (manager == nullptr)
        return Kind::Other;
    QElapsedTimer waited;
    waited.start();
    // The slot is asked before the time is checked, so a settleMs of 0 still asks once. With 1500
    // it is asked about every 100 ms, and a removal ends the wait early.
    for (;;)
    {
        const Presence now = presence(manager, slot);
        if (now == Presence::Gone)
            return Kind::Removed;
        // A slot that cannot be read says nothing either way.
        if (now == Presence::Unknown)
            return Kind::Other;
        if (waited.elapsed() >= settleMs)
            break;
        QThread::msleep(100);
    }
    // Still there: the card answered, and said no.
    return rv == CKR_DEVICE_ERROR || rv == CKR_FUNCTION_FAILED ? Kind::Refused : Kind::Other;
}

bool tokenGone(QPKCSManager* manager, CK_SLOT_ID slot)
{
    return manager != nullptr && presence(manager, slot) == Presence::Gone;
}

QString words(Kind kind)
{
    switch (kind)
    {
    case Kind::Removed:
        return QCoreApplication::translate("FailureCause", "the token was removed from the reader");
    case Kind::Refused:
        return QCoreApplication::translate("FailureCause", "the token refused the operation");
    case Kind::OutOfMemory:
        return QCoreApplication::translate("FailureCause", "the token is out of memory");
    case Kind::Other:
        break;
    }
    return QString();
}

QString sentence(const QString& failed, Kind kind)
{
    const QString cause = words(kind);
    if (cause.isEmpty())
        return QString();
    // Joined with + because arg() would fill the %1 that has to stay for the code.
    return failed + QStringLiteral(": ") + cause + QStringLiteral(" (0x%1).");
}
} // namespace FailureCause
