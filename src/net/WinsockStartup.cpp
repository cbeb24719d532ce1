#include "net/WinsockStartup.h"

#include <cstdio>
#include <cstring>

#include "core/LogBase.h"
#include "platform/WinKernel.h"
#include "platform/WinSock.h"

namespace {
constexpr LONG kNotTried = 0;
constexpr LONG kRunning = 1;
constexpr LONG kFailed = 2;

WinsockStartup& processStartup() {
  static WinsockStartup s;
  return s;
}

void logStartupError(int code, LogBase& log) {
  switch (code) {
    case WSASYSNOTREADY:
      log.logError("The underlying network subsystem is not ready for network communication.");
      break;
    case WSAVERNOTSUPPORTED:
      log.logError(
          "The version of Windows Sockets support requested is not provided by this particular Windows Sockets "
          "implementation.");
      break;
    case WSAEINPROGRESS:
      log.logError("A blocking Windows Sockets 1.1 operation is in progress.");
      break;
    case WSAEPROCLIM:
      log.logError("Limit on the number of tasks supported by the Windows Sockets implementation has been reached.");
      break;
    case WSAEFAULT:
      log.logError("The lpWSAData is not a valid pointer.");
      break;
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "WSAStartup error: 0x%x", static_cast<unsigned>(code));
      log.logError(text);
      break;
    }
  }
}

int startupWith(WORD version) {
  WSADATA data;
  std::memset(&data, 0, sizeof data);
  return WSAStartup(version, &data);
}
}  // namespace

WinsockStartup::~WinsockStartup() = default;

bool WinsockStartup::initWinsock(LogBase& log) { return processStartup().run(log); }

bool WinsockStartup::startupNeeded() { return processStartup().needed(); }

bool WinsockStartup::needed() const {
  return InterlockedCompareExchange(const_cast<volatile LONG*>(&state), 0, 0) == kNotTried;
}

bool WinsockStartup::startWinsock(LogBase& log) {
  int rc = startupWith(MAKEWORD(9, 9));
  if (rc == 0) return true;
  if (rc == WSAVERNOTSUPPORTED) {
    // Step down: 5.1, 5.0, then every minor from 9 to 0 of each lower major.
    for (int major = 5; major >= 1 && rc == WSAVERNOTSUPPORTED; --major) {
      for (int minor = major == 5 ? 1 : 9; minor >= 0; --minor) {
        rc = startupWith(MAKEWORD(major, minor));
        if (rc == 0) {
          char text[48];
          std::snprintf(text, sizeof text, "Using ws2_32.dll version %d,%d", major, minor);
          log.logData("ws2_32_DLL_Version", text);
          return true;
        }
        if (rc != WSAVERNOTSUPPORTED) break;
      }
    }
  }
  logStartupError(rc, log);
  return false;
}

bool WinsockStartup::run(LogBase& log) {
  for (;;) {
    const LONG s = InterlockedCompareExchange(&state, 0, 0);
    if (s != kNotTried) return s == kRunning;
    // One thread starts Winsock; the others wait for its answer instead of racing it.
    if (InterlockedCompareExchange(&busy, 1, 0) == 0) {
      if (InterlockedCompareExchange(&state, 0, 0) == kNotTried) {
        const bool ok = startWinsock(log);
        InterlockedExchange(&state, ok ? kRunning : kFailed);
      }
      InterlockedExchange(&busy, 0);
      continue;
    }
    Sleep(1);
  }
}
