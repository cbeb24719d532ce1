// The connection object's TLS channel: a thin face over one SChannelWin32, so that a
// failed allocation of the implementation leaves a channel that fails every call.
#pragma once

#include "platform/WinTypes.h"

class Certificate;
class DataBuffer;
class LogBase;
class ProgressMonitor;
class SChannelWin32;
class ZorvaneSocket;

class SChannel {
 public:
  SChannel();
  virtual ~SChannel();

  SChannel(const SChannel&) = delete;
  SChannel& operator=(const SChannel&) = delete;

  void setSslProtocol(const char* text);
  void setServerName(const char* name);
  DWORD getFailReason() const;
  void setSendBufferSize(DWORD size);
  void setReceiveBufferSize(DWORD size);
  // An HTTP proxy that the connect tunnels through with CONNECT (empty host: none), and
  // its Basic login (empty: none).
  void setProxy(const char* host, DWORD port, const char* login, const char* password);
  // Idle limits of the connect's reads and writes; 0 = no limit.
  void setHandshakeIdleTimeouts(DWORD readIdleMs, DWORD sendIdleMs);
  // Null when the implementation could not be made.
  SChannelWin32* impl() { return m_impl; }

  bool connectTls(const char* host, DWORD port, DWORD connectTimeoutMs, DWORD initialWaitMs, DWORD heartbeatMs,
                  LogBase& log, bool& connectStatus, ProgressMonitor* monitor, Certificate* clientCert);
  bool EstablishChannel2(ZorvaneSocket& other, DWORD connectTimeoutMs, DWORD heartbeatMs, LogBase& log,
                         ProgressMonitor* monitor, Certificate* clientCert, bool& connectStatus);
  bool sendTls(const void* data, DWORD length, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
               ProgressMonitor* monitor);
  bool receiveTls(DataBuffer& out, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log, ProgressMonitor* monitor,
                  bool& timedOut, bool& aborted, bool& fatalError, bool& endOfSession, bool& connectionClosed,
                  DWORD callerTag);
  bool shutdownTls(bool closeSocket, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log, ProgressMonitor* monitor);
  void closeTls(LogBase& log);
  bool isConnected() const;

 private:
  SChannelWin32* m_impl;
};
