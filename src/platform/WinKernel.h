// Win32 kernel base: last error, message texts, tick count, sleep, critical
// sections, interlocked counters, code-page settings, heap and the C run-time's rand.
#pragma once

#include <string>

#include "platform/WinTypes.h"

// ---- last error ----
DWORD GetLastError();
void SetLastError(DWORD code);
// Maps a POSIX errno value to the Win32 error code the layer reports.
DWORD ZvWin32FromErrno(int err);
// Sets the thread's last error from errno and returns it.
DWORD ZvSetLastErrorFromErrno(int err);
// Sets the last error together with the errno it stands for (SetLastError clears it).
void ZvSetLastErrorWithErrno(DWORD code, int err);
// The errno behind the thread's last error, 0 when the error did not come from the system.
int ZvLastErrno();
// The system's words for the thread's last error: its errno's text ("No such file or
// directory", "Is a directory") when there is one, else the message text of the code.
std::string ZvLastErrorReason();

// ---- message texts ----
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

// FROM_SYSTEM only: writes the English text of messageId ("text.\r\n") into
// buffer (or, with ALLOCATE_BUFFER, into a LocalAlloc block stored at *(LPSTR*)buffer).
// Returns the number of characters written without the NUL, 0 for an unknown code.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments);
HANDLE LocalAlloc(UINT flags, SIZE_T bytes);
HANDLE LocalFree(HANDLE mem);
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// ---- time ----
// Milliseconds since an arbitrary start, wrapping at 2^32 (about 49.7 days).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD ms);

// ---- critical sections (recursive) ----
struct CRITICAL_SECTION {
  alignas(16) unsigned char opaque[64];
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// ---- interlocked counters ----
LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);
LONG InterlockedExchange(volatile LONG* p, LONG value);
LONG InterlockedExchangeAdd(volatile LONG* p, LONG value);
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand);

// ---- code pages (from ZORVANE_ACP, default 1252, and ZORVANE_OEMCP, default 437) ----
UINT GetACP();
UINT GetOEMCP();
// The process's environment. Get returns the length without the NUL, or 0 with
// ERROR_ENVVAR_NOT_FOUND; a short buffer gets nothing and the size it needs (with the
// NUL). Set with a null value removes the variable.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
#define ERROR_ENVVAR_NOT_FOUND 203u

// ---- heap: allocation yields null on exhaustion, never throws ----
#define HEAP_ZERO_MEMORY 0x00000008u
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem);
// Zeroes memory in a way the compiler may not drop (keys, key schedules).
PVOID SecureZeroMemory(PVOID ptr, SIZE_T count);

// ---- C run-time rand: the classic 15-bit generator, seed per thread ----
#define CRT_RAND_MAX 0x7FFF
int crt_rand();
void crt_srand(unsigned int seed);
