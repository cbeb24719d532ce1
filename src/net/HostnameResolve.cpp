/*
 * Looks up a host's IPv4 address either directly or on a worker thread. The threaded path stores
 * the cleaned name in the object, starts the worker and polls an interlocked flag. The worker
 * writes its result into the object and then drops the flag, so the caller reads the result only
 * after seeing it at 0. The reference count keeps the object alive for whichever side finishes
 * last.
 */
#include "net/HostnameResolve.h"

#include <cstdio>
#include <cstring>

#include "core/LogBase.h"
#include "core/ProgressMonitor.h"
#include "platform/WinHandle.h"
#include "platform/WinKernel.h"
#include "platform/WinSock.h"
#include "platform/WinThread.h"

namespace {
constexpr DWORD kPollMs = 10;

// Swapping 0 for 0 changes nothing; it is an atomic read with a full memory barrier.
bool isRunning(volatile LONG* flag) { return InterlockedCompareExchange(flag, 0, 0) != 0; }
}  // namespace

HostnameResolve::HostnameResolve() = default;

HostnameResolve::~HostnameResolve() = default;

bool HostnameResolve::lookUp(const char* host, StringBuffer& text, DWORD& addr) {
  text.clear();
  addr = 0;
  if (host == nullptr) return false;
  hostent* h = gethostbyname(host);
  if (h == nullptr) return false;
  if (h->h_addrtype != AF_INET || h->h_length != 4 || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr)
    return false;
  const auto* b = reinterpret_cast<const unsigned char*>(h->h_addr_list[0]);
  std::memcpy(&addr, b, 4);
  char dotted[20];
  std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  text.setString(dotted);
  return true;
}

DWORD HostnameResolve::resolveThreadProc(LPVOID param) {
  auto* self = static_cast<HostnameResolve*>(param);
  try {
    StringBuffer text;
    DWORD addr = 0;
    lookUp(self->name.getString(), text, addr);
    self->addressText.setSb(text);
    self->address = addr;
  } catch (...) {
    // A lookup that throws simply found nothing.
  }
  // The result is in place before the caller can see the flag drop.
  InterlockedExchange(&self->running, 0);
  // May delete the object if the caller has already left, so nothing touches self after this.
  self->decRefCount();
  return 0;
}

bool HostnameResolve::resolveHostname(const char* host, DWORD objectNumber, DWORD timeoutMs, DWORD heartbeatMs,
                                      LogBase& log, ProgressMonitor* mon, StringBuffer& addressTextOut,
                                      DWORD& addressOut, bool& aborted, bool& timedOut) {
  (void)objectNumber;
  aborted = false;
  timedOut = false;
  addressTextOut.clear();
  addressOut = 0;

  // This path uses the host text as given and has no timeout or abort.
  if (heartbeatMs == 0 || mon == nullptr) return lookUp(host, addressTextOut, addressOut);

  // The worker gets the bare host name of a URL-like text.
  StringBuffer cleaned(host != nullptr ? host : "");
  cleaned.replaceFirst("http://", "");
  cleaned.replaceFirst("https://", "");
  cleaned.truncateAtChar('/');
  cleaned.truncateAtChar(':');
  cleaned.trim2();
  if (cleaned.getSize() == 0) {
    log.logError("Invalid hostname for resolving hostname to IP address.");
    log.logData("hostname", host != nullptr ? host : "");
    return false;
  }

  name.setSb(cleaned);
  heartbeat = heartbeatMs;
  monitor = mon;
  InterlockedExchange(&running, 1);
  // The worker's reference is taken before the thread exists, because a fast worker could
  // otherwise give it back first.
  incRefCount(1001);
  HANDLE thread = CreateThread(nullptr, 0, &HostnameResolve::resolveThreadProc, this, 0, nullptr);
  if (thread == nullptr) {
    InterlockedExchange(&running, 0);
    decRefCount();
    log.logError("Failed to start the thread for resolving the hostname.");
    return false;
  }
  CloseHandle(thread);
  const DWORD start = GetTickCount();

  DWORD sinceHeartbeat = 0;
  while (isRunning(&running)) {
    Sleep(kPollMs);
    sinceHeartbeat += kPollMs;
    // Abort and timeout are looked at once per heartbeat: with a heartbeat of 1000 ms, a 50 ms
    // timeout shows after about a second.
    if (sinceHeartbeat < heartbeatMs) continue;
    sinceHeartbeat = 0;
    mon->checkHeartbeat(heartbeatMs);
    if (mon->abortRequested()) {
      aborted = true;
      log.logError("DNS lookup aborted by application callback");
      return false;
    }
    if (timeoutMs != 0) {
      const DWORD now = GetTickCount();
      if (now > start && now - start > timeoutMs) {
        timedOut = true;
        return false;
      }
    }
  }

  addressTextOut.setSb(addressText);
  addressOut = address;
  return addressTextOut.getSize() != 0;
}
