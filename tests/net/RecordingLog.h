// A log for the network tests that keeps every entry as one line of text:
// "E:<error>", "I:<info>", "D:<tag>=<value>", "N:<tag>=<number>", "X:<tag>=<hex>".
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/LogBase.h"

namespace zvtest {

class RecordingLog : public LogBase {
 public:
  bool logError(const char* text) override { return add("E:" + str(text)); }
  bool logInfo(const char* text) override { return add("I:" + str(text)); }
  bool logData(const char* tag, const char* value) override { return add("D:" + str(tag) + "=" + str(value)); }
  bool logDataLong(const char* tag, int32_t value) override {
    return add("N:" + str(tag) + "=" + std::to_string(value));
  }
  bool logDataInt64(const char* tag, int64_t value) override {
    return add("N:" + str(tag) + "=" + std::to_string(value));
  }
  bool logDataHex(const char* tag, uint32_t value) override {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", value);
    return add("X:" + str(tag) + "=" + hex);
  }

  bool has(const std::string& line) const {
    std::lock_guard<std::mutex> g(lock);
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  // True when some line starts with the prefix.
  bool hasPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(lock);
    for (const std::string& l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }
  std::string all() const {
    std::lock_guard<std::mutex> g(lock);
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(lock);
    return lines.size();
  }

 private:
  static std::string str(const char* s) { return s != nullptr ? s : "(null)"; }
  bool add(std::string line) {
    std::lock_guard<std::mutex> g(lock);
    lines.push_back(std::move(line));
    return true;
  }
  mutable std::mutex lock;
  std::vector<std::string> lines;
};

}  // namespace zvtest
