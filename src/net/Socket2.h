// One network connection of the socket API object. It chooses how the bytes travel (a
// plain TCP socket, TLS, after a SOCKS handshake, or a "direct-tcpip" channel of an SSH
// tunnel) and hides that choice behind one connect, send, receive and close. Every
// receive appends to a DataBuffer.
#pragma once

#include "core/Output.h"
#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"
#include "net/SChannel.h"
#include "net/ZorvaneSocket.h"
#include "platform/WinTypes.h"

class Certificate;
class ClsSocksClient;
class DataBuffer;
class LogBase;
class ProgressMonitor;
class SshChannel;
class SshTransport;
class XString;

class Socket2 : public Output, public ZorvaneObject {
 public:
  Socket2();
  // Closes the connection (with a discarding log and the close wait), then drops the
  // SSH tunnel and channel.
  ~Socket2() override;

  Socket2(const Socket2&) = delete;
  Socket2& operator=(const Socket2&) = delete;

  // The connection is written with socketSend, never through the output face.
  DWORD write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor, LogBase* log) override;
  DWORD write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                LogBase* log) override;

  void setTlsFlag(bool on) { m_tls = on; }
  bool getTlsFlag() const { return m_tls; }
  // A send met the peer's close or reset (plain connections).
  bool peerClosedDuringSend() const { return !m_tls && m_sshTunnel == nullptr && m_socket.peerClosedDuringSend(); }
  // Bytes wait to be read at once (plain connections).
  bool hasUnreadData() { return !m_tls && m_sshTunnel == nullptr && m_socket.hasUnreadData(); }
  // TLS protocol choice for the TLS channel, kept as UTF-8.
  void setSslProtocol(XString& protocol);
  const StringBuffer& getSslProtocol() const { return m_sslProtocol; }
  // SO_SNDBUF / SO_RCVBUF for the plain socket and the TLS channel's socket.
  void applySendBufferSize(DWORD size);
  void applyReceiveBufferSize(DWORD size);
  // An HTTP proxy that TLS connections tunnel through with CONNECT, with its Basic
  // login (empty: none). Plain connections do not use it.
  void setTlsProxy(const char* host, DWORD port, const char* login, const char* password);
  // Idle limits of the TLS connect's reads and writes (the proxy tunnel and the
  // handshake); 0 = no limit.
  void setTlsConnectIdleTimeouts(DWORD readIdleMs, DWORD sendIdleMs);

  // SOCKS version 4 or 5 in the settings selects that handshake; anything else connects directly.
  bool connectViaProxy(const char* host, DWORD port, bool ssl, DWORD heartbeatMs, DWORD initialWaitMs,
                       DWORD connectTimeoutMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                       DWORD& connectFailReason, Certificate* clientCert, ClsSocksClient& socks);
  bool connectDirect(const char* host, DWORD port, bool ssl, DWORD heartbeatMs, DWORD initialWaitMs,
                     DWORD connectTimeoutMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                     DWORD& connectFailReason, Certificate* clientCert);
  bool socks4Connect(const char* host, DWORD port, bool ssl, DWORD heartbeatMs, DWORD initialWaitMs,
                     DWORD connectTimeoutMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                     DWORD& connectFailReason, Certificate* clientCert, ClsSocksClient& socks);
  bool socks5Connect(const char* host, DWORD port, bool ssl, DWORD heartbeatMs, DWORD initialWaitMs,
                     DWORD connectTimeoutMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                     DWORD& connectFailReason, Certificate* clientCert, ClsSocksClient& socks);
  // TLS over the connection the plain socket already holds (after a SOCKS handshake).
  bool startTls(DWORD heartbeatMs, DWORD connectTimeoutMs, LogBase& log, ProgressMonitor* monitor,
                Certificate* clientCert, bool& connectStatus);

  bool socketSend(const void* data, DWORD length, DWORD chunkSize, DWORD heartbeatMs, DWORD idleTimeoutMs,
                  LogBase& log, ProgressMonitor* monitor);
  // One read appended to out; the four flags are the receive status.
  bool socketReceive(DataBuffer& out, DWORD packetSize, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                     ProgressMonitor* monitor, bool& timedOut, bool& abortedByApp, bool& fatalError,
                     bool& connectionClosed);
  void closeConnection(bool closeSocket, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                       ProgressMonitor* monitor);

  // The process-wide Winsock start-up every socket relies on.
  static bool initWinsock(LogBase& log);

  // Carries the connection through this tunnel from now on (owned). Nothing in the
  // component sets one; an established SshTransport is handed over here.
  void setSshTunnel(SshTransport* tunnel);
  SshTransport* getSshTunnel() const { return m_sshTunnel; }
  SshChannel* getSshChannel() const { return m_sshChannel; }

  // The host of the last direct connect, trimmed.
  const StringBuffer& getHost() const { return m_host; }
  ZorvaneSocket& getPlainSocket() { return m_socket; }
  SChannel& getTlsChannel() { return m_channel; }
  bool isConnected() const { return m_tls ? m_channel.isConnected() : m_socket.isConnected(); }
  // Set when the server ended the TLS session.
  bool getEndOfSession() const { return m_endOfSession; }

 private:
  bool openTunnelChannel(const char* host, DWORD port, DWORD heartbeatMs, DWORD maxPacketSize, LogBase& log,
                         ProgressMonitor* monitor);
  void closeSshChannel(LogBase& log, ProgressMonitor* monitor);
  // Exactly n reply bytes of a SOCKS handshake; a short read fails.
  bool socksReceive(void* buffer, DWORD n, DWORD heartbeatMs, LogBase& log, ProgressMonitor* monitor);

  bool m_tls = false;
  SChannel m_channel;
  ZorvaneSocket m_socket;
  SshTransport* m_sshTunnel = nullptr;
  SshChannel* m_sshChannel = nullptr;
  StringBuffer m_host;
  bool m_endOfSession = false;
  DWORD m_closeWaitMs = 30000;
  StringBuffer m_sslProtocol;
};
