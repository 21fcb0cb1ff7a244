/*
 * Looks up the writer for a card type in one shared table and gives all writers common help: a
 * file write through the card, and random values. A type's factory has to be registered before
 * Create can find it.
 */
#include "P15LayoutWriter.h"

#include "OSLayer.h"
#include "P15Generators.h"

TarskCard::RV CP15LayoutWriter::UpdateBinary(const TarskCard::BlockPath& path, const CBinString& data,
                                             bool alreadySelected)
{
    if (!mCard)
        return TarskCard::RV_NO_CARD;
    return mCard->UpdateBinary(path, data, alreadySelected);
}

CP15LayoutWriter::RegistryType& CP15LayoutWriter::Registry()
{
    // Built on the first call, so a registrar that runs during static initialisation finds it
    // ready.
    static RegistryType registry;
    return registry;
}

bool CP15LayoutWriter::Register(unsigned char cardType, FactoryFunction factory)
{
    return Registry().Register(cardType, factory);
}

CIntrusivePtr<CP15LayoutWriter> CP15LayoutWriter::Create(Prynn23Card::CPrynn23Smartcard* card)
{
    return CreateForCard(Registry(), card);
}

bool CP15LayoutWriter::GenerateRandomPin(size_t length, CBinString& pin)
{
    return GenerateRandomData(length, pin, true) && pin.Length() == length;
}

bool CP15LayoutWriter::GetRandom(uint16_t low, uint16_t high, uint16_t& value)
{
    if (high < low)
        return false;
    unsigned char r[2] = {};
    if (OSGenerateRandom(r, sizeof r) != CKR_OK)
        return false;
    // At least 1, so the modulo is defined: 10 to 12 gives 3, and r = 0005 yields 10 + 5 mod 3 =
    // 12.
    const unsigned long span = static_cast<unsigned long>(high - low) + 1;
    value = static_cast<uint16_t>(low + (static_cast<unsigned long>(r[0] << 8 | r[1]) % span));
    return true;
}
