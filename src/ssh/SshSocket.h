// The SSH connection's own TCP socket over the platform's Winsock: connect, send all,
// read exactly n bytes under an idle timeout, local address, close.
#pragma once

#include <memory>

#include "core/StringBuffer.h"
#include "platform/WinSock.h"
#include "platform/WinTypes.h"

class DataBuffer;
class LogBase;
class ProgressMonitor;

class SshSocket {
 public:
  SshSocket();
  virtual ~SshSocket();

  SshSocket(const SshSocket&) = delete;
  SshSocket& operator=(const SshSocket&) = delete;

  bool connectTo(const char* host, uint32_t port, uint32_t timeoutMs, LogBase& log);
  bool isConnected() const { return handle != INVALID_SOCKET; }
  // 0 means the longest wait.
  void setIdleTimeoutMs(uint32_t ms) { idleTimeoutMs = ms == 0 ? 2160000000u : ms; }
  uint32_t getIdleTimeoutMs() const { return idleTimeoutMs; }

  bool sendAll(const uint8_t* data, uint32_t length, uint32_t heartbeatMs, ProgressMonitor* monitor, LogBase& log);
  // Reads exactly n bytes; count tells how many arrived. The monitor is polled every
  // heartbeat for an abort.
  bool readExact(uint8_t* buffer, uint32_t n, uint32_t heartbeatMs, ProgressMonitor* monitor, uint32_t& count,
                 bool& timedOut, bool& aborted, bool& fatal, bool& closed);
  // Makes at least n bytes (at most kReadBufferSize) wait contiguously at peek(), reading
  // more as needed. When it stops early (timeout, abort) the bytes that arrived stay
  // buffered for the next call.
  bool fill(uint32_t n, uint32_t heartbeatMs, ProgressMonitor* monitor, bool& timedOut, bool& aborted, bool& fatal,
            bool& closed);
  const uint8_t* peek() const { return readBuffer.get() + readPos; }
  uint32_t buffered() const { return readEnd - readPos; }
  // Drops n buffered bytes; they stay readable at their address until the next read.
  void consume(uint32_t n) { readPos += n <= readEnd - readPos ? n : readEnd - readPos; }
  // Reads one line ending in LF (at most maxLen bytes); the line keeps its ending.
  bool readLine(StringBuffer& line, uint32_t maxLen, LogBase& log);
  bool getLocalAddress(StringBuffer& ip, uint32_t& port);
  void close();

 private:
  // 1 readable/writable, 0 timed out, -1 error.
  int waitFor(bool write, uint32_t ms);

  // 1 readable/writable, 0 timed out, -1 error; after 0 the wait goes on, the others end it.
  int waitReadable(uint32_t heartbeatMs, ProgressMonitor* monitor, uint32_t& waited, bool& timedOut, bool& aborted,
                   bool& fatal);

 public:
  // The largest packet taken and its MAC fit, so that a whole packet can wait here.
  static constexpr uint32_t kReadBufferSize = 256 * 1024 + 4096;

 private:

  SOCKET handle = INVALID_SOCKET;
  uint32_t idleTimeoutMs = 2160000000u;
  // Bytes received ahead of the caller: readBuffer[readPos, readEnd).
  std::unique_ptr<uint8_t[]> readBuffer;
  uint32_t readPos = 0;
  uint32_t readEnd = 0;
};
