// The operating-system version record; the file functions ask it whether the
// system is an old one that only has the ANSI calls.
#pragma once

#include "platform/WinSystem.h"

class WindowsVersion {
 public:
  WindowsVersion();
  virtual ~WindowsVersion();

  bool isMajorVersion4() const { return info.dwMajorVersion == 4; }

 private:
  OSVERSIONINFOA info;
};
