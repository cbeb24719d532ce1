/*
 * Zeroes the version record and sets its size, which GetVersionExA requires beforehand.
 */
#include "core/WindowsVersion.h"

#include <cstring>

WindowsVersion::WindowsVersion() {
  std::memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  GetVersionExA(&info);
}

WindowsVersion::~WindowsVersion() {}
