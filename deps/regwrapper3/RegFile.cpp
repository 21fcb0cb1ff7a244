/*
 * Serves key and value operations on a registry kept in a text file. Such a call takes the
 * process-wide lock through Locked, resolves its key argument to a root or an open handle, and
 * works on one shared list of key nodes in path order, parsed from the text only as far as a
 * search has to go. Changes are made in the nodes and also logged; on write-back the log is
 * replayed over the file if another process has changed it. Handles point at nodes, so a node in
 * use outlives its deletion until the last handle closes.
 */
#include "RegFile.h"

#include "RegFileLocations.h"
#include "RegFormat.h"
#include "RegwrapperRegistryLock.h"

#include <cstring>
#include <memory>
#include <new>

using namespace Regwrapper;
using RegFormat::EqualNoCase;

namespace
{
// One registry per process. It lives while the process-wide reference is held
// or any handle is open; plain pointers, so nothing runs at exit.
RegFile* g_registry = nullptr;
// Set when a root key is used and after a failed final write; cleared by Discard, Forget and a
// refresh. While it is true, closing the last handle neither writes nor frees the registry.
bool g_held = false;
KeyHandle* g_handles = nullptr;
// Must equal the length of the list at g_handles: a refresh or release deletes the registry only
// at 0, since each handle holds an iterator into its nodes.
size_t g_handleCount = 0;

// The position is the root's offset from 0x80000000, so the order is fixed: 0x80000002 selects
// index 2, HKEY_LOCAL_MACHINE.
const char* const kRoots[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

// The calling thread's span (SetFileLookSpan), and the span whose look at the file the registry in
// memory stands for (under the registry lock; 0 for none).
thread_local unsigned long long t_span = 0;
unsigned long long g_lookedSpan = 0;

// Every operation runs under the registry lock; nothing thrown leaves it.
template <class Operation> LONG Locked(Operation operation)
{
    RegwrapperRegistryLock& lock = RegwrapperRegistryLock::Process();
    if (lock.LockRegistry() != ERROR_SUCCESS)
        return ERROR_REGISTRY_MUTEX;
    LONG rc;
    // Exceptions stop here so that the unlock below is still reached; otherwise the lock would
    // stay held.
    try
    {
        rc = operation();
    }
    catch (const std::bad_alloc&)
    {
        rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    catch (...)
    {
        rc = ERROR_INVALID_FUNCTION;
    }
    // A failed unlock replaces the operation's own result, so ERROR_REGISTRY_MUTEX from here does
    // not mean that nothing was done.
    if (lock.UnlockRegistry() != ERROR_SUCCESS)
        return ERROR_REGISTRY_MUTEX;
    return rc;
}

// A key argument: a predefined root or an open handle.
struct Target
{
    // After a successful Resolve just one of the two is set; the helpers below test handle first
    // and take root otherwise.
    const char* root = nullptr;
    KeyHandle* handle = nullptr;
};

LONG Resolve(HKEY key, Target& target)
{
    // Values from 0x80000000 to 0x800000FF are reserved for roots and not looked up as handles:
    // 0x80000005 gives offset 5, beyond the three roots, and is refused.
    uintptr_t value = reinterpret_cast<uintptr_t>(key);
    if (value >= 0x80000000u && value <= 0x800000FFu)
    {
        if (value - 0x80000000u >= sizeof kRoots / sizeof kRoots[0])
            return ERROR_INVALID_HANDLE;
        target.root = kRoots[value - 0x80000000u];
        return ERROR_SUCCESS;
    }
    // The value is compared with the open handles and not dereferenced, so one that is not in the
    // list ends as ERROR_INVALID_HANDLE.
    for (KeyHandle* h = g_handles; h; h = h->next)
    {
        if (h == key)
        {
            target.handle = h;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_HANDLE;
}

bool Allows(const Target& target, DWORD needed)
{
    // A root has no mask and passes; a handle must have all the needed bits, not just one of them.
    return !target.handle || (target.handle->mask & needed) == needed;
}

std::string PathOf(const Target& target)
{
    return target.handle ? target.handle->node->path : target.root;
}

RegNodeIt StartOf(const Target& target)
{
    // Paths below a key sort after it, so a search from a handle can skip the nodes before its
    // own. For a root this needs a loaded registry, so Acquire comes first.
    return target.handle ? target.handle->node : g_registry->Begin();
}

bool IsRootPath(const std::string& path)
{
    for (const char* root : kRoots)
        if (EqualNoCase(path, root))
            return true;
    return false;
}

// The registry for an operation on target. An open handle holds the registry
// itself; a root reaches it through the process-wide reference, taken again
// here after a Discard.
LONG Acquire(const Target& target)
{
    if (target.handle)
        return ERROR_SUCCESS;
    if (!g_registry)
    {
        std::string text;
        LONG rc = RegFileLocations::LoadRegistryFile(text);
        if (rc != ERROR_SUCCESS)
            return rc;
        // Owned here until the text has loaded, so a file that is refused leaves g_registry null
        // and the next call tries again.
        std::unique_ptr<RegFile> registry(new RegFile);
        rc = registry->Load(std::move(text));
        if (rc != ERROR_SUCCESS)
            return rc;
        g_registry = registry.release();
        g_lookedSpan = t_span;
    }
    g_held = true;
    return ERROR_SUCCESS;
}

// A clean registry that no handle uses is read again, so that what other
// processes wrote becomes visible; a file that no one touched since would give
// the same registry.
// Within a span the file is looked at once: a home on a network file system answers each look in
// milliseconds, and a burst of card calls opens keys several times a call.
void TryRefreshRegistry()
{
    // Unsaved changes would be lost and the iterators in open handles would dangle, so either one
    // rules out a refresh. Span 0 switches the shortcut off: with t_span and g_lookedSpan both 7
    // the file is left alone, with both 0 it is looked at again.
    if (!g_registry || g_registry->Changed() || g_handleCount != 0 || (t_span != 0 && t_span == g_lookedSpan))
        return;
    if (RegFileLocations::LoadedFileUnchanged())
    {
        g_lookedSpan = t_span;
        return;
    }
    // Only drops the registry; the next Acquire through a root loads the new text. Callers
    // therefore refresh before they take a node.
    delete g_registry;
    g_registry = nullptr;
    g_held = false;
}

// Frees the registry once nothing refers to it, writing it back first. When the
// write fails it stays, held again, so that the next write-back tries once more.
LONG ReleaseIfUnused()
{
    if (!g_registry || g_held || g_handleCount > 0)
        return ERROR_SUCCESS;
    if (g_registry->Changed())
    {
        LONG rc = g_registry->WriteRegistry();
        if (rc != ERROR_SUCCESS)
        {
            g_held = true;
            return rc;
        }
    }
    delete g_registry;
    g_registry = nullptr;
    return ERROR_SUCCESS;
}

LONG JoinPath(const std::string& base, const TCHAR* subKey, std::string& path)
{
    // A null subKey counts as empty, and one leading backslash is dropped: "\Software" under
    // HKEY_CURRENT_USER gives HKEY_CURRENT_USER\Software, and a lone backslash gives the base
    // itself. The length limit applies to the joined path.
    std::string_view sub = subKey ? subKey : "";
    if (!sub.empty() && sub[0] == '\\')
        sub.remove_prefix(1);
    path = base;
    if (!sub.empty())
    {
        path += '\\';
        path.append(sub);
    }
    return path.size() > RegFormat::kMaxPath ? ERROR_INVALID_FUNCTION : ERROR_SUCCESS;
}

// The node of path. A root always exists, with a node made for it when needed.
LONG FindKey(RegNodeIt start, const std::string& path, RegNodeIt& node)
{
    RegFile::Scan scan;
    LONG rc = g_registry->ScanRegistry(start, path, scan);
    if (rc == ERROR_FILE_NOT_FOUND && IsRootPath(path))
    {
        // Insert neither logs nor marks a change, so a root node made for a lookup does not by
        // itself cause a write.
        node = g_registry->Insert(scan.insertBefore, path);
        return ERROR_SUCCESS;
    }
    if (rc == ERROR_SUCCESS)
        node = scan.found;
    return rc;
}

LONG NodeOf(const Target& target, RegNodeIt& node)
{
    if (target.handle)
    {
        node = target.handle->node;
        return ERROR_SUCCESS;
    }
    return FindKey(g_registry->Begin(), target.root, node);
}

// The key argument resolved and checked for the access bits: 0, 6 or 5.
LONG Check(HKEY key, DWORD access, Target& target)
{
    LONG rc = Resolve(key, target);
    if (rc == ERROR_SUCCESS && !Allows(target, access))
        rc = ERROR_ACCESS_DENIED;
    return rc;
}

// The node of a checked target, with the registry loaded when it is needed.
LONG NodeFor(const Target& target, RegNodeIt& node)
{
    LONG rc = Acquire(target);
    return rc == ERROR_SUCCESS ? NodeOf(target, node) : rc;
}

// The first readable value line of that name in the key.
LONG FindValueIn(HKEY key, DWORD access, const TCHAR* name, RegNodeIt& node, size_t& index)
{
    // Handle, access and name are checked before NodeFor, so a bad argument does not cause the
    // file to be loaded. An empty name is let through and matches a line whose name is empty.
    Target target;
    LONG rc = Check(key, access, target);
    if (rc == ERROR_SUCCESS && !name)
        rc = ERROR_INVALID_FUNCTION;
    if (rc == ERROR_SUCCESS)
        rc = NodeFor(target, node);
    return rc == ERROR_SUCCESS ? RegFile::FindValue(*node, name, index) : rc;
}

HKEY NewHandle(RegNodeIt node, DWORD mask)
{
    // The allocation comes first: if it throws, the list and both counts are still untouched. The
    // count in uses keeps DeleteKeyLocked from erasing the node while the handle points at it.
    KeyHandle* h = new KeyHandle{node, mask, nullptr, g_handles};
    if (g_handles)
        g_handles->prev = h;
    g_handles = h;
    ++g_handleCount;
    ++node->uses;
    return h;
}

LONG OpenKeyLocked(HKEY parent, const TCHAR* subKey, DWORD mask, HKEY* handle)
{
    // Must run before anything is resolved or acquired, since it may delete the registry.
    TryRefreshRegistry();
    Target target;
    LONG rc = Resolve(parent, target);
    if (rc == ERROR_SUCCESS)
        rc = Acquire(target);
    if (rc != ERROR_SUCCESS)
        return rc;
    RegNodeIt node;
    // An empty subKey on a handle opens the same node again without a search, so it also works for
    // a deleted key, which a search by path might not find.
    if (target.handle && (!subKey || !*subKey))
    {
        node = target.handle->node;
    }
    else
    {
        std::string path;
        rc = JoinPath(PathOf(target), subKey, path);
        if (rc == ERROR_SUCCESS)
            rc = FindKey(StartOf(target), path, node);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    *handle = NewHandle(node, mask);
    return ERROR_SUCCESS;
}

LONG CloseKeyLocked(HKEY key)
{
    Target target;
    if (Resolve(key, target) != ERROR_SUCCESS || !target.handle)
        return ERROR_INVALID_HANDLE;
    KeyHandle* h = target.handle;
    if (h->prev)
        h->prev->next = h->next;
    else
        g_handles = h->next;
    if (h->next)
        h->next->prev = h->prev;
    --g_handleCount;
    // Taken out before the handle is deleted, as the node is still needed. With two handles on a
    // deleted key, the first close brings uses from 2 to 1 and leaves the node; the second reaches
    // 0 and settles it.
    RegNodeIt node = h->node;
    delete h;
    if (--node->uses == 0 && node->deleted)
    {
        // Keys made below it since it was deleted keep it in the tree.
        if (g_registry->CheckNoKeysBelow(node, node->path) == ERROR_SUCCESS)
            g_registry->Erase(node);
        else
            node->deleted = false;
    }
    // The handle is gone whatever this returns; an error here is about the write-back.
    return ReleaseIfUnused();
}

LONG ReadValue(HKEY key, const TCHAR* name, DWORD& type, std::string& bytes)
{
    RegNodeIt node;
    size_t index = 0;
    LONG rc = FindValueIn(key, REG_ACCESS_READ, name, node, index);
    if (rc != ERROR_SUCCESS)
        return rc;
    RegFormat::ValueLine line;
    // The result is not checked because FindValue has already split this same line without error.
    RegFormat::SplitValueLine(node->values[index].text, line);
    switch (line.kind)
    {
    case RegFormat::ValueKind::String:
        type = REG_SZ;
        return RegFormat::ReadString(line.rest, bytes);
    case RegFormat::ValueKind::Dword:
    {
        type = REG_DWORD;
        uint32_t value = 0;
        rc = RegFormat::ReadDword(line.rest, value);
        // The four bytes are in the machine's own order, as FormatValueLine takes them. They are
        // filled even on a failed read, so callers must go by rc.
        bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
        return rc;
    }
    case RegFormat::ValueKind::Binary:
        type = REG_BINARY;
        return RegFormat::ReadBinary(line.rest, bytes);
    default:
        return ERROR_FILE_NOT_FOUND;
    }
}

LONG FormatValueLine(std::string_view name, DWORD type, const unsigned char* data, DWORD length,
                     std::string& line)
{
    if (!RegFormat::IsWritableValueName(name))
        return ERROR_INVALID_FUNCTION;
    switch (type)
    {
    case REG_SZ:
    {
        // The text ends at its terminating zero; what follows may only be padding.
        const char* text = reinterpret_cast<const char*>(data);
        // With length 5, "ab" and three zeros is stored as ab, while "ab", a zero, "c" and a zero
        // is refused. A text with no zero at all is taken at its full length.
        size_t size = strnlen(text, length);
        for (size_t i = size; i < length; ++i)
            if (data[i] != 0)
                return ERROR_INVALID_FUNCTION;
        if (!RegFormat::IsWritableStringData(std::string_view(text, size)))
            return ERROR_INVALID_FUNCTION;
        line = RegFormat::FormatString(name, std::string_view(text, size));
        return ERROR_SUCCESS;
    }
    case REG_DWORD:
    {
        // A nameless value can only be a string: this case and REG_BINARY refuse an empty name.
        if (length != 4 || name.empty())
            return ERROR_INVALID_FUNCTION;
        uint32_t value;
        std::memcpy(&value, data, sizeof value);
        line = RegFormat::FormatDword(name, value);
        return ERROR_SUCCESS;
    }
    case REG_BINARY:
        if (name.empty())
            return ERROR_INVALID_FUNCTION;
        line = RegFormat::FormatBinary(name, data, length);
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

LONG DeleteKeyLocked(HKEY parent, const TCHAR* subKey)
{
    TryRefreshRegistry();
    Target target;
    LONG rc = Check(parent, REG_ACCESS_WRITE, target);
    if (rc != ERROR_SUCCESS)
        return rc;
    // JoinPath would turn an empty subKey or a lone backslash into the parent's own path, and the
    // parent itself would be deleted.
    std::string_view sub = subKey ? subKey : "";
    if (sub.empty() || sub == "\\")
        return ERROR_INVALID_FUNCTION;
    rc = Acquire(target);
    if (rc != ERROR_SUCCESS)
        return rc;
    std::string path;
    RegNodeIt node;
    rc = JoinPath(PathOf(target), subKey, path);
    if (rc == ERROR_SUCCESS)
        rc = FindKey(StartOf(target), path, node);
    if (rc == ERROR_SUCCESS)
        rc = g_registry->CheckNoKeysBelow(node, path);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Open handles keep an iterator to the node, so with uses above 0 it is only marked and
    // emptied, and CloseKeyLocked settles it later. The change is logged before Erase because
    // node->path goes with the node.
    node->deleted = true;
    node->values.clear();
    g_registry->Record({RegChange::Kind::DeleteKey, node->path, {}, {}});
    if (node->uses == 0)
        g_registry->Erase(node);
    return ERROR_SUCCESS;
}

LONG DeleteKeyTreeLocked(HKEY parent, const TCHAR* subKey, DWORD mask)
{
    // A key without children goes at once. Otherwise, for A with A\B and A\C, A is opened, B and C
    // are each removed by a recursive call, and A is tried again at the end.
    LONG rc = DeleteKeyLocked(parent, subKey);
    if (rc != ERROR_KEY_HAS_CHILDREN)
        return rc;
    HKEY key = nullptr;
    // The nested deletes check this handle for write access, so mask must bring it; without it the
    // loop stops and the last delete answers ERROR_KEY_HAS_CHILDREN.
    rc = OpenKeyLocked(parent, subKey, mask | REG_ACCESS_READ, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    // Each round that succeeds removes at least one key, so this ends.
    for (;;)
    {
        std::string name;
        // Index 0 each time, as the child just removed no longer counts and the next one moves up.
        if (g_registry->SubKeyName(key->node, key->node->path, 0, name) != ERROR_SUCCESS)
            break;
        if (DeleteKeyTreeLocked(key, name.c_str(), mask) != ERROR_SUCCESS)
            break;
    }
    // Closed before the last delete so that this handle does not keep the node in the list.
    CloseKeyLocked(key);
    return DeleteKeyLocked(parent, subKey);
}
} // namespace

LONG RegFile::OpenKey(HKEY parent, const TCHAR* subKey, DWORD mask, HKEY* handle)
{
    if (!handle)
        return ERROR_INVALID_FUNCTION;
    return Locked([&] { return OpenKeyLocked(parent, subKey, mask, handle); });
}

LONG RegFile::CreateKey(HKEY parent, const TCHAR* subKey, DWORD mask, HKEY* handle, DWORD* disposition)
{
    if (!handle)
        return ERROR_INVALID_FUNCTION;
    if (subKey && !RegFormat::IsWritableSubKey(subKey))
        return ERROR_INVALID_FUNCTION;
    return Locked(
        [&]() -> LONG
        {
            // Opening comes first, so write access is asked for only when a key has to be made; a
            // read-only handle can still get an existing key.
            LONG rc = OpenKeyLocked(parent, subKey, mask, handle);
            if (rc == ERROR_SUCCESS && disposition)
                *disposition = REG_OPENED_EXISTING_KEY;
            if (rc != ERROR_FILE_NOT_FOUND)
                return rc;
            Target target;
            // The result can be ignored: a parent that does not resolve has already come back from
            // the open as ERROR_INVALID_HANDLE.
            Resolve(parent, target);
            if (!Allows(target, REG_ACCESS_WRITE))
                return ERROR_ACCESS_DENIED;
            std::string path;
            JoinPath(PathOf(target), subKey, path);
            RegNodeIt node;
            rc = g_registry->EnsureKey(StartOf(target), path, node);
            if (rc != ERROR_SUCCESS)
                return rc;
            // Only the full path is logged and given a node. A parent without one gets it from
            // ScanRegistry when a lookup meets a deeper key.
            g_registry->Record({RegChange::Kind::CreateKey, node->path, {}, {}});
            *handle = NewHandle(node, mask);
            if (disposition)
                *disposition = REG_CREATED_NEW_KEY;
            return ERROR_SUCCESS;
        });
}

LONG RegFile::CloseKey(HKEY handle)
{
    return Locked([&] { return CloseKeyLocked(handle); });
}

LONG RegFile::QueryValue(HKEY handle, const TCHAR* name, DWORD* type, unsigned char* data, DWORD* length)
{
    return Locked(
        [&]() -> LONG
        {
            DWORD kind = 0;
            std::string bytes;
            LONG rc = ReadValue(handle, name, kind, bytes);
            if (rc != ERROR_SUCCESS)
                return rc;
            if (type)
                *type = kind;
            // With neither length nor data the call only tells whether the value can be read and
            // its type; data without a length has no known bound.
            if (!length)
                return data ? ERROR_INVALID_FUNCTION : ERROR_SUCCESS;
            // A string is handed out with its terminating zero.
            DWORD needed = static_cast<DWORD>(bytes.size() + (kind == REG_SZ ? 1 : 0));
            if (!data)
            {
                *length = needed;
                return ERROR_SUCCESS;
            }
            // "abc" needs 4 bytes with its zero: a 3-byte buffer is left untouched, and *length
            // becomes 4 for the next try.
            if (*length < needed)
            {
                *length = needed;
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            std::memcpy(data, bytes.data(), bytes.size());
            if (kind == REG_SZ)
                data[bytes.size()] = 0;
            *length = needed;
            return ERROR_SUCCESS;
        });
}

// Hands out the whole value in one call, so its size need not be asked for first; a string comes
// without the zero that QueryValue adds.
LONG RegFile::QueryValueBytes(HKEY handle, const TCHAR* name, DWORD* type, std::string& bytes)
{
    return Locked(
        [&]() -> LONG
        {
            DWORD kind = 0;
            LONG rc = ReadValue(handle, name, kind, bytes);
            if (rc == ERROR_SUCCESS && type)
                *type = kind;
            return rc;
        });
}

LONG RegFile::SetValue(HKEY handle, const TCHAR* name, DWORD type, const unsigned char* data, DWORD length)
{
    return Locked(
        [&]() -> LONG
        {
            Target target;
            LONG rc = Check(handle, REG_ACCESS_WRITE, target);
            if (rc != ERROR_SUCCESS)
                return rc;
            // A length of 0 is refused, so an empty string can only come as a lone terminating
            // zero with length 1.
            if (!data || length == 0 || !name)
                return ERROR_INVALID_FUNCTION;
            std::string line;
            RegNodeIt node;
            size_t index = 0;
            rc = FormatValueLine(name, type, data, length, line);
            if (rc == ERROR_SUCCESS)
                rc = FindValueIn(handle, REG_ACCESS_WRITE, name, node, index);
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
                return rc;
            // A value set in a deleted key that handles still hold is never written.
            if (!node->deleted)
                g_registry->Record({RegChange::Kind::SetValue, node->path, name, line});
            // Record has taken its own copy of line, so the text can be given away now. A name
            // already present has its line replaced in place; a new one goes at the end.
            if (rc == ERROR_SUCCESS)
                node->values[index].text.swap(line);
            else
                node->values.push_back({std::move(line)});
            g_registry->MarkChanged();
            return ERROR_SUCCESS;
        });
}

LONG RegFile::EnumKey(HKEY handle, DWORD index, TCHAR* name, DWORD* length)
{
    return Locked(
        [&]() -> LONG
        {
            TryRefreshRegistry();
            Target target;
            LONG rc = Check(handle, REG_ACCESS_READ, target);
            if (rc != ERROR_SUCCESS)
                return rc;
            if (!name || !length)
                return ERROR_INVALID_FUNCTION;
            std::string sub;
            rc = Acquire(target);
            if (rc == ERROR_SUCCESS)
                rc = g_registry->SubKeyName(StartOf(target), PathOf(target), index, sub);
            if (rc != ERROR_SUCCESS)
                return rc;
            // On entry *length is the room including the terminating zero, on success the length
            // without it: "Abc" needs 4 and returns 3. With ERROR_MORE_DATA it stays as it was.
            if (*length <= sub.size())
                return ERROR_MORE_DATA;
            std::memcpy(name, sub.c_str(), sub.size() + 1);
            *length = static_cast<DWORD>(sub.size());
            return ERROR_SUCCESS;
        });
}

LONG RegFile::EnumValue(HKEY handle, DWORD index, TCHAR* name, DWORD* length, DWORD* type)
{
    return Locked(
        [&]() -> LONG
        {
            Target target;
            LONG rc = Check(handle, REG_ACCESS_READ, target);
            if (rc != ERROR_SUCCESS)
                return rc;
            if (!name || !length)
                return ERROR_INVALID_FUNCTION;
            RegNodeIt node;
            rc = NodeFor(target, node);
            if (rc != ERROR_SUCCESS)
                return rc;
            DWORD seen = 0;
            for (const RegValueLine& value : node->values)
            {
                if (value.removed)
                    continue;
                RegFormat::ValueLine line;
                rc = RegFormat::SplitValueLine(value.text, line);
                if (rc != ERROR_SUCCESS)
                    return rc;
                // Lines of kind Other use up no index, as seen++ is not reached for them. With a
                // string, an Other line and a dword, index 1 gives the dword.
                if (line.kind == RegFormat::ValueKind::Other || seen++ != index)
                    continue;
                if (*length <= line.name.size())
                    return ERROR_MORE_DATA;
                // string_view::copy adds no terminating zero, so it is set by hand; the check
                // above left room for it.
                line.name.copy(name, line.name.size());
                name[line.name.size()] = 0;
                *length = static_cast<DWORD>(line.name.size());
                if (type)
                    *type = line.kind == RegFormat::ValueKind::String  ? REG_SZ
                            : line.kind == RegFormat::ValueKind::Dword ? REG_DWORD
                                                                       : REG_BINARY;
                return ERROR_SUCCESS;
            }
            return ERROR_NO_MORE_ITEMS;
        });
}

// The mask argument is ignored: the right to delete comes from the access bits of the parent, and
// a root has no such limit.
LONG RegFile::DeleteKey(HKEY parent, const TCHAR* subKey, DWORD)
{
    return Locked([&] { return DeleteKeyLocked(parent, subKey); });
}

LONG RegFile::DeleteKeyTree(HKEY parent, const TCHAR* subKey, DWORD mask)
{
    return Locked([&] { return DeleteKeyTreeLocked(parent, subKey, mask); });
}

LONG RegFile::DeleteValue(HKEY handle, const TCHAR* name)
{
    return Locked(
        [&]() -> LONG
        {
            RegNodeIt node;
            size_t index = 0;
            LONG rc = FindValueIn(handle, REG_ACCESS_WRITE, name, node, index);
            if (rc != ERROR_SUCCESS)
                return rc;
            // Only marked: lookups, listings and RegistryText pass over the line, and setting the
            // name again does not reuse it.
            node->values[index].removed = true;
            g_registry->Record({RegChange::Kind::DeleteValue, node->path, name, {}});
            return ERROR_SUCCESS;
        });
}

LONG RegFile::Discard()
{
    return Locked(
        []() -> LONG
        {
            if (!g_registry)
                return ERROR_SUCCESS;
            // Written at once even while handles are open; those keep the registry in memory until
            // the last one closes. A failed write returns before g_held is cleared, so the changes
            // stay for another try.
            if (g_registry->Changed())
            {
                LONG rc = g_registry->WriteRegistry();
                if (rc != ERROR_SUCCESS)
                    return rc;
            }
            g_held = false;
            return ReleaseIfUnused();
        });
}

void RegFile::SetFileLookSpan(unsigned long long span)
{
    t_span = span;
}

void RegFile::Forget()
{
    Locked(
        []() -> LONG
        {
            // Handles go together with the registry and nothing is written, so unsaved changes are
            // dropped. A handle that a caller still has is no longer in the list Resolve searches.
            while (g_handles)
            {
                KeyHandle* next = g_handles->next;
                delete g_handles;
                g_handles = next;
            }
            g_handleCount = 0;
            delete g_registry;
            g_registry = nullptr;
            g_held = false;
            return ERROR_SUCCESS;
        });
}

LONG RegFile::Load(std::string text)
{
    if (text.compare(0, RegFormat::kHeader.size(), RegFormat::kHeader) != 0)
        return ERROR_NOT_REGISTRY_FILE;
    // m_base keeps the text exactly as read, for MergedText to tell whether the file has changed
    // since; m_text is what parsing works through. Only the header and the lines before the first
    // key are read now, and m_rest marks where the keys start, or is npos if there are none.
    m_base = text;
    m_text.swap(text);
    size_t pos = 0;
    m_header = RegFormat::NextLine(m_text, pos);
    m_rest = ReadLines(pos, m_preamble);
    return ERROR_SUCCESS;
}

// Collects lines from pos and returns the offset of the next one that starts with '[', or npos at
// the end of the text. Blank lines are dropped first, which also makes line[0] valid below.
size_t RegFile::ReadLines(size_t pos, std::vector<RegValueLine>& lines) const
{
    while (pos < m_text.size())
    {
        size_t at = pos;
        std::string_view line = RegFormat::NextLine(m_text, pos);
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        if (line[0] == '[')
            return at;
        if ((line[0] == ' ' || line[0] == '\t') && !lines.empty())
        {
            // A continuation keeps its line break inside the value.
            lines.back().text += "\r\n";
            lines.back().text.append(line);
            continue;
        }
        lines.push_back({std::string(line)});
    }
    return std::string::npos;
}

LONG RegFile::ParseNextNode()
{
    // m_rest must be at a line starting with '[', where ReadLines stops, so the path begins at
    // position 1. Without a ']' m_rest stays put and later attempts report the same error. Nodes
    // are appended in file order, and the searches rely on that being path order.
    size_t pos = m_rest;
    std::string_view keyLine = RegFormat::NextLine(m_text, pos);
    size_t close = keyLine.find(']');
    if (close == std::string_view::npos)
        return ERROR_REGISTRY_CORRUPT;
    RegKeyNode node;
    node.path.assign(keyLine.substr(1, close - 1));
    m_rest = ReadLines(pos, node.values);
    m_nodes.push_back(std::move(node));
    return ERROR_SUCCESS;
}

LONG RegFile::Reach(RegNodeIt& it)
{
    // Lets a loop walk past the parsed nodes: when it has run off the list, one more key is parsed
    // and it is set to that node. ERROR_NO_MORE_ITEMS means that list and text are both used up.
    if (it != m_nodes.end())
        return ERROR_SUCCESS;
    if (m_rest == std::string::npos)
        return ERROR_NO_MORE_ITEMS;
    LONG rc = ParseNextNode();
    if (rc == ERROR_SUCCESS)
        it = std::prev(m_nodes.end());
    return rc;
}

RegNodeIt RegFile::Insert(RegNodeIt before, std::string path)
{
    RegKeyNode node;
    node.path = std::move(path);
    // A list insertion leaves other iterators valid, so open handles keep their nodes.
    return m_nodes.insert(before, std::move(node));
}

LONG RegFile::ScanRegistry(RegNodeIt start, const std::string& path, Scan& scan)
{
    // After ERROR_FILE_NOT_FOUND, insertBefore is still end() only when the whole file has been
    // parsed, so a node added there does not land ahead of unread keys.
    scan.found = scan.insertBefore = scan.deletedMatch = m_nodes.end();
    for (RegNodeIt it = start;; ++it)
    {
        LONG rc = Reach(it);
        if (rc != ERROR_SUCCESS)
            return rc == ERROR_NO_MORE_ITEMS ? ERROR_FILE_NOT_FOUND : rc;
        int order = RegFormat::ComparePath(it->path, path);
        if (order == 0)
        {
            // A deleted node with this path is remembered and the search goes on, since a live key
            // below it would bring it back.
            if (!it->deleted)
            {
                scan.found = it;
                return ERROR_SUCCESS;
            }
            scan.deletedMatch = it;
        }
        else if (it->path.size() > path.size() && it->path[path.size()] == '\\' &&
                 RegFormat::BeginsWithNoCase(it->path, path))
        {
            // For path A and node A\B, character 1 is the backslash, so A exists through B and
            // gets a node just before it. A deleted node implies nothing and is passed over.
            if (it->deleted)
                continue;
            // Implied by a deeper key: it gets a node of its own, spelled as there.
            if (scan.deletedMatch != m_nodes.end())
            {
                scan.found = scan.deletedMatch;
                scan.found->deleted = false;
            }
            else
            {
                scan.found = Insert(it, it->path.substr(0, path.size()));
            }
            return ERROR_SUCCESS;
        }
        else if (order > 0)
        {
            // The first larger key ends the search, and a new node put before it keeps the list in
            // order.
            scan.insertBefore = it;
            return ERROR_FILE_NOT_FOUND;
        }
    }
}

// Visits the live keys below path in order until visit returns true. Reaching the end of the file
// is success too, so the caller learns only from its visitor whether anything was found.
template <class Visit> LONG RegFile::WalkBelow(RegNodeIt start, const std::string& path, Visit visit)
{
    // Names may hold bytes that sort before the backslash ("A-1" lies between "A"
    // and "A\B"), so the keys below path end only at the first key after "path\".
    std::string prefix = path + "\\";
    for (RegNodeIt it = start;; ++it)
    {
        LONG rc = Reach(it);
        if (rc != ERROR_SUCCESS)
            return rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
        if (RegFormat::BeginsWithNoCase(it->path, prefix))
        {
            if (!it->deleted && visit(it))
                return ERROR_SUCCESS;
        }
        else if (RegFormat::ComparePath(it->path, prefix) > 0)
        {
            return ERROR_SUCCESS;
        }
    }
}

LONG RegFile::CheckNoKeysBelow(RegNodeIt start, const std::string& path)
{
    bool found = false;
    // The assignment both notes the hit and returns true, which stops the walk at the first live
    // key.
    LONG rc = WalkBelow(start, path, [&](RegNodeIt) { return found = true; });
    if (rc != ERROR_SUCCESS)
        return rc;
    return found ? ERROR_KEY_HAS_CHILDREN : ERROR_SUCCESS;
}

LONG RegFile::SubKeyName(RegNodeIt start, const std::string& path, DWORD index, std::string& name)
{
    // For path A with nodes A\B, A\B\C and A\D the parts after the prefix are B, B\C and D; cut at
    // the next backslash they give B, B again and D, so index 1 is D. Repeats are dropped without
    // regard to case, and the walk stops once index is covered.
    std::vector<std::string> names;
    size_t skip = path.size() + 1;
    LONG rc = WalkBelow(start, path,
                        [&](RegNodeIt it)
                        {
                            std::string_view rest = std::string_view(it->path).substr(skip);
                            std::string_view child = rest.substr(0, rest.find('\\'));
                            for (const std::string& known : names)
                                if (EqualNoCase(known, child))
                                    return false;
                            names.emplace_back(child);
                            return names.size() > index;
                        });
    if (rc != ERROR_SUCCESS)
        return rc;
    if (names.size() <= index)
        return ERROR_NO_MORE_ITEMS;
    name = names[index];
    return ERROR_SUCCESS;
}

LONG RegFile::FindValue(const RegKeyNode& node, std::string_view name, size_t& index)
{
    for (size_t i = 0; i < node.values.size(); ++i)
    {
        if (node.values[i].removed)
            continue;
        RegFormat::ValueLine line;
        // A line that cannot be split ends the search with its error, even if the wanted name
        // comes later.
        LONG rc = RegFormat::SplitValueLine(node.values[i].text, line);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (line.kind != RegFormat::ValueKind::Other && EqualNoCase(line.name, name))
        {
            index = i;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

bool RegFile::HasParsedLiveBelow(std::list<RegKeyNode>::const_iterator node) const
{
    // Parsed nodes are enough: when a key is marked deleted, CheckNoKeysBelow parses up to a live
    // key below it or past them all.
    std::string prefix = node->path + "\\";
    for (auto it = std::next(node); it != m_nodes.end(); ++it)
    {
        if (RegFormat::BeginsWithNoCase(it->path, prefix))
        {
            if (!it->deleted)
                return true;
        }
        else if (RegFormat::ComparePath(it->path, prefix) > 0)
        {
            return false;
        }
    }
    return false;
}

std::string RegFile::RegistryText() const
{
    std::string out = m_header + "\r\n";
    for (const RegValueLine& line : m_preamble)
        out += line.text + "\r\n";
    out += "\r\n";
    for (auto it = m_nodes.cbegin(); it != m_nodes.cend(); ++it)
    {
        if (it->deleted && !HasParsedLiveBelow(it))
            continue;
        out += '[';
        out += it->path;
        out += "]\r\n";
        for (const RegValueLine& value : it->values)
        {
            if (value.removed)
                continue;
            out += value.text;
            out += "\r\n";
        }
        out += "\r\n";
    }
    // Text not yet parsed is copied unchanged, so keys beyond the furthest search keep their exact
    // spelling and blank lines.
    if (m_rest != std::string::npos)
        out.append(m_text, m_rest, std::string::npos);
    return out;
}

void RegFile::Record(RegChange change)
{
    // Order counts: MergedText replays the log from front to back, so a key deleted and then made
    // again ends up present.
    m_changes.push_back(std::move(change));
    m_changed = true;
}

LONG RegFile::EnsureKey(RegNodeIt start, const std::string& path, RegNodeIt& node)
{
    Scan scan;
    LONG rc = ScanRegistry(start, path, scan);
    if (rc == ERROR_SUCCESS)
    {
        node = scan.found;
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_FILE_NOT_FOUND)
        return rc;
    // A deleted node still held by handles is brought back instead of doubled, so those handles
    // see the new key.
    if (scan.deletedMatch != End())
    {
        node = scan.deletedMatch;
        node->deleted = false;
    }
    else
    {
        node = Insert(scan.insertBefore, path);
    }
    return ERROR_SUCCESS;
}

LONG RegFile::Apply(const RegChange& change)
{
    RegNodeIt node;
    size_t index = 0;
    LONG rc;
    switch (change.kind)
    {
    case RegChange::Kind::CreateKey:
        return EnsureKey(Begin(), change.path, node);
    case RegChange::Kind::SetValue:
        // Another process may have removed the key since; setting a value makes it again.
        rc = EnsureKey(Begin(), change.path, node);
        if (rc == ERROR_SUCCESS)
            rc = FindValue(*node, change.name, index);
        if (rc == ERROR_SUCCESS)
            node->values[index].text = change.line;
        else if (rc == ERROR_FILE_NOT_FOUND)
            node->values.push_back({change.line});
        else
            return rc;
        return ERROR_SUCCESS;
    case RegChange::Kind::DeleteValue:
    case RegChange::Kind::DeleteKey:
    {
        Scan scan;
        rc = ScanRegistry(Begin(), change.path, scan);
        // A key already gone from the file needs no delete, so the change counts as done; a
        // missing value is treated the same way below.
        if (rc != ERROR_SUCCESS)
            return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
        node = scan.found;
        if (change.kind == RegChange::Kind::DeleteValue)
        {
            rc = FindValue(*node, change.name, index);
            if (rc == ERROR_SUCCESS)
                node->values[index].removed = true;
            return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
        }
        // Keys another process made below it since keep it, empty.
        node->deleted = true;
        node->values.clear();
        // uses is not looked at: MergedText applies changes to a registry it has just loaded,
        // which no handle points into.
        rc = CheckNoKeysBelow(node, node->path);
        if (rc == ERROR_SUCCESS)
            Erase(node);
        return rc == ERROR_KEY_HAS_CHILDREN ? ERROR_SUCCESS : rc;
    }
    }
    return ERROR_INVALID_FUNCTION;
}

std::string RegFile::MergedText(const std::string* current, bool& merged) const
{
    merged = false;
    // With no current text, or one equal to m_base, this copy is complete and written as it is.
    // After a merge m_base is empty, so the next write goes through the replay even if no one else
    // wrote.
    if (!current || (m_base && *current == *m_base))
        return RegistryText();
    // The replay runs in a second registry, so this copy's nodes do not change. If the current
    // text does not load or a change fails, this copy's whole text is used instead.
    RegFile fresh;
    if (fresh.Load(*current) != ERROR_SUCCESS)
        return RegistryText();
    for (const RegChange& change : m_changes)
        if (fresh.Apply(change) != ERROR_SUCCESS)
            return RegistryText();
    merged = true;
    return fresh.RegistryText();
}

LONG RegFile::WriteRegistry()
{
    // What another process wrote since this copy was read stays; this process's
    // changes go on top of it.
    bool merged = false;
    std::string written;
    LONG rc = RegFileLocations::WriteRegistryFile(
        [&](const std::string* current)
        {
            written = MergedText(current, merged);
            return written;
        });
    if (rc != ERROR_SUCCESS)
        return rc;
    // Reached only after a successful write. On failure the log and m_changed stay, so the next
    // write-back still has the full set of changes.
    m_changed = false;
    m_changes.clear();
    // A merged file holds more than this copy, so only an unmerged one is its base.
    if (merged)
        m_base.reset();
    else
        m_base = std::move(written);
    return ERROR_SUCCESS;
}
