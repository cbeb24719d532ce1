// Helpers shared by the output and data-source tests: a log that keeps its
// lines, a progress sink with scripted abort answers, and an output that
// accepts a limited number of bytes.
#pragma once

#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "core/Output.h"
#include "core/ProgressEvent.h"
#include "platform/TestSeams.h"

namespace streamtest {

class RecordingLog : public LogBase {
 public:
  bool logError(const char* text) override { return add("E:", text); }
  bool logInfo(const char* text) override { return add("I:", text); }
  bool logData(const char* tag, const char* value) override {
    return add("D:", (std::string(tag) + "=" + (value ? value : "(NULL)")).c_str());
  }
  bool logDataHex(const char* tag, uint32_t value) override {
    return add("X:", (std::string(tag) + "=" + std::to_string(value)).c_str());
  }
  void logWindowsError(DWORD code) override { add("W:", std::to_string(code).c_str()); }
  bool has(const std::string& line) const {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  std::vector<std::string> lines;

 private:
  bool add(const char* kind, const char* text) {
    lines.push_back(std::string(kind) + text);
    return true;
  }
};

// Answers abort once the percent reaches abortAtPercent (0: never), or on the
// AbortCheck poll when abortOnCheck is set.
class ScriptedSink : public ProgressEvent {
 public:
  void PercentDone(int32_t percent, bool* abort) override {
    percents.push_back(percent);
    if (abortAtPercent != 0 && percent >= abortAtPercent) *abort = true;
  }
  void AbortCheck(bool* abort) override {
    ++checks;
    if (abortOnCheck) *abort = true;
  }
  std::vector<int32_t> percents;
  int checks = 0;
  int32_t abortAtPercent = 0;
  bool abortOnCheck = false;
};

// Keeps what it is given, up to `room` bytes in all; optionally moves the fake
// clock forward on every write, as a slow peer would.
class LimitedOutput : public Output {
 public:
  explicit LimitedOutput(size_t room) : room(room) {}
  DWORD write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor*, LogBase*) override {
    const size_t n = static_cast<size_t>(elemSize) * count;
    const size_t take = n < room - kept.size() ? n : room - kept.size();
    kept.append(static_cast<const char*>(data), take);
    if (clockStepMs != 0) zvseam::advanceClock(clockStepMs);
    return static_cast<DWORD>(take / elemSize);
  }
  size_t room;
  std::string kept;
  ULONGLONG clockStepMs = 0;
};

inline std::string contents(const DataBuffer& b) {
  const uint8_t* p = b.getData();
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), b.getSize()) : std::string();
}

// Bytes that differ at every offset of a short period, so misplaced copies show.
inline std::string pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned v = seed;
  for (size_t i = 0; i < n; ++i) {
    v = v * 1103515245u + 12345u;
    s[i] = static_cast<char>(v >> 16);
  }
  return s;
}

}  // namespace streamtest
