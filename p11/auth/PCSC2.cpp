/*
 * Drives a pin-pad reader through PC/SC control calls, so that a PIN is typed on the reader and
 * not on the host. Feature discovery maps each tag the reader reports to its control code; a
 * verification or change then wraps the card command in a binary structure and sends it to the
 * reader. A direct feature does everything in one call, while the start and finish pair needs the
 * key presses polled in between, with a dialog following them. The result has two layers: the
 * return value tells whether the exchange worked, and the status word carries the card's answer.
 * Detection results are shared between threads under a mutex.
 */
#include "PCSC2.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DUNVALEDLG1.h"
#include "OSLayer.h"
#include "SCardStatic.h"

// pcsc-lite names 0x80100001 SCARD_F_INTERNAL_ERROR; the pin pad answers it for
// what it does not offer.
static const long PCSC2_NOT_OFFERED = static_cast<long>(0x80100001);
// Returned by both Direct and Conversation when the entry ended with status word 0x6401, so that a
// caller can tell a cancelled entry from a transport failure.
static const long PCSC2_CANCELLED = static_cast<long>(0x80100002);
// Used for a feature reply that does not divide into whole records, and for a reader that has a
// start feature but no way to poll its keys.
static const long PCSC2_MALFORMED = static_cast<long>(0x80100013);
// Returned when the dialog could not query the keys while a conversation was running.
static const long PCSC2_KEYS_LOST = static_cast<long>(0x80100069);

// A known tag gives a constant string. Any other tag gives a buffer that belongs to the thread and
// is overwritten by its next unknown tag, so copy the text if it has to last.
const char* featurestr(unsigned tag)
{
    // Slot 0 is a placeholder, so that a tag is its own index; the range check below keeps the
    // null from being returned.
    static const char* const names[] = {nullptr,
                                        "FEATURE_VERIFY_PIN_START",
                                        "FEATURE_VERIFY_PIN_FINISH",
                                        "FEATURE_MODIFY_PIN_START",
                                        "FEATURE_MODIFY_PIN_FINISH",
                                        "FEATURE_GET_KEY_PRESSED",
                                        "FEATURE_VERIFY_PIN_DIRECT",
                                        "FEATURE_MODIFY_PIN_DIRECT",
                                        "FEATURE_MKT_READER_DIRECT",
                                        "FEATURE_MKT_UNIVERSAL",
                                        "FEATURE_IFD_PIN_PROP",
                                        "FEATURE_HOST_ABORT"};
    if (tag >= 1 && tag <= 11)
        return names[tag];
    // Per thread, so that two callers do not share one buffer.
    static thread_local char text[8];
    // The mask limits the text to two digits, which fits the buffer: tag 0x112 prints as "12".
    std::snprintf(text, sizeof text, "%2X", tag & 0xFF);
    return text;
}

// Writes just the entries the reader reports, so the caller must pass the array zeroed; a zero
// then means that the feature is absent. `count` is the number of entries in the array.
long PCSC2GetFeatures(CSCardHandle& handle, unsigned long* features, unsigned long count)
{
    unsigned char reply[128];
    DWORD length = 0;
    long rv =
        CSCardStatic::Control(handle, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, reply, sizeof reply, &length);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    // Each record takes six bytes, and a length that is no multiple of six would make the loop
    // below read past the reply.
    if (length % 6 != 0 || length > sizeof reply)
        return PCSC2_MALFORMED;
    for (DWORD i = 0; i < length; i += 6)
    {
        const unsigned tag = reply[i];
        // The code is big-endian after the tag and a length byte that is not looked at: 06 04 42
        // 33 00 06 puts 0x42330006 into features[6].
        const unsigned long code = (static_cast<unsigned long>(reply[i + 2]) << 24) |
                                   (static_cast<unsigned long>(reply[i + 3]) << 16) |
                                   (static_cast<unsigned long>(reply[i + 4]) << 8) | reply[i + 5];
        // The tag comes from the reader, so one beyond the caller's array is dropped here and not
        // written.
        if (tag < count)
            features[tag] = code;
    }
    // The reply buffer can be used again because the records have been parsed. The properties
    // themselves are discarded, but the outcome of this query becomes the result of the whole
    // function.
    if (count > FEATURE_IFD_PIN_PROP && features[FEATURE_IFD_PIN_PROP] != 0)
    {
        DWORD propertiesLength = 0;
        return CSCardStatic::Control(handle, features[FEATURE_IFD_PIN_PROP], nullptr, 0, reply, sizeof reply,
                                     &propertiesLength);
    }
    return SCARD_S_SUCCESS;
}

