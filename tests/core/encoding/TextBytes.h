// Byte-string helpers shared by the encoding tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/encoding/ConvertState.h"
#include "core/encoding/EncodingUtf8.h"
#include "core/encoding/Utf16.h"
#include "support/Subprocess.h"

namespace enctest {

inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

inline std::string str(DataBuffer& b) {
  return b.getSize() == 0 ? std::string()
                          : std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

inline void fill(DataBuffer& b, const std::string& s) {
  b.clear();
  b.append(u8(s), static_cast<uint32_t>(s.size()));
}

inline std::string hex(const std::string& s) {
  std::string h;
  char t[4];
  for (unsigned char c : s) {
    std::snprintf(t, sizeof t, "%02X ", c);
    h += t;
  }
  if (!h.empty()) h.pop_back();
  return h;
}

// Splits "<u32 length><bytes>..." frames written by the Python side.
inline std::vector<std::string> frames(const std::string& s) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i + 4 <= s.size()) {
    uint32_t n;
    std::memcpy(&n, s.data() + i, 4);
    i += 4;
    v.push_back(s.substr(i, n));
    i += n;
  }
  return v;
}

// Runs a Python oracle and insists it succeeded.
inline std::string python(const std::string& script, const std::string& input = std::string()) {
  zvtest::ProcessResult r = zvtest::runPython(script, input);
  EXPECT_EQ(r.exitCode, 0) << "python failed:\n" << script;
  return r.out;
}

// UTF-8 to UTF-16LE the way the converter's decode loop drives the coder;
// returns false when a byte had to be skipped.
inline bool decodeUtf8(const std::string& in, std::string& out) {
  ConvertState st;
  bool ok = true;
  uint32_t i = 0;
  const uint32_t n = static_cast<uint32_t>(in.size());
  while (i < n) {
    uint32_t ch = 0;
    const int r = g_encodingUtf8.decode(&st, u8(in) + i, n - i, &ch);
    if (r <= 0) {
      ok = false;
      ++i;
      continue;
    }
    uint8_t units[4];
    out.append(reinterpret_cast<const char*>(units), static_cast<size_t>(utf16PutChar(ch, units)));
    i += static_cast<uint32_t>(r);
  }
  return ok;
}

// UTF-16LE to UTF-8 the way the converter's encode loop drives the coder;
// returns false when a unit could not be encoded (it is then left out).
inline bool encodeUtf8(const std::string& in, std::string& out) {
  ConvertState st;
  bool ok = in.size() % 2 == 0;
  const uint32_t units = static_cast<uint32_t>(in.size() / 2);
  uint32_t i = 0;
  while (i < units) {
    uint32_t ch = 0;
    const int k = utf16NextChar(u8(in) + 2 * i, units - i, &ch);
    uint8_t bytes[4];
    const int r = g_encodingUtf8.encode(&st, ch, bytes);
    if (r < 0) ok = false;
    else out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(r));
    i += static_cast<uint32_t>(k);
  }
  return ok;
}

}  // namespace enctest
