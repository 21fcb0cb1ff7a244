/*
 * Keeps the list of file objects that belong to a card and passes the card's change notice on to
 * them, skipping null entries; AddFile's index is the place in that list.
 */
#include "SmartcardApplication.h"

#include "SmartcardFile.h"

namespace TarskCard
{
CSmartcardApplication::CSmartcardApplication(CSmartcard* card) : mCard(card) {}

CSmartcardApplication::~CSmartcardApplication()
{
    if (mCard)
        mCard->RemoveListener(this);
}

unsigned CSmartcardApplication::AddFile(CSmartcardFile* file)
{
    mFiles.push_back(file);
    return static_cast<unsigned>(mFiles.size() - 1);
}

void CSmartcardApplication::Invalidate(const CBinString&)
{
    for (CSmartcardFile* file : mFiles)
    {
        if (file)
            file->Invalidate();
    }
}
} // namespace TarskCard
