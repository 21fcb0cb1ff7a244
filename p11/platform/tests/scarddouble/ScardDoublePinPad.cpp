// Cards in process and part 10 pin pads of the PC/SC test double. The PIN goes
// into the command as a CCID reader puts it: bmFormatString gives the units
// (bytes only here), the position after the insertion offset, justification
// and encoding (binary, BCD, ASCII); bmPINBlockString the length field's bits
// and the block's bytes (BCD nibbles left in the block are F); bmPINLengthFormat
// the length field's units and place: in bytes a command byte (4 is Lc, and the
// command then ends after the PIN), in bits counted from the data field.
#define SCARD_DOUBLE_INTERNAL
#include "ScardDoublePinPad.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Keeps one PinPad record per reader name in gPads, which the exported setters fill and which
// CardTransmit and Control use, all under gMutex. Control logs a request and then lists the
// features, plays the keypad, or has Entered copy the command out of the caller's structure,
// Insert put the PINs in it and SendToCard pass it to the card function. A start request just
// stores the structure; key polls may mark it cancelled or timed out, and the finish request
// decides what is sent. The lock is held while the card function runs, so that function must not
// call back into these entry points: the mutex is not recursive.
typedef std::vector<unsigned char> Bytes;

// The control code of a feature is this base plus its tag, so tag 6 is 0x42330006; Control
// subtracts the base again to get the tag.
const DWORD FeatureBase = 0x42330000;
// This is pcsc-lite's form of a control code, 0x42000000 plus 3400.
const DWORD GetFeatureRequest = 0x42000D48;
enum
{
    VerifyStart = 1,
    VerifyFinish = 2,
    ModifyStart = 3,
    ModifyFinish = 4,
    GetKeyPressed = 5,
    VerifyDirect = 6,
    ModifyDirect = 7,
    PinProperties = 10,
    HostAbort = 11,
};

struct PinPad
{
    ScardDoubleCardFunction card = nullptr;
    void* context = nullptr;
    // Stays false for a reader that has just a card; Control then answers success with no bytes
    // and logs nothing.
    bool configured = false;
    std::vector<unsigned char> tags;
    // Chooses featureBytes over the list built from tags; whichever feature setter ran last
    // decides.
    bool rawFeatures = false;
    Bytes featureBytes;
    std::vector<std::string> pins;
    Bytes keys;
    // Index of the next key to answer. It goes back to 0 when a new script is set, not when a
    // conversation starts.
    size_t nextKey = 0;
    bool finishOverride = false;
    Bytes finishReply;
    std::string log;
    // The conversation in progress: its structure and whether it changes a PIN.
    Bytes started;
    // Set by the start request, because the two structures have headers of different length and
    // Entered must know which one was stored.
    bool modify = false;
    bool cancelled = false;
    bool timedOut = false;
};

std::mutex gMutex;
std::map<std::string, PinPad> gPads;

std::string Hex(const unsigned char* p, size_t n)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i)
    {
        std::snprintf(two, sizeof two, "%02X", p[i]);
        s += two;
    }
    return s;
}

// Looks at tags even when raw feature bytes are set, so a code announced in raw bytes alone is
// still refused.
bool Offers(const PinPad& pad, unsigned tag)
{
    for (unsigned char t : pad.tags)
        if (t == tag)
            return true;
    return false;
}

// For the PIN 12345, BCD gives 12 34 5F, ASCII gives 31 32 33 34 35, and the remaining encoding
// values give the binary digits 01 02 03 04 05.
Bytes Encode(const std::string& pin, unsigned encoding)
{
    Bytes out;
    if (encoding == 1)
    {
        for (size_t i = 0; i < pin.size(); i += 2)
        {
            const unsigned high = static_cast<unsigned>(pin[i] - '0') & 0x0F;
            const unsigned low = i + 1 < pin.size() ? static_cast<unsigned>(pin[i + 1] - '0') & 0x0F : 0x0F;
            out.push_back(static_cast<unsigned char>((high << 4) | low));
        }
    }
    else if (encoding == 2)
    {
        out.assign(pin.begin(), pin.end());
    }
    else
    {
        for (char c : pin)
            out.push_back(static_cast<unsigned char>(c - '0'));
    }
    return out;
}

