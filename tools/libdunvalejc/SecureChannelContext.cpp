/*
 * Keeps the channel contexts in one static table of 16 slots behind one mutex. Acquire numbers
 * handles from 1 and takes the slots in turn, so handle 17 lands in slot 0 and wipes what handle 1
 * left there. Release and With reach a slot by the same arithmetic and accept it only while it
 * still carries that very handle.
 */
#include "SecureChannelContext.h"

#include <openssl/crypto.h>

#include <array>
#include <mutex>

#include "JavaCardSupport.h"

namespace JcChannel
{
namespace
{
constexpr std::size_t kSlots = 16;

struct Slot
{
    std::uint64_t handle = 0;
    Context context;
};

void Wipe(Scp02::Bytes& b)
{
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
    b.clear();
}

void Clear(Slot& slot)
{
    Wipe(slot.context.keys.enc);
    Wipe(slot.context.keys.mac);
    Wipe(slot.context.keys.dek);
    Wipe(slot.context.sessionEnc);
    slot.context = Context();
    slot.handle = 0;
}

struct Table
{
    std::mutex mutex;
    std::array<Slot, kSlots> slots;
    std::uint64_t acquired = 0;

    ~Table()
    {
        for (Slot& slot : slots)
            Clear(slot);
    }
};

Table& TheTable()
{
    static Table table;
    return table;
}

Slot* Find(Table& t, std::uint64_t handle)
{
    if (handle == 0)
        return nullptr;
    Slot& slot = t.slots[(handle - 1) % kSlots];
    return slot.handle == handle ? &slot : nullptr;
}
} // namespace

std::uint64_t Acquire()
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    const std::uint64_t handle = ++t.acquired;
    Slot& slot = t.slots[(handle - 1) % kSlots];
    Clear(slot);
    slot.handle = handle;
    return handle;
}

void Release(std::uint64_t handle)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (Slot* slot = Find(t, handle))
        Clear(*slot);
}

long With(std::uint64_t handle, const std::function<long(Context&)>& work)
{
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    Slot* slot = Find(t, handle);
    if (slot == nullptr)
        return JC_E_CONTEXT;
    // Runs with the table locked: work must not call Acquire, Release or With, as std::mutex is
    // not recursive, and a slow work holds up the other channels.
    return work(slot->context);
}
} // namespace JcChannel
