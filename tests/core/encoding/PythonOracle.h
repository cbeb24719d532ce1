// Runs small scripts with Debian's Python as an independent oracle.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace pyoracle {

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

inline std::string fromHex(const std::string& hex) {
  std::string out;
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1]));
  return out;
}

// Writes the script to a temporary file, runs it (with envPrefix, e.g.
// "TZ=UTC ", before the interpreter) and returns its standard output.
// False when the interpreter could not be run or failed.
inline bool run(const std::string& script, std::string& out, const std::string& envPrefix = "") {
  char path[] = "/tmp/zv_pyoracle_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  bool written = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  out.clear();
  if (written) {
    std::string cmd = envPrefix + "/usr/bin/python3 " + path;
    FILE* f = popen(cmd.c_str(), "r");
    if (f) {
      char buf[4096];
      size_t got;
      while ((got = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
      written = pclose(f) == 0;
    } else {
      written = false;
    }
  }
  unlink(path);
  return written;
}

}  // namespace pyoracle
