// An SSH-2 connection that carries "direct-tcpip" channels for the connection object.
// The transport itself is not part of this build: every operation that would talk to the
// server fails with a log line, so a tunnel road ends cleanly instead of hanging.
#pragma once

#include "platform/WinTypes.h"

class DataBuffer;
class LogBase;
class ProgressMonitor;
class SshChannel;
class StringBuffer;

class SshTunnel {
 public:
  SshTunnel();
  virtual ~SshTunnel();

  SshTunnel(const SshTunnel&) = delete;
  SshTunnel& operator=(const SshTunnel&) = delete;

  // Period of the heartbeat and abort checks of the tunnel's own waits.
  void setHeartbeatMs(uint32_t ms) { heartbeatMs = ms; }
  uint32_t getHeartbeatMs() const { return heartbeatMs; }

  // Idle timeout of the tunnel's own TCP socket; 0 means no limit.
  void sshSetIdleTimeout(uint32_t idleTimeoutMs);
  uint32_t getIdleTimeoutMs() const { return idleTimeoutMs; }

  // Opens the channel; on refusal failCode and failReason tell why. disconnected is set
  // when the server closed the tunnel meanwhile.
  bool sshOpenDirectTcpip(SshChannel& channel, uint32_t& messageType, uint32_t& failCode, StringBuffer& failReason,
                          ProgressMonitor* monitor, LogBase& log, bool& disconnected, uint32_t& scratch);
  bool sshSendChannelData(SshChannel& channel, const void* data, uint32_t length, uint32_t chunkSize,
                          ProgressMonitor* monitor, LogBase& log);
  // status: connection closed, timed out, aborted by application, fatal error.
  bool sshReadChannelData(SshChannel& channel, bool flag, uint32_t reserved, uint32_t idleTimeoutMs, DataBuffer& out,
                          bool& eof, bool& closeReceived, ProgressMonitor* monitor, LogBase& log, bool& disconnected,
                          bool* status);
  bool sshCloseChannel(SshChannel& channel, uint32_t& scratch1, uint32_t& scratch2, ProgressMonitor* monitor,
                       LogBase& log);

 private:
  static void logUnavailable(LogBase& log);

  uint32_t heartbeatMs = 0;
  uint32_t idleTimeoutMs = 2160000000u;
};