// Puts one PIN into the command at the insertion offset; false when it does not fit.
bool Insert(Bytes& apdu, unsigned char format, unsigned char block, unsigned char lengthFormat,
            unsigned offset, const std::string& pin, bool cut)
{
    // A worked case: format 0x89, block 0x48, length format 0x04, offset 0 and PIN 1234. Encoding
    // is 1 (BCD), base 5, position 6, block 8 bytes. 12 34 goes to bytes 6 and 7, bytes 8 to 12
    // become FF, and a 20 in byte 5 becomes 24.
    const unsigned encoding = format & 0x03;
    // The 5 skips CLA, INS, P1, P2 and Lc, so offsets count from the data field.
    const size_t base = 5 + offset;
    const size_t position = base + ((format >> 3) & 0x0F);
    const size_t blockBytes = block & 0x0F;
    const Bytes encoded = Encode(pin, encoding);
    // A verification (cut) may grow the command to take the PIN; a change must already have the
    // room.
    if (position + encoded.size() > apdu.size() && !cut)
        return false;
    if (apdu.size() < position + encoded.size())
        apdu.resize(position + encoded.size(), 0xFF);
    size_t at = position;
    // Right justified: the PIN ends with the block and the position bits no longer count. Four
    // ASCII digits in a block of 8 at offset 0 start at 5 + 8 - 4 = 9.
    if ((format & 0x04) != 0 && blockBytes > encoded.size())
        at = base + blockBytes - encoded.size();
    std::memcpy(&apdu[at], encoded.data(), encoded.size());
    // BCD digits left over in the block are F.
    if (encoding == 1 && blockBytes != 0)
        for (size_t i = at + encoded.size(); i < base + blockBytes && i < apdu.size(); ++i)
            apdu[i] = 0xFF;
    const unsigned lengthPlace = lengthFormat & 0x0F;
    if ((lengthFormat & 0x10) != 0)
    {
        // In byte units the place counts from the start of the command, so neither base nor offset
        // is added.
        if (lengthPlace < apdu.size())
            apdu[lengthPlace] = static_cast<unsigned char>(pin.size());
        // With ASCII 1234 in a command padded to 8 data bytes, Lc becomes 4 and the command
        // shrinks from 13 to 9 bytes, so no padding is left after the PIN.
        if (lengthPlace == 4 && cut)
            apdu.resize(at + encoded.size());
    }
    else if (lengthPlace != 0 || (block >> 4) != 0)
    {
        // A length field of (block >> 4) bits at bit `lengthPlace` of the data field; nibbles only.
        const size_t byte = base + lengthPlace / 8;
        if (byte < apdu.size())
        {
            // Bit 4 within the byte means the low nibble, other places the high one; the
            // neighbouring nibble is kept, as it may hold a control value of the block.
            if (lengthPlace % 8 == 4)
                apdu[byte] = static_cast<unsigned char>((apdu[byte] & 0xF0) | (pin.size() & 0x0F));
            else
                apdu[byte] = static_cast<unsigned char>((apdu[byte] & 0x0F) | ((pin.size() & 0x0F) << 4));
        }
    }
    return true;
}

// A pad without a card function still completes its conversations, with 9000.
Bytes SendToCard(PinPad& pad, const Bytes& apdu)
{
    if (!pad.card)
        return Bytes{0x90, 0x00};
    Bytes response(258 + 2);
    const unsigned long n = pad.card(pad.context, apdu.data(), apdu.size(), response.data(), response.size());
    // The answer's length is capped at the buffer, so a function that reports more than its room
    // cannot enlarge the response.
    response.resize(n < response.size() ? n : response.size());
    return response;
}

// The command of a verification or change structure with the keypad's PINs in it.
// An empty answer: the structure or the PINs do not fit.
Bytes Entered(PinPad& pad, const Bytes& structure, bool modify)
{
    // The fixed parts of the part 10 structures: 19 bytes to verify and 24 to modify, both ending
    // in a four-byte data length.
    const size_t header = modify ? 24 : 19;
    if (structure.size() < header)
        return Bytes();
    // Assembled byte by byte, lowest first, so 0D 00 00 00 is 13 whatever the host's byte order.
    const size_t dataLength = structure[header - 4] | (structure[header - 3] << 8) |
                              (structure[header - 2] << 16) |
                              (static_cast<size_t>(structure[header - 1]) << 24);
    // The command must fill the rest of the structure exactly and hold at least CLA, INS, P1 and
    // P2.
    if (structure.size() != header + dataLength || dataLength < 4)
        return Bytes();
    Bytes apdu(structure.begin() + header, structure.end());
    const unsigned char format = structure[2], block = structure[3], length = structure[4];
    if (pad.pins.empty())
        return Bytes();
    if (!modify)
        return Insert(apdu, format, block, length, 0, pad.pins[0], true) ? apdu : Bytes();
    const std::string oldPin = pad.pins[0];
    // With one PIN on the keypad the change uses it as both old and new; entries after the second
    // are not used.
    const std::string newPin = pad.pins.size() > 1 ? pad.pins[1] : pad.pins[0];
    // Bytes 5 and 6 are the offsets of the old and the new PIN: offsets 0 and 8 give bases 5 and
    // 13. Nothing is cut here, since cutting after the old PIN would remove the place of the new
    // one.
    if (!Insert(apdu, format, block, length, structure[5], oldPin, false) ||
        !Insert(apdu, format, block, length, structure[6], newPin, false))
        return Bytes();
    return apdu;
}

