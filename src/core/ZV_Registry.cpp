/*
 * Walks a '/'-separated path from a root key, holding one open handle at a time, and hands the
 * last one to the caller, who releases it through closeKey.
 */
#include "core/ZV_Registry.h"

#include "core/StringBuffer.h"

ZV_Registry::ZV_Registry() : accessMask(KEY_ALL_ACCESS) {}

ZV_Registry::~ZV_Registry() {}

void ZV_Registry::closeKey(HKEY key) {
  if (key == nullptr || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
      key == HKEY_USERS)
    return;
  RegCloseKey(key);
}

HKEY ZV_Registry::openKeyPath(HKEY root, const char* path, bool readOnly, LogBase* log) {
  (void)log;
  if (path == nullptr || *path == '\0') return nullptr;
  const REGSAM access = readOnly ? KEY_READ : accessMask;
  HKEY key = root;
  StringBuffer component;
  const char* p = path;
  while (true) {
    const char* end = p;
    while (*end && *end != '/') ++end;
    // An empty component opens nothing: "A//B" opens A, then B, and "/" alone returns root itself.
    if (end > p) {
      component.clear();
      component.appendN(p, static_cast<int>(end - p));
      HKEY next = nullptr;
      const LONG rc = RegOpenKeyExA(key, component.getString(), 0, access, &next);
      // The parent is closed before rc is looked at, so a failed open leaves no intermediate
      // handle behind; closeKey passes over the predefined roots.
      closeKey(key);
      if (rc != ERROR_SUCCESS) return nullptr;
      key = next;
    }
    if (*end == '\0') break;
    p = end + 1;
  }
  return key;
}

HKEY ZV_Registry::openLocalMachineKey(const char* path, bool readOnly, LogBase* log) {
  return openKeyPath(HKEY_LOCAL_MACHINE, path, readOnly, log);
}

HKEY ZV_Registry::openCurrentUserKey(const char* path, bool readOnly, LogBase* log) {
  return openKeyPath(HKEY_CURRENT_USER, path, readOnly, log);
}
