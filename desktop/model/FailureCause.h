// What a failed token operation's result code says happened, in words a box shows before
// the code: the token left the reader, it refused the operation, or it is out of memory.
#pragma once

#include "pkcs11.h"

#include <QString>

class QPKCSManager;

namespace FailureCause
{
enum class Kind
{
    Other,
    Removed,
    Refused,
    OutOfMemory
};

// The kind of `rv` for the token of `slot`. A card that left often answers with the same
// device error as one that refused a write: the slot tells them apart, and the reader may
// take a moment to report a card gone, so a device error waits up to `settleMs` for it.
Kind of(QPKCSManager* manager, CK_SLOT_ID slot, quint32 rv, int settleMs = 1500);

// True when the slot says its token is gone now (no wait): a failure whose code names some other
// cause, when the card left under the operation.
bool tokenGone(QPKCSManager* manager, CK_SLOT_ID slot);

// "the token was removed from the reader", "the token refused the operation", "the token is
// out of memory"; empty for Other.
QString words(Kind kind);

// "<failed>: <words> (0x%1)." for a known kind, else an empty string; %1 stays for the code.
QString sentence(const QString& failed, Kind kind);
} // namespace FailureCause
