/*
 * Recognises a kind of card by comparing its eight card-information bytes with masked patterns.
 * The constructor fills the list once from the registry, and each lookup then runs over that list
 * and the built-in table with one shared best score, so both sources compete on equal terms. The
 * registry's list can also be written out as C++ source for a built-in table.
 */
#include "CardModel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ConfigurationKeys.h"
#include "RegHelpers.h"

// Counts compared bytes, not bits: a mask byte of 01 adds as much to the score as FF. An all-zero
// mask matches with score 0.
bool CCardModel::Match(const unsigned char cardInfo8[8], unsigned& score) const
{
    score = 0;
    for (size_t i = 0; i < sizeof Model; ++i)
    {
        if (Mask[i] == 0)
            continue;
        // XOR leaves the differing bits and the mask drops those that don't matter: Model 23, card
        // 2F and Mask F0 give 0C & F0 = 0, which agrees; card 33 gives 10, which does not.
        if ((Model[i] ^ cardInfo8[i]) & Mask[i])
            return false;
        ++score;
    }
    return true;
}

CCardModelList::CCardModelList()
{
    LoadConfiguration();
}

namespace
{
// Copies a text into a field when it fits with its terminating zero; else the field stays empty.
template <size_t N> void CopyText(char (&field)[N], const CBinString& text)
{
    std::memset(field, 0, N);
    // The strict comparison keeps room for the zero: 63 characters fit a field of 64, and 64 leave
    // it empty.
    if (text.Length() < N)
        std::memcpy(field, static_cast<const unsigned char*>(text), text.Length());
}

void CopyBytes(unsigned char (&field)[8], const CBinString& bytes)
{
    std::memset(field, 0, sizeof field);
    // Longer values are cut to eight bytes and shorter ones keep zeros at the end; in a mask those
    // zeros mean the bytes are not compared.
    std::memcpy(field, static_cast<const unsigned char*>(bytes), std::min(bytes.Length(), sizeof field));
}
} // namespace

void CCardModelList::LoadConfiguration()
{
    mModels.clear();
    Regwrapper::HKEY cards =
        CardConfiguration::OpenForReading(CardConfiguration::CardsKey, CardConfiguration::CardsKeyOld);
    if (!cards)
        return;
    for (const std::string& name : CardConfiguration::SubKeyNames(cards))
    {
        Regwrapper::HKEY key = nullptr;
        if (Regwrapper::OpenKey(cards, name.c_str(), Regwrapper::REG_ACCESS_READ, &key) !=
            Regwrapper::ERROR_SUCCESS)
            continue;
        CCardModel model;
        CopyText(model.CardName, CBinString(name.c_str()));
        CBinString value;
        // A missing value becomes an empty one, so the entry is still listed, but without a Mask
        // it scores 0 and is never chosen.
        CopyText(model.ModelID, RegQueryString(key, "ModelID", value) ? value : CBinString());
        CopyBytes(model.Model, RegQueryBinary(key, "Model", value) ? value : CBinString());
        CopyBytes(model.Mask, RegQueryBinary(key, "Mask", value) ? value : CBinString());
        Regwrapper::CloseKey(key);
        mModels.push_back(model);
    }
    Regwrapper::CloseKey(cards);
}

bool CCardModelList::FindMatchingModel(const CBinString& cardInfo8, CBinString& cardName,
                                       CBinString& modelId) const
{
    cardName.Clear();
    modelId.Clear();
    if (cardInfo8.Length() != 8)
        return false;
    const unsigned char* info = cardInfo8;
    const CCardModel* best = nullptr;
    unsigned bestScore = 0;
    const auto consider = [&](const CCardModel& model)
    {
        unsigned score = 0;
        // The strict comparison leaves the earlier model in place on a tie and refuses a score of
        // 0. A built-in model with four compared bytes still beats a registry model with three.
        if (model.Match(info, score) && score > bestScore)
        {
            best = &model;
            bestScore = score;
        }
    };
    for (const CCardModel& model : mModels)
        consider(model);
    size_t count = 0;
    const CCardModel* builtIn = GetBuiltInModels(count);
    for (size_t i = 0; i < count; ++i)
        consider(builtIn[i]);
    if (!best)
        return false;
    cardName = CBinString(best->CardName);
    modelId = CBinString(best->ModelID);
    return true;
}

bool CCardModelList::DumpConfiguration(const char* path) const
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "wt"), std::fclose);
    if (!file)
        return false;
    FILE* f = file.get();
    std::fprintf(f, "#ifdef _DEBUG\n");
    std::fprintf(f, "#undef REGENERATE_CARDMODELS // define to regenerate this file\n");
    // The placeholder makes the written text read __FILE__, which is expanded when the generated
    // source is compiled.
    std::fprintf(f, "static const char *CardModelsHH = __%s__;\n", "FILE");
    std::fprintf(f, "#endif\n\n");
    std::fprintf(f, "#ifdef UNIX\n\t#define _T(x) x\n#endif\n\n");
    std::fprintf(f, "static const struct CCardModel CARD_MODELS[] = {\n");
    for (const CCardModel& m : mModels)
    {
        std::fprintf(f, "\t{\t_T(\"%s\"), // CardName\n", m.CardName);
        std::fprintf(f, "\t\t_T(\"%s\"), // ModelID\n", m.ModelID);
        std::fprintf(f, "\t\t{0x%.2X,0x%.2X,0x%.2X,0x%.2X,0x%.2X,0x%.2X,0x%.2X,0x%.2X}, // Model[8]\n",
                     m.Model[0], m.Model[1], m.Model[2], m.Model[3], m.Model[4], m.Model[5], m.Model[6],
                     m.Model[7]);
        std::fprintf(f, "\t\t{0x%.2X,0x%.2X,0x%.2X,0x%.2X,0x%.2X,0x%.2X,0x%.2X,0x%.2X} // Mask[8]\n",
                     m.Mask[0], m.Mask[1], m.Mask[2], m.Mask[3], m.Mask[4], m.Mask[5], m.Mask[6], m.Mask[7]);
        std::fprintf(f, "\t},\n");
    }
    std::fprintf(f, "};\n");
    // Tells of write errors recorded up to here; the file is closed only afterwards, by the
    // unique_ptr.
    return std::ferror(f) == 0;
}
