// The command set of card type 25, the maker's Java Card v2 applet: the ISO
// set with the applet selection answered by the host statement, PIN commands
// and PIN policies of the applet's own, the crypto input buffer, the capability
// query, and the one rule that decides which commands travel under secure
// messaging.
#pragma once

#include "DefaultCommands.h"

namespace jc2
{
// The commands the secure-messaging rule knows; every other command goes plain.
enum ESecuredCommand
{
    SM_PIN,             // VERIFY, CHANGE REFERENCE DATA, a PIN set to a new value
    SM_INITIALIZE_CARD, // the applet's INITIALIZE CARD
    SM_UPDATE_BINARY,
    SM_CRYPTO_BUFFER, // UPDATE BINARY into the applet's crypto input buffer
};

// The block of the applet's key import buffer: written secured whenever the applet offers it.
const unsigned char KeyImportBlock = 9;

// Whether the command goes under secure messaging on a card with these
// capabilities; path is that of an UPDATE BINARY. A command this answers true
// for is never sent plain.
bool IsSecured(CCardCapabilities* capabilities, ESecuredCommand command,
               const TarskCard::BlockPath* path = nullptr);

// The map from authentication-object numbers (1 SO PIN, 2 user PIN, 3 and up
// the fingerprints) to the key references the applet gave them.
struct KeyRefMap
{
    static constexpr unsigned Size = 13;
    unsigned char refs[Size];

    // Every number maps to itself.
    KeyRefMap();
};
} // namespace jc2

class CJavaCardV2Commands : public CDefaultCommands
{
  public:
    CJavaCardV2Commands(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                        CIntrusivePtr<CCardCapabilities> capabilities);

    RV SelectAID(const CBinString& aid) override;
    RV UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected) override;
    RV VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte) override;
    RV ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin, char oldPad,
                 const CBinString& newPin, char newPad, bool option) override;
    RV UpdatePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte,
                 int extra) override;
    RV ExpirePIN(unsigned char keyRef) override;
    RV GetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, CBinString& out) override;
    RV SetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, const CBinString& value) override;
    RV WriteCryptoInputBuffer(const CBinString& data) override;
    RV GetAppletCapability(unsigned char capability) override;

    // One command (case 3) as the secure-messaging rule says: through a
    // one-time secure channel or plain.
    RV Send(jc2::ESecuredCommand command, unsigned int header, const CBinString& data,
            const BlockPath* path = nullptr);

    // The key references of the card structured last through this command set.
    jc2::KeyRefMap& KeyRefs() { return mKeyRefs; }

    // The crypto input buffer holds this much.
    static constexpr size_t CryptoInputBufferSize = 256;

  private:
    // A PIN command's result, mapped only when the card answered the command itself.
    RV SendPinCommand(unsigned int header, const CBinString& data);

    // Per card, so that two cards structured at once keep their own references.
    jc2::KeyRefMap mKeyRefs;
};

// Registered for card type 25 by CJavaCardV2Registrar.
CIntrusivePtr<CCardCommands>
CJavaCardV2CommandsFactoryFunction(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                                   CIntrusivePtr<CCardCapabilities> capabilities);