// An answer that does not fit is not copied in part: the length becomes 0 and the caller gets the
// error.
LONG Reply(const Bytes& bytes, unsigned char* out, DWORD outSize, DWORD* outLength)
{
    if (bytes.size() > outSize)
    {
        *outLength = 0;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    // Skipped for an empty answer, where the caller may have passed no buffer.
    if (!bytes.empty())
        std::memcpy(out, bytes.data(), bytes.size());
    *outLength = static_cast<DWORD>(bytes.size());
    return SCARD_S_SUCCESS;
}
} // namespace

namespace scarddouble
{
// Returns false, with response and length untouched, when the reader has no card function, so the
// caller has to answer itself.
bool CardTransmit(const std::string& reader, const unsigned char* command, unsigned long length,
                  unsigned char* response, DWORD* responseLength)
{
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gPads.find(reader);
    if (found == gPads.end() || !found->second.card)
        return false;
    // The function must keep to the room it is given, as its result becomes the response length
    // unchanged.
    const unsigned long n =
        found->second.card(found->second.context, command, length, response, *responseLength);
    *responseLength = static_cast<DWORD>(n);
    return true;
}

LONG Control(const std::string& reader, DWORD code, const unsigned char* in, DWORD inLength,
             unsigned char* out, DWORD outSize, DWORD* outLength)
{
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gPads.find(reader);
    if (found == gPads.end() || !found->second.configured)
    {
        *outLength = 0;
        return SCARD_S_SUCCESS;
    }
    PinPad& pad = found->second;
    char line[16];
    std::snprintf(line, sizeof line, "%08lX ", static_cast<unsigned long>(code));
    // Logged before the request is checked, so refused codes show up too; a null input leaves
    // nothing after the blank.
    pad.log += line + (in ? Hex(in, inLength) : std::string()) + "\n";

    if (code == GetFeatureRequest)
    {
        if (pad.rawFeatures)
            return Reply(pad.featureBytes, out, outSize, outLength);
        Bytes list;
        for (unsigned char tag : pad.tags)
        {
            // Each entry is tag, length 4 and the code with its highest byte first: tag 6 gives 06
            // 04 42 33 00 06.
            const DWORD c = FeatureBase + tag;
            list.insert(list.end(),
                        {tag, 4, static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
                         static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)});
        }
        return Reply(list, out, outSize, outLength);
    }
    // The lower bound is tested first so that the subtraction cannot wrap.
    if (code < FeatureBase || code > FeatureBase + 0x0F || !Offers(pad, code - FeatureBase))
        return SCARD_E_UNSUPPORTED_FEATURE;
    const Bytes input(in, in + (in ? inLength : 0));
    switch (code - FeatureBase)
    {
    case PinProperties:
        return Reply(Bytes{0x00, 0x00, 0x00, 0x00}, out, outSize, outLength);
    case VerifyDirect:
    case ModifyDirect:
    {
        const Bytes apdu = Entered(pad, input, code - FeatureBase == ModifyDirect);
        if (apdu.empty())
            return SCARD_E_INVALID_PARAMETER;
        return Reply(SendToCard(pad, apdu), out, outSize, outLength);
    }
    case VerifyStart:
    case ModifyStart:
        // The structure is checked at the finish, not here. A new start replaces a pending one and
        // clears its flags.
        pad.started = input;
        pad.modify = code - FeatureBase == ModifyStart;
        pad.cancelled = pad.timedOut = false;
        return Reply(Bytes(), out, outSize, outLength);
    case GetKeyPressed:
    {
        // The answer once the script is used up, which also marks the conversation as timed out.
        unsigned char key = 0x40;
        if (pad.nextKey < pad.keys.size())
            key = pad.keys[pad.nextKey++];
        if (key == 0x1B)
            pad.cancelled = true;
        if (key == 0x40)
            pad.timedOut = true;
        return Reply(Bytes{key, 0x00}, out, outSize, outLength);
    }
    case HostAbort:
        pad.started.clear();
        return Reply(Bytes{0x64, 0x01}, out, outSize, outLength);
    case VerifyFinish:
    case ModifyFinish:
    {
        // Tested before the started structure, so a prepared reply works without a start request;
        // it is used once.
        if (pad.finishOverride)
        {
            pad.finishOverride = false;
            pad.started.clear();
            return Reply(pad.finishReply, out, outSize, outLength);
        }
        // Reached without a start, after an abort, or on a second finish.
        if (pad.started.empty())
            return SCARD_E_NOT_TRANSACTED;
        Bytes reply;
        // Cancelling wins over a timeout: a script of 1B followed by a poll past its end still
        // gives 6401. The card is not called in either case.
        if (pad.cancelled)
            reply = Bytes{0x64, 0x01};
        else if (pad.timedOut)
            reply = Bytes{0x64, 0x00};
        else
        {
            const Bytes apdu = Entered(pad, pad.started, pad.modify);
            reply = apdu.empty() ? Bytes{0x64, 0x03} : SendToCard(pad, apdu);
        }
        pad.started.clear();
        return Reply(reply, out, outSize, outLength);
    }
    default:
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
}

void ResetPinPads()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gPads.clear();
}
} // namespace scarddouble