namespace
{
// What detection found, one entry per reader: a reader's new card handle
// replaces the entry of its earlier one, so a released handle is never
// answered for, and a handle value reused by another reader never matches.
struct Detected
{
    std::string reader;
    long handle;
    bool pinPad;
};
// Guards gDetected. It is held for searches and updates of the list, not while a reader is being
// asked.
std::mutex gDetectedMutex;
std::vector<Detected> gDetected;

// Built with an explicit length, so a zero byte inside the name does not cut it short.
std::string Name(const CBinString& s)
{
    return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(s)), s.Length());
}
} // namespace

bool PCSC2DetectFeatures(const CBinString& readerName, CSCardHandle& handle)
{
    const long raw = static_cast<long>(handle);
    // Without a card handle there is nothing to ask, and no entry is made that a later real handle
    // would have to replace.
    if (raw == 0)
        return false;
    const std::string reader = Name(readerName);
    {
        std::lock_guard<std::mutex> lock(gDetectedMutex);
        for (const Detected& d : gDetected)
            if (d.reader == reader && d.handle == raw)
                return d.pinPad;
    }
    // The reader is asked with the mutex released, so a slow reader does not hold up detection on
    // others. A failed query counts as no pin pad, and that answer is remembered as well.
    unsigned long features[PCSC2_FEATURES] = {};
    const bool pinPad = PCSC2GetFeatures(handle, features, PCSC2_FEATURES) == SCARD_S_SUCCESS &&
                        (features[FEATURE_VERIFY_PIN_DIRECT] != 0 || features[FEATURE_VERIFY_PIN_START] != 0);
    // The list is searched again, since another thread may have added this reader in the meantime.
    // Updating the entry found keeps one entry per reader.
    std::lock_guard<std::mutex> lock(gDetectedMutex);
    for (Detected& d : gDetected)
    {
        if (d.reader == reader)
        {
            d.handle = raw;
            d.pinPad = pinPad;
            return pinPad;
        }
    }
    gDetected.push_back(Detected{reader, raw, pinPad});
    return pinPad;
}

void PCSC2ForgetReader(const CBinString& readerName)
{
    const std::string reader = Name(readerName);
    std::lock_guard<std::mutex> lock(gDetectedMutex);
    // erase returns the iterator after the removed entry, so the loop steps forward itself only
    // when it keeps one.
    for (auto it = gDetected.begin(); it != gDetected.end();)
        it = reader.empty() || it->reader == reader ? gDetected.erase(it) : it + 1;
}

bool LoadPCSC2()
{
    return true;
}

void UnloadPCSC2() {}

// Refuses without touching the reader or the status word.
long PCSC2InitPin(CSCardHandle&, struct_pin_info*, const unsigned char*, unsigned long, unsigned short&)
{
    return PCSC2_NOT_OFFERED;
}

