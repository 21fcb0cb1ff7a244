// The in-memory registry of a process: the file text, parsed lazily into key
// nodes as lookups need them, edited in place and written back whole.
#pragma once

#include "Regwrapper.h"

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct RegValueLine
{
    std::string text; // as read (continuation lines kept, joined by CR LF) or as formatted
    bool removed = false;
};

struct RegKeyNode
{
    std::string path;
    bool deleted = false;
    unsigned uses = 0; // open handles on the key
    std::vector<RegValueLine> values;
};

typedef std::list<RegKeyNode>::iterator RegNodeIt;

// One change this process made since it loaded the registry (or last wrote it
// back), replayed onto the file as another process may have left it.
struct RegChange
{
    enum class Kind
    {
        SetValue,
        DeleteValue,
        CreateKey,
        DeleteKey,
    } kind;
    std::string path;
    std::string name; // of the value
    std::string line; // the value line to set
};

struct Regwrapper::KeyHandle
{
    RegNodeIt node;
    DWORD mask;
    KeyHandle* prev;
    KeyHandle* next;
};

class RegFile
{
  public:
    typedef Regwrapper::LONG LONG;
    typedef Regwrapper::DWORD DWORD;
    typedef Regwrapper::HKEY HKEY;
    typedef Regwrapper::TCHAR TCHAR;

    // The operations of the Regwrapper front; each holds the registry lock.
    static LONG OpenKey(HKEY parent, const TCHAR* subKey, DWORD mask, HKEY* handle);
    static LONG CreateKey(HKEY parent, const TCHAR* subKey, DWORD mask, HKEY* handle, DWORD* disposition);
    static LONG CloseKey(HKEY handle);
    static LONG QueryValue(HKEY handle, const TCHAR* name, DWORD* type, unsigned char* data, DWORD* length);
    static LONG QueryValueBytes(HKEY handle, const TCHAR* name, DWORD* type, std::string& bytes);
    static LONG SetValue(HKEY handle, const TCHAR* name, DWORD type, const unsigned char* data, DWORD length);
    static LONG EnumKey(HKEY handle, DWORD index, TCHAR* name, DWORD* length);
    static LONG EnumValue(HKEY handle, DWORD index, TCHAR* name, DWORD* length, DWORD* type);
    static LONG DeleteKey(HKEY parent, const TCHAR* subKey, DWORD mask);
    static LONG DeleteKeyTree(HKEY parent, const TCHAR* subKey, DWORD mask);
    static LONG DeleteValue(HKEY handle, const TCHAR* name);
    static LONG Discard();
    static void SetFileLookSpan(unsigned long long span);
    static void Forget();

    // 0, or 1017 when the text does not begin with "REGEDIT4".
    LONG Load(std::string text);

    struct Scan
    {
        RegNodeIt found;        // the key's node, when it exists
        RegNodeIt insertBefore; // where a new node for it belongs
        RegNodeIt deletedMatch; // a deleted node of the same path that handles still hold
    };
    // Walks the nodes from start in key order, parsing more of the text as needed.
    // The walk stops at the first key that sorts after path, so keys out of order in
    // the file are not found. 0, 2, or 1015.
    LONG ScanRegistry(RegNodeIt start, const std::string& path, Scan& scan);

    // The live node of path, made at its place when missing (a deleted one that
    // handles still hold comes back). 0, or 1015.
    LONG EnsureKey(RegNodeIt start, const std::string& path, RegNodeIt& node);

    // Calls visit for every live node whose path lies below path, in file order,
    // until visit answers true. 0 or 1015.
    template <class Visit> LONG WalkBelow(RegNodeIt start, const std::string& path, Visit visit);
    // 0 when no live key lies below path, 1020 when one does, 1015.
    LONG CheckNoKeysBelow(RegNodeIt start, const std::string& path);
    // The index-th direct sub key of path, counting keys implied by deeper ones. 0, 259, 1015.
    LONG SubKeyName(RegNodeIt start, const std::string& path, DWORD index, std::string& name);

    // The index of the first readable value line of that name. 0, 2, 1015.
    static LONG FindValue(const RegKeyNode& node, std::string_view name, size_t& index);

    // The whole text as it is written back.
    std::string RegistryText() const;
    // Writes the registry back under the file lock: the file as it is now, with
    // this process's changes applied to it. 0, or 1016 with nothing written.
    LONG WriteRegistry();

    RegNodeIt Begin() { return m_nodes.begin(); }
    RegNodeIt End() { return m_nodes.end(); }
    RegNodeIt Insert(RegNodeIt before, std::string path);
    void Erase(RegNodeIt node) { m_nodes.erase(node); }
    bool Changed() const { return m_changed; }
    void MarkChanged() { m_changed = true; }
    // A change that the write-back carries onto the file.
    void Record(RegChange change);

  private:
    // The text to write when the file holds current (null: no file yet).
    std::string MergedText(const std::string* current, bool& merged) const;
    // Applies one recorded change to this copy. 0, or 1015.
    LONG Apply(const RegChange& change);
    LONG ParseNextNode();
    // Past the last parsed node, parses the next key of the text into it.
    // 0, 259 when the text holds no more keys, or 1015.
    LONG Reach(RegNodeIt& it);
    bool HasParsedLiveBelow(std::list<RegKeyNode>::const_iterator node) const;
    // Collects the value lines from pos up to the next key line, whose position
    // it answers (npos at the end of the text). Blank lines are dropped.
    size_t ReadLines(size_t pos, std::vector<RegValueLine>& lines) const;

    std::string m_text;
    std::string m_header;
    std::vector<RegValueLine> m_preamble; // lines between the header and the first key
    std::list<RegKeyNode> m_nodes;
    size_t m_rest = std::string::npos; // start of the text not parsed yet, at a key line
    bool m_changed = false;
    std::vector<RegChange> m_changes;
    // The file text this copy equals without m_changes, while it is known.
    std::optional<std::string> m_base;
};
