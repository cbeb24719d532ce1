#include "ssh/SshTunnel.h"

#include "core/LogBase.h"
#include "core/StringBuffer.h"

SshTunnel::SshTunnel() = default;

SshTunnel::~SshTunnel() = default;

void SshTunnel::logUnavailable(LogBase& log) { log.logError("The SSH tunnel transport is not available in this build."); }

void SshTunnel::sshSetIdleTimeout(uint32_t ms) { idleTimeoutMs = ms == 0 ? 2160000000u : ms; }

bool SshTunnel::sshOpenDirectTcpip(SshChannel&, uint32_t& messageType, uint32_t& failCode, StringBuffer& failReason,
                                   ProgressMonitor*, LogBase& log, bool& disconnected, uint32_t& scratch) {
  messageType = 0;
  failCode = 0;
  failReason.clear();
  disconnected = false;
  scratch = 0;
  logUnavailable(log);
  return false;
}

bool SshTunnel::sshSendChannelData(SshChannel&, const void*, uint32_t length, uint32_t, ProgressMonitor*,
                                   LogBase& log) {
  if (length == 0) return true;
  logUnavailable(log);
  log.logError("Error sending data");
  return false;
}

bool SshTunnel::sshReadChannelData(SshChannel&, bool, uint32_t, uint32_t, DataBuffer&, bool& eof, bool& closeReceived,
                                   ProgressMonitor*, LogBase& log, bool& disconnected, bool* status) {
  eof = false;
  closeReceived = false;
  disconnected = false;
  if (status != nullptr) {
    status[0] = status[1] = status[2] = false;
    status[3] = true;
  }
  logUnavailable(log);
  return false;
}

bool SshTunnel::sshCloseChannel(SshChannel&, uint32_t& scratch1, uint32_t& scratch2, ProgressMonitor*, LogBase& log) {
  scratch1 = 0;
  scratch2 = 0;
  logUnavailable(log);
  return false;
}
