// Run-time binding of the outside Java Card support library "libdunvalejc.so.3.5":
// card recognition, the model string, applet installation and one-time secure
// channels. Its results are 0 on success; a reader name is the PC/SC name.
#pragma once

#include <cstdint>

namespace jclib
{
typedef long (*JC_IsAJavaCard_t)(const char* reader, unsigned char* isJavaCard, unsigned char* appletPresent);
// Writes 8 bytes.
typedef long (*JC_GetCardModelString_t)(const char* reader, unsigned char* model);
typedef long (*JC_InitCardApp_t)(const char* reader, uint32_t appletType, unsigned long, unsigned long,
                                 unsigned long);
typedef long (*JC_ReinstallCardApp_t)(const char* reader, unsigned long, unsigned long, unsigned long);
typedef long (*JC_AcquireSecureChannelContextEx1_t)(uint64_t* context);
// Builds INITIALIZE UPDATE (CLA INS P1 P2 Lc data) for the card described by cardData.
typedef long (*JC_ConstructInitUpdate_t)(uint64_t context, unsigned char keyVersion,
                                         unsigned long challengeLength, const unsigned char* hostChallenge,
                                         unsigned long capacity, uint64_t* length, unsigned char* command,
                                         unsigned long cardDataLength, const unsigned char* cardData);
// Checks the card's answer to INITIALIZE UPDATE and builds EXTERNAL AUTHENTICATE.
typedef long (*JC_ConstructExtAuth_t)(uint64_t context, unsigned char keyVersion,
                                      unsigned long challengeLength, const unsigned char* hostChallenge,
                                      unsigned long answerLength, const unsigned char* answer,
                                      unsigned long capacity, uint64_t* length, unsigned char* command);
// Wraps one whole plain command (CLA INS P1 P2 Lc data) for the open channel.
typedef long (*JC_Wrap_t)(uint64_t context, unsigned long length, const unsigned char* command,
                          unsigned long capacity, uint64_t* wrappedLength, unsigned char* wrapped);

// Null while the library is not loaded. A caller reads them only between its
// own successful Load and its Unload.
extern JC_IsAJavaCard_t JC_IsAJavaCard;
extern JC_GetCardModelString_t JC_GetCardModelString;
extern JC_InitCardApp_t JC_InitCardApp;
extern JC_ReinstallCardApp_t JC_ReinstallCardApp;
extern JC_AcquireSecureChannelContextEx1_t JC_AcquireSecureChannelContextEx1;
extern JC_ConstructInitUpdate_t JC_ConstructInitUpdate;
extern JC_ConstructExtAuth_t JC_ConstructExtAuth;
extern JC_Wrap_t JC_Wrap;

extern const char* const JavaCardLibraryFileName;

// True when the library is held: loaded now or already, with the four
// recognition and installation entries (the secure-channel ones may be
// missing). Each true answer is one use, ended by one Unload. Uses of other
// threads keep the library loaded until the last one ends.
bool LoadJavaCardHandlingLibrary();
// Ends one use; with the last one the entries are cleared and the library is
// closed, unless a secure channel asked to keep it.
void UnloadJavaCardHandlingLibrary();
// After a successful secure transmission: the library stays loaded until the
// token library is unloaded.
void KeepJavaCardHandlingLibrary();
// Clears the entries and closes the library whatever the uses: when the token
// library is unloaded, and between tests.
void FinalizeJavaCardHandlingLibrary();
} // namespace jclib
