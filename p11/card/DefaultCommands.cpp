/*
 * Translates card operations into ISO 7816 command APDUs and sends them through mTransport. Long
 * data is cut into pieces that carry their own offset, and the file methods select what they need
 * before they read or write. Much of the state lives outside this object: the card remembers the
 * selected file, the security environment and the hash, and the transport remembers the last
 * status word, so the order of the calls matters. The signing, verifying and PKCS decryption
 * helpers chain their steps with && and stop at the first one that fails. Operations this command
 * set does not offer return a fixed result without sending anything.
 */
#include "DefaultCommands.h"

#include <initializer_list>

using namespace TarskCard;

namespace
{
const unsigned short kSwOk = 0x9000;
const unsigned short kSwWrongLength = 0x6700;
// Cannot collide with a real size, because SelectEF builds sizes from two bytes and so stays at or
// below 65535.
const unsigned long kUnknownSize = ~0UL;
// ISO 7816-4 short EF identifiers are five bits; 0 means none.
const unsigned char kMaxShortEf = 30;
// Key value elements carry at most this much of the value; a 2-byte offset addresses it.
const size_t kKeyPiece = 123;
const size_t kKeyHeaderLength = 12;
// Equals the largest number the two offset bytes of a key value element can express.
const size_t kMaxKeyValue = 0xFFFF;
// Lc of a short APDU.
const size_t kMaxShortData = 255;

// These algorithm bytes go under tag 0x80 in KeyAndAlgorithm.
const unsigned char kAlgPkcs1 = 0x02;
const unsigned char kAlgSha1 = 0x12;
const unsigned char kAlgMd5 = 0x32;
const unsigned char kAlgRipemd160 = 0x22;
const unsigned char kAlgRipemd160Dinsig = 0x21;
// The tag tells the card which half of the key pair the reference means: signing and deciphering
// use 0x84, verifying and enciphering 0x83.
const unsigned char kPrivateKeyTag = 0x84;
const unsigned char kPublicKeyTag = 0x83;

// PKCS #11 mechanism numbers of the hashes. They are handed to SignPSS to name the hash and are
// not sent to the card here.
const unsigned long kCkmSha1 = 0x220;
const unsigned long kCkmSha224 = 0x255;
const unsigned long kCkmSha256 = 0x250;
const unsigned long kCkmSha384 = 0x260;
const unsigned long kCkmSha512 = 0x270;

// Packs CLA, INS, P1 and P2 into the same form as the literal headers: Header(0x00, 0xA4, 0x02,
// 0x00) gives 0x00A40200. The casts come before the shifts so that a class of 0x80 does not shift
// into the sign bit of an int.
unsigned int Header(unsigned char cla, unsigned char ins, unsigned char p1, unsigned char p2)
{
    return static_cast<unsigned int>(cla) << 24 | static_cast<unsigned int>(ins) << 16 |
           static_cast<unsigned int>(p1) << 8 | p2;
}

CBinString Bytes(std::initializer_list<unsigned char> b)
{
    return CBinString(b.begin(), b.size());
}

// READ/UPDATE BINARY and crypto-buffer addressing by offset.
unsigned int OffsetHeader(unsigned char ins, uint64_t offset)
{
    // The high byte goes to P1 and the low byte to P2, so offset 0x1234 becomes 12 34. Higher bits
    // are dropped without notice, which is why callers check their offsets first.
    return Header(0x00, ins, static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset));
}

// A block of 30 is returned as it is, while 31 or more gives 0, and the caller has to select the
// file by its identifier instead.
unsigned char ShortEf(const BlockPath& path)
{
    return path.block <= kMaxShortEf ? path.block : 0;
}

// One file, a short EF identifier and an offset P2 can carry.
bool ShortForm(const BlockPath& path)
{
    // With a short identifier P1 is taken, so only P2 is left for the offset, and 255 is its
    // limit.
    return path.offset <= 0xFF && ShortEf(path) != 0 && path.count == 1;
}

// Only the first element may be the CurrentDF marker. It means that the path starts from the
// directory already selected, so no SELECT is sent for it.
bool SkipsFile(const BlockPath& path, uint32_t i)
{
    return i == 0 && path.fids[0] == BlockPath::CurrentDF;
}

// DER lengths in their shortest form: 127 gives 7F, 128 gives 81 80 and 256 gives 82 01 00. Two
// length bytes are the most it writes, so n must not exceed 65535.
CBinString DerLength(size_t n)
{
    if (n < 0x80)
        return UCharToBin(static_cast<unsigned char>(n));
    if (n <= 0xFF)
        return Bytes({0x81, static_cast<unsigned char>(n)});
    return Bytes({0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
}

// Works on a padded copy, so the caller's header keeps its length. A header of up to 12 bytes
// gives an element of 14.
CBinString KeyHeaderElement(const CBinString& header)
{
    CBinString h(header);
    h.Pad(kKeyHeaderLength, 0x00);
    return Bytes({0xC1, static_cast<unsigned char>(kKeyHeaderLength)}) + h;
}

// The length byte also counts the key reference and the two offset bytes. A full piece of 123
// bytes gives a length of 126 and an element of 128 bytes.
CBinString KeyValueElement(unsigned char keyRef, size_t offset, const CBinString& piece)
{
    return Bytes({0xC2, static_cast<unsigned char>(3 + piece.Length()), keyRef,
                  static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset)}) +
           piece;
}

// For key 5 and kAlgSha1 with the private key tag this gives 84 01 05 80 01 12.
CBinString KeyAndAlgorithm(unsigned char keyTag, unsigned char keyRef, unsigned char algorithm)
{
    return Bytes({keyTag, 0x01, keyRef, 0x80, 0x01, algorithm});
}

// PKCS #1 DigestInfo prefixes (RFC 8017, 9.2).
const unsigned char kSha224Prefix[] = {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1C};
const unsigned char kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// N is deduced from the array, so zero bytes inside a prefix do not cut it short.
template <size_t N> CBinString Prefix(const unsigned char (&prefix)[N])
{
    return CBinString(prefix, N);
}
} // namespace

