// The PC/SC test double's cards in process and its part 10 pin pads. A reader
// may hold a card answered by a function of the test (an emulator card), and
// may be a pin pad: it answers the get-feature request, and its VERIFY and
// MODIFY features put the PIN typed on its keypad into the command as a CCID
// reader does (format, block, length, insertion offsets) before the card gets
// it. Control functions, resolved from the double's library like the others.
#pragma once

#ifdef __cplusplus
extern "C"
{
#endif

    // Answers one command APDU with data and status word; the answer's length.
    typedef unsigned long (*ScardDoubleCardFunction)(void* context, const unsigned char* command,
                                                     unsigned long length, unsigned char* response,
                                                     unsigned long room);

    // SCardTransmit on the reader goes to `function` (null: every command answers 9000).
    void ScardDoubleSetCard(const char* reader, ScardDoubleCardFunction function, void* context);

    // The reader offers these part 10 features (tags 1 to 11); the control code of
    // tag t is 0x42330000 + t. No tags: the reader is no pin pad.
    void ScardDoubleSetFeatures(const char* reader, const unsigned char* tags, unsigned long count);
    // The get-feature request answers these bytes as they are.
    void ScardDoubleSetFeatureBytes(const char* reader, const unsigned char* bytes, unsigned long length);
    // The PINs typed on the keypad, in order, separated by commas (a change takes old and new).
    void ScardDoubleSetKeypad(const char* reader, const char* pins);
    // The key bytes the key query answers, one per poll; afterwards 0x40 (the reader timed out).
    void ScardDoubleSetKeyScript(const char* reader, const unsigned char* keys, unsigned long count);
    // The next finish call answers these bytes instead of the card's status.
    void ScardDoubleSetFinishReply(const char* reader, const unsigned char* bytes, unsigned long length);

    // The control calls made on the reader, one line each: the code in hexadecimal,
    // a blank and the input bytes in hexadecimal. Answers the text's length.
    unsigned long ScardDoubleControlLog(const char* reader, char* buffer, unsigned long size);
    void ScardDoubleClearControlLog(const char* reader);

#ifdef __cplusplus
}
#endif

// The double's own entry points into this part (not exported for tests).
#ifdef SCARD_DOUBLE_INTERNAL
#include <string>
#include <winscard.h>
namespace scarddouble
{
bool CardTransmit(const std::string& reader, const unsigned char* command, unsigned long length,
                  unsigned char* response, DWORD* responseLength);
LONG Control(const std::string& reader, DWORD code, const unsigned char* in, DWORD inLength,
             unsigned char* out, DWORD outSize, DWORD* outLength);
void ResetPinPads();
} // namespace scarddouble
#endif
