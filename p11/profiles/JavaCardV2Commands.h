// The command set of card type 25, the maker's Java Card v2 applet: the ISO
// set with the applet selection answered by the host statement, PIN commands
// and PIN policies of the applet's own, the crypto input buffer, the capability
// query, and the one rule that decides which commands travel under secure
// messaging.
#pragma once

#include "DefaultCommands.h"

#include <map>
#include <mutex>

namespace jc2
{
// The commands the secure-messaging rule knows; every other command goes plain.
enum ESecuredCommand
{
    SM_PIN,             // VERIFY, CHANGE REFERENCE DATA, a PIN set to a new value
    SM_INITIALIZE_CARD, // the applet's INITIALIZE CARD
    SM_UPDATE_BINARY,
    SM_CRYPTO_BUFFER, // UPDATE BINARY into the applet's crypto input buffer
    SM_KEY_VALUE,     // a secret key's value (80 3C 06), secured like the key import buffer
    SM_PLAIN,         // never secured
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

    // Every number maps to itself, but for the two PINs of the family: 1 to
    // the security officer's reference, 2 to the user's.
    KeyRefMap(unsigned char soRef = 1, unsigned char userRef = 2);
};
} // namespace jc2

class CJavaCardV2Commands : public CDefaultCommands
{
  public:
    CJavaCardV2Commands(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                        CIntrusivePtr<CCardCapabilities> capabilities);

    // The family's master file: each of its files selected in turn.
    RV SelectMF() override;
    RV SelectFID(unsigned short fid) override;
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

    // Cryptography: MSE SET (P1 41) with 84 01 key 80 01 algorithm, then PSO.
    // An input over LongInputThreshold bytes goes through the crypto input
    // buffer and a PSO of class 80 carrying 00 00 Lh Ll.
    // Template 0 (authentication) is not the applet's: it becomes 1.
    RV ManageSecurityEnvironment(EMseTemplate mseTemplate, const CBinString& data,
                                 bool forVerifyOrEncipher) override;
    bool SignRaw(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool SignPKCS(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    // The applet's algorithm 32 is SHA-224: MD5 goes as a DigestInfo through SignPKCS.
    bool SignMD5PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) override;
    // EMSA-PSS encoded here over the modulus the card gives (80 3A), signed raw.
    bool SignPSS(unsigned char keyRef, const CBinString& digest, CBinString& out, unsigned long hashMechanism,
                 unsigned long saltLength) override;
    // Signatures of the hash the card holds.
    bool SignStoredHash(unsigned char algorithm, unsigned char keyRef, CBinString& out);
    bool SignRawPKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA1PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA224PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA256PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA384PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA512PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignRIPEMD160PKCSNoData(unsigned char keyRef, CBinString& out) override;
    // padding: 00 raw, 02 PKCS #1 v1.5.
    bool RSADecrypt(unsigned char keyRef, unsigned char padding, const CBinString& in, CBinString& out);
    bool RSARawDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool RSADecryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool DESEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                    const CBinString* iv) override;
    bool DESDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                    const CBinString* iv) override;
    // Verification on the card of a signature over the hash.
    bool VerifyMessageOnCard(unsigned char algorithm, unsigned char keyRef, const CBinString& hash,
                             const CBinString& signature);
    bool VerifyRawRSA(unsigned char keyRef, const CBinString& data, const CBinString& signature) override;
    bool VerifySHA1PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature) override;
    bool VerifySHA224PKCS(unsigned char keyRef, const CBinString& digest,
                          const CBinString& signature) override;
    bool VerifySHA256PKCS(unsigned char keyRef, const CBinString& digest,
                          const CBinString& signature) override;
    bool VerifySHA384PKCS(unsigned char keyRef, const CBinString& digest,
                          const CBinString& signature) override;
    bool VerifySHA512PKCS(unsigned char keyRef, const CBinString& digest,
                          const CBinString& signature) override;
    bool VerifyRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest,
                             const CBinString& signature) override;
    // As for signing: the MD5 DigestInfo checked as raw PKCS #1.
    bool VerifyMD5PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature) override;
    using CDefaultCommands::ReadPublicKey;
    // 80 3A ref 01 (modulus), then 80 3A ref 02 (exponent).
    bool ReadPublicKey(unsigned char keyRef, CBinString& modulus, CBinString& exponent);
    RV UnwrapSecretKey(unsigned char keyRef, const CBinString& wrapped) override;
    RV UnwrapAuthKey(unsigned char keyRef, const CBinString& wrapped) override;

    static constexpr size_t LongInputThreshold = 248;

    // One command (case 3) as the secure-messaging rule says: through a
    // one-time secure channel or plain.
    RV Send(jc2::ESecuredCommand command, unsigned int header, const CBinString& data,
            const BlockPath* path = nullptr);

    // The key references of the card structured last through this command set.
    jc2::KeyRefMap& KeyRefs() { return mKeyRefs; }

    // The crypto input buffer holds this much.
    static constexpr size_t CryptoInputBufferSize = 256;

  private:
    // PSO of case 4: short form up to LongInputThreshold, else through the buffer.
    // The crypto input buffer for a long input; refused as too long, the last status word reads 6700.
    RV LoadLongInput(const CBinString& in);
    RV ExchangePso(unsigned int header, const CBinString& in, CBinString& out);
    RV SendPso(unsigned int header, const CBinString& in);
    bool SetEnvironment(EMseTemplate mseTemplate, unsigned char keyRef, unsigned char algorithm,
                        const CBinString& extra = CBinString());
    bool RunDES(unsigned int header, unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                const CBinString* iv);
    RV Unwrap(unsigned int header, const CBinString& wrapped);

    // A PIN command's result, mapped only when the card answered the command itself.
    RV SendPinCommand(unsigned int header, const CBinString& data);

    // Per card, so that two cards structured at once keep their own references.
    jc2::KeyRefMap mKeyRefs;
    // What the applet said it can do; a command set lives as long as the card stays in.
    std::mutex mCapabilitiesMutex;
    std::map<unsigned char, RV> mAppletCapabilities;
};

// Registered for card type 25 by CJavaCardV2Registrar.
CIntrusivePtr<CCardCommands>
CJavaCardV2CommandsFactoryFunction(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                                   CIntrusivePtr<CCardCapabilities> capabilities);
