/*
 * Keeps a running byte count and turns it into calls on the sink. consumeBytes reports a percent
 * when it has risen, else polls AbortCheck once the pace has elapsed; checkHeartbeat and
 * checkAbortPeriodic do timed polling for callers without a count. They share m_lastEventMs, so a
 * recent event of one kind delays the next abort poll, and m_aborted, which stays set until
 * clearAbort.
 */
#include "core/ProgressMonitor.h"

#include "platform/WinKernel.h"

namespace {
constexpr DWORD kDefaultAbortCheckMs = 300;
}  // namespace

ProgressMonitor::ProgressMonitor() : m_sink(&m_embedded), m_lastEventMs(GetTickCount()) {}

// A total above INT64_MAX is clamped, since the counters are signed.
ProgressMonitor::ProgressMonitor(ProgressEvent* sink, ULONGLONG total)
    : m_total(total > static_cast<ULONGLONG>(INT64_MAX) ? INT64_MAX : static_cast<LONGLONG>(total)),
      m_sink(sink != nullptr ? sink : &m_embedded),
      m_lastEventMs(GetTickCount()) {}

ProgressMonitor::~ProgressMonitor() = default;

void ProgressMonitor::abort() { m_embedded.setAbortFlag(true); }

// Clears the latch too; otherwise checkHeartbeat would go on returning true.
void ProgressMonitor::clearAbort() {
  m_embedded.setAbortFlag(false);
  m_aborted = false;
}

DWORD ProgressMonitor::computePercent(LONGLONG done, LONGLONG total) {
  if (total <= 0) return 100;
  // 100 only once the last byte is done; scaling below could round up to it earlier.
  if (done >= total) return 100;
  // Scaling keeps done * 100 in range. With total 1000009 and done 1000008 both become 100000,
  // giving 100, which the last line cuts to 99.
  while (total > 1000000) {
    total /= 10;
    done /= 10;
  }
  // A percent is 0..100; clamping also keeps done * 100 from overflowing.
  if (done < 0) done = 0;
  if (done > total) done = total;
  const DWORD percent = static_cast<DWORD>(done * 100 / total);
  return percent > 99 ? 99 : percent;
}

void ProgressMonitor::consumeBytes(ULONGLONG count, bool* abort) {
  if (reportingOff) return;
  bool localAnswer = false;
  if (abort == nullptr) abort = &localAnswer;
  *abort = false;

  const DWORD before = computePercent(m_done, m_total);
  const ULONGLONG room = m_total > m_done ? static_cast<ULONGLONG>(m_total - m_done) : 0;
  // Saturates at the total: 250 bytes with 100 left add 100.
  m_done = count > room ? (m_total > m_done ? m_total : m_done) : m_done + static_cast<LONGLONG>(count);
  const DWORD after = computePercent(m_done, m_total);
  if (m_sink == nullptr) return;

  if (after > before && after > m_lastPercent) {
    m_lastEventMs = GetTickCount();
    if (noHundred && after == 100) return;
    m_lastPercent = after;
    m_sink->PercentDone(static_cast<int32_t>(after), abort);
    if (*abort) m_aborted = true;
    return;
  }

  if (periodicChecksOff) return;
  const DWORD pace = m_abortCheckMs != 0 ? m_abortCheckMs : kDefaultAbortCheckMs;
  const DWORD now = GetTickCount();
  // Unsigned subtraction stays right when the tick count wraps: 50 minus 0xFFFFFFCE is 100.
  if (now - m_lastEventMs > pace) {
    m_lastEventMs = now;
    m_lastHeartbeatMs = now;
    m_sink->AbortCheck(abort);
    if (*abort) m_aborted = true;
  }
}

void ProgressMonitor::consumeBytes32(DWORD count, bool* abort) {
  if (reportingOff) return;
  consumeBytes(count, abort);
}

bool ProgressMonitor::checkHeartbeat(DWORD intervalMs, DWORD) {
  if (m_aborted) return true;
  // The interval also becomes the pace of AbortCheck in consumeBytes, where 0 selects 300 ms.
  m_abortCheckMs = intervalMs;
  if (intervalMs == 0 || m_sink == nullptr) return false;

  const DWORD now = GetTickCount();
  if (now <= m_lastHeartbeatMs) {
    // The clock wrapped or has not moved.
    m_lastHeartbeatMs = now;
    return false;
  }
  if (now - m_lastHeartbeatMs >= intervalMs) {
    m_lastHeartbeatMs = now;
    m_lastEventMs = now;
    if (!m_aborted) m_sink->Heartbeat(0, &m_aborted);
    return m_aborted;
  }
  return false;
}

bool ProgressMonitor::checkHeartbeatDefault() {
  if (defaultHeartbeatMs == 0) return false;
  return checkHeartbeat(defaultHeartbeatMs);
}

void ProgressMonitor::checkAbortPeriodic(DWORD intervalMs, DWORD) {
  if (m_aborted) return;
  if (intervalMs != 0) {
    // The result can be dropped, as it is latched in m_aborted.
    checkHeartbeat(intervalMs);
    return;
  }
  if (m_sink == nullptr) return;
  const DWORD now = GetTickCount();
  if (now - m_lastEventMs > kDefaultAbortCheckMs) {
    m_lastHeartbeatMs = now;
    m_lastEventMs = now;
    bool answer = false;
    m_sink->AbortCheck(&answer);
    if (answer) m_aborted = true;
  }
}
