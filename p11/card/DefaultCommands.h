// The ISO 7816-4/-8 command set of card type 0 and the base of the card
// families' command sets, which override single operations and inherit the
// rest. It keeps nothing of its own: every operation builds its APDUs, sends
// them through the card's transport and turns the answer into a result.
#pragma once

#include <functional>

#include "CardCommands.h"

class CDefaultCommands : public CCardCommands
{
  public:
    // UPDATE BINARY and the crypto buffer move data in pieces of this size.
    static const size_t ChunkSize = 128;
    // READ BINARY asks for this much at once: the largest Le short of 00, which cards read as 256 or
    // refuse. A card that answers 6700 (wrong length) to it is read in ChunkSize pieces instead.
    static const size_t ReadChunkSize = 254;
    // P1-P2 address the crypto buffer with twelve bits of offset: more would wrap to 0.
    static const size_t CryptoBufferMax = 4096;
    // P1-P2 of READ and UPDATE BINARY by offset: bit 15 set would read as a short EF.
    static constexpr uint64_t MaxBinaryOffset = 0x7FFF;

    CDefaultCommands(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                     CIntrusivePtr<CCardCapabilities> capabilities);

    RV SelectMF() override;
    RV SelectFID(unsigned short fid) override;
    RV SelectEF(unsigned short fid, unsigned long& size) override;
    RV SelectAID(const CBinString& aid) override;
    RV ReadBinary(const BlockPath& path, CBinString& out, bool alreadySelected) override;
    RV BlessReadBinaryError(RV rv, unsigned short sw) override;
    RV UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected) override;
    RV ReadCounter(const BlockPath& path, unsigned long& value) override;
    RV DecreaseCounter(const BlockPath& path) override;
    RV GetChallenge(CBinString& out) override;
    RV VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte) override;
    RV ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin, char oldPad,
                 const CBinString& newPin, char newPad, bool option) override;
    RV SetPIN(unsigned char keyRef, unsigned char padLength, const CBinString& puk, char pukPad,
              unsigned char extra, const CBinString& newPin, char newPad, bool cache) override;
    RV InstallPIN(unsigned char keyRef, unsigned char padLength, const CBinString& header,
                  const CBinString& pin, char padByte) override;
    RV InstallKey(unsigned char keyRef, const CBinString& header) override;
    RV InstallKey(unsigned char keyRef, const CBinString& header, const CBinString& value) override;
    RV UpdateKey(unsigned char keyRef, const CBinString& value) override;
    RV UpdatePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte,
                 int extra) override;
    RV ExpirePIN(unsigned char keyRef) override;
    RV ReadPublicKey(unsigned char keyRef, CBinString& out) override;
    RV GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits) override;
    RV GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits, CBinString& out) override;
    RV GetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, CBinString& out) override;
    RV SetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, const CBinString& value) override;
    RV ManageSecurityEnvironment(EMseTemplate mseTemplate, const CBinString& data,
                                 bool forVerifyOrEncipher) override;
    RV PutHash(const CBinString& hash) override;
    RV ComputeSignature(CBinString& out) override;
    RV Encipher(const CBinString& in, CBinString& out, unsigned char* firstByte = nullptr) override;
    RV InternalAuthenticate(const CBinString& in, CBinString& out) override;
    RV Decipher(unsigned char keyRef, const CBinString& in, CBinString& out, unsigned char mode) override;
    RV VerifySignature(const CBinString& signature) override;

    bool SignRaw(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool SignPKCS(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool SignPSS(unsigned char keyRef, const CBinString& digest, CBinString& out, unsigned long hashMechanism,
                 unsigned long saltLength) override;
    bool SignRawPKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA1PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA224PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA256PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA384PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA512PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignRIPEMD160PKCSNoData(unsigned char keyRef, CBinString& out) override;
    bool SignSHA1PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) override;
    bool SignSHA224PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) override;
    bool SignSHA256PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) override;
    bool SignSHA384PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) override;
    bool SignSHA512PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) override;
    bool SignMD5PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) override;
    bool SignRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out) override;
    bool SignRIPEMD160ISO9796DINSIG(unsigned char keyRef, const CBinString& digest, CBinString& out) override;
    bool SignSHA1PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                     unsigned long saltLength) override;
    bool SignSHA224PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                       unsigned long saltLength) override;
    bool SignSHA256PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                       unsigned long saltLength) override;
    bool SignSHA384PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                       unsigned long saltLength) override;
    bool SignSHA512PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                       unsigned long saltLength) override;
    bool RSARawDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool RSADecryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool RSADecryptOAEP(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool DESDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                    const CBinString* iv) override;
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
    bool VerifyMD5PKCS(unsigned char keyRef, const CBinString& digest, const CBinString& signature) override;
    bool VerifyRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest,
                             const CBinString& signature) override;
    bool VerifyRIPEMD160ISO9796DINSIG(unsigned char keyRef, const CBinString& digest,
                                      const CBinString& signature) override;
    bool VerifySHA1PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                       unsigned long saltLength) override;
    bool VerifySHA224PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                         unsigned long saltLength) override;
    bool VerifySHA256PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                         unsigned long saltLength) override;
    bool VerifySHA384PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                         unsigned long saltLength) override;
    bool VerifySHA512PSS(unsigned char keyRef, const CBinString& digest, const CBinString& signature,
                         unsigned long saltLength) override;
    bool RSARawEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool RSAEncryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool RSAEncryptOAEP(unsigned char keyRef, const CBinString& in, CBinString& out) override;
    bool DESEncrypt(unsigned char keyRef, const CBinString& in, CBinString& out, bool ecb,
                    const CBinString* iv) override;
    RV WriteCryptoInputBuffer(const CBinString& data) override;
    RV UnwrapSecretKey(unsigned char keyRef, const CBinString& wrapped) override;
    RV UnwrapAuthKey(unsigned char keyRef, const CBinString& wrapped) override;
    RV GetAppletCapability(unsigned char capability) override;

  protected:
    // Sends one UPDATE BINARY piece (case 3): the family decides how it travels.
    using PieceSender = std::function<RV(unsigned int header, const CBinString& data)>;

    // At most chunk of what is left.
    static size_t ChunkOf(uint64_t left, size_t chunk);
    // The value brought to the pad length; a pad length of 0 leaves it as it is.
    static CBinString Padded(const CBinString& value, unsigned char padLength, char padByte);

    // UPDATE BINARY in pieces of ChunkSize, each sent through send: the first
    // by short EF when the path allows it, else after selecting the path's
    // files; a path of several files ends with the MF selected again.
    RV UpdateBinaryInPieces(const BlockPath& path, const CBinString& data, bool alreadySelected,
                            const PieceSender& send);
    // The status word of the last answer the transport received.
    unsigned short LastStatusWord() const;
    // A PIN command's result: wrong length or data and a blocked PIN get codes of their own.
    RV MapPinResult(RV rv) const;
    // VERIFY, CHANGE REFERENCE DATA or RESET RETRY COUNTER with the PIN data,
    // its result mapped. Without data the command would be the card's status
    // query, which answers 9000 after a login: refused unsent (6).
    RV TransmitPinCommand(unsigned int header, const CBinString& data);
    // MSE with a key reference (84 private, 83 public) and an algorithm; then the steps.
    bool SignWithHashTemplate(unsigned char keyRef, unsigned char algorithm, const CBinString& hash,
                              CBinString& out);
    bool VerifyWithHashTemplate(unsigned char keyRef, unsigned char algorithm, const CBinString& hash,
                                const CBinString& signature);
};

// Registered for card type 0 by CDefaultCardRegistrar.
CIntrusivePtr<CCardCommands> CDefaultCommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                             CIntrusivePtr<CTransportAPDU> transport,
                                                             CIntrusivePtr<CCardCapabilities> capabilities);
