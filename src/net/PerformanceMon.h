// Measures the average rate of one direction of a socket and reports it to the
// caller's progress sink, at most every 300 ms.
#pragma once

#include "platform/WinTypes.h"

class ProgressMonitor;

class PerformanceMon {
 public:
  // Modes: which rate callback the reports go to.
  static constexpr DWORD kModeSend = 1;
  static constexpr DWORD kModeReceive = 2;

  PerformanceMon();
  virtual ~PerformanceMon();

  PerformanceMon(const PerformanceMon&) = delete;
  PerformanceMon& operator=(const PerformanceMon&) = delete;

  void monitorAddBytes(DWORD count, ProgressMonitor* monitor);
  // Starts a new measurement; the mode stays.
  void reset();

  // 1 reports SendRate, 2 ReceiveRate, any other value TransferRate.
  void setMode(DWORD m) { mode = m; }
  DWORD getMode() const { return mode; }
  ULONGLONG getByteCount() const { return bytes; }

 private:
  DWORD start;
  ULONGLONG bytes = 0;
  DWORD lastReport = 0;
  DWORD mode = 0;
};
