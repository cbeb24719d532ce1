// The registry's tree in memory and its text form on disk. Key and value
// names compare without regard to ASCII case and keep the case they were
// created with; subkeys are kept in name order, values in creation order.
// Names and data are bytes as the "A" calls pass them.
//
// Text form (one file for all roots):
//   ZORVANE-REGISTRY 1
//   [HKEY_CURRENT_USER\Software\Example]
//   @=sz:"default text"
//   "Count"=dword:0000002a
//   "Blob"=hex(3):01,02,ff
// Key names escape '%', ']' and bytes outside 0x20..0x7E as %HH; quoted
// texts escape '\' and '"' with a backslash and other such bytes as \xHH.
// sz:/expand_sz: hold texts whose data end in their only NUL; dword: holds
// 4-byte REG_DWORD data; everything else is hex(type):.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace zvplat {

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
bool sameNameNoCase(const std::string& a, const std::string& b);

class RegistryHive {
 public:
  struct Value {
    std::string name;  // "" is the key's default value
    DWORD type = 0;
    std::string data;
  };
  struct Key {
    std::string name;
    std::vector<Value> values;
    std::map<std::string, std::unique_ptr<Key>, NoCaseLess> subkeys;

    Value* findValue(const std::string& valueName);
    Key* findSubkey(const std::string& keyName);
  };

  static const int kRootCount = 4;  // HKCR, HKCU, HKLM, HKU
  static const char* rootName(int root);

  RegistryHive();
  void clear();
  Key& root(int index) { return roots_[index]; }
  // The key at path below a root, or null.
  Key* find(int rootIndex, const std::vector<std::string>& path);

  // Replaces the tree by the text; false (tree cleared) when it is malformed.
  bool parse(const std::string& text);
  std::string serialize() const;

 private:
  Key* parseKeyLine(const std::string& line);

  Key roots_[kRootCount];
};

}  // namespace zvplat
