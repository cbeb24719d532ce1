// Kernel handles shared by files and threads: one CloseHandle for both.
#pragma once

#include "platform/WinTypes.h"

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Closes a file or thread handle. A thread keeps running after its handle is
// closed. FALSE with ERROR_INVALID_HANDLE for anything not open.
BOOL CloseHandle(HANDLE handle);
