// The slot side's readers: each holds the token slots of one card reader.
// The slots belong to the slot manager, which destroys them.
#pragma once

#include "BinString.h"

#include <vector>

class CP15Application;
class CTokenSlot;
namespace Prynn23Card
{
class CPrynn23Smartcard;
}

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

// One reader with its card object (the card manager's), the card's PKCS#15
// application (owned) and one card token slot.
class CPrynnReader : public CReader
{
  public:
    // Makes the token slot over the card's application; the card token slot's,
    // which the registrars set at load. Without one a reader has no slot.
    using SlotMaker = CTokenSlot* (*)(CP15Application* application, bool exclusive);
    static void SetSlotMaker(SlotMaker maker);

    // exclusive: the slot's card locks are taken exclusively (the slots of the
    // reader-based manager, not the one of a created slot).
    CPrynnReader(Prynn23Card::CPrynn23Smartcard* card, bool exclusive);
    ~CPrynnReader() override;

    Prynn23Card::CPrynn23Smartcard* GetSmartcard() const { return m_card; }

  private:
    Prynn23Card::CPrynn23Smartcard* m_card;
    CP15Application* m_application;
};