CDefaultCommands::CDefaultCommands(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                                   CIntrusivePtr<CCardCapabilities> capabilities)
    : CCardCommands(card, transport, capabilities)
{
}

CIntrusivePtr<CCardCommands> CDefaultCommandsFactoryFunction(TarskCard::CSmartcard* card,
                                                             CIntrusivePtr<CTransportAPDU> transport,
                                                             CIntrusivePtr<CCardCapabilities> capabilities)
{
    return CIntrusivePtr<CCardCommands>(new CDefaultCommands(card, transport, capabilities));
}

// Compares in 64 bits before narrowing, so even a length of BlockPath::All is reduced correctly to
// one chunk.
size_t CDefaultCommands::ChunkOf(uint64_t left, size_t chunk)
{
    return left < chunk ? static_cast<size_t>(left) : chunk;
}

// A pad length of 0 means the value goes out exactly as given. The cast keeps a pad character such
// as 0xFF from being widened as a negative number.
CBinString CDefaultCommands::Padded(const CBinString& value, unsigned char padLength, char padByte)
{
    CBinString padded(value);
    if (padLength != 0)
        padded.Pad(padLength, static_cast<unsigned char>(padByte));
    return padded;
}

// Belongs to the latest exchange, whichever method made it. Read it before sending anything else,
// SelectMF included.
unsigned short CDefaultCommands::LastStatusWord() const
{
    return mTransport->GetLastResult()->GetStatusWord();
}

// Only an error that the card itself answered is mapped, because the mapping is done by the last
// result. Transport failures pass through unchanged. Call it straight after the command it judges.
RV CDefaultCommands::MapPinResult(RV rv) const
{
    if (rv == RV_OK || !CTransportRetVal::IsCardAnswer(rv))
        return rv;
    return mTransport->GetLastResult()->MAP_AUTHENTICATION_ERROR(rv);
}

// An ISO VERIFY without data merely asks for the verification state, so an empty PIN is turned
// away before it could bring back an answer that says nothing about the PIN.
RV CDefaultCommands::TransmitPinCommand(unsigned int header, const CBinString& data)
{
    if (data.Length() == 0)
        return RV_NOTHING_TO_SEND;
    return MapPinResult(mTransport->TransmitChannel(header, data));
}

// Selection and files.

RV CDefaultCommands::SelectMF()
{
    return mTransport->TransmitChannel(0x00A4000C, UShortToBin(0x3F00));
}

RV CDefaultCommands::SelectFID(unsigned short fid)
{
    return mTransport->TransmitChannel(0x00A4000C, UShortToBin(fid));
}

// P2 is 00 here, not the 0C of SelectFID, because the card's file information is wanted for the
// size. The size is reset first, so it is also unknown after a failure.
RV CDefaultCommands::SelectEF(unsigned short fid, unsigned long& size)
{
    size = kUnknownSize;
    CBinString answer;
    const RV rv = mTransport->ExchangeChannel(0x00A40200, UShortToBin(fid), answer);
    if (rv != RV_OK)
        return rv;
    // Only this FCI form tells the size; any other answer leaves it unknown.
    if (answer.Length() >= 6 && answer.BeginsWith(Bytes({0x6F, 0x07, 0x80, 0x02})))
    {
        // Bytes 4 and 5 hold the size, high byte first: 6F 07 80 02 01 F4 gives 500.
        const unsigned char* p = answer;
        size = static_cast<unsigned long>(p[4]) << 8 | p[5];
    }
    return RV_OK;
}

RV CDefaultCommands::SelectAID(const CBinString& aid)
{
    return mTransport->TransmitChannel(0x00A4040C, aid);
}

