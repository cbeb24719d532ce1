#include "ssh/SshSocket.h"

#include <cstring>

#include "core/LogBase.h"
#include "core/ProgressMonitor.h"
#include "platform/WinKernel.h"

SshSocket::SshSocket() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

SshSocket::~SshSocket() {
  close();
  WSACleanup();
}

void SshSocket::close() {
  readPos = readEnd = 0;
  if (handle == INVALID_SOCKET) return;
  closesocket(handle);
  handle = INVALID_SOCKET;
}

int SshSocket::waitFor(bool write, uint32_t ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(handle, &set);
  timeval tv;
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms % 1000) * 1000);
  int r = write ? select(0, nullptr, &set, nullptr, &tv) : select(0, &set, nullptr, nullptr, &tv);
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

bool SshSocket::connectTo(const char* host, uint32_t port, uint32_t timeoutMs, LogBase& log) {
  close();
  hostent* he = gethostbyname(host);
  if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
    log.logError("Failed to resolve the SSH server's host name.");
    log.logData("host", host);
    return false;
  }
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<USHORT>(port));
  std::memcpy(&addr.sin_addr, he->h_addr_list[0], 4);
  handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (handle == INVALID_SOCKET) {
    log.logError("Failed to create a socket for the SSH connection.");
    return false;
  }
  ULONG nonBlocking = 1;
  ioctlsocket(handle, FIONBIO, &nonBlocking);
  int one = 1;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  if (connect(handle, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    log.logError("Failed to connect to the SSH server.");
    close();
    return false;
  }
  if (waitFor(true, timeoutMs == 0 ? 30000 : timeoutMs) != 1) {
    log.logError("Timed out connecting to the SSH server.");
    close();
    return false;
  }
  int err = 0;
  int len = sizeof(err);
  getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  if (err != 0) {
    log.logError("Failed to connect to the SSH server.");
    log.logDataLong("socketError", err);
    close();
    return false;
  }
  return true;
}

bool SshSocket::sendAll(const uint8_t* data, uint32_t length, uint32_t heartbeatMs, ProgressMonitor* monitor,
                        LogBase& log) {
  uint32_t done = 0;
  uint32_t waited = 0;
  while (done < length) {
    if (handle == INVALID_SOCKET) return false;
    int n = send(handle, reinterpret_cast<const char*>(data + done), static_cast<int>(length - done), 0);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      waited = 0;
      continue;
    }
    if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
      log.logError("Failed to send on the SSH connection.");
      return false;
    }
    uint32_t slice = heartbeatMs != 0 && heartbeatMs < 1000 ? heartbeatMs : 1000;
    int w = waitFor(true, slice);
    if (w < 0) return false;
    if (w == 0) {
      waited += slice;
      if (monitor != nullptr && monitor->abortRequested()) return false;
      if (waited >= idleTimeoutMs) {
        log.logError("Timed out sending on the SSH connection.");
        return false;
      }
    }
  }
  return true;
}

bool SshSocket::readExact(uint8_t* buffer, uint32_t n, uint32_t heartbeatMs, ProgressMonitor* monitor,
                          uint32_t& count, bool& timedOut, bool& aborted, bool& fatal, bool& closed) {
  count = 0;
  while (count < n) {
    if (readEnd == readPos && !fill(1, heartbeatMs, monitor, timedOut, aborted, fatal, closed)) return false;
    uint32_t take = readEnd - readPos;
    if (take > n - count) take = n - count;
    std::memcpy(buffer + count, readBuffer.get() + readPos, take);
    readPos += take;
    count += take;
  }
  return true;
}

int SshSocket::waitReadable(uint32_t heartbeatMs, ProgressMonitor* monitor, uint32_t& waited, bool& timedOut,
                            bool& aborted, bool& fatal) {
  uint32_t slice = heartbeatMs != 0 && heartbeatMs < 1000 ? heartbeatMs : 1000;
  if (slice > idleTimeoutMs - waited) slice = idleTimeoutMs - waited;
  int w = waitFor(false, slice);
  if (w < 0) {
    fatal = true;
    return -1;
  }
  if (w == 0) {
    waited += slice;
    if (monitor != nullptr) {
      monitor->checkAbortPeriodic(heartbeatMs);
      if (monitor->abortRequested()) {
        aborted = true;
        return -1;
      }
    }
    if (waited >= idleTimeoutMs) {
      timedOut = true;
      return -1;
    }
  }
  return w;
}

bool SshSocket::fill(uint32_t n, uint32_t heartbeatMs, ProgressMonitor* monitor, bool& timedOut, bool& aborted,
                     bool& fatal, bool& closed) {
  if (n > kReadBufferSize) {
    fatal = true;
    return false;
  }
  if (readEnd - readPos >= n) return true;
  if (readPos == readEnd) readPos = readEnd = 0;
  if (!readBuffer) readBuffer.reset(new uint8_t[kReadBufferSize]);
  // What waits moves to the front when the rest would not fit behind it.
  if (readPos + n > kReadBufferSize) {
    std::memmove(readBuffer.get(), readBuffer.get() + readPos, readEnd - readPos);
    readEnd -= readPos;
    readPos = 0;
  }
  uint32_t waited = 0;
  while (readEnd - readPos < n) {
    if (handle == INVALID_SOCKET) {
      closed = true;
      return false;
    }
    int r = recv(handle, reinterpret_cast<char*>(readBuffer.get() + readEnd), static_cast<int>(kReadBufferSize - readEnd),
                 0);
    if (r > 0) {
      readEnd += static_cast<uint32_t>(r);
      waited = 0;
      continue;
    }
    if (r == 0) {
      closed = true;
      return false;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      fatal = true;
      return false;
    }
    if (waitReadable(heartbeatMs, monitor, waited, timedOut, aborted, fatal) < 0) return false;
  }
  return true;
}

bool SshSocket::readLine(StringBuffer& line, uint32_t maxLen, LogBase& log) {
  line.clear();
  while (static_cast<uint32_t>(line.getSize()) < maxLen) {
    uint8_t c = 0;
    uint32_t count = 0;
    bool timedOut = false, aborted = false, fatal = false, closed = false;
    if (!readExact(&c, 1, 0, nullptr, count, timedOut, aborted, fatal, closed)) {
      log.logError("Failed to read the SSH server's identification.");
      return false;
    }
    line.appendChar(static_cast<char>(c));
    if (c == '\n') return true;
  }
  log.logError("The SSH server's identification line is too long.");
  return false;
}

bool SshSocket::getLocalAddress(StringBuffer& ip, uint32_t& port) {
  ip.clear();
  port = 0;
  if (handle == INVALID_SOCKET) return false;
  sockaddr_in addr;
  int len = sizeof(addr);
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  ip.setString(inet_ntoa(addr.sin_addr));
  port = ntohs(addr.sin_port);
  return true;
}
