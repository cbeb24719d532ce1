// A listening TCP socket on 127.0.0.1 with an ephemeral port, for the benchmarks' sinks.
#pragma once

#include <cstring>

#include "platform/WinSock.h"

inline SOCKET listenOnLoopback(USHORT& port) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 4);
  int len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return listener;
}
