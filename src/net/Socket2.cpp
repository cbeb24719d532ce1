#include "net/Socket2.h"

#include <new>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "core/ProgressMonitor.h"
#include "core/XString.h"
#include "net/ClsSocksClient.h"
#include "net/WinsockStartup.h"
#include "platform/WinKernel.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTunnel.h"

namespace {
constexpr DWORD kTunnelPacketSize = 32768;
constexpr DWORD kTunnelWindowSize = 0x50000;
constexpr DWORD kSecurityLibraryFailure = 100;
constexpr DWORD kMaxPort = 65535;

// The process-wide channel counter; the first channel gets 100.
volatile LONG g_lastChannelNum = 99;

void trimmedHost(const char* host, StringBuffer& out) {
  out.setString(host != nullptr ? host : "");
  out.trim2();
}

// TLS runs through the security package stand-in, which this build does not have yet.
void logTlsUnavailable(LogBase& log) { log.logError("TLS is not available in this build."); }
}  // namespace

Socket2::Socket2() = default;

Socket2::~Socket2() {
  LogNull quiet;
  closeConnection(true, 0, m_closeWaitMs, quiet, nullptr);
  delete m_sshTunnel;
  m_sshTunnel = nullptr;
  delete m_sshChannel;
  m_sshChannel = nullptr;
}

DWORD Socket2::write(const void*, DWORD, DWORD, ProgressMonitor*, LogBase*) { return 0; }

DWORD Socket2::write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                       LogBase* log) {
  return write(data, static_cast<DWORD>(elemSize), count, callMonitor, log);
}

void Socket2::setSslProtocol(XString& protocol) { m_sslProtocol.setString(protocol.getUtf8()); }

void Socket2::applySendBufferSize(DWORD size) { m_socket.setSendBufferSize(size); }

void Socket2::applyReceiveBufferSize(DWORD size) { m_socket.setReceiveBufferSize(size); }

bool Socket2::initWinsock(LogBase& log) { return WinsockStartup::initWinsock(log); }

void Socket2::setSshTunnel(SshTunnel* tunnel) {
  if (tunnel == m_sshTunnel) return;
  delete m_sshChannel;
  m_sshChannel = nullptr;
  delete m_sshTunnel;
  m_sshTunnel = tunnel;
}

// ---------------- connect ----------------

bool Socket2::connectViaProxy(const char* host, DWORD port, bool ssl, DWORD heartbeatMs, DWORD initialWaitMs,
                              DWORD connectTimeoutMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                              DWORD& connectFailReason, Certificate* clientCert, ClsSocksClient& socks) {
  switch (socks.SocksVersion) {
    case 4:
      return socks4Connect(host, port, ssl, heartbeatMs, initialWaitMs, connectTimeoutMs, log, connectStatus, monitor,
                           connectFailReason, clientCert, socks);
    case 5:
      return socks5Connect(host, port, ssl, heartbeatMs, initialWaitMs, connectTimeoutMs, log, connectStatus, monitor,
                           connectFailReason, clientCert, socks);
    default:
      return connectDirect(host, port, ssl, heartbeatMs, initialWaitMs, connectTimeoutMs, log, connectStatus, monitor,
                           connectFailReason, clientCert);
  }
}

bool Socket2::connectDirect(const char* host, DWORD port, bool ssl, DWORD heartbeatMs, DWORD initialWaitMs,
                            DWORD connectTimeoutMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                            DWORD& connectFailReason, Certificate* clientCert) {
  (void)clientCert;
  trimmedHost(host, m_host);
  connectFailReason = 0;
  connectStatus = false;

  if (m_sshTunnel != nullptr)
    return openTunnelChannel(m_host.getString(), port, heartbeatMs, kTunnelPacketSize, log, monitor);

  // A port that does not fit 16 bits would otherwise reach some other port.
  if (port > kMaxPort) {
    log.logError("Port number out of range.");
    log.logDataLong("port", static_cast<int32_t>(port));
    connectFailReason = ZorvaneSocket::kFailConnect;
    return false;
  }

  m_tls = ssl;
  if (m_tls) {
    logTlsUnavailable(log);
    connectFailReason = kSecurityLibraryFailure;
    return false;
  }

  m_socket.setConnectTimeoutMs(connectTimeoutMs);
  const bool ok = m_socket.connectSocket(host != nullptr ? m_host.getString() : nullptr, static_cast<USHORT>(port),
                                         initialWaitMs, heartbeatMs, log, connectStatus, monitor);
  connectFailReason = m_socket.getConnectFailReason();
  return ok;
}