extern "C"
{
    void ScardDoubleSetCard(const char* reader, ScardDoubleCardFunction function, void* context)
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gPads[reader].card = function;
        gPads[reader].context = context;
    }

    // A count of 0 still configures the reader: the feature request then gets an empty list and
    // feature codes are refused.
    void ScardDoubleSetFeatures(const char* reader, const unsigned char* tags, unsigned long count)
    {
        std::lock_guard<std::mutex> lock(gMutex);
        PinPad& pad = gPads[reader];
        pad.configured = true;
        pad.rawFeatures = false;
        pad.tags.assign(tags, tags + count);
    }

    void ScardDoubleSetFeatureBytes(const char* reader, const unsigned char* bytes, unsigned long length)
    {
        std::lock_guard<std::mutex> lock(gMutex);
        PinPad& pad = gPads[reader];
        pad.configured = true;
        pad.rawFeatures = true;
        pad.featureBytes.assign(bytes, bytes + length);
    }

    void ScardDoubleSetKeypad(const char* reader, const char* pins)
    {
        std::lock_guard<std::mutex> lock(gMutex);
        PinPad& pad = gPads[reader];
        pad.pins.clear();
        std::string all(pins ? pins : "");
        size_t start = 0;
        // The bound is inclusive so that a trailing comma counts: "1234," gives 1234 and an empty
        // PIN. An empty or null text gives no PINs, which makes Entered fail.
        while (start <= all.size() && !all.empty())
        {
            const size_t comma = all.find(',', start);
            pad.pins.push_back(
                all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }

    void ScardDoubleSetKeyScript(const char* reader, const unsigned char* keys, unsigned long count)
    {
        std::lock_guard<std::mutex> lock(gMutex);
        PinPad& pad = gPads[reader];
        pad.keys.assign(keys, keys + count);
        pad.nextKey = 0;
    }

    void ScardDoubleSetFinishReply(const char* reader, const unsigned char* bytes, unsigned long length)
    {
        std::lock_guard<std::mutex> lock(gMutex);
        PinPad& pad = gPads[reader];
        pad.finishOverride = true;
        pad.finishReply.assign(bytes, bytes + length);
    }

    // Returns the whole length even when the text was cut, so a caller can ask with a null buffer
    // first and then pass that length plus one.
    unsigned long ScardDoubleControlLog(const char* reader, char* buffer, unsigned long size)
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto found = gPads.find(reader);
        const std::string log = found == gPads.end() ? std::string() : found->second.log;
        if (buffer && size > 0)
        {
            const size_t n = log.size() < size - 1 ? log.size() : size - 1;
            std::memcpy(buffer, log.data(), n);
            buffer[n] = '\0';
        }
        return static_cast<unsigned long>(log.size());
    }

    void ScardDoubleClearControlLog(const char* reader)
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Looked up with find, as indexing would create a record for an unknown reader.
        auto found = gPads.find(reader);
        if (found != gPads.end())
            found->second.log.clear();
    }
}