// Reaches the file in one of three ways: by short identifier inside the first READ, by selecting
// the files of the path, or not at all when it is already selected and the length is known. The
// loop then reads on by offset. After an error, out may still hold the chunks that arrived before
// it.
RV CDefaultCommands::ReadBinary(const BlockPath& path, CBinString& out, bool alreadySelected)
{
    const bool multi = path.count > 1;
    // A path of several files moves the card into a directory, so the read ends by going back to
    // the MF. A caller who selected the file beforehand keeps that selection after a normal read.
    const bool backToMF = multi && !alreadySelected;
    uint64_t offset = path.offset;
    uint64_t length = path.length;
    out.Clear();
    // Whether this read has sent anything whose status word may end it.
    bool answered = false;
    // Starts large and drops to ChunkSize for the rest of the read once the card refuses a length
    // with 6700.
    size_t step = ReadChunkSize;

    if (length != 0)
    {
        // Reading to the end of the file needs the size from SelectEF, so BlockPath::All never
        // takes this shortcut.
        if (ShortForm(path) && length != BlockPath::All && !alreadySelected)
        {
            // The top bit of P1 marks a short identifier: block 5 at offset 16 gives 00 B0 85 10.
            // The card also makes that file current, so the loop below can go on by offset alone.
            const unsigned int header = Header(0x00, 0xB0, static_cast<unsigned char>(0x80 | ShortEf(path)),
                                               static_cast<unsigned char>(offset));
            out.SetLength(ChunkOf(length, step));
            RV rv = mTransport->ReceiveChannel(header, out);
            // Retried once, and only if more than ChunkSize was left to read; otherwise the
            // smaller step would ask for no less than before.
            if (rv != RV_OK && LastStatusWord() == kSwWrongLength && length > ChunkSize)
            {
                step = ChunkSize;
                out.SetLength(step);
                rv = mTransport->ReceiveChannel(header, out);
            }
            if (rv != RV_OK)
                return rv;
            // Moves on by what the card returned, not by what was asked. ChunkOf keeps the
            // subtraction from wrapping below zero.
            offset += out.Length();
            length -= ChunkOf(length, out.Length());
            answered = true;
        }
        else if (!(alreadySelected && length != BlockPath::All))
        {
            // Each SelectEF overwrites the size, so after the loop it is that of the last file in
            // the path. It stays unknown if nothing was selected.
            unsigned long size = kUnknownSize;
            for (uint32_t i = 0; i < path.count; ++i)
            {
                if (SkipsFile(path, i))
                    continue;
                const RV rv = SelectEF(path.fids[i], size);
                if (rv != RV_OK)
                {
                    if (multi)
                        SelectMF();
                    return rv;
                }
                answered = true;
            }
            // A file of 500 bytes read from offset 100 leaves 400. An offset at or past the end
            // leaves 0, which gives an empty result and RV_OK. With an unknown size the length
            // stays at All and the card's answers end the loop.
            if (length == BlockPath::All && size != kUnknownSize)
                length = size > offset ? size - offset : 0;
        }

        // A first answer that succeeded with something other than 9000 ends the read here. If
        // nothing was sent yet, the last status word belongs to some earlier command and must not
        // be consulted.
        if (!answered || LastStatusWord() == kSwOk)
        {
            while (length > 0)
            {
                if (offset > MaxBinaryOffset)
                {
                    if (backToMF)
                        SelectMF();
                    return RV_INPUT_TOO_LONG;
                }
                CBinString chunk;
                const size_t asked = ChunkOf(length, step);
                chunk.SetLength(asked);
                RV rv = mTransport->ReceiveChannel(OffsetHeader(0xB0, offset), chunk);
                // Saved now because the SelectMF calls below replace the last result.
                const unsigned short sw = LastStatusWord();
                if (rv != RV_OK && sw == kSwWrongLength && asked > ChunkSize)
                {
                    // The same offset is asked again, since nothing has been advanced. The next
                    // request is no larger than ChunkSize, so this branch cannot be taken a second
                    // time.
                    step = ChunkSize;
                    continue;
                }
                if (rv != RV_OK)
                {
                    // The hook sees the error before the card is moved back to the MF. Whatever it
                    // returns ends the read.
                    rv = BlessReadBinaryError(rv, sw);
                    if (backToMF)
                        SelectMF();
                    return rv;
                }
                out += chunk;
                // A chunk that is not a clean 9000 ends the file; so does one
                // without data, which would make no progress.
                if (sw != kSwOk || chunk.Length() == 0)
                    break;
                // A chunk shorter than requested is not the end in itself: the loop asks for the
                // remainder from where the data stopped.
                offset += chunk.Length();
                length -= ChunkOf(length, chunk.Length());
            }
        }
    }
    if (backToMF)
        SelectMF();
    return RV_OK;
}

RV CDefaultCommands::BlessReadBinaryError(RV rv, unsigned short)
{
    return rv;
}

// Supplies only the way one piece is sent. Cutting, addressing and selecting are left to
// UpdateBinaryInPieces, so another sender can reuse them.
RV CDefaultCommands::UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected)
{
    return UpdateBinaryInPieces(path, data, alreadySelected,
                                [this](unsigned int header, const CBinString& piece)
                                { return mTransport->TransmitChannel(header, piece); });
}