bool Socket2::socks4Connect(const char*, DWORD, bool, DWORD, DWORD, DWORD, LogBase& log, bool& connectStatus,
                            ProgressMonitor*, DWORD& connectFailReason, Certificate*, ClsSocksClient&) {
  connectStatus = false;
  connectFailReason = 0;
  log.logError("SOCKS4 proxies are not available in this build.");
  return false;
}

bool Socket2::socks5Connect(const char*, DWORD, bool, DWORD, DWORD, DWORD, LogBase& log, bool& connectStatus,
                            ProgressMonitor*, DWORD& connectFailReason, Certificate*, ClsSocksClient&) {
  connectStatus = false;
  connectFailReason = 0;
  log.logError("SOCKS5 proxies are not available in this build.");
  return false;
}

bool Socket2::startTls(DWORD, DWORD, LogBase& log, ProgressMonitor*, Certificate*, bool& connectStatus) {
  connectStatus = false;
  logTlsUnavailable(log);
  m_tls = false;
  return false;
}

// ---------------- SSH tunnel ----------------

void Socket2::closeSshChannel(LogBase& log, ProgressMonitor* monitor) {
  log.logInfo("Closing SSH Channel. (SSH tunnel remains open.)");
  DWORD a = 0, b = 0;
  m_sshTunnel->sshCloseChannel(*m_sshChannel, a, b, monitor, log);
}

bool Socket2::openTunnelChannel(const char* host, DWORD port, DWORD heartbeatMs, DWORD maxPacketSize, LogBase& log,
                                ProgressMonitor* monitor) {
  StringBuffer target;
  trimmedHost(host, target);
  if (m_sshTunnel == nullptr) {
    log.logError("No SSH connection established!");
    return false;
  }
  if (m_sshChannel != nullptr) {
    if (!m_sshChannel->closed) closeSshChannel(log, monitor);
    delete m_sshChannel;
    m_sshChannel = nullptr;
  }

  SshChannel* channel = new (std::nothrow) SshChannel();
  if (channel == nullptr) {
    log.logError("Failed to allocated new SSH channel");
    return false;
  }
  channel->channelNum = static_cast<uint32_t>(InterlockedIncrement(&g_lastChannelNum));
  channel->channelType.setString("direct-tcpip");
  channel->initialWindowSize = kTunnelWindowSize;
  channel->maxPacketSize = maxPacketSize;
  // The target goes out in the ANSI code page.
  XString hostText;
  hostText.setFromUtf8(target.getString());
  channel->targetHost.setString(hostText.getAnsi());
  channel->targetPort = port;

  m_sshTunnel->setHeartbeatMs(heartbeatMs);
  log.logInfo("Opening new SSH channel within SSH tunnel.");
  DWORD messageType = 0, failCode = 0, scratch = 0;
  StringBuffer failReason;
  bool disconnected = false;
  if (m_sshTunnel->sshOpenDirectTcpip(*channel, messageType, failCode, failReason, monitor, log, disconnected,
                                      scratch)) {
    m_sshChannel = channel;
    log.logInfo("[SSH] Direct TCP/IP channel successfully opened.");
    log.logDataLong("SshChannelNum", static_cast<int32_t>(channel->channelNum));
    return true;
  }
  log.logError("Failed to open direct-tcpip channel");
  log.logDataLong("failCode", static_cast<int32_t>(failCode));
  log.logData("failReason", failReason.getString());
  delete channel;
  if (disconnected) {
    log.logError("SSH server disconnected.");
    delete m_sshTunnel;
    m_sshTunnel = nullptr;
  }
  return false;
}

