/*
 * Keeps the token slots of one reader as borrowed pointers and passes start and stop on to each of
 * them in the order they were appended.
 */
#include "Reader.h"

#include "ReaderTokenSlot.h"

bool CReader::Initialize()
{
    bool all = true;
    // The call stands left of && so that an earlier false cannot short-circuit it: if the first
    // slot fails, the second is still initialised and the result stays false.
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

CPrynnReader::CPrynnReader(CReaderList* readers, unsigned long index, const CBinString& readerName, bool)
{
    AppendSlot(new CReaderTokenSlot(readers, index, readerName));
}
