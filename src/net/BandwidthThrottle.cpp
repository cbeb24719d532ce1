#include "net/BandwidthThrottle.h"

#include "core/ProgressMonitor.h"
#include "platform/WinKernel.h"

namespace {
// A window is never throttled before it has run this long.
constexpr ULONGLONG kMinWindowMs = 200;
constexpr ULONGLONG kMaxWaitMs = 20000;
}  // namespace

BandwidthThrottle::BandwidthThrottle() : windowStart(GetTickCount()) {}

BandwidthThrottle::~BandwidthThrottle() = default;

void BandwidthThrottle::reset() {
  windowStart = GetTickCount();
  elapsed = 0;
  bytes = 0;
}

void BandwidthThrottle::addBytes(DWORD count) {
  if (maxRate == 0) return;
  const ULONGLONG now = GetTickCount();
  // A start beyond the tick range or a clock that has not moved on (or wrapped)
  // gives no usable elapsed time: begin a new window.
  if (windowStart > 0xFFFFFFFFull || now <= windowStart) {
    reset();
    return;
  }
  elapsed = now - windowStart;
  bytes += count;
}

void BandwidthThrottle::throttleWait(DWORD heartbeatMs, ProgressMonitor* monitor, bool* aborted) {
  bool localAborted = false;
  if (aborted == nullptr) aborted = &localAborted;
  *aborted = false;
  if (maxRate == 0) return;

  addBytes(0);
  if (elapsed < kMinWindowMs) return;

  // Both products stay far below 2^64 for any count a 32-bit transfer can reach.
  const ULONGLONG rate = bytes * 1000 / elapsed;
  if (rate < maxRate) return;
  const ULONGLONG dueMs = bytes * 1000 / maxRate;
  if (dueMs <= elapsed) return;

  ULONGLONG wait = dueMs - elapsed;
  if (wait > kMaxWaitMs) wait = kMaxWaitMs;

  if (heartbeatMs == 0 || monitor == nullptr || wait < heartbeatMs) {
    Sleep(static_cast<DWORD>(wait));
    return;
  }
  ULONGLONG left = wait;
  while (left > 0) {
    const ULONGLONG slice = left < heartbeatMs ? left : heartbeatMs;
    Sleep(static_cast<DWORD>(slice));
    left -= slice;
    monitor->checkHeartbeat(heartbeatMs);
    if (monitor->abortRequested()) {
      *aborted = true;
      return;
    }
  }
}