// Writes data from path.offset on, one call of send for each piece. Pieces already written stay on
// the card if a later one fails.
RV CDefaultCommands::UpdateBinaryInPieces(const BlockPath& path, const CBinString& data, bool alreadySelected,
                                          const PieceSender& send)
{
    const bool multi = path.count > 1;
    // path.length is the room granted to the caller. The next test works out where the last piece
    // starts: exactly ChunkSize bytes give 0, one byte more gives ChunkSize.
    if (data.Length() > path.length)
        return RV_INPUT_TOO_LONG;
    // The last piece must be addressable too, or the file would be left half-written.
    if (data.Length() != 0 && path.offset + (data.Length() - 1) / ChunkSize * ChunkSize > MaxBinaryOffset)
        return RV_INPUT_TOO_LONG;
    // Returns the original error. The result of going back to the MF is ignored so that it cannot
    // hide the cause.
    auto fail = [&](RV rv)
    {
        if (multi)
            SelectMF();
        return rv;
    };

    size_t done = 0;
    uint64_t offset = path.offset;
    if (data.Length() != 0)
    {
        if (!alreadySelected)
        {
            if (ShortForm(path))
            {
                // The first piece both selects the file and writes to it. On failure there is no
                // directory to leave, because the short form needs a path of one file.
                done = ChunkOf(data.Length(), ChunkSize);
                const RV rv = send(Header(0x00, 0xD6, static_cast<unsigned char>(0x80 | ShortEf(path)),
                                          static_cast<unsigned char>(offset)),
                                   data.SubStr(0, done));
                if (rv != RV_OK)
                    return rv;
                offset += done;
            }
            else
            {
                for (uint32_t i = 0; i < path.count; ++i)
                {
                    if (SkipsFile(path, i))
                        continue;
                    // SelectFID is enough here, since the size of the file plays no part in
                    // writing.
                    const RV rv = SelectFID(path.fids[i]);
                    if (rv != RV_OK)
                        return fail(rv);
                }
            }
        }
        while (done < data.Length())
        {
            if (offset > MaxBinaryOffset)
                return fail(RV_INPUT_TOO_LONG);
            const size_t n = ChunkOf(data.Length() - done, ChunkSize);
            const RV rv = send(OffsetHeader(0xD6, offset), data.SubStr(done, n));
            if (rv != RV_OK)
                return fail(rv);
            done += n;
            offset += n;
        }
    }
    // Unlike ReadBinary, this does not look at alreadySelected: after a path of several files the
    // MF is selected, even when there was no data to write.
    if (multi)
        SelectMF();
    return RV_OK;
}

RV CDefaultCommands::ReadCounter(const BlockPath& path, unsigned long& value)
{
    const unsigned char sfi = ShortEf(path);
    // Without a short identifier the file is selected first, and the 0 in the header then means
    // the current file. Only the first identifier of the path is used.
    if (sfi == 0)
    {
        unsigned long size = kUnknownSize;
        const RV rv = SelectEF(path.fids[0], size);
        if (rv != RV_OK)
            return rv;
    }
    CBinString answer;
    answer.SetLength(8);
    // The counter lives on the basic channel whatever channel the card uses.
    const RV rv =
        mTransport->Receive(Header(0x00, 0xB2, 0x01, static_cast<unsigned char>(sfi << 3 | 0x04)), answer);
    if (rv != RV_OK)
        return rv;
    // Eight bytes fit the 64-bit unsigned long of the platforms served.
    if (answer.Length() != 8)
        return RV_CARD_ERROR;
    // Assembled high byte first into a local, so value keeps its old content on every error
    // return.
    const unsigned char* p = answer;
    unsigned long v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    value = v;
    return RV_OK;
}

// Selects the file as ReadCounter does. The data element carries a four-byte 1, high byte first,
// and the card's answer is received but not passed on.
RV CDefaultCommands::DecreaseCounter(const BlockPath& path)
{
    const unsigned char sfi = ShortEf(path);
    if (sfi == 0)
    {
        unsigned long size = kUnknownSize;
        const RV rv = SelectEF(path.fids[0], size);
        if (rv != RV_OK)
            return rv;
    }
    CBinString answer;
    return mTransport->ExchangeChannel(Header(0x80, 0x30, static_cast<unsigned char>(sfi << 3), 0x00),
                                       Bytes({0xC1, 0x04, 0x00, 0x00, 0x00, 0x01}), answer);
}

// PIN and key objects.

RV CDefaultCommands::VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin,
                               char padByte)
{
    return TransmitPinCommand(Header(0x00, 0x20, 0x00, keyRef), Padded(pin, padLength, padByte));
}

// Old and new PIN go out back to back with no separator. With a pad length of 8, a 4-digit old PIN
// and a 6-digit new one fill 16 bytes, and the new one starts at byte 8. With a pad length of 0
// nothing in the data marks the border.
RV CDefaultCommands::ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin,
                               char oldPad, const CBinString& newPin, char newPad, bool)
{
    return TransmitPinCommand(Header(0x00, 0x24, 0x00, keyRef),
                              Padded(oldPin, padLength, oldPad) + Padded(newPin, padLength, newPad));
}

RV CDefaultCommands::SetPIN(unsigned char keyRef, unsigned char padLength, const CBinString& puk, char pukPad,
                            unsigned char, const CBinString& newPin, char newPad, bool)
{
    // Both always brought to the pad length: a pad length of 0 leaves nothing to send.
    CBinString p(puk);
    p.Pad(padLength, static_cast<unsigned char>(pukPad));
    CBinString n(newPin);
    n.Pad(padLength, static_cast<unsigned char>(newPad));
    return TransmitPinCommand(Header(0x00, 0x2C, 0x00, keyRef), p + n);
}

