// Loaded modules (shared objects). A module handle is the address its image
// is mapped at, as on Windows: the same value whether it comes from
// LoadLibraryA, ZvModuleFromAddress or GetModuleHandleA. Each
// LoadLibraryA is matched by one FreeLibrary. Paths are Linux paths.
// A library, once loaded, stays mapped until the process ends (FreeLibrary
// only drops the count): a library carries its own copy of the platform
// layer, whose process-lifetime state and thread-local storage must outlive
// any FreeLibrary.
#pragma once

#include <string>

#include "platform/WinTypes.h"

typedef void (*FARPROC)();

// Loads (or counts once more) the shared object; null with the last error
// ERROR_MOD_NOT_FOUND when it cannot be loaded. A name without a folder is taken from
// the current directory when a file of that name is there, else from the library
// search path.
HMODULE LoadLibraryA(LPCSTR path);
// The dynamic loader's message for this thread's last LoadLibraryA that failed
// ("cannot open shared object file: No such file or directory"); empty when none.
std::string ZvLastLoaderError();
BOOL FreeLibrary(HMODULE module);
// An exported function of the module, or null (ERROR_PROC_NOT_FOUND).
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Only the null name (the main program) is supported.
HMODULE GetModuleHandleA(LPCSTR name);
// The module's full path; null: the main program. Returns the characters
// written without the NUL; a short buffer gets the truncated path with its NUL,
// the return value `size` and ERROR_INSUFFICIENT_BUFFER. 0 for an unknown module.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
// The module whose image holds the address (a function or variable of it).
HMODULE ZvModuleFromAddress(const void* address);

#define ERROR_PROC_NOT_FOUND 127u
