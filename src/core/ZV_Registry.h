// Opens registry keys given as '/'-separated paths, one component at a time.
#pragma once

#include "platform/WinRegistry.h"

class LogBase;

class ZV_Registry {
 public:
  ZV_Registry();
  virtual ~ZV_Registry();

  // RegCloseKey, except for the predefined roots, which are never closed.
  void closeKey(HKEY key);
  // The key below root named by path; 0 on failure. Empty components are
  // skipped; read-only opens use KEY_READ, others the object's access mask.
  HKEY openKeyPath(HKEY root, const char* path, bool readOnly, LogBase* log);
  HKEY openLocalMachineKey(const char* path, bool readOnly, LogBase* log);
  HKEY openCurrentUserKey(const char* path, bool readOnly, LogBase* log);

 private:
  REGSAM accessMask;
};
