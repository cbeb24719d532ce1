// Win32 file calls over POSIX. Names: '\' and '/' both separate components,
// the long-path prefix "\\?\" is accepted, drive-letter and UNC names report
// ERROR_PATH_NOT_FOUND (there are no drives or shares). The "A" calls take
// names in the ANSI code page (GetACP), the "W" calls UTF-16; names on disk
// are UTF-8. Paths handed back use '\'.
#pragma once

#include "platform/WinHandle.h"
#include "platform/WinTime.h"
#include "platform/WinTypes.h"

// ---- access, sharing, creation ----
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

// Recorded but not enforced: Linux has no share modes (see TestSeams.h).
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u  // needed to open a directory
// The name itself is opened, never the target of a symbolic link there: with a
// link at the name the open fails (ERROR_CANT_ACCESS_FILE).
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

// ---- positions and sizes ----
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
typedef LONG* PLONG;

// Only synchronous I/O is offered; a non-null OVERLAPPED is refused.
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

// ---- opening ----
// Dispositions as on Windows: CREATE_NEW refuses an existing name (also a
// symbolic link); CREATE_ALWAYS and OPEN_ALWAYS leave ERROR_ALREADY_EXISTS as
// the last error when the file was there. A file without write permission
// for its owner counts as read-only: opening it for writing or truncating
// gives ERROR_ACCESS_DENIED, also for root. A directory opens only with
// FILE_FLAG_BACKUP_SEMANTICS. The template handle is ignored. A file created with
// FILE_ATTRIBUTE_TEMPORARY is readable and writable by its owner only.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// ---- reading and writing (synchronous; partial transfers and EINTR are retried) ----
// ReadFile reads until `toRead` bytes or the end of the file: TRUE with 0 at
// the end. WriteFile writes everything or fails, reporting what it wrote.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);

// distanceHigh null: a signed 32-bit move; otherwise the two halves form a
// 64-bit distance and receive the new position's high half. A result of
// INVALID_SET_FILE_POINTER is a failure only when GetLastError() != 0.
DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method);
// Low half returned, high half in *sizeHigh; INVALID_FILE_SIZE is a failure
// only when GetLastError() != 0.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// The file ends at the current file pointer (shortened or extended with zeros).
BOOL SetEndOfFile(HANDLE file);
// Creation time is the birth time where the file system keeps one.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
// Creation time cannot be set and is ignored; null, zero or all-ones times
// are left unchanged.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// ---- names ----
// Directories report FILE_ATTRIBUTE_DIRECTORY, files FILE_ATTRIBUTE_ARCHIVE,
// with FILE_ATTRIBUTE_READONLY when the owner may not write.
DWORD GetFileAttributesA(LPCSTR name);
DWORD GetFileAttributesW(LPCWSTR name);
// Only FILE_ATTRIBUTE_READONLY has an effect (on files): set removes every
// write permission, clear gives the owner write permission.
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
// A directory or a read-only file is not deleted (ERROR_ACCESS_DENIED).
BOOL DeleteFileA(LPCSTR name);
BOOL DeleteFileW(LPCWSTR name);
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
// Renames a file within one file system in one step. With MOVEFILE_REPLACE_EXISTING a
// file at the new name is replaced (a symbolic link there is itself replaced, never
// followed); without it an existing new name gives ERROR_ALREADY_EXISTS. A directory
// at the new name is not replaced (ERROR_ACCESS_DENIED).
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags);
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security);
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security);

// ---- paths (results in Windows form; lengths as on Windows: the length
// without the NUL on success, the size needed with the NUL when the buffer
// is too small, 0 on failure) ----
DWORD GetFullPathNameA(LPCSTR name, DWORD bufferLength, LPSTR buffer, LPSTR* filePart);
DWORD GetFullPathNameW(LPCWSTR name, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
// TMPDIR when it is an absolute path, else /tmp; always ends in '\'.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
