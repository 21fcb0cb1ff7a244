/* The C interface of libdunvalejc, the Java Card support library: card
   recognition, applet installation and recycling over PC/SC, and one-time
   secure channels (GlobalPlatform SCP02) whose commands the caller sends
   itself. Every entry but JC_ReleaseSecureChannelContext answers 0 on success
   or one of the JC_E_ codes; a reader name is the PC/SC name. */
#ifndef DUNVALE_JAVACARDSUPPORT_H
#define DUNVALE_JAVACARDSUPPORT_H

#include <stdint.h>

#define JC_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C"
{
#endif

#define JC_OK 0L
#define JC_E_NOT_A_JAVACARD 0x80002001L
#define JC_E_ARGUMENTS 0x80002002L
#define JC_E_NOT_SUPPORTED 0x80002003L
#define JC_E_READER 0x80002004L       /* the reader or the resource manager failed */
#define JC_E_CARD_REFUSED 0x80002005L /* the card answered with an error status word */
#define JC_E_BUFFER_TOO_SMALL 0x80002006L
#define JC_E_NO_KEYS 0x80002007L         /* no static keys for this card in the registry */
#define JC_E_CARD_CRYPTOGRAM 0x80002008L /* the card did not prove it holds the keys */
#define JC_E_CONTEXT 0x80002009L         /* unknown context, or one in the wrong state */

/* Version of the function table: the desktop program recycles cards only with 6 or more and asks
   for applet information only with 8 or more. */
#define JC_FUNCTION_LIST_VERSION 8

/* JC_GetAppletInfo types. */
#define JC_APPLET_INFO_VERSION 0         /* four bytes: the applet's version */
#define JC_APPLET_INFO_RECYCLE_COUNTER 1 /* two bytes: recycles used, limit */
#define JC_APPLET_INFO_CAPABILITIES 2    /* the address of a DER BIT STRING, in an 8-byte buffer */

    /* Recognition and installation. */
    JC_EXPORT long JC_IsAJavaCard(const char* reader, unsigned char* isJavaCard,
                                  unsigned char* appletInitialized);
    /* buffer null: only the length. */
    JC_EXPORT long JC_GetCardInfo(const char* reader, char* buffer, uint32_t* length);
    /* Writes 8 bytes, the card type first. A card that names no model is named by its
       entry among the registry's known Java Cards, when it has one. */
    JC_EXPORT long JC_GetCardModelString(const char* reader, unsigned char* model);
    JC_EXPORT long JC_InitCard(const char* reader, unsigned long, unsigned long, unsigned long);
    JC_EXPORT long JC_InitCardApp(const char* reader, uint32_t appletType, unsigned long, unsigned long,
                                  unsigned long);
    JC_EXPORT long JC_ReinstallCardApp(const char* reader, unsigned long, unsigned long, unsigned long);
    JC_EXPORT long JC_WriteKeySet(const char* reader, unsigned char keyVersion, unsigned char keyIndex,
                                  const unsigned char* keys, unsigned long length, const unsigned char* check,
                                  unsigned char replace);
    /* The bytes that name the card's registry entry; length: room in, length out. */
    JC_EXPORT long JC_GetCardKey(const char* reader, unsigned char* buffer, uint32_t* length);
    JC_EXPORT long JC_SetCardStatus(const char* reader, uint32_t status);
    JC_EXPORT long JC_InitCardAppEx(const char* reader, uint32_t appletType, unsigned long, unsigned long,
                                    unsigned long, unsigned char, unsigned char, unsigned long);
    /* Ends the current applet (recycling) and leaves the card reset; refused at the recycle limit. */
    JC_EXPORT long JC_TerminateCurrentApp(const char* reader);
    /* length: room in, length of the answer out; buffer null with length 0 asks for the length. */
    JC_EXPORT long JC_GetAppletInfo(const char* reader, uint32_t type, void* buffer, uint32_t* length);

    /* Secure channels. A context lives until it is released or until 16 newer ones were acquired. */
    JC_EXPORT long JC_AcquireSecureChannelContextEx(const char* reader, unsigned long, uint64_t* context);
    JC_EXPORT long JC_AcquireSecureChannelContextEx1(uint64_t* context);
    JC_EXPORT void JC_ReleaseSecureChannelContext(uint64_t context);
    /* Commands are whole (CLA INS P1 P2 Lc data) and written into command, capacity bytes long.
       keyVersion 0 is the card's default key set; the challenge is 8 bytes. cardData are
       the card's 4-byte GET DATA 01 03 answer followed by its 10-byte GET DATA 01 01 answer. */
    JC_EXPORT long JC_ConstructInitUpdate(uint64_t context, unsigned char keyVersion,
                                          unsigned long challengeLength, const unsigned char* hostChallenge,
                                          unsigned long capacity, uint64_t* length, unsigned char* command,
                                          unsigned long cardDataLength, const unsigned char* cardData);
    JC_EXPORT long JC_ConstructExtAuth(uint64_t context, unsigned char keyVersion,
                                       unsigned long challengeLength, const unsigned char* hostChallenge,
                                       unsigned long answerLength, const unsigned char* answer,
                                       unsigned long capacity, uint64_t* length, unsigned char* command);
    JC_EXPORT long JC_Wrap(uint64_t context, unsigned long length, const unsigned char* command,
                           unsigned long capacity, uint64_t* wrappedLength, unsigned char* wrapped);
    JC_EXPORT long JC_Transmit(uint64_t context, const unsigned char* command, unsigned long length,
                               unsigned char* response, unsigned long capacity, uint64_t* responseLength);

    /* The desktop program reaches the library through this table only. */
    typedef struct JC_FunctionList
    {
        uint32_t version;
        uint32_t reserved;
        long (*IsAJavaCard)(const char*, unsigned char*, unsigned char*);
        long (*GetCardInfo)(const char*, char*, uint32_t*);
        long (*GetCardModelString)(const char*, unsigned char*);
        long (*InitCard)(const char*, unsigned long, unsigned long, unsigned long);
        long (*InitCardApp)(const char*, uint32_t, unsigned long, unsigned long, unsigned long);
        long (*ReinstallCardApp)(const char*, unsigned long, unsigned long, unsigned long);
        long (*WriteKeySet)(const char*, unsigned char, unsigned char, const unsigned char*, unsigned long,
                            const unsigned char*, unsigned char);
        long (*Unused64)(void);
        long (*GetCardKey)(const char*, unsigned char*, uint32_t*);
        long (*Unused80)(void);
        long (*SetCardStatus)(const char*, uint32_t);
        long (*AcquireSecureChannelContextEx)(const char*, unsigned long, uint64_t*);
        void (*ReleaseSecureChannelContext)(uint64_t);
        long (*Transmit)(uint64_t, const unsigned char*, unsigned long, unsigned char*, unsigned long,
                         uint64_t*);
        long (*InitCardAppEx)(const char*, uint32_t, unsigned long, unsigned long, unsigned long,
                              unsigned char, unsigned char, unsigned long);
        long (*TerminateCurrentApp)(const char*);
        long (*AcquireSecureChannelContextEx1)(uint64_t*);
        long (*ConstructInitUpdate)(uint64_t, unsigned char, unsigned long, const unsigned char*,
                                    unsigned long, uint64_t*, unsigned char*, unsigned long,
                                    const unsigned char*);
        long (*ConstructExtAuth)(uint64_t, unsigned char, unsigned long, const unsigned char*, unsigned long,
                                 const unsigned char*, unsigned long, uint64_t*, unsigned char*);
        long (*Wrap)(uint64_t, unsigned long, const unsigned char*, unsigned long, uint64_t*, unsigned char*);
        long (*GetAppletInfo)(const char*, uint32_t, void*, uint32_t*);
    } JC_FunctionList;

    JC_EXPORT const JC_FunctionList* JC_GetFunctionList(void);

#ifdef __cplusplus
}
#endif

#endif
