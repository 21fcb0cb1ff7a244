// The digital IDs shown for one token to this user, kept in the user's
// registry under the token's serial number: one DWORD 1 per certificate, named
// by its certificate-cache key. One object lives for one refresh of the
// token's digital IDs; removals queue up and apply when it goes.
#pragma once

#include "BinString.h"
#include "Regwrapper.h"

#include <vector>

class CDigIDs
{
  public:
    static constexpr size_t MaxRemovals = 64;

    // Without the key every registry operation does nothing.
    explicit CDigIDs(const CBinString& serial);
    // Applies the queued removals, then closes the key.
    ~CDigIDs();
    CDigIDs(const CDigIDs&) = delete;
    CDigIDs& operator=(const CDigIDs&) = delete;

    bool AddDigIDByCertValue(const CBinString& der);
    // The certificate cached under that name; false when the cache has none.
    bool GetDigIDCertValue(const CBinString& name, CBinString& der);
    // A name past the 64th is ignored.
    void RemoveDigID(const CBinString& name);
    // The index-th registered name, in file order; false after the last.
    bool EnumDigIDs(unsigned index, CBinString& name);
    bool FindDigID(const CBinString& name);

    bool HasKey() const { return m_key != nullptr; }

  private:
    Regwrapper::HKEY m_key = nullptr;
    std::vector<CBinString> m_removals;
};
