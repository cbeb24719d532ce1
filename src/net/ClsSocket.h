// The socket API object: the one object through which the upload engine reaches the
// network. It owns the connection (made anew by every Connect), keeps the bytes read
// ahead so that a line or a counted block can be cut out of what one network read
// returned, turns line-oriented reads into text, and is the output face the request is
// written through. Deleting it closes the connection.
#pragma once

#include "core/ClsBase.h"
#include "core/DataBuffer.h"
#include "core/Output.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "net/ClsSocksClient.h"
#include "net/DataLog.h"
#include "platform/WinTypes.h"

class Certificate;
class LogBase;
class ProgressEvent;
class ProgressMonitor;
class Socket2;

class ClsSocket : public ClsBase, public Output, public ClsSocksClient {
 public:
  // The most bytes a receive up to a match takes in before it gives up on the match.
  static constexpr DWORD kMaxMatchScanBytes = 1024 * 1024;

  ClsSocket();
  ~ClsSocket() override;

  ClsSocket(const ClsSocket&) = delete;
  ClsSocket& operator=(const ClsSocket&) = delete;

  // ---- settings (stored without checks) ----
  void setHeartbeatMs(DWORD ms) { HeartbeatMs = ms; }
  void setMaxReadIdleMs(DWORD ms) { MaxReadIdleMs = ms; }
  void setMaxSendIdleMs(DWORD ms) { MaxSendIdleMs = ms; }
  void setSendPacketSize(DWORD size) { SendPacketSize = size; }
  void setReceivePacketSize(DWORD size) { ReceivePacketSize = size; }
  void setInitialWaitMs(DWORD ms) { InitialWaitMs = ms; }
  // SO_SNDBUF / SO_RCVBUF handed to each new connection (0 = the system's default).
  void setSendBufferSize(DWORD size) { m_sendBufferSize = size; }
  void setReceiveBufferSize(DWORD size) { m_receiveBufferSize = size; }
  // TLS protocol choice; empty or "default" leaves the TLS channel's own.
  void setSslProtocol(const char* utf8) { SslProtocol.setFromUtf8(utf8); }
  // Charset of the bytes that line-oriented reads turn into text ("ansi" by default).
  void setStringCharset(const char* name) { StringCharset.setFromUtf8(name); }
  // An HTTP proxy that TLS connections tunnel through (CONNECT), with its Basic login;
  // an empty host: none. Plain connections are not affected.
  void setTlsProxy(const char* host, DWORD port, const char* login, const char* password);
  // While on, every chunk a receive hands out is recorded in the data log.
  void setDataLogOn(bool on) { m_dataLogOn = on; }

  DWORD getHeartbeatMs() const { return HeartbeatMs; }
  DWORD getMaxReadIdleMs() const { return MaxReadIdleMs; }
  DWORD getMaxSendIdleMs() const { return MaxSendIdleMs; }
  DWORD getSendPacketSize() const { return SendPacketSize; }
  // The size of the pieces a write is cut into (the send packet size as the socket clamps it).
  DWORD getSendChunkSize() const;
  DWORD getReceivePacketSize() const { return ReceivePacketSize; }
  DataLog& getDataLog() { return m_dataLog; }
  // Reason of the last Connect: 1-7 from the Winsock socket, 100-106 from TLS; 0 = none.
  DWORD get_ConnectFailReason() const { return ConnectFailReason; }
  // Bytes received and not yet handed out.
  DWORD getNumBuffered() const { return m_receiveBuffer.getSize(); }
  // The last write failed because the peer closed or reset the connection.
  bool peerClosedDuringSend() const;
  // Bytes of the peer wait to be read, buffered here or on the connection.
  bool hasUnreadData();
  Socket2* getConnection() const { return m_connection; }

  // ---- connect ----
  // Logs into the object's own log; maxWaitMs bounds the lookup plus the TCP connect.
  bool Connect(XString& host, DWORD port, bool ssl, DWORD maxWaitMs, ProgressEvent* sink);

  // ---- the output face: sends elemSize x count bytes, returns count or 0 ----
  DWORD write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor, LogBase* log) override;
  DWORD write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                LogBase* log) override;

  // ---- receive (each serves the read-ahead bytes first) ----
  // What is buffered, or else what one network read returns, appended to out.
  bool ReceiveBytes(DataBuffer& out, ProgressEvent* sink, LogBase& log);
  // Exactly n bytes appended to out. unsized: the progress total is 0 instead of n.
  bool ReceiveN(DWORD n, DataBuffer& out, ProgressEvent* sink, bool unsized, LogBase& log);
  // The text up to and including the first CRLF.
  bool receiveToCRLF(XString& out, ProgressEvent* sink, LogBase& log);
  // The text up to and including the first occurrence of match; the bytes after it stay
  // buffered exactly as received.
  bool ReceiveUntilMatch(XString& match, XString& out, ProgressEvent* sink, LogBase& log);

 private:
  // Logs and closes the log context when an asynchronous operation is running.
  bool checkAsyncInProgress(bool forReceive);
  void rebuildConnection();
  bool receiveN(DWORD n, DataBuffer& out, ProgressMonitor* monitor, LogBase& log);
  bool receiveUntilMatch(XString& match, XString& out, ProgressMonitor* monitor, LogBase& log);
  bool networkRead(DataBuffer& out, ProgressMonitor* monitor, LogBase& log, bool* status);
  // The match as bytes in the string charset; false for a charset that is not known.
  bool matchBytesOf(XString& match, DataBuffer& out, LogBase& log);
  // Appends n received bytes to out as text in the string charset, NUL bytes as spaces.
  void appendAsText(const uint8_t* bytes, DWORD n, XString& out);
  void record(const char* tag, const DataBuffer& buffer, DWORD offset);

  Socket2* m_connection = nullptr;
  DWORD m_sendBufferSize = 0;
  DWORD m_receiveBufferSize = 0;
  XString SslProtocol;
  DWORD MaxReadIdleMs = 0;
  DWORD MaxSendIdleMs = 0;
  DWORD HeartbeatMs = 1000;
  XString StringCharset;
  DWORD SendPacketSize = 65535;
  DWORD ReceivePacketSize = 4096;
  bool m_dataLogOn = false;
  DataLog m_dataLog;
  Certificate* m_clientCert = nullptr;  // nothing sets one in this build
  // Nothing starts an asynchronous operation; the guards read these all the same.
  bool m_asyncConnect = false;
  bool m_asyncAccept = false;
  bool m_asyncSend = false;
  bool m_asyncReceive = false;
  DataBuffer m_receiveBuffer;
  DWORD ConnectFailReason = 0;
  DWORD m_hostKind = kComponentCore;
  DWORD InitialWaitMs = 0;
  StringBuffer m_tlsProxyHost;
  DWORD m_tlsProxyPort = 0;
  StringBuffer m_tlsProxyLogin;
  StringBuffer m_tlsProxyPassword;
};