namespace
{
// The format bytes that depend on the PIN's encoding and padding. Verification and modification
// differ here only in their length format.
struct Format
{
    unsigned char formatString;
    unsigned char blockString;
    unsigned char lengthFormatVerify;
    unsigned char lengthFormatModify;
};

Format FormatOf(const struct_pin_info& info)
{
    // With padding, the block byte also tells the length of the PIN field. For encoding 1 and a
    // maximum of 8 it is 0x40 + 6 = 0x46; without padding it stays 0x40.
    const unsigned char max = static_cast<unsigned char>(info.maxLength);
    if (info.padded)
    {
        if (info.encoding == 0)
            return {0x82, max, 0x00, 0x00};
        if (info.encoding == 1)
            return {0x89, static_cast<unsigned char>(0x40 + (max - 2)), 0x04, 0x04};
        return {0x80, 0x00, 0x00, 0x00};
    }
    if (info.encoding == 0)
        return {0x82, 0x00, 0x14, 0x00};
    if (info.encoding == 1)
        return {0x89, 0x40, 0x04, 0x04};
    return {0x80, 0x00, 0x14, 0x00};
}

// Least significant byte first, whatever the host's byte order: 13 becomes 0D 00 00 00.
void PutLittle32(unsigned char* p, unsigned long value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}
} // namespace

namespace
{
// The fields both structures share: time-out, format, block and length format at
// the start, then the command's length and the command after `header` bytes.
CBinString Structure(size_t header, const struct_pin_info& info, unsigned char lengthFormat,
                     const unsigned char* command, unsigned long length)
{
    const Format f = FormatOf(info);
    CBinString s;
    unsigned char* p = s.SetLength(header + length);
    if (!p)
        return CBinString();
    // Fields that neither this function nor its callers set go out as zero, so the clearing has to
    // come first.
    std::memset(p, 0, header + length);
    p[0] = p[1] = static_cast<unsigned char>(info.timeout);
    p[2] = f.formatString;
    p[3] = f.blockString;
    p[4] = lengthFormat;
    // The command length takes the last four bytes of the header: offsets 15 to 18 for a
    // verification, 20 to 23 for a change.
    PutLittle32(p + header - 4, length);
    std::memcpy(p + header, command, length);
    return s;
}
} // namespace

// Completes the shared structure with the bytes special to a verification. The result is empty
// when the memory could not be had.
CBinString PCSC2VerifyStructure(const struct_pin_info& info, const unsigned char* command,
                                unsigned long length)
{
    CBinString s = Structure(19, info, FormatOf(info).lengthFormatVerify, command, length);
    // Setting the length it already has serves to get a writable pointer; the contents written by
    // Structure must survive that call.
    unsigned char* p = s.Length() ? s.SetLength(s.Length()) : nullptr;
    if (!p)
        return s;
    p[5] = static_cast<unsigned char>(info.maxLength);
    p[6] = static_cast<unsigned char>(info.minLength);
    // PCSC2VerifyPin reads this byte back as the validation rule for the key polling, so dialog
    // and reader follow the same one.
    p[7] = 3; // maximum size reached or validation key
    p[8] = 1;
    return s;
}

CBinString PCSC2ModifyStructure(const struct_pin_info& info, const unsigned char* command,
                                unsigned long length)
{
    CBinString s = Structure(24, info, FormatOf(info).lengthFormatModify, command, length);
    unsigned char* p = s.Length() ? s.SetLength(s.Length()) : nullptr;
    if (!p)
        return s;
    // Where the new PIN goes in the command data. Padded PINs have a fixed width, so with a
    // maximum of 8 the new one starts at offset 8, right behind the old one.
    p[6] = info.padded ? static_cast<unsigned char>(info.maxLength) : 0;
    p[7] = static_cast<unsigned char>(info.maxLength);
    p[8] = static_cast<unsigned char>(info.minLength);
    p[9] = 3;  // confirmation and current PIN
    // Read back by PCSC2ChangePin as the validation rule for the key polling.
    p[10] = 3; // maximum size reached or validation key
    p[11] = 3;
    // Message indexes for the second and third prompt; the first, at offset 14, stays 0 from the
    // clearing.
    p[15] = 1;
    p[16] = 2;
    return s;
}

