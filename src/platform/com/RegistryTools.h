// Registry helpers of the COM layer, over the Win32 registry calls.
// Paths are relative to a root; texts are REG_SZ without their NUL.
#pragma once

#include <string>
#include <vector>

#include "platform/WinRegistry.h"

namespace zvcomreg {

// REG_SZ or REG_EXPAND_SZ value (null/"" name: the default value).
bool readString(HKEY root, const std::string& path, const char* valueName, std::string& value);
// Creates the key as needed; a null value only creates the key. Win32 error code.
LONG writeString(HKEY root, const std::string& path, const char* valueName, const char* value);
LONG writeDword(HKEY root, const std::string& path, const char* valueName, DWORD value);
LONG writeBinary(HKEY root, const std::string& path, const char* valueName, const std::string& bytes);
LONG deleteValue(HKEY root, const std::string& path, const char* valueName);
// The key with everything under it; ERROR_FILE_NOT_FOUND when absent.
LONG deleteTree(HKEY root, const std::string& path);
bool keyExists(HKEY root, const std::string& path);
// No values and no subkeys (false for a missing key).
bool keyIsEmpty(HKEY root, const std::string& path);
std::vector<std::string> subkeys(HKEY root, const std::string& path);

}  // namespace zvcomreg
