// User, computer and system version as Win32 reports them.
#pragma once

#include "platform/WinTypes.h"

#define UNLEN 256
#define MAX_COMPUTERNAME_LENGTH 15
#define VER_PLATFORM_WIN32_NT 2u

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;  // must be sizeof(OSVERSIONINFOA), 148
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA layout");

// The effective user's login name (ANSI). *size: in, the buffer's characters;
// out, the characters written with the NUL, or the size needed with the NUL
// (ERROR_INSUFFICIENT_BUFFER).
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);
// The host name's first label in upper case, at most 15 characters, as a
// NetBIOS name. *size: in, the buffer's characters; out, the characters
// written without the NUL, or the size needed with the NUL (ERROR_BUFFER_OVERFLOW).
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);
// A fixed NT system: 6.1 build 7601, VER_PLATFORM_WIN32_NT, "Service Pack 1".
BOOL GetVersionExA(LPOSVERSIONINFOA info);
