// Card models: a kind of card, named and given a model identifier, found from
// the eight card-information bytes the capabilities read from the card (bytes
// 2 to 9 of the card information). Models come from the machine registry and
// from the table built into the library; the registry's come first.
#pragma once

#include <cstddef>
#include <vector>

#include "BinString.h"

struct CCardModel
{
    char CardName[64];
    char ModelID[64];
    unsigned char Model[8]; // expected card-information bytes 2 to 9
    unsigned char Mask[8];  // per byte, the bits that must equal Model; 00: not compared

    // True when every masked byte agrees; score is the number of compared bytes.
    bool Match(const unsigned char cardInfo8[8], unsigned& score) const;
};

class CCardModelList
{
  public:
    CCardModelList();

    // The best model for card-information bytes 2 to 9 (eight bytes): the
    // highest score wins, and among equal scores the earlier model, registry
    // models before built-in ones. False, with both texts empty, when no model
    // with a score above 0 matched.
    bool FindMatchingModel(const CBinString& cardInfo8, CBinString& cardName, CBinString& modelId) const;

    // Writes the registry's models as the source text of a built-in table.
    bool DumpConfiguration(const char* path) const;

    const std::vector<CCardModel>& GetRegistryModels() const { return mModels; }
    static const CCardModel* GetBuiltInModels(size_t& count);

  private:
    void LoadConfiguration();

    std::vector<CCardModel> mModels;
};
