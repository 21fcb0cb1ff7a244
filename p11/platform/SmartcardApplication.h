// A card application: the file objects it owns, all invalidated together when
// the card in the reader changes.
#pragma once

#include <vector>

#include "Smartcard.h"

namespace TarskCard
{
class CSmartcardFile;

class CSmartcardApplication : public CSmartcardListener
{
  public:
    // The derived application registers itself as a listener once it is whole;
    // this destructor takes it off the card again.
    explicit CSmartcardApplication(CSmartcard* card);
    ~CSmartcardApplication() override;
    CSmartcardApplication(const CSmartcardApplication&) = delete;
    CSmartcardApplication& operator=(const CSmartcardApplication&) = delete;

    // The file stays the caller's; returns its index.
    unsigned AddFile(CSmartcardFile* file);
    void Invalidate(const CBinString& readerName) override;

    CSmartcard* GetCard() const { return mCard; }
    unsigned GetFileCount() const { return static_cast<unsigned>(mFiles.size()); }

  protected:
    CSmartcard* mCard;
    std::vector<CSmartcardFile*> mFiles;
};
} // namespace TarskCard
