// A small ISO 7816-4 command set for tests: file selection and reading and
// writing, PIN commands, and a DES stand-in; everything else is not offered.
// Registered for card type 0 until the default command set exists.
#pragma once

#include <algorithm>

#include "CardCommands.h"

// Turns file and PIN operations into ISO 7816-4 commands on the transport it is given, and refuses
// most other operations without sending anything. Reads and writes share one course: SelectPath
// walks the file ids, the data moves in pieces, and EndPath returns to the master file when the
// path had several ids. The selected file is state kept by the card, not by this object, so a
// caller passing alreadySelected vouches that the right file is still current. Results are 0 for
// success, while the signing and cipher calls answer with a bool.
class CTestCommands : public CCardCommands
{
  public:
    CTestCommands(TarskCard::CSmartcard* card, CIntrusivePtr<CTransportAPDU> transport,
                  CIntrusivePtr<CCardCapabilities> capabilities)
        : CCardCommands(card, transport, capabilities)
    {
    }

    // Static and typed to return the base class pointer, so it can serve as a plain factory
    // function where command sets are registered.
    static CIntrusivePtr<CCardCommands> Make(TarskCard::CSmartcard* card,
                                             CIntrusivePtr<CTransportAPDU> transport,
                                             CIntrusivePtr<CCardCapabilities> capabilities)
    {
        return CIntrusivePtr<CCardCommands>(new CTestCommands(card, transport, capabilities));
    }

    // Nonzero, so code that tests a result against 0 takes it as a failure. Methods returning it
    // send no command and leave their output arguments as they were.
    static const RV NotOffered = 23;