// ---------------- send and receive ----------------

bool Socket2::socketSend(const void* data, DWORD length, DWORD chunkSize, DWORD heartbeatMs, DWORD idleTimeoutMs,
                         LogBase& log, ProgressMonitor* monitor) {
  bool ok = false;
  if (m_sshTunnel != nullptr) {
    if (m_sshChannel == nullptr) {
      log.logError("No SSH channel.");
      return false;
    }
    m_sshTunnel->setHeartbeatMs(heartbeatMs);
    m_sshTunnel->sshSetIdleTimeout(idleTimeoutMs);
    ok = m_sshTunnel->sshSendChannelData(*m_sshChannel, data, length, chunkSize, monitor, log);
  } else if (m_tls) {
    logTlsUnavailable(log);
    ok = false;
  } else {
    m_socket.setIdleTimeoutMs(idleTimeoutMs);
    ok = m_socket.SendBytes2(data, length, chunkSize, heartbeatMs, log, monitor);
  }
  if (ok && monitor != nullptr && monitor->checkHeartbeat(heartbeatMs)) {
    log.logError("Socket SendBytes2 aborted by application.");
    return false;
  }
  return ok;
}

bool Socket2::socketReceive(DataBuffer& out, DWORD packetSize, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                            ProgressMonitor* monitor, bool& timedOut, bool& abortedByApp, bool& fatalError,
                            bool& connectionClosed) {
  timedOut = abortedByApp = fatalError = connectionClosed = false;
  bool ok = false;
  if (m_sshTunnel != nullptr) {
    if (m_sshChannel == nullptr) {
      log.logError("No SSH channel for reading.");
      return false;
    }
    m_sshTunnel->setHeartbeatMs(heartbeatMs);
    DataBuffer scratch;
    bool eof = false, closeReceived = false, disconnected = false;
    bool status[4] = {false, false, false, false};
    ok = m_sshTunnel->sshReadChannelData(*m_sshChannel, true, 0, idleTimeoutMs, scratch, eof, closeReceived, monitor,
                                         log, disconnected, status);
    connectionClosed = status[0];
    timedOut = status[1];
    abortedByApp = status[2];
    fatalError = status[3];
    if (eof) log.logInfo("Received EOF on SSH channel.");
    if (closeReceived) log.logInfo("Received Close on SSH channel.");
    if (disconnected) log.logInfo("Disconnected on SSH channel.");
    out.appendDb(scratch);
  } else if (m_tls) {
    logTlsUnavailable(log);
    fatalError = true;
    ok = false;
  } else {
    // The plain read appends to out itself; a scratch copy would only cost time.
    m_socket.setIdleTimeoutMs(idleTimeoutMs);
    ok = m_socket.receivePacket(out, packetSize, heartbeatMs, log, monitor, timedOut, abortedByApp, fatalError,
                                connectionClosed);
  }
  if (ok && monitor != nullptr && monitor->checkHeartbeat(heartbeatMs)) {
    log.logError("Socket ReceiveBytes aborted by application.");
    abortedByApp = true;
    return false;
  }
  return ok;
}

// ---------------- close ----------------

void Socket2::closeConnection(bool closeSocket, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                              ProgressMonitor* monitor) {
  (void)closeSocket;
  (void)idleTimeoutMs;
  if (m_sshTunnel != nullptr) {
    if (m_sshChannel != nullptr) {
      m_sshTunnel->setHeartbeatMs(heartbeatMs);
      closeSshChannel(log, monitor);
      delete m_sshChannel;
      m_sshChannel = nullptr;
    }
    return;
  }
  if (m_tls) {
    // No TLS session can have been made in this build, so there is nothing to shut down.
    return;
  }
  m_socket.closeSocket(0, log);
}
