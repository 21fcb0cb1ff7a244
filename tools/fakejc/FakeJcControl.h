/* The fake Java Card support library's control entries, twin of the fake
   PKCS#11 module's: a test opens the library file with dlopen (the same file
   the code under test loads) and scripts the table's version, each entry's
   result and answer, and reads the call log. Safe to call from any thread. */
#ifndef DUNVALE_FAKEJC_CONTROL_H
#define DUNVALE_FAKEJC_CONTROL_H

#include <stddef.h>
#include <stdint.h>

/* clang-format off */
#ifdef __cplusplus
extern "C" {
#endif

/* Version 8, every entry answering 0 with its default answer, an empty log. */
void FakeJc_Reset(void);

/* The version the table reports. */
void FakeJc_SetVersion(uint32_t version);

/* Every later call of `entry` ("JC_IsAJavaCard", "JC_GetCardInfo", "JC_GetCardKey",
   "JC_TerminateCurrentApp", "JC_GetAppletInfo") answers `rv` and changes nothing;
   0 takes the script away. */
void FakeJc_SetResult(const char* entry, long rv);

/* Only the n-th call of `entry` from now answers `rv` (n = 1: the next one). */
void FakeJc_FailCall(const char* entry, unsigned n, long rv);

/* The flag bytes JC_IsAJavaCard writes (into the pointers that are not null). */
void FakeJc_SetJavaCard(unsigned char isJavaCard, unsigned char isInitialized);

/* The bytes an entry answers: "JC_GetCardInfo", "JC_GetCardKey", or
   "JC_GetAppletInfo" with `type` 0 (the applet version; none, the default,
   answers "not supported"), 1 (the counter) or 2 (the capability encoding,
   whose address the entry hands out). */
void FakeJc_SetAnswer(const char* entry, uint32_t type, const void* bytes, size_t length);

/* Type 2 answers a null address (`nullAddress`), and, when `length` is not
   negative, reports that length in place of the encoding's. Type 1 reports
   `counterLength` (when not negative) on both its calls whatever it wrote. */
void FakeJc_SetAppletInfoFaults(int nullAddress, long long length, long long counterLength);

/* One line a call, with the reader name and the flag bytes as they arrived:
   "JC_IsAJavaCard(reader=R, isJavaCard=1, isInitialized=null) -> 0x0". */
size_t FakeJc_CallLog(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif
/* clang-format on */
#endif