namespace
{
const unsigned long MaxCommand = 260;

// One control call in which the reader collects the PIN and talks to the card. `replySize` must
// not exceed the local buffer of 48 bytes. Success means that a status word arrived, not that the
// card accepted the PIN: 63 C2 returns success with 0x63C2 in `statusWord`.
long Direct(CSCardHandle& handle, unsigned long code, const CBinString& structure, DWORD replySize,
            unsigned short& statusWord)
{
    unsigned char reply[48];
    DWORD length = 0;
    const long rv = CSCardStatic::Control(handle, code, static_cast<const unsigned char*>(structure),
                                          structure.Length(), reply, replySize, &length);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    if (length != 2)
        return PCSC2_NOT_OFFERED;
    statusWord = static_cast<unsigned short>((reply[0] << 8) | reply[1]);
    return statusWord == 0x6401 ? PCSC2_CANCELLED : SCARD_S_SUCCESS;
}

// Start, follow the keys, finish. `pins` PINs are entered (old, new, confirmation for a change).
long Conversation(CSCardHandle& handle, const unsigned long* features, CDUNVALEDLG1& dialog,
                  unsigned long startCode, unsigned long finishCode, int pins, const CBinString& structure,
                  unsigned char validation, unsigned char maxLength, unsigned short& statusWord)
{
    // Checked before the start: a reader left waiting for a PIN nobody polls for is no use.
    if (features[FEATURE_GET_KEY_PRESSED] == 0)
        return PCSC2_MALFORMED;
    unsigned char reply[2];
    DWORD length = 0;
    long rv = CSCardStatic::Control(handle, startCode, static_cast<const unsigned char*>(structure),
                                    structure.Length(), reply, sizeof reply, &length);
    if (rv != SCARD_S_SUCCESS)
        return rv;

    // HandleKeyboard gets a working copy, as the caller's array is const. The copy reads
    // PCSC2_FEATURES entries, so `features` must have that many.
    unsigned long keyFeatures[PCSC2_FEATURES];
    std::memcpy(keyFeatures, features, sizeof keyFeatures);
    int pinsLeft = pins;
    int keyState = 0;
    bool abort = false;
    // HandleKeyboard moves the loop on: it ends when the PINs are counted down, the dialog reports
    // an abort or the key state turns negative.
    while (pinsLeft > 0 && !abort && keyState >= 0)
    {
        const int result =
            dialog.HandleKeyboard(handle, keyFeatures, pinsLeft, keyState, validation, maxLength);
        if (result == CDUNVALEDLG1::KEYBOARD_QUERY_FAILED)
            return PCSC2_KEYS_LOST;
        abort = result == CDUNVALEDLG1::KEYBOARD_ABORT;
        OSSleep(1);
    }

    // After an abort the reader's own abort feature is preferred. A reader without one still gets
    // the finish call, which ends the entry and fetches its status.
    const unsigned long finish =
        abort && features[FEATURE_HOST_ABORT] ? features[FEATURE_HOST_ABORT] : finishCode;
    length = 0;
    rv = CSCardStatic::Control(handle, finish, nullptr, 0, reply, sizeof reply, &length);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    if (length != 2)
        return PCSC2_NOT_OFFERED;
    // Status words 6400, 6402 and 6403 pass to the caller as they are. 6401 and 6480 both become
    // 0x6401 and count as cancelled; any other second byte is handled like an ordinary card answer
    // below.
    if (reply[0] == 0x64)
    {
        switch (reply[1])
        {
        case 0x00:
        case 0x02:
        case 0x03:
            statusWord = static_cast<unsigned short>(0x6400 + reply[1]);
            return SCARD_S_SUCCESS;
        case 0x01:
        case 0x80:
            statusWord = 0x6401;
            return PCSC2_CANCELLED;
        default:
            break;
        }
    }
    statusWord = static_cast<unsigned short>((reply[0] << 8) | reply[1]);
    return SCARD_S_SUCCESS;
}

// The reader's features, when it offers the operation's direct or start feature.
long Offered(CSCardHandle& handle, const struct_pin_info* info, const unsigned char* command,
             unsigned long length, unsigned long* features, unsigned direct, unsigned start)
{
    // Tested before the reader is asked; the length limit also bounds the copy made in Structure.
    if (!info || !command || length > MaxCommand)
        return PCSC2_NOT_OFFERED;
    const long rv = PCSC2GetFeatures(handle, features, PCSC2_FEATURES);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    return features[direct] || features[start] ? SCARD_S_SUCCESS : PCSC2_NOT_OFFERED;
}
} // namespace