    // The number packs the command header as CLA, INS, P1 and P2: 00 A4 00 0C selects by file id
    // and asks for no answer data. The id 3F00 is the master file.
    RV SelectMF() override { return mTransport->TransmitChannel(0x00A4000C, Fid(0x3F00)); }
    RV SelectFID(unsigned short fid) override { return mTransport->TransmitChannel(0x00A4000C, Fid(fid)); }
    // P1 02 selects an elementary file below the current directory, and P2 00 asks for the file
    // control information from which the size is taken.
    RV SelectEF(unsigned short fid, unsigned long& size) override
    {
        // Marks the size as unknown. The value stays when the command fails, and also when it
        // succeeds with an answer that has another layout, so a result of 0 does not promise a
        // usable size.
        size = ~0UL;
        CBinString answer;
        const RV rv = mTransport->ExchangeChannel(0x00A40200, Fid(fid), answer);
        const unsigned char* p = answer;
        // Only a template that opens with the size object is understood. The answer 6F 04 80 02 01
        // 00 gives 0x0100, or 256 bytes. The length test comes first so that no byte beyond a
        // short answer is read.
        if (rv == 0 && answer.Length() >= 6 && p[0] == 0x6F && p[2] == 0x80 && p[3] == 0x02)
            size = (static_cast<unsigned long>(p[4]) << 8) | p[5];
        return rv;
    }
    // P1 04 selects by application identifier instead of by file id; P2 0C again asks for no
    // answer data.
    RV SelectAID(const CBinString& aid) override { return mTransport->TransmitChannel(0x00A4040C, aid); }
    // Collects the content piece by piece in out. When a later piece fails, the pieces already
    // read remain in out beside the error result, so callers must look at the result first.
    RV ReadBinary(const BlockPath& path, CBinString& out, bool alreadySelected) override
    {
        uint64_t length = path.length;
        out = CBinString();
        // Reading to the end needs the file size, which only selection delivers, so BlockPath::All
        // selects even when the caller says the file is already selected.
        if (!alreadySelected || length == BlockPath::All)
        {
            unsigned long size = ~0UL;
            const RV rv = SelectPath(path, size);
            if (rv != 0)
                return rv;
            // A 256-byte file read from offset 16 leaves 240 bytes, and an offset at or past the
            // end leaves none, which also avoids an unsigned wrap. An unknown size of ~0UL gives a
            // huge length, so the loop then runs until a short piece or an error.
            if (length == BlockPath::All)
                length = size > path.offset ? size - path.offset : 0;
        }
        uint64_t offset = path.offset;
        while (length > 0)
        {
            CBinString chunk;
            // The length set on the chunk is the number of bytes requested. It is kept in asked
            // because the transport may shorten the chunk: 600 bytes are requested as 254, 254 and
            // 92.
            chunk.SetLength(static_cast<size_t>(std::min<uint64_t>(length, 254)));
            const size_t asked = chunk.Length();
            // The offset travels in P1 and P2, so offset 0x0123 becomes 00 B0 01 23. Only 15 bits
            // carry it, since the top bit of P1 would make the card read P1 as a short file id.
            const RV rv =
                mTransport->ReceiveChannel(0x00B00000 | static_cast<unsigned>(offset & 0x7FFF), chunk);
            if (rv != 0)
                return EndPath(path, rv);
            out += chunk;
            // A short piece means the file has ended. What arrived is kept and the read counts as
            // successful, so out may hold less than path.length.
            if (chunk.Length() < asked)
                break;
            offset += asked;
            length -= asked;
        }
        return EndPath(path, 0);
    }
    // Read errors pass through unchanged; no status is reinterpreted for this command set.
    RV BlessReadBinaryError(RV rv, unsigned short) override { return rv; }
    RV UpdateBinary(const BlockPath& path, const CBinString& data, bool alreadySelected) override
    {
        // Checked before the first command, so data too long for the block changes neither the
        // file nor the selection.
        if (data.Length() > path.length)
            return TarskCard::RV_INPUT_TOO_LONG;
        // The size is wanted only by SelectPath's signature; the write does not compare it with
        // the data.
        if (!alreadySelected)
        {
            unsigned long size = 0;
            const RV rv = SelectPath(path, size);
            if (rv != 0)
                return rv;
        }
        // 300 bytes are written in pieces starting at 0, 128 and 256. There is no rollback: if the
        // second piece fails, the first is already on the card. Empty data sends no write at all
        // and ends with success.
        for (size_t done = 0; done < data.Length(); done += 128)
        {
            // Same 15-bit offset field as in ReadBinary, here advanced by the bytes already
            // written.
            const unsigned offset = static_cast<unsigned>((path.offset + done) & 0x7FFF);
            const RV rv = mTransport->TransmitChannel(0x00D60000 | offset, data.SubStr(done, 128));
            if (rv != 0)
                return EndPath(path, rv);
        }
        return EndPath(path, 0);
    }
    RV ReadCounter(const BlockPath&, unsigned long&) override { return NotOffered; }
    RV DecreaseCounter(const BlockPath&) override { return NotOffered; }
    RV GetChallenge(CBinString& out) override
    {
        // Setting the length first is what requests eight random bytes; an empty buffer would
        // carry no such request.
        out.SetLength(8);
        return mTransport->ReceiveChannel(0x00840000, out);
    }
    RV VerifyPIN(unsigned char keyRef, unsigned char padLength, const CBinString& pin, char padByte) override
    {
        // P2 names the PIN, so key reference 0x81 gives the header 00 20 00 81. The PIN is padded
        // to the length the card compares.
        const RV rv = mTransport->TransmitChannel(0x00200000 | keyRef, Padded(pin, padLength, padByte));
        // The mapping works from the transport's last result, so no other command may come between
        // the PIN command and this line.
        return mTransport->GetLastResult()->MAP_AUTHENTICATION_ERROR(rv);
    }
    RV ChangePIN(unsigned char keyRef, unsigned char padLength, const CBinString& oldPin, char oldPad,
                 const CBinString& newPin, char newPad, bool) override
    {
        // Old and new PIN are joined without a separator, so the card can split them only by their
        // fixed size: with padLength 8, bytes 0 to 7 are the old PIN and 8 to 15 the new one. The
        // order matters for the same reason.
        const RV rv = mTransport->TransmitChannel(0x00240000 | keyRef, Padded(oldPin, padLength, oldPad) +
                                                                           Padded(newPin, padLength, newPad));
        return mTransport->GetLastResult()->MAP_AUTHENTICATION_ERROR(rv);
    }
    RV SetPIN(unsigned char keyRef, unsigned char padLength, const CBinString& puk, char pukPad,
              unsigned char, const CBinString& newPin, char newPad, bool) override
    {
        // Laid out as in ChangePIN, with the unblocking code in the place of the old PIN. P1 00
        // announces that both values are present.
        const RV rv = mTransport->TransmitChannel(0x002C0000 | keyRef, Padded(puk, padLength, pukPad) +
                                                                           Padded(newPin, padLength, newPad));
        return mTransport->GetLastResult()->MAP_AUTHENTICATION_ERROR(rv);
    }
    RV InstallPIN(unsigned char, unsigned char, const CBinString&, const CBinString&, char) override
    {
        return NotOffered;
    }
    RV InstallKey(unsigned char, const CBinString&) override { return NotOffered; }
    RV InstallKey(unsigned char, const CBinString&, const CBinString&) override { return NotOffered; }
    RV UpdateKey(unsigned char, const CBinString&) override { return NotOffered; }
    RV UpdatePIN(unsigned char, unsigned char, const CBinString&, char, int) override { return NotOffered; }
    // Reports success although nothing is sent, unlike the operations around it, so callers carry
    // on as if the PIN had been expired.
    RV ExpirePIN(unsigned char) override { return 0; }
    RV ReadPublicKey(unsigned char, CBinString&) override { return NotOffered; }
    RV GeneratePublicKeyPair(unsigned char, unsigned short) override { return NotOffered; }
    RV GeneratePublicKeyPair(unsigned char, unsigned short, CBinString&) override { return NotOffered; }
    RV GetPINPolicyParameter(unsigned char, unsigned char, CBinString&) override { return NotOffered; }
    RV SetPINPolicyParameter(unsigned char, unsigned char, const CBinString&) override { return NotOffered; }
    RV ManageSecurityEnvironment(EMseTemplate, const CBinString&, bool) override { return NotOffered; }
    RV PutHash(const CBinString&) override { return NotOffered; }
    RV ComputeSignature(CBinString&) override { return NotOffered; }
    RV Encipher(const CBinString&, CBinString&, unsigned char*) override { return NotOffered; }
    RV InternalAuthenticate(const CBinString&, CBinString&) override { return NotOffered; }
    RV Decipher(unsigned char, const CBinString&, CBinString&, unsigned char) override { return NotOffered; }
    RV VerifySignature(const CBinString&) override { return NotOffered; }
    // The signing, verifying and RSA calls have no result code, so false is their way of refusing.
    // For verification it therefore cannot be told apart from a wrong signature.
    bool SignRaw(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignPKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignPSS(unsigned char, const CBinString&, CBinString&, unsigned long, unsigned long) override
    {
        return false;
    }
    bool SignRawPKCSNoData(unsigned char, CBinString&) override { return false; }
    bool SignSHA1PKCSNoData(unsigned char, CBinString&) override { return false; }
    bool SignSHA224PKCSNoData(unsigned char, CBinString&) override { return false; }
    bool SignSHA256PKCSNoData(unsigned char, CBinString&) override { return false; }
    bool SignSHA384PKCSNoData(unsigned char, CBinString&) override { return false; }
    bool SignSHA512PKCSNoData(unsigned char, CBinString&) override { return false; }
    bool SignRIPEMD160PKCSNoData(unsigned char, CBinString&) override { return false; }
    bool SignSHA1PKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignSHA224PKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignSHA256PKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignSHA384PKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignSHA512PKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignMD5PKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignRIPEMD160PKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignRIPEMD160ISO9796DINSIG(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool SignSHA1PSS(unsigned char, const CBinString&, CBinString&, unsigned long) override { return false; }
    bool SignSHA224PSS(unsigned char, const CBinString&, CBinString&, unsigned long) override
    {
        return false;
    }
    bool SignSHA256PSS(unsigned char, const CBinString&, CBinString&, unsigned long) override
    {
        return false;
    }
    bool SignSHA384PSS(unsigned char, const CBinString&, CBinString&, unsigned long) override
    {
        return false;
    }
    bool SignSHA512PSS(unsigned char, const CBinString&, CBinString&, unsigned long) override
    {
        return false;
    }
    bool RSARawDecrypt(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool RSADecryptPKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool RSADecryptOAEP(unsigned char, const CBinString&, CBinString&) override { return false; }
    // A stand-in cipher: the input reversed, so that a caller sees output arrive.
    bool DESDecrypt(unsigned char, const CBinString& in, CBinString& out, bool, const CBinString*) override
    {
        // The bytes 01 02 03 come out as 03 02 01. The length is kept, and the key reference, flag
        // and last argument have no influence on the output.
        out = in.Reverse();
        return true;
    }
    bool VerifyRawRSA(unsigned char, const CBinString&, const CBinString&) override { return false; }
    bool VerifySHA1PKCS(unsigned char, const CBinString&, const CBinString&) override { return false; }
    bool VerifySHA224PKCS(unsigned char, const CBinString&, const CBinString&) override { return false; }
    bool VerifySHA256PKCS(unsigned char, const CBinString&, const CBinString&) override { return false; }
    bool VerifySHA384PKCS(unsigned char, const CBinString&, const CBinString&) override { return false; }
    bool VerifySHA512PKCS(unsigned char, const CBinString&, const CBinString&) override { return false; }
    bool VerifyMD5PKCS(unsigned char, const CBinString&, const CBinString&) override { return false; }
    bool VerifyRIPEMD160PKCS(unsigned char, const CBinString&, const CBinString&) override { return false; }
    bool VerifyRIPEMD160ISO9796DINSIG(unsigned char, const CBinString&, const CBinString&) override
    {
        return false;
    }
    bool VerifySHA1PSS(unsigned char, const CBinString&, const CBinString&, unsigned long) override
    {
        return false;
    }
    bool VerifySHA224PSS(unsigned char, const CBinString&, const CBinString&, unsigned long) override
    {
        return false;
    }
    bool VerifySHA256PSS(unsigned char, const CBinString&, const CBinString&, unsigned long) override
    {
        return false;
    }
    bool VerifySHA384PSS(unsigned char, const CBinString&, const CBinString&, unsigned long) override
    {
        return false;
    }
    bool VerifySHA512PSS(unsigned char, const CBinString&, const CBinString&, unsigned long) override
    {
        return false;
    }
    bool RSARawEncrypt(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool RSAEncryptPKCS(unsigned char, const CBinString&, CBinString&) override { return false; }
    bool RSAEncryptOAEP(unsigned char, const CBinString&, CBinString&) override { return false; }
    // The same reversal as DESDecrypt. Reversing twice restores the input, so an encrypt and
    // decrypt round trip works, even with different keys.
    bool DESEncrypt(unsigned char, const CBinString& in, CBinString& out, bool, const CBinString*) override
    {
        out = in.Reverse();
        return true;
    }
    RV WriteCryptoInputBuffer(const CBinString&) override { return NotOffered; }
    RV UnwrapSecretKey(unsigned char, const CBinString&) override { return NotOffered; }
    RV UnwrapAuthKey(unsigned char, const CBinString&) override { return NotOffered; }
    RV GetAppletCapability(unsigned char) override { return NotOffered; }

  private:
    static CBinString Fid(unsigned short fid) { return UShortToBin(fid); }
    // Works on its own copy because Pad changes the string in place. The PIN 1234 with length 8
    // and pad byte FF becomes 31 32 33 34 FF FF FF FF; a padLength of 0 sends the PIN as it is.
    static CBinString Padded(const CBinString& pin, unsigned char padLength, char padByte)
    {
        CBinString padded(static_cast<const unsigned char*>(pin), pin.Length());
        if (padLength != 0)
            padded.Pad(padLength, static_cast<unsigned char>(padByte));
        return padded;
    }
    // Selects the file ids from first to last with SelectEF, so size ends up describing the last
    // file. On success the file stays selected for the transfer, and the caller has to finish with
    // EndPath. An empty path sends nothing and leaves size as the caller set it.
    RV SelectPath(const BlockPath& path, unsigned long& size)
    {
        for (uint32_t i = 0; i < path.count; ++i)
        {
            // The marker counts only in first place, where it makes the path relative to the
            // directory already selected. It is not a real file id and must not be sent.
            if (i == 0 && path.fids[0] == BlockPath::CurrentDF)
                continue;
            const RV rv = SelectEF(path.fids[i], size);
            // The way back is handled here, so callers return this error directly without calling
            // EndPath again.
            if (rv != 0)
                return EndPath(path, rv);
        }
        return 0;
    }
    // Gives back the result it was handed, so every exit of a transfer can return through it.
    RV EndPath(const BlockPath& path, RV rv)
    {
        // A longer path has moved the card into a subdirectory, and going back lets the next path
        // start from the master file. The result of this selection is dropped so that it cannot
        // hide the transfer's own. A path of one id leaves its file selected, which a following
        // call with alreadySelected can use.
        if (path.count > 1)
            SelectMF();
        return rv;
    }
};
