// Hex texts for passing bytes to and from the Python oracle.
#pragma once

#include <cstddef>
#include <string>

namespace hextext {

// Writes two lower-case digits per byte, high half first: 0x4F becomes "4f".
inline std::string toHex(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
inline std::string toHex(const std::string& s) { return toHex(s.data(), s.size()); }

// Setting bit 0x20 folds 'F' onto 'f', so both cases are read: "4F" gives 4 * 16 + 15 = 79. Input
// must be hex digits; an odd last digit is ignored.
inline std::string fromHex(const std::string& hex) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1]));
  return out;
}

}  // namespace hextext
