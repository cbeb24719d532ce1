#include "platform/RegistryHive.h"

#include <cstdio>
#include <cstring>

namespace zvplat {

namespace {

const char* const kHeader = "ZORVANE-REGISTRY 1";
const char* const kRootNames[RegistryHive::kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",
                                                          "HKEY_LOCAL_MACHINE", "HKEY_USERS"};

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

const char kHex[] = "0123456789abcdef";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool plain(unsigned char c) { return c >= 0x20 && c < 0x7F; }

void appendKeyName(std::string& out, const std::string& name) {
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!plain(c) || c == '%' || c == ']' || c == '\\') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

void appendQuoted(std::string& out, const std::string& text) {
  out.push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (!plain(c)) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// A text whose data end in their only NUL is written as a quoted string.
bool isPlainText(const std::string& data) {
  return !data.empty() && data.back() == '\0' && data.find('\0') == data.size() - 1;
}

void appendValue(std::string& out, const RegistryHive::Value& v) {
  if (v.name.empty())
    out.push_back('@');
  else
    appendQuoted(out, v.name);
  out.push_back('=');
  if ((v.type == 1 || v.type == 2) && isPlainText(v.data)) {
    out += v.type == 1 ? "sz:" : "expand_sz:";
    appendQuoted(out, v.data.substr(0, v.data.size() - 1));
  } else if (v.type == 4 && v.data.size() == 4) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(v.data.data());
    unsigned long n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<unsigned long>(b[3]) << 24);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08lx", n);
    out += buf;
  } else {
    out += "hex(" + std::to_string(v.type) + "):";
    for (size_t i = 0; i < v.data.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(v.data[i]);
      if (i > 0) out.push_back(',');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out += "\n";
}

void appendKey(std::string& out, const RegistryHive::Key& key, const std::string& path, bool isRoot) {
  if (!isRoot || !key.values.empty()) {
    out += "\n[" + path + "]\n";
    for (const RegistryHive::Value& v : key.values) appendValue(out, v);
  }
  for (const auto& sub : key.subkeys) {
    std::string child = path + "\\";
    appendKeyName(child, sub.second->name);
    appendKey(out, *sub.second, child, false);
  }
}

// ---- parsing ----

class LineParser {
 public:
  explicit LineParser(const std::string& line) : s_(line) {}

  bool atEnd() const { return i_ >= s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool takeWord(const char* w) {
    size_t n = std::strlen(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }

  bool quoted(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == '\\' || e == '"') {
        out.push_back(e);
      } else if (e == 'x' && i_ + 2 <= s_.size() && hexDigit(s_[i_]) >= 0 && hexDigit(s_[i_ + 1]) >= 0) {
        out.push_back(static_cast<char>(hexDigit(s_[i_]) * 16 + hexDigit(s_[i_ + 1])));
        i_ += 2;
      } else {
        return false;
      }
    }
    return false;
  }

  bool number(unsigned long& n, int base, size_t maxDigits) {
    size_t start = i_;
    n = 0;
    while (i_ < s_.size() && i_ - start < maxDigits) {
      int d = hexDigit(s_[i_]);
      if (d < 0 || d >= base) break;
      n = n * base + d;
      ++i_;
    }
    return i_ > start;
  }

  bool hexBytes(std::string& out) {
    out.clear();
    if (atEnd()) return true;
    for (;;) {
      if (i_ + 2 > s_.size() || hexDigit(s_[i_]) < 0 || hexDigit(s_[i_ + 1]) < 0) return false;
      out.push_back(static_cast<char>(hexDigit(s_[i_]) * 16 + hexDigit(s_[i_ + 1])));
      i_ += 2;
      if (atEnd()) return true;
      if (!take(',')) return false;
    }
  }

 private:
  const std::string& s_;
  size_t i_ = 0;
};

bool decodeKeyName(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int a = hexDigit(in[i + 1]), b = hexDigit(in[i + 2]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return !out.empty();
}

bool parseValue(const std::string& line, RegistryHive::Value& v) {
  LineParser p(line);
  v = RegistryHive::Value();
  if (!p.take('@') && !p.quoted(v.name)) return false;
  if (v.name.empty() && line[0] == '"') return false;  // the default value is written @
  if (!p.take('=')) return false;
  std::string text;
  bool sz = p.takeWord("sz:");
  if (sz || p.takeWord("expand_sz:")) {
    v.type = sz ? 1 : 2;
    if (!p.quoted(text) || !p.atEnd()) return false;
    v.data = text;
    v.data.push_back('\0');
    return true;
  }
  if (p.takeWord("dword:")) {
    unsigned long n;
    if (!p.number(n, 16, 8) || !p.atEnd()) return false;
    v.type = 4;
    for (int k = 0; k < 4; ++k) v.data.push_back(static_cast<char>((n >> (8 * k)) & 0xFF));
    return true;
  }
  if (p.takeWord("hex(")) {
    unsigned long type;
    if (!p.number(type, 10, 10) || type > 0xFFFFFFFFul || !p.take(')') || !p.take(':')) return false;
    v.type = static_cast<DWORD>(type);
    return p.hexBytes(v.data);
  }
  return false;
}

}  // namespace

bool NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(upper(a[i]));
    unsigned char y = static_cast<unsigned char>(upper(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool sameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

RegistryHive::Value* RegistryHive::Key::findValue(const std::string& valueName) {
  for (Value& v : values)
    if (sameNameNoCase(v.name, valueName)) return &v;
  return nullptr;
}

RegistryHive::Key* RegistryHive::Key::findSubkey(const std::string& keyName) {
  auto it = subkeys.find(keyName);
  return it == subkeys.end() ? nullptr : it->second.get();
}

const char* RegistryHive::rootName(int root) { return kRootNames[root]; }

RegistryHive::RegistryHive() { clear(); }

void RegistryHive::clear() {
  for (int i = 0; i < kRootCount; ++i) {
    roots_[i].values.clear();
    roots_[i].subkeys.clear();
    roots_[i].name = kRootNames[i];
  }
}

RegistryHive::Key* RegistryHive::find(int rootIndex, const std::vector<std::string>& path) {
  Key* k = &roots_[rootIndex];
  for (const std::string& part : path) {
    k = k->findSubkey(part);
    if (k == nullptr) return nullptr;
  }
  return k;
}

std::string RegistryHive::serialize() const {
  std::string out = kHeader;
  out += "\n";
  for (int i = 0; i < kRootCount; ++i) appendKey(out, roots_[i], kRootNames[i], true);
  return out;
}

bool RegistryHive::parse(const std::string& text) {
  clear();
  Key* current = nullptr;
  bool sawHeader = false;
  bool failed = false;
  size_t pos = 0;
  while (!failed && pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (!sawHeader) {
      sawHeader = line == kHeader;
      failed = !sawHeader;
    } else if (line[0] == '[') {
      current = parseKeyLine(line);
      failed = current == nullptr;
    } else {
      Value v;
      failed = current == nullptr || !parseValue(line, v);
      if (failed) break;
      if (Value* old = current->findValue(v.name))
        *old = v;
      else
        current->values.push_back(v);
    }
  }
  // An empty file is an empty registry; anything else needs the header.
  bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  if (failed || (!sawHeader && !blank)) {
    clear();
    return false;
  }
  return true;
}

RegistryHive::Key* RegistryHive::parseKeyLine(const std::string& line) {
  if (line.size() < 2 || line.back() != ']') return nullptr;
  std::string path = line.substr(1, line.size() - 2);
  size_t sep = path.find('\\');
  std::string rootText = path.substr(0, sep);
  Key* current = nullptr;
  for (int i = 0; i < kRootCount; ++i)
    if (rootText == kRootNames[i]) current = &roots_[i];
  while (current != nullptr && sep != std::string::npos) {
    size_t next = path.find('\\', sep + 1);
    std::string name;
    if (!decodeKeyName(path.substr(sep + 1, next == std::string::npos ? std::string::npos : next - sep - 1), name))
      return nullptr;
    Key* child = current->findSubkey(name);
    if (child == nullptr) {
      auto made = std::make_unique<Key>();
      made->name = name;
      child = made.get();
      current->subkeys.emplace(name, std::move(made));
    }
    current = child;
    sep = next;
  }
  return current;
}

}  // namespace zvplat
