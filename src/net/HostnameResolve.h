// Turns a host name into a dotted IPv4 address. With a heartbeat and a monitor the
// lookup runs on a short-lived worker thread that the caller polls, so that a lookup
// that hangs can be abandoned on abort or timeout; the worker then finishes on its own.
#pragma once

#include "core/RefCountedObject.h"
#include "core/StringBuffer.h"
#include "platform/WinTypes.h"

class LogBase;
class ProgressMonitor;

class HostnameResolve : public RefCountedObject {
 public:
  // Count 0: the creator takes its own reference right after construction and gives it
  // back with decRefCount when done; the worker holds a second one while it runs.
  HostnameResolve();
  ~HostnameResolve() override;

  // True when an address text was obtained. The object number is not used. A timeout of
  // 0 waits for the worker as long as it runs. On abort or timeout the worker is left
  // to finish; nothing it stores reaches the caller's variables.
  bool resolveHostname(const char* host, DWORD objectNumber, DWORD timeoutMs, DWORD heartbeatMs, LogBase& log,
                       ProgressMonitor* monitor, StringBuffer& addressTextOut, DWORD& addressOut, bool& aborted,
                       bool& timedOut);

 private:
  static DWORD resolveThreadProc(LPVOID param);
  // gethostbyname on this thread: the first IPv4 address as its text and its four bytes.
  static bool lookUp(const char* host, StringBuffer& text, DWORD& address);

  StringBuffer name;
  DWORD heartbeat = 0;
  ProgressMonitor* monitor = nullptr;
  StringBuffer addressText;
  // Cleared by the worker only after addressText and address are stored.
  volatile LONG running = 0;
  DWORD address = 0;
};
