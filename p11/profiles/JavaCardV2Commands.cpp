/*
 * Builds the applet's selection, file, PIN and policy commands and hands them to the transport.
 * Headers are single 32-bit words, CLA, INS, P1 and P2 from the top byte down, so key references
 * and offsets are ORed in. PIN commands, secured file writes and the crypto input buffer go
 * through Send, which asks IsSecured whether to use the secure or the plain transmit call. The
 * remaining commands call the transport directly and stay outside that rule.
 */
#include "JavaCardV2Commands.h"

#include "AppletStatement.h"
#include "FamilyPolicy.h"

using namespace TarskCard;

namespace
{
const unsigned int kVerify = 0x00200000;
const unsigned int kChangeReferenceData = 0x00240000;
// P1 is already 01 here, so only P2 is free for the key reference.
const unsigned int kSetNewPin = 0x00240100;
const unsigned int kExpireEven = 0x80160000;
const unsigned int kExpire = 0x803D0000;
const unsigned int kGetPolicyParameter = 0x80540000;
const unsigned int kSetPolicyParameter = 0x80520000;
const unsigned int kCapabilityQuery = 0x00CA0108;
// P1 is fixed at FF; the low byte takes the offset into the buffer.
const unsigned int kCryptoInputBuffer = 0x00D6FF00;
const unsigned int kSelectByName = 0x00A40400;

// Fills P1 and P2 of a header whose low 16 bits are zero, since OR cannot replace bits already
// set. Header 80540000 with p1 02 and p2 05 gives 80540205.
unsigned int WithRef(unsigned int header, unsigned char p1, unsigned char p2)
{
    return header | static_cast<unsigned int>(p1) << 8 | p2;
}
} // namespace

namespace jc2
{
bool IsSecured(CCardCapabilities* capabilities, ESecuredCommand command, const BlockPath* path)
{
    // A family that never uses secure messaging sends everything plain.
    if (capabilities == nullptr || !PolicyFor(capabilities).secureMessaging)
        return false;
    // Mandatory counts as offered too, so a card reporting only the mandatory flag still gets its
    // PINs and key values secured.
    const bool mandatory = capabilities->IsSMMandantory();
    const bool offered = capabilities->IsSMOptional() || mandatory;
    switch (command)
    {
    case SM_PIN:
    case SM_INITIALIZE_CARD:
    case SM_KEY_VALUE:
        return offered;
    case SM_PLAIN:
        return false;
    case SM_UPDATE_BINARY:
        // Where secure messaging is merely optional, just a path of one component naming block 9
        // is secured. The same block at the end of a longer path, or a null path, goes plain.
        return mandatory || (offered && path != nullptr && path->count == 1 && path->block == KeyImportBlock);
    case SM_CRYPTO_BUFFER:
        return mandatory;
    }
    // Reached only by a value outside the enumeration.
    return false;
}

KeyRefMap::KeyRefMap(unsigned char soRef, unsigned char userRef)
{
    // The identity map comes first and the two PIN entries overwrite it. With references 11 and 12
    // (hex), number 1 gives 11, number 2 gives 12 and number 3 stays 3.
    for (unsigned i = 0; i < Size; ++i)
        refs[i] = static_cast<unsigned char>(i);
    refs[1] = soRef;
    refs[2] = userRef;
}
} // namespace jc2

CJavaCardV2Commands::CJavaCardV2Commands(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                                         CIntrusivePtr<CCardCapabilities> capabilities)
    : CDefaultCommands(card, transport, capabilities)
{
    // The map starts with its default references and is replaced here, once the base class has set
    // the capabilities that the policy is looked up from.
    const jc2::FamilyPolicy policy = jc2::PolicyFor(mCapabilities.get());
    mKeyRefs = jc2::KeyRefMap(policy.soRef, policy.userRef);
}

CIntrusivePtr<CCardCommands> CJavaCardV2CommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                                CIntrusivePtr<CTransportAPDU> transport,
                                                                CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CCardCommands>(new CJavaCardV2Commands(card, transport, capabilities));
}

RV CJavaCardV2Commands::Send(jc2::ESecuredCommand command, unsigned int header, const CBinString& data,
                             const BlockPath* path)
{
    // No fallback: without the support library or its keys the command fails unsent.
    if (jc2::IsSecured(mCapabilities.get(), command, path))
        return mTransport->SecureTransmitChannel(header, data);
    return mTransport->TransmitChannel(header, data);
}

RV CJavaCardV2Commands::SendPinCommand(unsigned int header, const CBinString& data)
{
    // A secure channel that fails before the card sees the command leaves an
    // older status word behind, which must not read as this PIN's state.
    mTransport->GetLastResult()->SetStatusWord(0);
    // The status word must be cleared before Send and the result mapped after it; in any other
    // order the mapping could see the state of an earlier command.
    return MapPinResult(Send(jc2::SM_PIN, header, data));
}

// Selection and files.

RV CJavaCardV2Commands::SelectMF()
{
    return jc2::SelectMasterFile(*mTransport, jc2::PolicyFor(mCapabilities.get()));
}

RV CJavaCardV2Commands::SelectFID(unsigned short fid)
{
    // 3F00 is the ISO identifier of the master file, which this family selects in its own way;
    // other identifiers take the base class's route.
    if (fid == 0x3F00)
        return SelectMF();
    return CDefaultCommands::SelectFID(fid);
}

