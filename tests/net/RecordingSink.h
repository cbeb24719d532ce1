// A progress sink for the network tests: counts heartbeats, records rate reports and
// answers abort on a chosen heartbeat (or on every abort check).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/ProgressEvent.h"

namespace zvtest {

class RecordingSink : public ProgressEvent {
 public:
  void Heartbeat(DWORD, bool* abort) override {
    const int n = ++heartbeats;
    if (abortOnHeartbeat != 0 && n >= abortOnHeartbeat) *abort = true;
  }
  void AbortCheck(bool* abort) override {
    ++abortChecks;
    if (abortOnCheck) *abort = true;
  }
  void PercentDone(int32_t percent, bool* abort) override {
    percents.push_back(percent);
    if (abortOnPercent) *abort = true;
  }
  void SendRate(DWORD bytes, DWORD rate) override { rates.push_back("S" + pair(bytes, rate)); }
  void ReceiveRate(DWORD bytes, DWORD rate) override { rates.push_back("R" + pair(bytes, rate)); }
  void TransferRate(DWORD bytes, DWORD rate) override { rates.push_back("T" + pair(bytes, rate)); }

  std::atomic<int> heartbeats{0};
  std::atomic<int> abortChecks{0};
  // Answers abort from this heartbeat on (1 = the first); 0 never.
  std::atomic<int> abortOnHeartbeat{0};
  std::atomic<bool> abortOnCheck{false};
  std::atomic<bool> abortOnPercent{false};
  std::vector<std::string> rates;
  std::vector<int> percents;

 private:
  static std::string pair(DWORD a, DWORD b) { return std::to_string(a) + "/" + std::to_string(b); }
};

}  // namespace zvtest
