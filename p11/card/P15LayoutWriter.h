// The card type's layout writer: creates and removes the card type's PKCS#15
// structure and writes its files when a token is initialised. Each family that
// can be formatted registers a factory for its card types.
#pragma once

#include <cstdint>

#include "BinString.h"
#include "CardRegistry.h"
#include "IntrusivePtr.h"
#include "Prynn23Smartcard.h"

class CP15CardProfile;

namespace TarskCard
{
class CCredentialAuthenticator;
}

// The key references and PIN lengths a writer used; formatting writes the
// AODF from them.
struct KeyRefCollection
{
    static constexpr unsigned MaxFingerprints = 8;

    unsigned char padLength = 0; // 0: PINs of variable length
    unsigned char soPinRef = 0;
    unsigned char userPinRef = 0;
    unsigned char signerPinRef = 0;
    unsigned char fingerprintRefs[MaxFingerprints] = {};
    unsigned char challengeResponseKeyRef = 0;
    unsigned char soPinMaxLength = 0;
    unsigned char userPinMaxLength = 0;
    unsigned char signerPinMaxLength = 0;
};
static_assert(sizeof(KeyRefCollection) == 16, "the writers fill 16 bytes");

class CP15LayoutWriter : public CRefCounted
{
  public:
    typedef CIntrusivePtr<CP15LayoutWriter> (*FactoryFunction)(Prynn23Card::CPrynn23Smartcard* card);
    static constexpr unsigned Capacity = 21;
    typedef CCardRegistry<FactoryFunction, Capacity> RegistryType;

    explicit CP15LayoutWriter(Prynn23Card::CPrynn23Smartcard* card) : mCard(card) {}
    ~CP15LayoutWriter() override = default;

    // Builds the structure and fills refs.
    virtual TarskCard::RV CreateLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                       const CP15CardProfile& profile, const CBinString& soPin,
                                       KeyRefCollection& refs) = 0;
    // Removes or prepares an existing structure; rebuild asks for CreateLayout.
    virtual TarskCard::RV DestroyLayout(TarskCard::CCredentialAuthenticator* authenticator,
                                        const CP15CardProfile& profile, const CBinString& soPin,
                                        KeyRefCollection& refs, bool& rebuild) = 0;
    virtual TarskCard::RV UpdateBinary(const TarskCard::BlockPath& path, const CBinString& data,
                                       bool alreadySelected);
    // Ends a newly written structure.
    virtual TarskCard::RV ActivateLayout() = 0;
    // Whether a pad may type the SO PIN (an empty soPin above) into every command of this writer
    // that carries it; a writer that puts the SO PIN into a command no pad fills cannot format
    // without it, and must not start.
    virtual bool TakesPadEnteredSoPin() const { return false; }

    // False for a full table or a card type already present.
    static bool Register(unsigned char cardType, FactoryFunction factory);
    // The writer of the card's card type; none without a factory.
    static CIntrusivePtr<CP15LayoutWriter> Create(Prynn23Card::CPrynn23Smartcard* card);
    static RegistryType& Registry();

    // length bytes from the system's generator, none of them 00. False, with
    // pin empty, when the generator fails.
    static bool GenerateRandomPin(size_t length, CBinString& pin);
    // low + r mod (high - low + 1) for a random 16-bit r; false when the
    // generator fails.
    static bool GetRandom(uint16_t low, uint16_t high, uint16_t& value);

    Prynn23Card::CPrynn23Smartcard* GetCard() const { return mCard; }

  protected:
    Prynn23Card::CPrynn23Smartcard* mCard;
};
