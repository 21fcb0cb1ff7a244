// The authentication object of card type 25: a PIN's state, expiry and change
// lock, PIN entry through a PIN-entry device, fingerprint templates and the
// challenge-response key of the Java Card v2 applet. Its own commands go to the
// card's transport plain; the PIN-entry commands are the device's to send.
#pragma once

#include "CardAuthentication.h"
#include "CredentialRecords.h"

class CCardAuthenticationJavaCardV2 : public CCardAuthentication
{
  public:
    // Method bits: hybrid match-on-card biometrics, or the PIN alone.
    static constexpr uint64_t MethodsHybrid2MOC = 9;
    static constexpr uint64_t MethodsPin = 1;
    // Fingerprint templates move in pieces of this size; a verification sends records of 55 bytes
    // after one leading byte, at most four records in the first command.
    static constexpr unsigned long EnrolPiece = 240;
    static constexpr unsigned long VerifyRecord = 55;
    static constexpr unsigned long VerifyPiece = 220;

    explicit CCardAuthenticationJavaCardV2(Prynn23Card::CPrynn23Smartcard* card);

    Result GetStatus(unsigned char keyRef, CredentialStatus& status) override;
    Result Expire(unsigned char keyRef) override;
    Result UnExpire(unsigned char keyRef) override;
    Result DisableChange(unsigned char keyRef) override;
    Result InitPin(Device device, unsigned char keyRef, unsigned char length, char padByte) override;
    Result ChangePin(Device device, unsigned char keyRef, unsigned char length, char oldPad,
                     char newPad) override;
    Result VerifyPin(Device device, unsigned char keyRef, unsigned char length, char padByte) override;
    Result VerifyPin(Device device, unsigned char keyRef, unsigned char length, char padByte,
                     const unsigned char* pin, unsigned long pinLength) override;
    Result GetPublicTemplate(unsigned char keyRef, CBinString& out) override;
    unsigned long EnrollMergeCount() override;
    Result EnrollFingerprintInit(Device device, unsigned char keyRef) override;
    Result EnrollFingerprintUpdate(Device device, unsigned char keyRef) override;
    Result EnrollFingerprintFinal(Device device, unsigned char keyRef) override;
    Result VerifyFingerprint(Device device, unsigned char keyRef) override;
    Result EnrollFingerprint(Device device, unsigned char keyRef, const unsigned char* templ,
                             unsigned long length) override;
    Result VerifyFingerprint(Device device, unsigned char keyRef, const unsigned char* templ,
                             unsigned long length) override;
    Result GetChallenge(unsigned char keyRef, CBinString& out) override;
    Result GetWitnessChallenge(unsigned char keyRef, CBinString& out) override;
    Result VerifyResponse(unsigned char keyRef, const unsigned char* response, unsigned long length) override;

    // What an operation the applet does not offer answers, sending nothing.
    static Result NotSupported();

  protected:
    // The shortest PIN a PIN-entry device accepts for a verification.
    virtual unsigned char VerifyMinLength() const;

  private:
    CIntrusivePtr<CTransportAPDU> Transport() const;
    bool EvenInsOnly() const;
    // The transport's own last result, after a command.
    Result Last() const;
    // The result of the command that gave rv: never an older command's.
    Result Outcome(TarskCard::RV rv) const;
};

// Registered for card type 25 by CJavaCardV2Registrar.
CIntrusivePtr<CCardAuthentication>
CCardAuthenticationJavaCardV2FactoryFunction(Prynn23Card::CPrynn23Smartcard* card);
