/*
 * Passes each call on to the one implementation object that the constructor makes and the
 * destructor deletes. Each forwarder tests the pointer first: without an implementation the
 * setters do nothing and the operations return false. No TLS state is kept here, so the order of
 * calls is the implementation's concern.
 */
#include "net/SChannel.h"

#include <new>

#include "net/SChannelWin32.h"

// The nothrow form gives null instead of an exception, and that null is what the other methods
// test.
SChannel::SChannel() : m_impl(new (std::nothrow) SChannelWin32()) {}

SChannel::~SChannel() { delete m_impl; }

void SChannel::setSslProtocol(const char* text) {
  if (m_impl != nullptr) m_impl->setSslProtocol(text);
}

void SChannel::setServerName(const char* name) {
  if (m_impl != nullptr) m_impl->setServerName(name);
}

// Gives 0 without an implementation, so it is the false from connectTls that shows such a failure.
DWORD SChannel::getFailReason() const { return m_impl != nullptr ? m_impl->getFailReason() : 0; }

void SChannel::setSendBufferSize(DWORD size) {
  if (m_impl != nullptr) m_impl->setSendBufferSize(size);
}

void SChannel::setReceiveBufferSize(DWORD size) {
  if (m_impl != nullptr) m_impl->setReceiveBufferSize(size);
}

// Host and login are replaced together, so a login set for an earlier proxy does not stay behind
// for a new one.
void SChannel::setProxy(const char* host, DWORD port, const char* login, const char* password) {
  if (m_impl == nullptr) return;
  m_impl->setProxy(host, port);
  m_impl->setProxyLogin(login, password);
}

void SChannel::setHandshakeIdleTimeouts(DWORD readIdleMs, DWORD sendIdleMs) {
  if (m_impl != nullptr) m_impl->setHandshakeIdleTimeouts(readIdleMs, sendIdleMs);
}

// Without an implementation connectStatus keeps the value the caller gave it.
bool SChannel::connectTls(const char* host, DWORD port, DWORD connectTimeoutMs, DWORD initialWaitMs,
                          DWORD heartbeatMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                          Certificate* clientCert) {
  return m_impl != nullptr && m_impl->connectTls(host, port, connectTimeoutMs, initialWaitMs, heartbeatMs, log,
                                                  connectStatus, monitor, clientCert);
}

bool SChannel::EstablishChannel2(ZorvaneSocket& other, DWORD connectTimeoutMs, DWORD heartbeatMs, LogBase& log,
                                 ProgressMonitor* monitor, Certificate* clientCert, bool& connectStatus) {
  return m_impl != nullptr &&
         m_impl->EstablishChannel2(other, connectTimeoutMs, heartbeatMs, log, monitor, clientCert, connectStatus);
}

bool SChannel::sendTls(const void* data, DWORD length, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                       ProgressMonitor* monitor) {
  return m_impl != nullptr && m_impl->sendTls(data, length, heartbeatMs, idleTimeoutMs, log, monitor);
}

bool SChannel::receiveTls(DataBuffer& out, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                          ProgressMonitor* monitor, bool& timedOut, bool& aborted, bool& fatalError,
                          bool& endOfSession, bool& connectionClosed, DWORD callerTag) {
  if (m_impl == nullptr) {
    // Marks the failure as final, so that a caller does not take it for a timeout and read again.
    // The other flags keep the caller's values.
    fatalError = true;
    return false;
  }
  return m_impl->receiveTls(out, heartbeatMs, idleTimeoutMs, log, monitor, timedOut, aborted, fatalError,
                            endOfSession, connectionClosed, callerTag);
}

bool SChannel::shutdownTls(bool closeSocket, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                           ProgressMonitor* monitor) {
  return m_impl != nullptr && m_impl->shutdownTls(closeSocket, heartbeatMs, idleTimeoutMs, log, monitor);
}

void SChannel::closeTls(LogBase& log) {
  if (m_impl != nullptr) m_impl->closeTls(log);
}

bool SChannel::isConnected() const { return m_impl != nullptr && m_impl->isConnected(); }
