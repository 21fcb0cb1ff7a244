// The slot side's readers: each holds the token slots of one card reader.
// The slots belong to the slot manager, which destroys them.
#pragma once

#include "BinString.h"

#include <vector>

class CReaderList;
class CTokenSlot;

class CReader
{
  public:
    CReader() = default;
    virtual ~CReader() = default;
    CReader(const CReader&) = delete;
    CReader& operator=(const CReader&) = delete;

    // True only when every slot initialised; all are asked even after a failure.
    virtual bool Initialize();
    virtual void Finalize();

    void AppendSlot(CTokenSlot* slot);
    unsigned long GetSlotCount() const { return static_cast<unsigned long>(m_slots.size()); }
    CTokenSlot* GetSlot(unsigned long index) const { return m_slots[index]; }

  private:
    std::vector<CTokenSlot*> m_slots;
};

// One entry of the reader list with its one token slot. Until the card token
// exists, that slot answers from the reader state alone (CReaderTokenSlot).
class CPrynnReader : public CReader
{
  public:
    // readers: the reader list of a reader-based slot manager, or null for the
    // one named reader of a created slot. exclusive: the slot's card locks are
    // taken exclusively (the slots of the reader-based manager).
    CPrynnReader(CReaderList* readers, unsigned long index, const CBinString& readerName, bool exclusive);
};