// A PIN is stored like a key: the padded digits become the value of the key object. The result
// does not pass through MapPinResult.
RV CDefaultCommands::InstallPIN(unsigned char keyRef, unsigned char padLength, const CBinString& header,
                                const CBinString& pin, char padByte)
{
    return InstallKey(keyRef, header, Padded(pin, padLength, padByte));
}

RV CDefaultCommands::UpdatePIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin,
                               char padByte, int)
{
    return UpdateKey(keyRef, Padded(pin, padLength, padByte));
}

// Sends the header element alone. The key reference is unused because it has its place only in a
// value element.
RV CDefaultCommands::InstallKey(unsigned char, const CBinString& header)
{
    return mTransport->TransmitChannel(0x80F40000, KeyHeaderElement(header));
}

RV CDefaultCommands::InstallKey(unsigned char keyRef, const CBinString& header, const CBinString& value)
{
    if (value.Length() > kMaxKeyValue)
        return RV_INPUT_TOO_LONG;
    // The first piece shares its APDU with the header element, so every APDU carries 128 bytes.
    const size_t first = ChunkOf(value.Length(), kKeyPiece - 2 - kKeyHeaderLength);
    // The first piece holds up to 123 - 2 - 12 = 109 bytes. A value of 300 bytes goes out as 109,
    // 123 and 68 bytes at offsets 0, 109 and 232. An empty value still sends one value element,
    // with no bytes after its offset.
    RV rv = mTransport->TransmitChannel(0x80F40000, KeyHeaderElement(header) +
                                                        KeyValueElement(keyRef, 0, value.SubStr(0, first)));
    for (size_t done = first; rv == RV_OK && done < value.Length(); done += kKeyPiece)
        rv = mTransport->TransmitChannel(
            0x80F40000,
            KeyValueElement(keyRef, done, value.SubStr(done, ChunkOf(value.Length() - done, kKeyPiece))));
    return rv;
}

// Differs from InstallKey in P1 and in having no header element, so the pieces are full from the
// start: 300 bytes go as 123, 123 and 54. An empty value sends nothing and returns RV_OK.
RV CDefaultCommands::UpdateKey(unsigned char keyRef, const CBinString& value)
{
    if (value.Length() > kMaxKeyValue)
        return RV_INPUT_TOO_LONG;
    RV rv = RV_OK;
    for (size_t done = 0; rv == RV_OK && done < value.Length(); done += kKeyPiece)
        rv = mTransport->TransmitChannel(
            0x80F40100,
            KeyValueElement(keyRef, done, value.SubStr(done, ChunkOf(value.Length() - done, kKeyPiece))));
    return rv;
}

// Reports success without sending a command, whereas the policy methods below answer
// RV_NOT_SUPPORTED.
RV CDefaultCommands::ExpirePIN(unsigned char)
{
    return RV_OK;
}

RV CDefaultCommands::GetPINPolicyParameter(unsigned char, unsigned char, CBinString&)
{
    return RV_NOT_SUPPORTED;
}

RV CDefaultCommands::SetPINPolicyParameter(unsigned char, unsigned char, const CBinString&)
{
    return RV_NOT_SUPPORTED;
}

RV CDefaultCommands::GetAppletCapability(unsigned char)
{
    return RV_NOT_SUPPORTED;
}

RV CDefaultCommands::GetChallenge(CBinString& out)
{
    out.Clear();
    // The length set beforehand tells the transport how many bytes to ask for.
    out.SetLength(8);
    return mTransport->ReceiveChannel(0x00840000, out);
}

// Keys and cryptography.

RV CDefaultCommands::GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits)
{
    return mTransport->TransmitChannel(Header(0x00, 0x46, 0x00, keyRef), UShortToBin(bits));
}

// P1 is 0x80 instead of 0x00 and an answer is expected, with room for a modulus: 2048 bits give
// 256 bytes.
RV CDefaultCommands::GeneratePublicKeyPair(unsigned char keyRef, unsigned short bits, CBinString& out)
{
    out.Clear();
    out.SetLength(bits / 8);
    return mTransport->ExchangeChannel(Header(0x00, 0x46, 0x80, keyRef), UShortToBin(bits), out);
}

// The key reference travels as the data byte here, not in P2 as in GeneratePublicKeyPair.
RV CDefaultCommands::ReadPublicKey(unsigned char keyRef, CBinString& out)
{
    out.Clear();
    return mTransport->ExchangeChannel(0x80F09C00, UCharToBin(keyRef), out);
}

RV CDefaultCommands::ManageSecurityEnvironment(EMseTemplate mseTemplate, const CBinString& data,
                                               bool forVerifyOrEncipher)
{
    // Indexed by the template's enum value, so the order must match EMseTemplate. The range test
    // below keeps the index inside the table.
    static const unsigned char tags[] = {0xA4, 0xB6, 0xB8, 0xAA};
    if (mseTemplate < MSE_AUTHENTICATION || mseTemplate > MSE_HASH)
        return RV_NOT_SUPPORTED;
    // The hash template uses 0x41 whatever the flag says.
    const unsigned char p1 = forVerifyOrEncipher && mseTemplate != MSE_HASH ? 0x81 : 0x41;
    return mTransport->TransmitChannel(Header(0x00, 0x22, p1, tags[mseTemplate]), data);
}