RV CJavaCardV2Commands::SelectAID(const CBinString& aid)
{
    const Prynn23Card::StatementSelection selected =
        Prynn23Card::SelectWithStatementExchange(*mTransport, aid);
    // The applet that took the host statement is selected: nothing more to do.
    if (selected.hostStatementSent || selected.rv != RV_OK || selected.nextAid.Length() == 0)
        return selected.rv;
    // The second SELECT returns data that no caller needs; it is received and dropped.
    CBinString answer;
    return mTransport->ExchangeChannel(kSelectByName, selected.nextAid, answer);
}

RV CJavaCardV2Commands::UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected)
{
    if (!jc2::IsSecured(mCapabilities.get(), jc2::SM_UPDATE_BINARY, &path))
        return CDefaultCommands::UpdateBinary(path, data, alreadySelected);
    // The base class cuts the data into pieces and the lambda sends each one. Passing the path
    // along makes Send reach the same decision for each piece as the check above.
    return UpdateBinaryInPieces(path, data, alreadySelected,
                                [this, &path](unsigned int header, const CBinString& piece)
                                { return Send(jc2::SM_UPDATE_BINARY, header, piece, &path); });
}

RV CJavaCardV2Commands::WriteCryptoInputBuffer(const CBinString& data)
{
    // Checked before the first piece goes out, so an oversized input leaves the card's buffer
    // untouched.
    if (data.Length() > jc2::PolicyFor(mCapabilities.get()).cryptoBufferLimit)
        return RV_INPUT_TOO_LONG;
    RV rv = RV_OK;
    // Stops at the first failed piece. Empty data sends nothing and gives RV_OK. The offset must
    // stay below 256: it is ORed into P2, and higher bits would vanish in the FF of P1. Offset 80
    // (hex) gives 00D6FF80.
    for (size_t o = 0; rv == RV_OK && o < data.Length(); o += ChunkSize)
        rv = Send(jc2::SM_CRYPTO_BUFFER, kCryptoInputBuffer | static_cast<unsigned int>(o),
                  data.SubStr(o, ChunkOf(data.Length() - o, ChunkSize)));
    return rv;
}

RV CJavaCardV2Commands::GetAppletCapability(unsigned char capability)
{
    // The lock is held across the transmission as well, so two threads asking for the same
    // capability send one query between them if its answer is kept.
    std::lock_guard<std::mutex> guard(mCapabilitiesMutex);
    const auto known = mAppletCapabilities.find(capability);
    // A remembered refusal is returned just like a remembered success.
    if (known != mAppletCapabilities.end())
        return known->second;
    const RV rv = mTransport->TransmitChannel(kCapabilityQuery, UShortToBin(capability));
    // Only the applet's own word is kept: not a failed transmission, nor a refusal that a
    // login might lift.
    if (rv == RV_OK || (CTransportRetVal::IsCardAnswer(rv) && rv != RV_SECURITY_STATUS))
        mAppletCapabilities[capability] = rv;
    return rv;
}

// PINs and PIN policies.

RV CJavaCardV2Commands::VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin,
                                  char padByte)
{
    const CBinString data = Padded(pin, padLength, padByte);
    // Without data VERIFY asks for the PIN's state, which would read as verified.
    if (data.Length() == 0)
        return RV_NOTHING_TO_SEND;
    return SendPinCommand(WithRef(kVerify, 0x00, keyRef), data);
}

RV CJavaCardV2Commands::ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin,
                                  char oldPad, const CBinString& newPin, char newPad, bool)
{
    // Old and new PIN travel in one data field with no separator, both built with the same
    // padLength but each with its own pad byte. The check below refuses only when both halves are
    // empty.
    const CBinString data = Padded(oldPin, padLength, oldPad) + Padded(newPin, padLength, newPad);
    if (data.Length() == 0)
        return RV_NOTHING_TO_SEND;
    return SendPinCommand(WithRef(kChangeReferenceData, 0x00, keyRef), data);
}

RV CJavaCardV2Commands::UpdatePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin,
                                  char padByte, int)
{
    // Always brought to the length; a length of 0 sends an empty data field.
    CBinString data(pin);
    data.Pad(padLength, static_cast<unsigned char>(padByte));
    // Goes through SendPinCommand like the other PIN commands, so it follows the same
    // secure-messaging rule. Key reference 2 gives the header 00240102.
    return SendPinCommand(kSetNewPin | keyRef, data);
}

RV CJavaCardV2Commands::ExpirePIN(unsigned char keyRef)
{
    // Without capabilities the odd instruction byte 3D is used. Key reference 2 gives 80160002 on
    // an even-only card and 803D0002 otherwise.
    const bool even = mCapabilities && mCapabilities->UseEvenInsBytesExclusively();
    return mTransport->SignalChannel(WithRef(even ? kExpireEven : kExpire, 0x00, keyRef));
}

RV CJavaCardV2Commands::GetPINPolicyParameter(unsigned char keyRef, unsigned char parameter, CBinString& out)
{
    // The key reference sits in P1 and the parameter in P2, whereas VERIFY and CHANGE REFERENCE
    // DATA carry the reference in P2.
    return mTransport->ReceiveChannel(WithRef(kGetPolicyParameter, keyRef, parameter), out);
}

RV CJavaCardV2Commands::SetPINPolicyParameter(unsigned char keyRef, unsigned char parameter,
                                              const CBinString& value)
{
    // An empty value is refused before anything is sent.
    if (value.Length() == 0)
        return RV_NOTHING_TO_SEND;
    CBinString answer;
    return mTransport->ExchangeChannel(WithRef(kSetPolicyParameter, keyRef, parameter), value, answer);
}
