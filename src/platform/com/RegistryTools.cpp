/*
 * Reads, writes, lists and deletes registry entries, opening the key afresh for each operation and
 * letting a scoped owner close it on every return path. Writers create the key on the way, while
 * readers and the value deletion only open what exists. No handle outlives a call, so deleting a
 * tree works by path: it tests the key, lists its children, removes them recursively and then
 * removes the key itself.
 */
#include "platform/com/RegistryTools.h"

namespace zvcomreg {

namespace {

// Owns one HKEY. Copying is disabled because two owners would close the same handle. Open or
// create once per object: a second success would overwrite the handle without closing it.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  LONG open(HKEY root, const std::string& path, REGSAM access) {
    // An empty path becomes a null subkey name, which opens the root itself.
    return RegOpenKeyExA(root, path.empty() ? nullptr : path.c_str(), 0, access, &key_);
  }
  LONG create(HKEY root, const std::string& path) {
    return RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_,
                           nullptr);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

bool readString(HKEY root, const std::string& path, const char* valueName, std::string& value) {
  Key key;
  if (key.open(root, path, KEY_QUERY_VALUE) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  // The call without a buffer only asks for type and size, so a value that is not text is refused
  // before anything is allocated.
  if (RegQueryValueExA(key.get(), valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  std::string buf(size, '\0');
  if (size != 0 && RegQueryValueExA(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&buf[0]), &size) !=
                       ERROR_SUCCESS)
    return false;
  // Stored text may or may not end in NUL, so the trimming below copes with both: 'a', 'b', NUL
  // arrives with size 3 and leaves "ab".
  buf.resize(size);
  while (!buf.empty() && buf.back() == '\0') buf.pop_back();
  value = buf;
  return true;
}

LONG writeString(HKEY root, const std::string& path, const char* valueName, const char* value) {
  Key key;
  LONG rc = key.create(root, path);
  if (rc != ERROR_SUCCESS || value == nullptr) return rc;
  std::string data(value);
  // REG_SZ data counts its terminating NUL, so "abc" is written with size 4.
  return RegSetValueExA(key.get(), valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>(data.size() + 1));
}

LONG writeDword(HKEY root, const std::string& path, const char* valueName, DWORD value) {
  Key key;
  LONG rc = key.create(root, path);
  if (rc != ERROR_SUCCESS) return rc;
  return RegSetValueExA(key.get(), valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG writeBinary(HKEY root, const std::string& path, const char* valueName, const std::string& bytes) {
  Key key;
  LONG rc = key.create(root, path);
  if (rc != ERROR_SUCCESS) return rc;
  return RegSetValueExA(key.get(), valueName, 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
}

LONG deleteValue(HKEY root, const std::string& path, const char* valueName) {
  Key key;
  LONG rc = key.open(root, path, KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  return RegDeleteValueA(key.get(), valueName);
}

std::vector<std::string> subkeys(HKEY root, const std::string& path) {
  std::vector<std::string> names;
  Key key;
  if (key.open(root, path, KEY_READ) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    // Key names have at most 255 characters, which leaves room for the NUL. The length goes in as
    // buffer size and comes back without the NUL, so it is reset on each pass.
    char name[256];
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  return names;
}

LONG deleteTree(HKEY root, const std::string& path) {
  if (path.empty()) return ERROR_INVALID_PARAMETER;  // never a whole root
  if (!keyExists(root, path)) return ERROR_FILE_NOT_FOUND;
  // Children go first because RegDeleteKeyA refuses a key that has subkeys. Their names are
  // collected before any deletion, since removing keys while enumerating would shift the indexes.
  for (const std::string& child : subkeys(root, path)) {
    LONG rc = deleteTree(root, path + "\\" + child);
    // A child that vanished in the meantime counts as deleted.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
  }
  return RegDeleteKeyA(root, path.c_str());
}

bool keyExists(HKEY root, const std::string& path) {
  Key key;
  return key.open(root, path, KEY_QUERY_VALUE) == ERROR_SUCCESS;
}

bool keyIsEmpty(HKEY root, const std::string& path) {
  Key key;
  if (key.open(root, path, KEY_READ) != ERROR_SUCCESS) return false;
  char name[256];
  DWORD length = sizeof name;
  // Only ERROR_NO_MORE_ITEMS proves emptiness; another result, such as a name too long for the
  // buffer, counts as not empty.
  if (RegEnumKeyExA(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS)
    return false;
  length = sizeof name;
  return RegEnumValueA(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) == ERROR_NO_MORE_ITEMS;
}

}  // namespace zvcomreg
