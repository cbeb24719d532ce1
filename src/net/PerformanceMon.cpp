/*
 * Adds up transferred bytes and turns them into an average rate since the start of the
 * measurement. Bytes are counted even without a sink; only the reporting is skipped.
 */
#include "net/PerformanceMon.h"

#include "core/ProgressEvent.h"
#include "core/ProgressMonitor.h"
#include "platform/WinKernel.h"

namespace {
constexpr DWORD kReportIntervalMs = 300;
constexpr ULONGLONG kOver32Bits = 0x100000000ull;
}  // namespace

PerformanceMon::PerformanceMon() : start(GetTickCount()) {}

PerformanceMon::~PerformanceMon() = default;

void PerformanceMon::reset() {
  start = GetTickCount();
  bytes = 0;
  lastReport = 0;
}

void PerformanceMon::monitorAddBytes(DWORD count, ProgressMonitor* monitor) {
  if (count == 0) return;
  bytes += count;
  if (monitor == nullptr) return;
  ProgressEvent* sink = monitor->getProgressEvent();
  if (sink == nullptr) return;

  const DWORD now = GetTickCount();
  if (now < start || now < lastReport) {
    // The tick counter wrapped: the average is meaningless, start again.
    reset();
    return;
  }
  // After a reset lastReport is 0, so the first report need not wait for the interval.
  if (now - lastReport < kReportIntervalMs) return;
  // The rate callbacks take 32-bit counts.
  if (bytes >= kOver32Bits) return;
  lastReport = now;
  if (now == start) return;

  // Bytes per second: 50000 bytes in 2000 ms give 25000. The total is below 2^32 here, so the
  // product fits 64 bits.
  const ULONGLONG rate = bytes * 1000 / (now - start);
  if (rate >= kOver32Bits) return;
  const DWORD b = static_cast<DWORD>(bytes);
  const DWORD r = static_cast<DWORD>(rate);
  if (mode == kModeSend)
    sink->SendRate(b, r);
  else if (mode == kModeReceive)
    sink->ReceiveRate(b, r);
  else
    sink->TransferRate(b, r);
}
