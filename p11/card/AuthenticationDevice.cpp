#include "AuthenticationDevice.h"

CAuthenticationDevice::CAuthenticationDevice(CIntrusivePtr<CTransportAPDU> transport,
                                             CIntrusivePtr<CCardCapabilities> capabilities)
    : mTransport(transport), mCapabilities(capabilities)
{
}

CAuthenticationDevice::~CAuthenticationDevice() = default;

CIntrusivePtr<CTransportRetVal> CAuthenticationDevice::Send(unsigned long header, const CBinString& body)
{
    if (!mTransport)
        return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(SCARD_E_NO_SMARTCARD, 0));
    mTransport->Transmit(static_cast<unsigned int>(header), body);
    return mTransport->GetLastResult();
}

CIntrusivePtr<CTransportRetVal> CAuthenticationDevice::InitPin(unsigned long header, const CBinString& body,
                                                               unsigned char, unsigned char)
{
    return Send(header, body);
}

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