// Leaves the hash on the card for the ComputeSignature or VerifySignature that follows. The
// security environment has to be set before it.
RV CDefaultCommands::PutHash(const CBinString& hash)
{
    // The length byte of the hash object must not be cut; the transport refuses what Lc cannot carry.
    if (hash.Length() > 0xFF)
        return RV_INPUT_TOO_LONG;
    return mTransport->TransmitChannel(0x002A90A0,
                                       Bytes({0x90, static_cast<unsigned char>(hash.Length())}) + hash);
}

// Takes no input: key and algorithm come from the preceding ManageSecurityEnvironment, the hash
// from PutHash.
RV CDefaultCommands::ComputeSignature(CBinString& out)
{
    out.Clear();
    return mTransport->ReceiveChannel(0x002A9E9A, out);
}

// Checks against the hash placed by PutHash. A signature of 128 bytes is introduced by 9E 81 80.
RV CDefaultCommands::VerifySignature(const CBinString& signature)
{
    return mTransport->TransmitChannel(0x002A00A8,
                                       UCharToBin(0x9E) + DerLength(signature.Length()) + signature);
}

RV CDefaultCommands::InternalAuthenticate(const CBinString& in, CBinString& out)
{
    out.Clear();
    return mTransport->ExchangeChannel(0x00881000, in, out);
}

// Mode 0 names the key in P2 and needs no security environment. Modes 0x81 and 0x82 send one and
// the same command, which ignores keyRef and uses the key set by ManageSecurityEnvironment. As out
// is cleared first, it must not be the same object as in.
RV CDefaultCommands::Decipher(unsigned char keyRef, const CBinString& in, CBinString& out, unsigned char mode)
{
    out.Clear();
    // A cryptogram Lc cannot carry (RSA-2048 gives 256 or 257 bytes) is refused
    // unsent by the transport (10), never sent with a cut length.
    if (mode == 0)
        return mTransport->ExchangeChannel(Header(0x80, 0x2A, 0x00, keyRef), in, out);
    // The leading 00 is the padding indicator byte that ISO 7816-8 puts before a cryptogram. It
    // takes one byte of Lc.
    if (mode == 0x81 || mode == 0x82)
        return mTransport->ExchangeChannel(0x002A8086, UCharToBin(0x00) + in, out);
    return RV_NOT_SUPPORTED;
}

// The card's answer starts with a byte that is not part of the cryptogram. It is split off and
// handed over only if the caller gave a pointer.
RV CDefaultCommands::Encipher(const CBinString& in, CBinString& out, unsigned char* firstByte)
{
    CBinString answer;
    const RV rv = mTransport->ExchangeChannel(0x002A8680, in, answer);
    out.Clear();
    if (rv != RV_OK)
        return rv;
    // An empty answer counts as success, with out empty and *firstByte untouched.
    if (answer.Length() != 0)
    {
        if (firstByte != nullptr)
            *firstByte = static_cast<const unsigned char*>(answer)[0];
        out = answer.SubStr(1);
    }
    return RV_OK;
}

RV CDefaultCommands::WriteCryptoInputBuffer(const CBinString& data)
{
    // Twelve bits of offset: a piece at 4096 would land on 0.
    if (data.Length() > CryptoBufferMax)
        return RV_INPUT_TOO_LONG;
    // The four top bits of the offset are fixed to F, which addresses the buffer instead of a
    // file: a piece at 0x180 is sent with P1 P2 = F1 80. The first failure ends the loop.
    RV rv = RV_OK;
    for (size_t o = 0; rv == RV_OK && o < data.Length(); o += ChunkSize)
        rv = mTransport->TransmitChannel(OffsetHeader(0xD6, 0xF000 | o),
                                         data.SubStr(o, ChunkOf(data.Length() - o, ChunkSize)));
    return rv;
}

// Two steps: the wrapped key is laid into the crypto input buffer, then a command without data
// makes the card unwrap it under keyRef. A failed write must stop here, or the card would unwrap
// an incomplete buffer.
RV CDefaultCommands::UnwrapSecretKey(unsigned char keyRef, const CBinString& wrapped)
{
    const RV rv = WriteCryptoInputBuffer(wrapped);
    if (rv != RV_OK)
        return rv;
    return mTransport->SignalChannel(Header(0x80, 0x3C, 0x00, keyRef));
}

RV CDefaultCommands::UnwrapAuthKey(unsigned char keyRef, const CBinString& wrapped)
{
    return UnwrapSecretKey(keyRef, wrapped);
}

// Uses INTERNAL AUTHENTICATE to sign, so the input is whatever is to be padded, normally a whole
// DigestInfo. The environment goes first because the second command names no key. If it fails, out
// is left as it was.
bool CDefaultCommands::SignPKCS(unsigned char keyRef, const CBinString& in, CBinString& out)
{
    return ManageSecurityEnvironment(MSE_AUTHENTICATION, KeyAndAlgorithm(kPrivateKeyTag, keyRef, kAlgPkcs1),
                                     false) == RV_OK &&
           InternalAuthenticate(in, out) == RV_OK;
}

