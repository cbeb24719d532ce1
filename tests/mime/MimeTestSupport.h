// Helpers shared by the MIME tests: byte strings in and out of StringBuffers and a
// Python filter that maps hex-encoded lines one to one.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/StringBuffer.h"
#include "support/Subprocess.h"

namespace mimetest {

inline std::string str(const StringBuffer& sb) {
  return std::string(sb.getString(), static_cast<size_t>(sb.getSize()));
}

inline std::string toHex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

inline std::string fromHex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// body defines the lines of `def run(b):` (indented by four spaces), taking the input
// bytes and returning bytes. One output per input, in order.
inline std::vector<std::string> pythonMap(const std::string& body, const std::vector<std::string>& inputs) {
  std::string script =
      "import sys, email, email.utils\n"
      "from email.policy import default\n"
      "from email.header import decode_header, make_header\n"
      "def run(b):\n" +
      body +
      "\n"
      "out = []\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if line == '':\n"
      "        continue\n"
      "    out.append('x' + run(bytes.fromhex(line[1:])).hex())\n"
      "print('\\n'.join(out))\n";
  std::string in;
  for (const std::string& s : inputs) in += "x" + toHex(s) + "\n";
  zvtest::ProcessResult r = zvtest::runPython(script, in);
  EXPECT_EQ(r.exitCode, 0) << script;
  std::vector<std::string> lines;
  std::istringstream ss(r.out);
  std::string l;
  while (std::getline(ss, l))
    if (!l.empty()) lines.push_back(fromHex(l.substr(1)));
  EXPECT_EQ(lines.size(), inputs.size());
  return lines;
}

}  // namespace mimetest
