/*
 * Picks the way a PIN or a finger reaches the card for the reader at hand, then carries the
 * operation out. AutoDetectPapProtocol finds a protocol, PinPadOfProtocol turns it into a device
 * kind, and CPapDevice::Create asks the base class for a device of that kind; RegisterPapDevices
 * supplies the factories and so has to run first. The devices differ in who supplies the value:
 * the host dialog, a part 10 driver, or the reader itself on a command sent through the transport.
 * Operations answer with a PC/SC code paired with a status word.
 */
#include "PapDevice.h"

#include <cstring>
#include <string>

#include "ConfigurationKeys.h"
#include "DUNVALEDLG1.h"
#include "PCSC2.h"
#include "Prynn23Smartcard.h"
#include "RegHelpers.h"
#include "Regwrapper.h"

namespace
{
const char* const ReadersKey = "Software\\Dunvale\\Morvane\\2.0\\Readers";
const char* const ReadersKeyOld = "Software\\Dunvale\\Morvane\\1.0.9\\Readers";
const unsigned char DefaultReaderTimeout = 30;
const Regwrapper::DWORD ReaderNameField = 4097; // 4,096 characters and the zero

// The next two go in the PC/SC code of a result, next to status word 0xFFFF, as there is no card
// answer to report. PinLengthRefused goes in the status word next to code 0, so the caller reads
// it like an answer from the card.
const unsigned long NotSupportedCode = 0x80100001;
const unsigned long CancelledCode = 0x80100002;
const uint16_t PinLengthRefused = 0x6403;

// The position of a name is its PapProtocol value, because ProtocolFromRegistry casts the index:
// "SCM" is at 2, which is PAP_SCM. A new protocol has to take the same place here and in the enum.
const char* const ProtocolNames[] = {"OMNIKEY", "REINER",    "SCM",   "WAVE",
                                     "FINREAD", "BIOTOKEN3", "PCSC2", "BEID"};

struct Prefix
{
    const char* prefix;
    PapProtocol protocol;
};
// The first entry that fits wins. No entry here is the beginning of another, so the order is free
// for now; a shorter, more general prefix would have to go after the longer ones it covers.
const Prefix Prefixes[] = {
    {"Cherry SmartBoard XX44", PAP_OMNIKEY},
    {"G&D StarSign Bio Token 3.0", PAP_BIOTOKEN3},
    {"OMNIKEY CardMan FINREAD", PAP_FINREAD},
    {"OMNIKEY CardMan 3610", PAP_OMNIKEY},
    {"OMNIKEY CardMan 3620", PAP_OMNIKEY},
    {"OMNIKEY CardMan 3621", PAP_OMNIKEY},
    {"OMNIKEY CardMan 3821", PAP_PCSC2},
    {"REINER SCT", PAP_REINER},
    {"SCM Microsystems Inc. SPRx32 Serial Smart Card Reader", PAP_SCM},
    {"SCM Microsystems Inc. SPRx32 USB Smart Card Reader", PAP_SCM},
    {"SCM Microsystems STR100", PAP_SCM},
    {"SCM Microsystems STR391", PAP_SCM},
    {"Wave Systems", PAP_WAVE},
};

// Case matters. A text shorter than the prefix does not match, since the comparison stops at its
// terminating zero, while an empty prefix matches every text.
bool BeginsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Descriptors by kind: only the part 10 pin pad has a driver.
const pin_device_t NoDriver = {0, nullptr, nullptr, nullptr, nullptr};
const pin_device_t PCSC2Driver = {3, LoadPCSC2, UnloadPCSC2, PCSC2ChangePin, PCSC2VerifyPin};

// The other kinds get a descriptor whose load is null, which makes CPapDevicePin::LoadDevice fail
// and CreatePapDevicePin return an empty pointer.
const pin_device_t& DescriptorOf(PinPad kind)
{
    return kind == PINPAD_PCSC2 ? PCSC2Driver : NoDriver;
}

// The protocol the reader's registry key names. Answers 1 with a protocol,
// 0 when the key ends the search with none, -1 when the prefixes decide.
int ProtocolFromRegistry(const char* readerName, PapProtocol& protocol)
{
    Regwrapper::HKEY readers = CardConfiguration::OpenForReading(ReadersKey, ReadersKeyOld);
    if (!readers)
        return -1;
    std::string match;
    std::string name(ReaderNameField, '\0');
    // Each subkey name serves as a prefix of reader names. The first fit in enumeration order is
    // taken, even if a later subkey would fit more closely, and any enumeration error ends the
    // search, not just the end of the list.
    for (Regwrapper::DWORD index = 0;; ++index)
    {
        // Set again on each round because the call receives its address and can leave the length
        // of the last name in it.
        Regwrapper::DWORD length = ReaderNameField;
        if (Regwrapper::EnumKey(readers, index, &name[0], &length) != Regwrapper::ERROR_SUCCESS)
            break;
        const char* sub = name.c_str();
        // An empty name would count as a prefix of every reader, so it is passed over; this also
        // lets an empty match mean that nothing was found.
        if (*sub && BeginsWith(readerName, sub))
        {
            match = sub;
            break;
        }
    }
    if (match.empty())
    {
        Regwrapper::CloseKey(readers);
        return -1;
    }
    Regwrapper::HKEY reader = nullptr;
    const bool opened = Regwrapper::OpenKey(readers, match.c_str(), Regwrapper::REG_ACCESS_READ, &reader) ==
                        Regwrapper::ERROR_SUCCESS;
    // The parent key has served its purpose once the subkey has been tried, and closing it here
    // covers a failed open too.
    Regwrapper::CloseKey(readers);
    // A subkey that fits but cannot be opened ends the search with no protocol, so the prefix
    // table is not consulted.
    if (!opened)
        return 0;
    // Stays -1 if the subkey has no Protocol value or an unknown one, which sends the caller on to
    // the prefix table.
    int answer = -1;
    unsigned useCredentialManager = 1;
    CBinString value;
    // Only a stored 0 switches the reader to the host dialog. A missing value leaves the search to
    // go on, and Protocol is not read at all once the 0 is seen.
    if (RegQueryInteger(reader, "UseCredentialManager", useCredentialManager) && useCredentialManager == 0)
    {
        answer = 0;
    }
    else if (RegQueryString(reader, "Protocol", value))
    {
        // The value is compared as stored, up to a terminating zero if one was kept.
        std::string text(reinterpret_cast<const char*>(static_cast<const unsigned char*>(value)),
                         value.Length());
        text = text.c_str();
        for (uint32_t i = 0; i < sizeof ProtocolNames / sizeof ProtocolNames[0]; ++i)
        {
            // The whole text must match, case included: "SCM" selects PAP_SCM, while "scm" or "SCM
            // " selects nothing.
            if (text == ProtocolNames[i])
            {
                protocol = static_cast<PapProtocol>(i);
                answer = 1;
                break;
            }
        }
    }
    Regwrapper::CloseKey(reader);
    return answer;
}

// Answers only whether some protocol was found; which one it was is dropped. This is the detector
// that RegisterPapDevices gives to the card object.
bool HasProtectedPath(const CIntrusivePtr<CTransportAPDU>& transport,
                      const CIntrusivePtr<CCardCapabilities>& capabilities)
{
    PapProtocol protocol;
    return AutoDetectPapProtocol(transport, capabilities, protocol);
}

// Lays the header out high byte first and adds the channel to the class byte: 0x00200081 on
// channel 1 becomes 01 20 00 81. The header has to come without a channel number, or the two would
// add up.
CBinString Header(unsigned long header, unsigned char channel)
{
    unsigned char bytes[4] = {static_cast<unsigned char>(header >> 24),
                              static_cast<unsigned char>(header >> 16),
                              static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
    bytes[0] = static_cast<unsigned char>(bytes[0] + channel);
    return CBinString(bytes, sizeof bytes);
}
} // namespace

// Has no default label, so a value outside the enum drops out of the switch and gives PINPAD_NONE.
PinPad PinPadOfProtocol(PapProtocol protocol)
{
    switch (protocol)
    {
    case PAP_OMNIKEY:
        return PINPAD_OMNIKEY;
    case PAP_REINER:
        return PINPAD_REINER;
    case PAP_SCM:
        return PINPAD_SCM;
    case PAP_WAVE:
        return PINPAD_WAVE;
    case PAP_FINREAD:
        return PINPAD_FINREAD;
    case PAP_BIOTOKEN3:
        return PINPAD_BIOTOKEN3;
    case PAP_PCSC2:
        return PINPAD_PCSC2;
    case PAP_BEID:
        return PINPAD_BEID;
    }
    return PINPAD_NONE;
}

// Writes protocol only when it returns true; on false the caller's variable keeps what it held,
// which may be nothing.
bool GetPapProtocol(const char* readerName, PapProtocol& protocol)
{
    if (!readerName)
        return false;
    const int fromRegistry = ProtocolFromRegistry(readerName, protocol);
    // Both 0 and 1 are final. With 0 the registry has ruled a protocol out, and falling through to
    // the table would bring the reader's pin pad back.
    if (fromRegistry >= 0)
        return fromRegistry == 1;
    for (const Prefix& p : Prefixes)
    {
        if (BeginsWith(readerName, p.prefix))
        {
            protocol = p.protocol;
            return true;
        }
    }
    return false;
}

// Decides between entry at the reader and entry on the host. False means the host dialog, and
// protocol is then left unset, so callers must test the result before they use it.
bool AutoDetectPapProtocol(const CIntrusivePtr<CTransportAPDU>& transport,
                           const CIntrusivePtr<CCardCapabilities>& capabilities, PapProtocol& protocol)
{
    if (!transport)
        return false;
    // A pad lays the PIN into a plain command, which a card that takes PIN commands only through
    // secure messaging refuses: the PIN is typed on the host and goes wrapped.
    if (capabilities && capabilities->IsSMMandantory())
        return false;
    CBinString reader = transport->GetReaderName();
    // Runs before the registry is looked at, so a reader with part 10 features counts as PAP_PCSC2
    // whatever its registry key or name says.
    if (PCSC2DetectFeatures(reader, transport->GetReaderHandle()))
    {
        protocol = PAP_PCSC2;
        return true;
    }
    return GetPapProtocol(reader.c_str(), protocol);
}

unsigned char ReaderTimeout()
{
    Regwrapper::HKEY readers = nullptr;
    if (Regwrapper::OpenKey(HKEY_LOCAL_MACHINE, ReadersKey, Regwrapper::REG_ACCESS_READ, &readers) !=
        Regwrapper::ERROR_SUCCESS)
        return DefaultReaderTimeout;
    unsigned value = 0;
    const bool found = RegQueryInteger(readers, "ReaderTimeout", value);
    Regwrapper::CloseKey(readers);
    // Keeps the low byte only: a stored 45 stays 45, while 300 becomes 44.
    return found ? static_cast<unsigned char>(value % 256) : DefaultReaderTimeout;
}

// Builds a new result on each call, so no two callers share one.
CIntrusivePtr<CTransportRetVal> PapNotSupported()
{
    return CIntrusivePtr<CTransportRetVal>(new CTransportRetVal(NotSupportedCode, 0xFFFF));
}

// CPapDevice

CPapDevice::CPapDevice(CIntrusivePtr<CTransportAPDU> transport, CIntrusivePtr<CCardCapabilities> capabilities,
                       uint64_t type, uint64_t capabilityMask)
    : CAuthenticationDevice(transport, capabilities), mDeviceType(type), mCapabilityMask(capabilityMask)
{
}

// Returns null if the base class supplies no device, or one that is not a CPapDevice, so the
// caller has to check.
CIntrusivePtr<CPapDevice> CPapDevice::Create(CIntrusivePtr<CTransportAPDU> transport,
                                             CIntrusivePtr<CCardCapabilities> capabilities)
{
    PapProtocol protocol = PAP_OMNIKEY;
    // protocol counts only when detection succeeds; its starting value selects nothing, because a
    // failed detection goes straight to PINPAD_NONE.
    const PinPad kind =
        AutoDetectPapProtocol(transport, capabilities, protocol) ? PinPadOfProtocol(protocol) : PINPAD_NONE;
    CIntrusivePtr<CAuthenticationDevice> device =
        CAuthenticationDevice::Create(kind, transport, capabilities);
    return CIntrusivePtr<CPapDevice>(dynamic_cast<CPapDevice*>(device.get()));
}

// CPapDeviceNone

CPapDeviceNone::CPapDeviceNone(CIntrusivePtr<CTransportAPDU> transport,
                               CIntrusivePtr<CCardCapabilities> capabilities)
    : CPapDevice(transport, capabilities, 1, 0), mDialog(nullptr)
{
}

CPapDeviceNone::~CPapDeviceNone()
{
    // Null between verifications, so this frees something only if a verification was cut short by
    // an exception.
    delete mDialog;
}

// The host dialog asks for PINs only: placeholders sent as a new PIN would
// install the pad bytes, and as an old PIN cost a try.
CIntrusivePtr<CTransportRetVal> CPapDeviceNone::InitPin(unsigned long, const CBinString&, unsigned char,
                                                        unsigned char)
{
    return PapNotSupported();
}

CIntrusivePtr<CTransportRetVal> CPapDeviceNone::ChangePin(unsigned long, const CBinString&, struct_pin_info*)
{
    return PapNotSupported();
}

// Asks for the PIN in the host dialog, sends it, and asks again as long as the card reports tries
// left. The result is that of the last command sent, unless the user cancels or the entry is
// refused before sending. If the dialog library does not load, the answer is not supported.
CIntrusivePtr<CTransportRetVal> CPapDeviceNone::VerifyPin(unsigned long header, const CBinString& body,
                                                          struct_pin_info* info)
{
    CIntrusivePtr<CTransportRetVal> result = PapNotSupported();
    if (!info || !mTransport)
        return result;
    delete mDialog;
    mDialog = new CDUNVALEDLG1;
    if (mDialog->IsLoaded())
    {
        // Has to live as long as the loop, because params and the locked dialog use its characters
        // directly.
        CBinString label = mTransport->GetCardLabel();
        const uint32_t maxLength = static_cast<uint32_t>(info->maxLength);
        tagPinEntryDialogParams params;
        params.cardLabel = label.c_str();
        params.minLength = static_cast<uint32_t>(info->minLength);
        params.maxLength = maxLength;
        params.firstAttempt = true;
        params.finalTry = false;
        params.firstAttemptAgain = true;
        // The answer buffer wipes itself when it goes.
        CBinString answer;
        // One byte more than the longest PIN, so that even a full entry is followed by a zero.
        char* buffer = reinterpret_cast<char*>(answer.SetLength(maxLength + 1));
        for (;;)
        {
            if (!buffer)
                break;
            // Clears the previous entry before the dialog is shown again, so a shorter second PIN
            // is not followed by digits of the first.
            std::memset(buffer, 0, maxLength + 1);
            // The length goes in as the room in the buffer and is read back below as the number of
            // characters entered.
            tagPinEntryDialogRV rv = {buffer, maxLength};
            const unsigned long shown = info->pinKind == PIN_KIND_LEGAL
                                            ? mDialog->ShowLegalPinDialog(&params, &rv)
                                            : mDialog->ShowPinDialog(&params, &rv);
            if (shown == DLG_CANCELLED)
            {
                result = new CTransportRetVal(CancelledCode, 0xFFFF);
                break;
            }
            if (shown != DLG_OK)
                break;
            // A PIN shorter than the card takes would only cost a try, and a longer one is not
            // sent in part: refused unsent, as a pin pad answers it.
            if (rv.length < info->minLength || rv.length > maxLength)
            {
                std::memset(buffer, 0, maxLength + 1);
                result = new CTransportRetVal(0, PinLengthRefused);
                break;
            }
            // Takes exactly the entered length. pin needs bytes of its own here, since the buffer
            // is wiped on the next line, before the command is sent.
            CBinString pin(reinterpret_cast<const unsigned char*>(buffer), rv.length);
            std::memset(buffer, 0, maxLength + 1);
            // body serves as the padded template and the PIN overwrites its front. With a body of
            // eight FF bytes, the PIN 1234 goes out as 31 32 33 34 FF FF FF FF. A PIN as long as
            // the body or longer is sent as it is, and without padding the body is not used.
            if (info->padded && pin.Length() < body.Length())
            {
                CBinString laid(static_cast<const unsigned char*>(body), body.Length());
                std::memcpy(laid.SetLength(body.Length()), static_cast<const unsigned char*>(pin),
                            pin.Length());
                pin = laid;
            }
            if (info->encoding != 0)
            {
                result = PapNotSupported();
                break;
            }
            const TarskCard::RV sent = mTransport->TransmitChannel(static_cast<unsigned int>(header), pin);
            pin.Wipe(pin.Length(), 0);
            result = CommandResult(mTransport, sent);
            const uint16_t sw = result ? result->GetStatusWord() : 0;
            // Ends on success, but also on a missing result or a transport error: neither says
            // whether the card counted a try, so asking again could waste one.
            if (!result || result->GetPcscCode() != 0 || sw == 0x9000)
                break;
            // No tries left, or the card reports the PIN as blocked. The user is told, and the
            // card's own status word still goes back to the caller.
            if (sw == 0x63C0 || sw == 0x6983)
            {
                mDialog->ShowLockedDialog(const_cast<char*>(label.c_str()));
                break;
            }
            // Ask again only while the card counts tries down.
            if (sw < 0x63C1 || sw > 0x63CF)
                break;
            // The low digit of the status word is the number of tries left. After 0x63C2 the
            // dialog returns as a plain repeat, after 0x63C1 with finalTry set, and 0x63C0 has
            // already left the loop above.
            params.firstAttempt = false;
            params.firstAttemptAgain = false;
            params.finalTry = sw == 0x63C1;
        }
    }
    // Every break in the loop leads here, so the dialog does not outlive the verification.
    delete mDialog;
    mDialog = nullptr;
    return result;
}

// CPapDevicePin

CPapDevicePin::CPapDevicePin(CIntrusivePtr<CTransportAPDU> transport,
                             CIntrusivePtr<CCardCapabilities> capabilities, const pin_device_t& descriptor)
    : CPapDevice(transport, capabilities, descriptor.type, ENTERS_PINS), mDescriptor(descriptor),
      mReaderTimeout(ReaderTimeout())
{
}

// Has to succeed before the device is used; CreatePapDevicePin drops the device otherwise.
bool CPapDevicePin::LoadDevice()
{
    return mDescriptor.load ? mDescriptor.load() : false;
}

// Shared by change and verify: builds the plain command and hands it to the driver function, which
// gets the PIN from the reader. A missing driver function, info or transport gives not supported,
// with nothing sent.
CIntrusivePtr<CTransportRetVal> CPapDevicePin::Run(PinPadOperation operation, unsigned long header,
                                                   const CBinString& body, struct_pin_info* info)
{
    if (!operation || !info || !mTransport)
        return PapNotSupported();
    CBinString command = Header(header, mTransport->GetChannel());
    // An empty body leaves the four header bytes alone, with no length byte. Otherwise one length
    // byte comes before the body, so an eight-byte body makes a command of 4 + 1 + 8 = 13 bytes,
    // and more than 255 bytes could not be expressed.
    if (body.Length() != 0)
    {
        if (body.Length() > 255)
            return PapNotSupported();
        const unsigned char lc = static_cast<unsigned char>(body.Length());
        command += CBinString(&lc, 1);
        command += body;
    }
    // Overwrites whatever timeout the caller put in info with the value read when the device was
    // built; a later registry change reaches new devices only.
    info->timeout = mReaderTimeout;
    // Stays 0 if the driver function fails before it has a status word, so the PC/SC code has to
    // be looked at first.
    unsigned short statusWord = 0;
    const long code = operation(mTransport->GetCardHandle(), info, command, command.Length(), statusWord);
    return CIntrusivePtr<CTransportRetVal>(
        new CTransportRetVal(static_cast<unsigned long>(code), statusWord));
}

CIntrusivePtr<CTransportRetVal> CPapDevicePin::InitPin(unsigned long, const CBinString&, unsigned char,
                                                       unsigned char)
{
    // Part 10 offers no PIN setting; the placeholders must not become the PIN.
    return PapNotSupported();
}

// The body carries placeholders for both PINs to the driver function, which is null for a kind
// without a driver; Run catches that.
CIntrusivePtr<CTransportRetVal> CPapDevicePin::ChangePin(unsigned long header, const CBinString& body,
                                                         struct_pin_info* info)
{
    return Run(mDescriptor.change, header, body, info);
}

CIntrusivePtr<CTransportRetVal> CPapDevicePin::VerifyPin(unsigned long header, const CBinString& body,
                                                         struct_pin_info* info)
{
    return Run(mDescriptor.verify, header, body, info);
}

// CPapDeviceBioToken

CPapDeviceBioToken::CPapDeviceBioToken(CIntrusivePtr<CTransportAPDU> transport,
                                       CIntrusivePtr<CCardCapabilities> capabilities)
    : CPapDevice(transport, capabilities, 2, CAPTURES_FINGERPRINTS)
{
}

CIntrusivePtr<CTransportRetVal> CPapDeviceBioToken::InitPin(unsigned long, const CBinString&, unsigned char,
                                                            unsigned char)
{
    return PapNotSupported();
}

CIntrusivePtr<CTransportRetVal> CPapDeviceBioToken::ChangePin(unsigned long, const CBinString&,
                                                              struct_pin_info*)
{
    return PapNotSupported();
}

CIntrusivePtr<CTransportRetVal> CPapDeviceBioToken::VerifyPin(unsigned long, const CBinString&,
                                                              struct_pin_info*)
{
    return PapNotSupported();
}

CIntrusivePtr<CTransportRetVal> CPapDeviceBioToken::InitFingerprint(unsigned long header,
                                                                    const CBinString& body)
{
    // Enrolling and verifying take the same path; the header alone tells the card which one is
    // meant.
    return VerifyFingerprint(header, body);
}

CIntrusivePtr<CTransportRetVal> CPapDeviceBioToken::VerifyFingerprint(unsigned long header,
                                                                      const CBinString& body)
{
    // Only the header is passed on, so a command with a body is refused rather than sent without
    // it.
    if (body.Length() != 0 || !mTransport)
        return PapNotSupported();
    return CommandResult(mTransport, mTransport->Signal(static_cast<unsigned int>(header)));
}

// CPapDeviceFinread

CPapDeviceFinread::CPapDeviceFinread(CIntrusivePtr<CTransportAPDU> transport,
                                     CIntrusivePtr<CCardCapabilities> capabilities)
    : CPapDevice(transport, capabilities, 3, ENTERS_PINS)
{
}

// Common path of the three PIN operations. The body goes out as the caller built it, and info and
// the length limits are not looked at.
CIntrusivePtr<CTransportRetVal> CPapDeviceFinread::SendOnChannel(unsigned long header, const CBinString& body)
{
    if (!mTransport)
        return PapNotSupported();
    return CommandResult(mTransport, mTransport->TransmitChannel(static_cast<unsigned int>(header), body));
}

CIntrusivePtr<CTransportRetVal> CPapDeviceFinread::InitPin(unsigned long header, const CBinString& body,
                                                           unsigned char, unsigned char)
{
    return SendOnChannel(header, body);
}

CIntrusivePtr<CTransportRetVal> CPapDeviceFinread::ChangePin(unsigned long header, const CBinString& body,
                                                             struct_pin_info*)
{
    return SendOnChannel(header, body);
}

CIntrusivePtr<CTransportRetVal> CPapDeviceFinread::VerifyPin(unsigned long header, const CBinString& body,
                                                             struct_pin_info*)
{
    return SendOnChannel(header, body);
}

// Factories

CIntrusivePtr<CAuthenticationDevice> CreatePapDeviceNone(PinPad, CIntrusivePtr<CTransportAPDU> transport,
                                                         CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CAuthenticationDevice>(new CPapDeviceNone(transport, capabilities));
}

// Returns an empty pointer for a kind without a driver or when the driver does not load. The local
// pointer then releases the half-ready device.
CIntrusivePtr<CAuthenticationDevice> CreatePapDevicePin(PinPad kind, CIntrusivePtr<CTransportAPDU> transport,
                                                        CIntrusivePtr<CCardCapabilities> capabilities)
{
    CIntrusivePtr<CPapDevicePin> device(new CPapDevicePin(transport, capabilities, DescriptorOf(kind)));
    if (!device->LoadDevice())
        return CIntrusivePtr<CAuthenticationDevice>();
    return CIntrusivePtr<CAuthenticationDevice>(device);
}

CIntrusivePtr<CAuthenticationDevice> CreatePapDeviceBioToken(PinPad, CIntrusivePtr<CTransportAPDU> transport,
                                                             CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CAuthenticationDevice>(new CPapDeviceBioToken(transport, capabilities));
}

CIntrusivePtr<CAuthenticationDevice> CreatePapDeviceFinread(PinPad, CIntrusivePtr<CTransportAPDU> transport,
                                                            CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CAuthenticationDevice>(new CPapDeviceFinread(transport, capabilities));
}

// Covers each kind that PinPadOfProtocol can return, so a new kind needs an entry here as well. Of
// the six kinds given to CreatePapDevicePin, only PINPAD_PCSC2 has a driver to load.
void RegisterPapDevices()
{
    CAuthenticationDevice::Register(PINPAD_NONE, CreatePapDeviceNone);
    for (PinPad kind : {PINPAD_REINER, PINPAD_WAVE, PINPAD_SCM, PINPAD_OMNIKEY, PINPAD_BEID, PINPAD_PCSC2})
        CAuthenticationDevice::Register(kind, CreatePapDevicePin);
    CAuthenticationDevice::Register(PINPAD_BIOTOKEN3, CreatePapDeviceBioToken);
    CAuthenticationDevice::Register(PINPAD_FINREAD, CreatePapDeviceFinread);
    // Lets the card object ask about a protected path through a function pointer, with the same
    // detection that CPapDevice::Create uses.
    Prynn23Card::CPrynn23Smartcard::SetProtectedPathDetector(HasProtectedPath);
}