// The three commands depend on each other through the card's state: environment, then hash, then
// signature. Only the bare digest is sent, and the algorithm byte tells the card how to format it.
bool CDefaultCommands::SignWithHashTemplate(unsigned char keyRef, unsigned char algorithm,
                                            const CBinString& hash, CBinString& out)
{
    return ManageSecurityEnvironment(MSE_DIGITAL_SIGNATURE,
                                     KeyAndAlgorithm(kPrivateKeyTag, keyRef, algorithm), false) == RV_OK &&
           PutHash(hash) == RV_OK && ComputeSignature(out) == RV_OK;
}

// Mirrors SignWithHashTemplate with the public key tag. False can mean a wrong signature as well
// as a command that failed on the way.
bool CDefaultCommands::VerifyWithHashTemplate(unsigned char keyRef, unsigned char algorithm,
                                              const CBinString& hash, const CBinString& signature)
{
    return ManageSecurityEnvironment(MSE_DIGITAL_SIGNATURE, KeyAndAlgorithm(kPublicKeyTag, keyRef, algorithm),
                                     false) == RV_OK &&
           PutHash(hash) == RV_OK && VerifySignature(signature) == RV_OK;
}

// The same private key operation as RSARawDecrypt. The input has to be formatted and padded by the
// caller.
bool CDefaultCommands::SignRaw(unsigned char keyRef, const CBinString& in, CBinString& out)
{
    return Decipher(keyRef, in, out, 0) == RV_OK;
}

bool CDefaultCommands::RSARawDecrypt(unsigned char keyRef, const CBinString& in, CBinString& out)
{
    return Decipher(keyRef, in, out, 0) == RV_OK;
}

bool CDefaultCommands::SignSHA224PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out)
{
    return SignPKCS(keyRef, Prefix(kSha224Prefix) + digest, out);
}

// The host builds the DigestInfo for the SHA-2 family: the 19-byte prefix and a 32-byte digest
// make 51 bytes. The prefix states the digest's length, so a digest of another size would give a
// malformed structure; it is not checked here.
bool CDefaultCommands::SignSHA256PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out)
{
    return SignPKCS(keyRef, Prefix(kSha256Prefix) + digest, out);
}

bool CDefaultCommands::SignSHA384PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out)
{
    return SignPKCS(keyRef, Prefix(kSha384Prefix) + digest, out);
}

bool CDefaultCommands::SignSHA512PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out)
{
    return SignPKCS(keyRef, Prefix(kSha512Prefix) + digest, out);
}

// SHA-1, MD5 and RIPEMD-160 take the hash template route, so no DigestInfo prefix is put before
// the digest.
bool CDefaultCommands::SignSHA1PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out)
{
    return SignWithHashTemplate(keyRef, kAlgSha1, digest, out);
}

bool CDefaultCommands::SignMD5PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out)
{
    return SignWithHashTemplate(keyRef, kAlgMd5, digest, out);
}

bool CDefaultCommands::SignRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest, CBinString& out)
{
    return SignWithHashTemplate(keyRef, kAlgRipemd160, digest, out);
}

// Differs from SignRIPEMD160PKCS only in the algorithm byte, 0x21 instead of 0x22.
bool CDefaultCommands::SignRIPEMD160ISO9796DINSIG(unsigned char keyRef, const CBinString& digest,
                                                  CBinString& out)
{
    return SignWithHashTemplate(keyRef, kAlgRipemd160Dinsig, digest, out);
}

bool CDefaultCommands::VerifySHA1PKCS(unsigned char keyRef, const CBinString& digest,
                                      const CBinString& signature)
{
    return VerifyWithHashTemplate(keyRef, kAlgSha1, digest, signature);
}

bool CDefaultCommands::VerifyMD5PKCS(unsigned char keyRef, const CBinString& digest,
                                     const CBinString& signature)
{
    return VerifyWithHashTemplate(keyRef, kAlgMd5, digest, signature);
}

bool CDefaultCommands::VerifyRIPEMD160PKCS(unsigned char keyRef, const CBinString& digest,
                                           const CBinString& signature)
{
    return VerifyWithHashTemplate(keyRef, kAlgRipemd160, digest, signature);
}

bool CDefaultCommands::VerifyRIPEMD160ISO9796DINSIG(unsigned char keyRef, const CBinString& digest,
                                                    const CBinString& signature)
{
    return VerifyWithHashTemplate(keyRef, kAlgRipemd160Dinsig, digest, signature);
}

// The padding indicator uses one of the 255 bytes, so 254 is the longest input. The 128 bytes of
// RSA-1024 pass, the 256 of RSA-2048 are refused.
bool CDefaultCommands::RSADecryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out)
{
    // A cryptogram that the decipher command cannot carry is refused before the MSE goes out too.
    if (in.Length() + 1 > kMaxShortData)
    {
        // Decipher, which would clear the output, is not reached on this path.
        out.Clear();
        return false;
    }
    return ManageSecurityEnvironment(MSE_CONFIDENTIALITY, KeyAndAlgorithm(kPrivateKeyTag, keyRef, kAlgPkcs1),
                                     false) == RV_OK &&
           Decipher(keyRef, in, out, 0x81) == RV_OK;
}

