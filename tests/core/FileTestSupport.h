// Shared pieces of the file tests: a log that keeps its lines, paths in the
// form the core hands to the system, and Python as the file oracle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/LogBase.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

namespace zvfiletest {

// Lines as "E:text", "I:text", "D:tag=value", "H:tag=0x..".
class RecordingLog : public LogBase {
 public:
  bool logError(const char* text) override {
    lines.push_back(std::string("E:") + text);
    return true;
  }
  bool logInfo(const char* text) override {
    lines.push_back(std::string("I:") + text);
    return true;
  }
  bool logData(const char* tag, const char* value) override {
    lines.push_back(std::string("D:") + tag + "=" + (value ? value : "(NULL)"));
    return true;
  }
  bool logDataLong(const char* tag, int32_t value) override {
    lines.push_back(std::string("D:") + tag + "=" + std::to_string(value));
    return true;
  }
  bool logDataInt64(const char* tag, int64_t value) override {
    lines.push_back(std::string("D:") + tag + "=" + std::to_string(value));
    return true;
  }
  bool logDataHex(const char* tag, uint32_t value) override {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", value);
    lines.push_back(std::string("H:") + tag + "=" + buf);
    return true;
  }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  // A line that begins with the text.
  bool hasPrefix(const std::string& start) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  }
  std::string all() const {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> lines;
};

inline std::string win(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Standard output of a Python script, without the final line end.
inline std::string python(const std::string& script, const std::string& input = "") {
  zvtest::ProcessResult r = zvtest::runPython(script, input);
  EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.out;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

inline std::string sha256OfFile(const std::string& path) {
  return python("import hashlib, sys\nprint(hashlib.sha256(open(sys.stdin.read(), 'rb').read()).hexdigest())", path);
}

inline std::string sha256OfBytes(const std::string& bytes) {
  return python("import hashlib, sys\nprint(hashlib.sha256(sys.stdin.buffer.read()).hexdigest())", bytes);
}

// Random bytes of the given length from Python, and a file holding them.
inline std::string pythonRandomFile(const std::string& path, size_t n) {
  python("import os, sys\ndata = os.urandom(" + std::to_string(n) + ")\nopen(sys.stdin.read(), 'wb').write(data)", path);
  return sha256OfFile(path);
}

inline void sparseFile(const std::string& path, unsigned long long size) {
  python("import os, sys\nf = open(sys.stdin.read(), 'wb')\nf.truncate(" + std::to_string(size) + ")\nf.close()",
         path);
}

// Resets every seam the file tests turn on.
class FileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    zvseam::clearFileFaults();
    zvseam::recordCreateFileCalls(false);
    zvseam::failCryptGenRandom(false);
    zvseam::useRealClock();
  }
  zvtest::TempDir dir;
};

}  // namespace zvfiletest
