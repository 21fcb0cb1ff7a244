#include "Reader.h"

#include "P15Application.h"
#include "Slot.h"

namespace
{
// Plain: set once at load, before any reader is built.
CPrynnReader::SlotMaker slotMaker = nullptr;
} // namespace

void CPrynnReader::SetSlotMaker(SlotMaker maker)
{
    slotMaker = maker;
}

bool CReader::Initialize()
{
    bool all = true;
    for (CTokenSlot* slot : m_slots)
        all = slot->Initialize() && all;
    return all;
}

void CReader::Finalize()
{
    for (CTokenSlot* slot : m_slots)
        slot->Finalize();
}

void CReader::AppendSlot(CTokenSlot* slot)
{
    if (slot)
        m_slots.push_back(slot);
}

CPrynnReader::CPrynnReader(Prynn23Card::CPrynn23Smartcard* card, bool exclusive)
    : m_card(card), m_application(new CP15Application(card))
{
    if (slotMaker)
        AppendSlot(slotMaker(m_application, exclusive));
}

// The slot manager destroys the slot after its reader; the slot's destructor
// does not touch the application.
CPrynnReader::~CPrynnReader()
{
    delete m_application;
}