// The direct feature wins when the reader has both. A caller has to check the return value first
// and then `statusWord`, which is left alone when no card status came back.
long PCSC2VerifyPin(CSCardHandle& handle, struct_pin_info* info, const unsigned char* command,
                    unsigned long length, unsigned short& statusWord)
{
    unsigned long features[PCSC2_FEATURES] = {};
    const long rv =
        Offered(handle, info, command, length, features, FEATURE_VERIFY_PIN_DIRECT, FEATURE_VERIFY_PIN_START);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    const CBinString structure = PCSC2VerifyStructure(*info, command, length);
    const bool legal = info->pinKind == PIN_KIND_LEGAL;
    CDUNVALEDLG1 dialog;
    if (features[FEATURE_VERIFY_PIN_DIRECT])
    {
        // Progress only: the reader does everything, and the library may be absent.
        if (legal)
            dialog.ShowPinPadLegalNoPinVerificationDialog(false);
        else
            dialog.ShowPinPadNoPinVerificationDialog(false);
        return Direct(handle, features[FEATURE_VERIFY_PIN_DIRECT], structure, 48, statusWord);
    }
    const bool abortable = features[FEATURE_HOST_ABORT] != 0;
    const bool shown = legal ? dialog.ShowPinPadLegalVerificationDialog(abortable)
                             : dialog.ShowPinPadVerificationDialog(abortable);
    // The conversation depends on the dialog to follow the keys. Giving up here is still free of
    // consequences, as the reader has not been started.
    if (!shown)
        return PCSC2_NOT_OFFERED;
    return Conversation(handle, features, dialog, features[FEATURE_VERIFY_PIN_START],
                        features[FEATURE_VERIFY_PIN_FINISH], 1, structure, structure[7],
                        static_cast<unsigned char>(info->maxLength), statusWord);
}

// Follows the same path as PCSC2VerifyPin with the modify features, but the direct variant shows
// no dialog. The conversation counts three entries: old PIN, new PIN and confirmation.
long PCSC2ChangePin(CSCardHandle& handle, struct_pin_info* info, const unsigned char* command,
                    unsigned long length, unsigned short& statusWord)
{
    unsigned long features[PCSC2_FEATURES] = {};
    const long rv =
        Offered(handle, info, command, length, features, FEATURE_MODIFY_PIN_DIRECT, FEATURE_MODIFY_PIN_START);
    if (rv != SCARD_S_SUCCESS)
        return rv;
    const CBinString structure = PCSC2ModifyStructure(*info, command, length);
    if (features[FEATURE_MODIFY_PIN_DIRECT])
        return Direct(handle, features[FEATURE_MODIFY_PIN_DIRECT], structure, 2, statusWord);
    CDUNVALEDLG1 dialog;
    if (!dialog.ShowModificationDialog(features[FEATURE_HOST_ABORT] != 0))
        return PCSC2_NOT_OFFERED;
    return Conversation(handle, features, dialog, features[FEATURE_MODIFY_PIN_START],
                        features[FEATURE_MODIFY_PIN_FINISH], 3, structure, structure[10],
                        static_cast<unsigned char>(info->maxLength), statusWord);
}
