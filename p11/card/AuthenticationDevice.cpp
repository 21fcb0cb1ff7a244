/*
 * Sends PIN and fingerprint commands to the card as they are, for devices that do not put an entry
 * step of their own in front. Each operation passes header and body to Send, which transmits them
 * and gives the transport's return value to CommandResult. There it is decided whether the card's
 * own answer or only a PC/SC code goes back to the caller.
 */
#include "AuthenticationDevice.h"

CAuthenticationDevice::CAuthenticationDevice(CIntrusivePtr<CTransportAPDU> transport,
                                             CIntrusivePtr<CCardCapabilities> capabilities)
    : mTransport(transport), mCapabilities(capabilities)
{
}

CAuthenticationDevice::~CAuthenticationDevice() = default;

CIntrusivePtr<CTransportRetVal> CAuthenticationDevice::Send(unsigned long header, const CBinString& body)
{
    // A missing transport still yields a result object, with an error code and status word 0.
    if (!mTransport)
        return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(SCARD_E_NO_SMARTCARD, 0));
    return CommandResult(mTransport, mTransport->Transmit(static_cast<unsigned int>(header), body));
}

CIntrusivePtr<CTransportRetVal>
CAuthenticationDevice::CommandResult(const CIntrusivePtr<CTransportAPDU>& transport, TarskCard::RV rv)
{
    // Only here does the last result belong to the command just sent, so it can be handed on
    // whole.
    if (CTransportRetVal::IsCardAnswer(rv))
        return transport->GetLastResult();
    // The transport's last status word is an older command's: only this command's PC/SC code
    // (none when nothing was sent) is answered, which no caller reads as success.
    const unsigned long code = rv == TarskCard::RV_PCSC_ERROR ? transport->GetLastResult()->GetPcscCode() : 0;
    return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(code, 0));
}

CIntrusivePtr<CTransportRetVal> CAuthenticationDevice::InitPin(unsigned long header, const CBinString& body,
                                                               unsigned char, unsigned char)
{
    return Send(header, body);
}

// The PIN description is not read, so the body must already contain both PINs in their final form.
CIntrusivePtr<CTransportRetVal> CAuthenticationDevice::ChangePin(unsigned long header, const CBinString& body,
                                                                 struct_pin_info*)
{
    return Send(header, body);
}

CIntrusivePtr<CTransportRetVal> CAuthenticationDevice::VerifyPin(unsigned long header, const CBinString& body,
                                                                 struct_pin_info*)
{
    return Send(header, body);
}

CIntrusivePtr<CTransportRetVal> CAuthenticationDevice::InitFingerprint(unsigned long header,
                                                                       const CBinString& body)
{
    return Send(header, body);
}

CIntrusivePtr<CTransportRetVal> CAuthenticationDevice::VerifyFingerprint(unsigned long header,
                                                                         const CBinString& body)
{
    return Send(header, body);
}
