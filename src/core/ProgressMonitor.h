// Turns byte counts of a working loop into PercentDone calls, paces Heartbeat
// and AbortCheck calls by time, and latches the first abort answer so that every
// layer below can ask for it.
#pragma once

#include "core/AsyncProgressEvent.h"
#include "core/ProgressEvent.h"
#include "platform/WinTypes.h"

class ProgressMonitor {
 public:
  ProgressMonitor();
  // A null sink selects the embedded event.
  ProgressMonitor(ProgressEvent* sink, ULONGLONG total);
  virtual ~ProgressMonitor();

  ProgressMonitor(const ProgressMonitor&) = delete;
  ProgressMonitor& operator=(const ProgressMonitor&) = delete;

  ProgressEvent* getProgressEvent() const { return m_sink; }

  // Asks the embedded event to answer "abort"; reaches the work only when the
  // embedded event is the sink. Safe from another thread.
  void abort();
  void clearAbort();

  void consumeBytes(ULONGLONG count, bool* abort);
  void consumeBytes32(DWORD count, bool* abort);

  // True when the work must stop. The second argument is not used.
  bool checkHeartbeat(DWORD intervalMs, DWORD unused = 0);
  bool checkHeartbeatDefault();
  // Abort polling for waits without a byte count; read abortRequested() after.
  void checkAbortPeriodic(DWORD intervalMs, DWORD unused = 0);
  bool abortRequested() const { return m_aborted; }

  static DWORD computePercent(LONGLONG done, LONGLONG total);

  LONGLONG getTotal() const { return m_total; }
  LONGLONG getDone() const { return m_done; }
  DWORD getLastPercentReported() const { return m_lastPercent; }
  // The file loop of an upload starts heartbeat pacing from its first block.
  DWORD getLastHeartbeatMs() const { return m_lastHeartbeatMs; }
  void setLastHeartbeatMs(DWORD ms) { m_lastHeartbeatMs = ms; }

  // Settings nothing in the system changes; they keep these defaults.
  bool periodicChecksOff = false;
  DWORD defaultHeartbeatMs = 0;
  bool reportingOff = false;
  bool noHundred = false;

 private:
  AsyncProgressEvent m_embedded;
  LONGLONG m_total = 100;
  LONGLONG m_done = 0;
  DWORD m_lastPercent = 0;
  ProgressEvent* m_sink = nullptr;
  bool m_aborted = false;
  DWORD m_lastEventMs = 0;
  DWORD m_abortCheckMs = 0;
  DWORD m_lastHeartbeatMs = 0;
};
