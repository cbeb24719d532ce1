// A listening TCP socket on 127.0.0.1 with an ephemeral port, for the benchmarks' sinks.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Reads one request on c: its head, a 100 Continue when the head asks for one, and its
// body up to its Content-Length. Returns the body bytes that came, or -1 when the head
// never ended.
inline long long readLoopbackRequest(SOCKET c) {
  std::vector<char> buf(1 << 20);
  std::string head;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos && head.size() < 65536) {
    const int r = recv(c, buf.data(), static_cast<int>(buf.size()), 0);
    if (r <= 0) break;
    head.append(buf.data(), static_cast<size_t>(r));
    headEnd = head.find("\r\n\r\n");
  }
  if (headEnd == std::string::npos) return -1;
  std::string lower = head.substr(0, headEnd);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const size_t cl = lower.find("\r\ncontent-length:");
  const long long length = cl == std::string::npos ? 0 : std::atoll(lower.c_str() + cl + 17);
  if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
    const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
    send(c, cont, static_cast<int>(std::strlen(cont)), 0);
  }
  long long got = static_cast<long long>(head.size() - headEnd - 4);
  while (got < length) {
    const int r = recv(c, buf.data(), static_cast<int>(buf.size()), 0);
    if (r <= 0) break;
    got += r;
  }
  return got;
}

// Sends everything, ends the sending side and waits for the client to close.
inline void sendAndLinger(SOCKET c, const char* data, size_t n) {
  for (size_t off = 0; off < n;) {
    const int w = send(c, data + off, static_cast<int>(std::min<size_t>(n - off, 1 << 20)), 0);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  shutdown(c, SD_SEND);
  char sink[65536];
  while (recv(c, sink, sizeof sink, 0) > 0) {
  }
}
