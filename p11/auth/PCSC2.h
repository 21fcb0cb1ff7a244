// The PC/SC part 10 pin-pad driver: the reader's features, the CCID PIN
// verification and modification structures around the command the card family
// wants protected, and the direct (one control call) and conversation (start,
// poll the keys, finish) variants, while the dialog library shows progress.
#pragma once

#include <cstdint>

#include "BinString.h"
#include "PinInfo.h"
#include "SCardHandle.h"

enum PCSC2Feature
{
    FEATURE_VERIFY_PIN_START = 1,
    FEATURE_VERIFY_PIN_FINISH = 2,
    FEATURE_MODIFY_PIN_START = 3,
    FEATURE_MODIFY_PIN_FINISH = 4,
    FEATURE_GET_KEY_PRESSED = 5,
    FEATURE_VERIFY_PIN_DIRECT = 6,
    FEATURE_MODIFY_PIN_DIRECT = 7,
    FEATURE_MKT_READER_DIRECT = 8,
    FEATURE_MKT_UNIVERSAL = 9,
    FEATURE_IFD_PIN_PROP = 10,
    FEATURE_HOST_ABORT = 11,
    PCSC2_FEATURES = 16,
};

const unsigned long CM_IOCTL_GET_FEATURE_REQUEST = 0x42000D48;

// The feature's name, or its tag as two hexadecimal digits.
const char* featurestr(unsigned tag);

long PCSC2GetFeatures(CSCardHandle& handle, unsigned long* features, unsigned long count);
// Whether the reader is a part 10 pin pad; remembered per reader and card handle.
bool PCSC2DetectFeatures(const CBinString& readerName, CSCardHandle& handle);
// Drops what detection remembers (all readers for an empty name).
void PCSC2ForgetReader(const CBinString& readerName);

bool LoadPCSC2();
void UnloadPCSC2();
long PCSC2InitPin(CSCardHandle& handle, struct_pin_info* info, const unsigned char* command,
                  unsigned long length, unsigned short& statusWord);
long PCSC2VerifyPin(CSCardHandle& handle, struct_pin_info* info, const unsigned char* command,
                    unsigned long length, unsigned short& statusWord);
long PCSC2ChangePin(CSCardHandle& handle, struct_pin_info* info, const unsigned char* command,
                    unsigned long length, unsigned short& statusWord);

// The structures as sent (exposed for their tests).
CBinString PCSC2VerifyStructure(const struct_pin_info& info, const unsigned char* command,
                                unsigned long length);
CBinString PCSC2ModifyStructure(const struct_pin_info& info, const unsigned char* command,
                                unsigned long length);
