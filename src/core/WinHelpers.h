// Small helpers over the Win32 interfaces: 64-bit values kept as two halves,
// decimal text of 64-bit numbers, thin wrappers over single calls, the user
// and computer names and the CryptoAPI provider for random bytes.
#pragma once

#include "core/TextFunctions.h"
#include "platform/WinCrypt.h"
#include "platform/WinHandle.h"
#include "platform/WinRegistry.h"
#include "platform/WinTypes.h"

class StringBuffer;

// ---- 64-bit values ----
uint64_t makeInt64(uint32_t low, uint32_t high);
void splitInt64(uint64_t value, uint32_t* low, uint32_t* high);
bool isAbove32Bits(uint64_t value);
// 0xFFFFFFFF for values of 2^32 and more.
uint32_t clampToU32(uint64_t value);

// Optional white space, optional sign, decimal digits up to the first other
// character. Values beyond the 64-bit range saturate.
int64_t textToInt64(const char* text);
// Writes the value as NUL-terminated text (66 bytes are enough) and returns out.
// Radix 10 writes negative values with '-'; other radices write the value's
// unsigned bits. Digits above 9 are 'a' onwards. A radix outside 2..36 writes "".
char* int64ToText(int64_t value, char* out, uint32_t radix);
void appendInt64Decimal(int64_t value, StringBuffer& out);

// ---- thin wrappers: one Win32 call each, arguments and result unchanged ----
LONG regOpenKey(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG regCreateKey(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                  LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
BOOL ansiDeleteFile(LPCSTR name);
DWORD ansiGetFileAttributes(LPCSTR name);
DWORD ansiFormatMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                        void* arguments);
DWORD ansiGetTempPath(DWORD length, LPSTR buffer);
BOOL ansiSetFileAttributes(LPCSTR name, DWORD attributes);
BOOL ansiCryptAcquireContext(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType,
                             DWORD flags);
HANDLE ansiCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                      DWORD flagsAndAttributes, HANDLE templateFile);

// ---- names and provider ----
// The calling thread's user name, appended (nothing when the call fails).
void getUserName(StringBuffer& out);
void getComputerName(StringBuffer& out);
// A verify-context provider of the base RSA type; 0 when none can be had. The
// caller releases it with CryptReleaseContext.
HCRYPTPROV acquireCryptProvider();