// The only helper that asks for the verify or encipher side of the environment, P1 0x81. The first
// byte of the card's answer is left out of the result.
bool CDefaultCommands::RSAEncryptPKCS(unsigned char keyRef, const CBinString& in, CBinString& out)
{
    return ManageSecurityEnvironment(MSE_CONFIDENTIALITY, KeyAndAlgorithm(kPublicKeyTag, keyRef, kAlgPkcs1),
                                     true) == RV_OK &&
           Encipher(in, out) == RV_OK;
}

// This and the next four methods differ only in the mechanism number they give to SignPSS, which
// is the one place where a PSS signature would be made. With the SignPSS below, all five return
// false.
bool CDefaultCommands::SignSHA1PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                                   unsigned long saltLength)
{
    return SignPSS(keyRef, digest, out, kCkmSha1, saltLength);
}

bool CDefaultCommands::SignSHA224PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                                     unsigned long saltLength)
{
    return SignPSS(keyRef, digest, out, kCkmSha224, saltLength);
}

bool CDefaultCommands::SignSHA256PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                                     unsigned long saltLength)
{
    return SignPSS(keyRef, digest, out, kCkmSha256, saltLength);
}

bool CDefaultCommands::SignSHA384PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                                     unsigned long saltLength)
{
    return SignPSS(keyRef, digest, out, kCkmSha384, saltLength);
}

bool CDefaultCommands::SignSHA512PSS(unsigned char keyRef, const CBinString& digest, CBinString& out,
                                     unsigned long saltLength)
{
    return SignPSS(keyRef, digest, out, kCkmSha512, saltLength);
}

// Not offered by the ISO command set: false without sending anything.

bool CDefaultCommands::SignPSS(unsigned char, const CBinString&, CBinString&, unsigned long, unsigned long)
{
    // The output is not touched, so a caller must look at the result before using it. The same
    // goes for the other stubs with an output parameter.
    return false;
}

bool CDefaultCommands::SignRawPKCSNoData(unsigned char, CBinString&)
{
    return false;
}

bool CDefaultCommands::SignSHA1PKCSNoData(unsigned char, CBinString&)
{
    return false;
}

bool CDefaultCommands::SignSHA224PKCSNoData(unsigned char, CBinString&)
{
    return false;
}

bool CDefaultCommands::SignSHA256PKCSNoData(unsigned char, CBinString&)
{
    return false;
}

bool CDefaultCommands::SignSHA384PKCSNoData(unsigned char, CBinString&)
{
    return false;
}

bool CDefaultCommands::SignSHA512PKCSNoData(unsigned char, CBinString&)
{
    return false;
}

bool CDefaultCommands::SignRIPEMD160PKCSNoData(unsigned char, CBinString&)
{
    return false;
}

// Unlike RSADecryptPKCS when it refuses a long input, this leaves out uncleared.
bool CDefaultCommands::RSADecryptOAEP(unsigned char, const CBinString&, CBinString&)
{
    return false;
}

bool CDefaultCommands::DESDecrypt(unsigned char, const CBinString&, CBinString&, bool, const CBinString*)
{
    return false;
}

bool CDefaultCommands::VerifyRawRSA(unsigned char, const CBinString&, const CBinString&)
{
    return false;
}

// Here false means that the card checked nothing, yet it is the same value that
// VerifyWithHashTemplate gives for a wrong signature. The SHA-2 digests can be signed by this
// command set but not verified.
bool CDefaultCommands::VerifySHA224PKCS(unsigned char, const CBinString&, const CBinString&)
{
    return false;
}

bool CDefaultCommands::VerifySHA256PKCS(unsigned char, const CBinString&, const CBinString&)
{
    return false;
}

bool CDefaultCommands::VerifySHA384PKCS(unsigned char, const CBinString&, const CBinString&)
{
    return false;
}

bool CDefaultCommands::VerifySHA512PKCS(unsigned char, const CBinString&, const CBinString&)
{
    return false;
}

// The PSS checks do not share a common method as the signing side does, so each one answers for
// itself.
bool CDefaultCommands::VerifySHA1PSS(unsigned char, const CBinString&, const CBinString&, unsigned long)
{
    return false;
}

bool CDefaultCommands::VerifySHA224PSS(unsigned char, const CBinString&, const CBinString&, unsigned long)
{
    return false;
}

bool CDefaultCommands::VerifySHA256PSS(unsigned char, const CBinString&, const CBinString&, unsigned long)
{
    return false;
}

bool CDefaultCommands::VerifySHA384PSS(unsigned char, const CBinString&, const CBinString&, unsigned long)
{
    return false;
}

bool CDefaultCommands::VerifySHA512PSS(unsigned char, const CBinString&, const CBinString&, unsigned long)
{
    return false;
}

// Only PKCS #1 encryption, through RSAEncryptPKCS, is available with a public key on the card.
bool CDefaultCommands::RSARawEncrypt(unsigned char, const CBinString&, CBinString&)
{
    return false;
}

bool CDefaultCommands::RSAEncryptOAEP(unsigned char, const CBinString&, CBinString&)
{
    return false;
}

bool CDefaultCommands::DESEncrypt(unsigned char, const CBinString&, CBinString&, bool, const CBinString*)
{
    return false;
}
