// A per-card-type registry of factories: a fixed table filled while the library
// loads and read without a lock afterwards. The first registration of a card
// type stays; lookups see the entries in registration order.
#pragma once

#include <cstddef>

#include "IntrusivePtr.h"

namespace Prynn23Card
{
class CPrynn23Smartcard;
}

template <class Factory, unsigned Capacity> class CCardRegistry
{
  public:
    static constexpr unsigned capacity = Capacity;

    // False for a null factory, a full table or a card type already present.
    bool Register(unsigned char cardType, Factory factory)
    {
        if (!factory || mCount >= Capacity)
            return false;
        for (unsigned i = 0; i < mCount; ++i)
        {
            if (mEntries[i].cardType == cardType)
                return false;
        }
        mEntries[mCount].cardType = cardType;
        mEntries[mCount].factory = factory;
        ++mCount;
        return true;
    }

    // Puts the factory in place of the card type's own; false when the type has none. For tests
    // that stand a writer or command set of their own in for a family's.
    bool Replace(unsigned char cardType, Factory factory)
    {
        for (unsigned i = 0; factory && i < mCount; ++i)
        {
            if (mEntries[i].cardType == cardType)
            {
                mEntries[i].factory = factory;
                return true;
            }
        }
        return false;
    }

    // The factory of the card type, or null.
    Factory Find(unsigned char cardType) const
    {
        for (unsigned i = 0; i < mCount; ++i)
        {
            if (mEntries[i].cardType == cardType)
                return mEntries[i].factory;
        }
        return nullptr;
    }

    unsigned Count() const { return mCount; }
    Factory FactoryAt(unsigned index) const
    {
        return index < mCount && index < Capacity ? mEntries[index].factory : nullptr;
    }

  private:
    struct Entry
    {
        unsigned char cardType;
        Factory factory;
    };
    Entry mEntries[Capacity] = {};
    unsigned mCount = 0;
};

// The object that the factory of the card's card type makes for the card; none
// without a card, without capabilities or without a factory for the type.
template <class Registry, class Card>
auto CreateForCard(const Registry& registry, Card* card) -> decltype(registry.Find(0)(card))
{
    typedef decltype(registry.Find(0)(card)) Result;
    if (!card || !card->GetCapabilities())
        return Result();
    const auto factory = registry.Find(card->GetCapabilities()->GetCardType());
    return factory ? factory(card) : Result();
}

// The registry of a per-card object made from the card alone (authentication,
// status, dynamic memory, key files): the factory of the card's card type.
template <class Object, unsigned Capacity = 30> class CCardObjectFactories
{
  public:
    typedef CIntrusivePtr<Object> (*FactoryFunction)(Prynn23Card::CPrynn23Smartcard* card);
    typedef CCardRegistry<FactoryFunction, Capacity> RegistryType;

    static bool Register(unsigned char cardType, FactoryFunction factory)
    {
        return Registry().Register(cardType, factory);
    }
    // Every caller checks for no object.
    static CIntrusivePtr<Object> Create(Prynn23Card::CPrynn23Smartcard* card)
    {
        return CreateForCard(Registry(), card);
    }
    static RegistryType& Registry()
    {
        static RegistryType registry;
        return registry;
    }
};
