// The process-wide Winsock start-up that every socket relies on. It is tried once per
// process: after a failure it is not tried again.
#pragma once

#include "platform/WinTypes.h"

class LogBase;

class WinsockStartup {
 public:
  WinsockStartup() = default;
  virtual ~WinsockStartup();

  WinsockStartup(const WinsockStartup&) = delete;
  WinsockStartup& operator=(const WinsockStartup&) = delete;

  // The process's start-up (the connection object's initWinsock): true once Winsock is
  // running. Safe when several threads make their first sockets at once.
  static bool initWinsock(LogBase& log);
  // Whether the process's start-up is still to be tried.
  static bool startupNeeded();

  // One start-up state: WSAStartup asking for the highest version first, then lower
  // ones while the answer is "version not supported". Runs only on its first call; every
  // later call gives that first result.
  bool run(LogBase& log);
  bool needed() const;

 private:
  static bool startWinsock(LogBase& log);

  volatile LONG state = 0;  // 0 not tried, 1 running, 2 failed
  volatile LONG busy = 0;
};
