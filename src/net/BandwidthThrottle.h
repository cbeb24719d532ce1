// Keeps the average rate of one direction of a socket under a maximum by sleeping
// before the next send or read.
#pragma once

#include "platform/WinTypes.h"

class ProgressMonitor;

class BandwidthThrottle {
 public:
  BandwidthThrottle();
  virtual ~BandwidthThrottle();

  BandwidthThrottle(const BandwidthThrottle&) = delete;
  BandwidthThrottle& operator=(const BandwidthThrottle&) = delete;

  // Counts bytes into the current window; nothing while throttling is off.
  void addBytes(DWORD count);
  // Sleeps as long as the average rate since the window start is above the maximum.
  // With a heartbeat and a monitor the sleep is cut into heartbeat slices with an
  // abort check after each.
  void throttleWait(DWORD heartbeatMs, ProgressMonitor* monitor, bool* aborted);
  // Starts a new window; the maximum rate stays.
  void reset();

  // 0 turns throttling off.
  void setMaxBytesPerSec(ULONGLONG rate) { maxRate = rate; }
  ULONGLONG getMaxBytesPerSec() const { return maxRate; }

  ULONGLONG getWindowStart() const { return windowStart; }
  ULONGLONG getElapsedMs() const { return elapsed; }
  ULONGLONG getByteCount() const { return bytes; }

 private:
  ULONGLONG windowStart;
  ULONGLONG elapsed = 0;
  ULONGLONG bytes = 0;
  ULONGLONG maxRate = 0;
};
