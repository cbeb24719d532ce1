// The client side of TLS over the security package: credentials, the handshake loop,
// the server-certificate check, records in and out, the shutdown with its close_notify
// and the HTTP proxy CONNECT tunnel. Runs its own TCP socket (or takes one over after a
// SOCKS handshake).
#pragma once

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "net/ZorvaneSocket.h"
#include "platform/WinSecurity.h"
#include "platform/WinTypes.h"

class Certificate;
class LogBase;
class ProgressMonitor;

class SChannelWin32 {
 public:
  // Why the last connect failed, beside the socket's own 1-7.
  enum : DWORD {
    kFailSecurityLibrary = 100,
    kFailCredentials = 101,
    kFailProxyConnect = 102,
    kFailHandshake = 103,
    kFailRemoteCert = 104,
    kFailNotVerified = 105,
    kFailRequirement = 106,
  };
  static constexpr DWORD kMaxRecordData = 16000;
  static constexpr DWORD kRawSendChunk = 8192;
  static constexpr DWORD kRawReceiveSize = 20000;

  SChannelWin32();
  virtual ~SChannelWin32();

  SChannelWin32(const SChannelWin32&) = delete;
  SChannelWin32& operator=(const SChannelWin32&) = delete;

  void setSslProtocol(const char* text);
  DWORD getEnabledProtocols() const { return m_enabledProtocols; }
  void setServerName(const char* name) { m_serverName.setString(name != nullptr ? name : ""); }
  const StringBuffer& getServerName() const { return m_serverName; }
  DWORD getFailReason() const { return m_failReason; }
  void setSendBufferSize(DWORD size) { m_socket.setSendBufferSize(size); }
  void setReceiveBufferSize(DWORD size) { m_socket.setReceiveBufferSize(size); }
  // An HTTP proxy to open a CONNECT tunnel through before the handshake.
  void setProxy(const char* host, DWORD port);
  // The proxy's Basic login, sent with the CONNECT when the login is not empty.
  void setProxyLogin(const char* login, const char* password);
  // Idle limits of every read and write of the connect (proxy tunnel and handshake);
  // 0 = no limit.
  void setHandshakeIdleTimeouts(DWORD readIdleMs, DWORD sendIdleMs);
  void setVerboseLogging(bool on) { m_verboseLogging = on; }
  // A named part of the server certificate ("subjectdn", "issuerdn", "subjectcn",
  // "issuercn") must equal the value.
  void setRequirement(const char* name, const char* value);
  Certificate* getServerCert() const { return m_serverCert; }
  ZorvaneSocket& getSocket() { return m_socket; }
  bool isConnected() const { return m_context != nullptr && m_socket.isConnected(); }

  bool connectTls(const char* host, DWORD port, DWORD connectTimeoutMs, DWORD initialWaitMs, DWORD heartbeatMs,
                  LogBase& log, bool& connectStatus, ProgressMonitor* monitor, Certificate* clientCert);
  // TLS over the connection another socket holds (taken over).
  bool EstablishChannel2(ZorvaneSocket& other, DWORD connectTimeoutMs, DWORD heartbeatMs, LogBase& log,
                         ProgressMonitor* monitor, Certificate* clientCert, bool& connectStatus);

  bool sendTls(const void* data, DWORD length, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
               ProgressMonitor* monitor);
  // Returns after all bytes in hand are decrypted and some application data, the end
  // of the session or a failure came.
  bool receiveTls(DataBuffer& out, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log, ProgressMonitor* monitor,
                  bool& timedOut, bool& aborted, bool& fatalError, bool& endOfSession, bool& connectionClosed,
                  DWORD callerTag);
  bool shutdownTls(bool closeSocket, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log, ProgressMonitor* monitor);
  void closeTls(LogBase& log);

  // Logs the SSPI name of a status, or its value.
  static void secStatusName(SECURITY_STATUS status, LogBase& log);
  // Logs the name of a chain-policy status.
  static void certStatusName(DWORD status, LogBase& log);

 private:
  bool loadSecurityLibrary(LogBase& log);
  bool createCredentials(Certificate* clientCert, LogBase& log);
  bool acquireCredentials(PCCERT_CONTEXT clientCert, LogBase& log, const char* failText);
  void fillSchannelCred(SCHANNEL_CRED& cred);
  bool prepareConnect(Certificate* clientCert, LogBase& log);
  bool finishConnect(bool overSocket, LogBase& log);
  bool performClientHandshake(LogBase& log);
  // first: bytes already received that belong to the handshake (a renegotiation's).
  bool clientHandshakeLoop(bool readFirst, const DataBuffer* first, DataBuffer& extra, LogBase& log);
  bool reacquireCredentials(LogBase& log);
  void freeSecurityHandles();
  void deleteContext();
  void logConnectionInfo(LogBase& log);
  bool VerifyServerCertificate(PCCERT_CONTEXT cert, DWORD checkFlags, LogBase& log);
  bool checkCertRequirement(LogBase& log);
  bool proxyConnectTunnel(LogBase& log);
  bool SendSecure(const BYTE* data, DWORD length, LogBase& log);
  bool RecvSecure(DataBuffer& out, bool& endOfSession, LogBase& log, bool& connectionClosed);
  // Bytes that cannot be a record: a protocol error that ends the connection.
  bool notARecord(LogBase& log);
  bool ShutdownChannel(bool closeSocket, LogBase& log);

  bool sendRaw(const void* bytes, DWORD length, LogBase& log);
  bool receiveRaw(void* buffer, DWORD& size, bool& timedOut, bool& closed, LogBase& log);
  bool receiveChunk(DataBuffer& into, LogBase& log, bool& closed);

  void setReceiveContext(ProgressMonitor* monitor, DWORD heartbeatMs, DWORD initialWaitMs);
  void clearReceiveContext();

  StringBuffer m_serverName;
  DWORD m_port = 443;
  bool m_useProxy = false;
  StringBuffer m_proxyHost;
  DWORD m_proxyPort = 80;
  StringBuffer m_proxyLogin;
  StringBuffer m_proxyPassword;
  // The connect's idle limits, applied to the socket before each raw read and write
  // while m_connecting is set.
  DWORD m_connectReadIdleMs = 30000;
  DWORD m_connectSendIdleMs = 30000;
  bool m_connecting = false;
  bool m_verboseLogging = false;
  DataBuffer m_extraConnectData;
  DWORD m_enabledProtocols = 0;
  ALG_ID m_supportedAlgs[3] = {0, 0, 0};
  Certificate* m_serverCert = nullptr;
  CredHandle* m_credential = nullptr;
  CtxtHandle* m_context = nullptr;
  StringBuffer m_requireName;
  StringBuffer m_requireValue;

  // Receive call context: read by every raw connect and receive.
  ProgressMonitor* m_recvMonitor = nullptr;
  DWORD m_recvHeartbeatMs = 0;
  DWORD m_recvInitialWaitMs = 0;
  bool m_recvFatal = false;
  bool m_recvTimedOut = false;
  bool m_recvAborted = false;
  // Send call context: only for the length of one sendTls.
  ProgressMonitor* m_sendMonitor = nullptr;
  DWORD m_sendHeartbeatMs = 0;

  ZorvaneSocket m_socket;
  DWORD m_failReason = 0;

  // Bytes a proxy sent behind its CONNECT answer: the first handshake input.
  DataBuffer m_rawPending;
  // Record sizes, asked once per session, and the block each record is built in.
  SecPkgContext_StreamSizes m_sizes{};
  bool m_haveSizes = false;
  DataBuffer m_sendBlock;
};
