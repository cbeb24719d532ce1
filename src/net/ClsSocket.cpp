#include "net/ClsSocket.h"

#include <cstring>
#include <new>
#include <optional>

#include "core/LogBase.h"
#include "core/ProgressMonitor.h"
#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"
#include "core/encoding/EncodingConvert.h"
#include "net/Socket2.h"
#include "platform/WinKernel.h"

namespace {
constexpr int kUtf8CodePage = 65001;

// Removes the first n bytes (all when n is at least the size).
void dropFront(DataBuffer& b, DWORD n) {
  const DWORD size = b.getSize();
  if (n >= size) {
    b.clear();
    return;
  }
  std::memmove(b.getData(), b.getData() + n, size - n);
  b.setSize(size - n);
}

// First occurrence of needle inside hay[from, limit); -1 when none.
int64_t findBytes(const uint8_t* hay, DWORD from, DWORD limit, const uint8_t* needle, DWORD n) {
  if (n == 0) return from <= limit ? from : -1;
  if (limit < n) return -1;
  const DWORD last = limit - n;  // the last start that fits
  for (DWORD i = from; i <= last;) {
    const void* hit = std::memchr(hay + i, needle[0], last - i + 1);
    if (hit == nullptr) return -1;
    i = static_cast<DWORD>(static_cast<const uint8_t*>(hit) - hay);
    if (std::memcmp(hay + i, needle, n) == 0) return i;
    ++i;
  }
  return -1;
}
}  // namespace

ClsSocket::ClsSocket() {
  SslProtocol.setFromUtf8("default");
  StringCharset.setFromUtf8("ansi");
}

ClsSocket::~ClsSocket() {
  delete m_connection;
  m_connection = nullptr;
  if (m_tlsProxyPassword.getSize() != 0)
    SecureZeroMemory(m_tlsProxyPassword.pointerAt(0), static_cast<SIZE_T>(m_tlsProxyPassword.getSize()));
}

void ClsSocket::setTlsProxy(const char* host, DWORD port, const char* login, const char* password) {
  m_tlsProxyHost.setString(host != nullptr ? host : "");
  m_tlsProxyPort = port;
  m_tlsProxyLogin.setString(login != nullptr ? login : "");
  m_tlsProxyPassword.setString(password != nullptr ? password : "");
}

// ---------------- guards ----------------

bool ClsSocket::checkAsyncInProgress(bool forReceive) {
  const char* error = nullptr;
  if (m_asyncConnect)
    error = "Async connect already in progress.";
  else if (m_asyncAccept)
    error = "Async accept already in progress.";
  else if (!forReceive && m_asyncSend)
    error = "Async send already in progress.";
  else if (m_asyncReceive)
    error = "Async receive already in progress.";
  if (error == nullptr) return false;
  m_log.logError(error);
  m_log.leaveContext();
  return true;
}

// ---------------- connect ----------------

void ClsSocket::rebuildConnection() {
  delete m_connection;
  m_connection = new (std::nothrow) Socket2();
  if (m_connection != nullptr) {
    m_connection->applySendBufferSize(m_sendBufferSize);
    m_connection->applyReceiveBufferSize(m_receiveBufferSize);
  }
  m_receiveBuffer.clear();
}

bool ClsSocket::Connect(XString& host, DWORD port, bool ssl, DWORD maxWaitMs, ProgressEvent* sink) {
  ConnectFailReason = 0;
  logMethodEntry("Connect", m_hostKind);
  if (checkAsyncInProgress(false)) return false;

  m_log.logData("hostname", host.getUtf8());
  m_log.logDataLong("port", static_cast<int32_t>(port));
  m_log.logDataLong("ssl", ssl ? 1 : 0);
  m_log.logDataLong("maxWaitMs", static_cast<int32_t>(maxWaitMs));

  rebuildConnection();
  if (m_connection == nullptr) {
    m_log.logError("Memory allocation failure.");
    logMethodExit(false);
    return false;
  }

  std::optional<ProgressMonitor> monitor;
  if (sink != nullptr) monitor.emplace(sink, 100);

  if (SslProtocol.getSizeUtf8() != 0 && !SslProtocol.equalsIgnoreCaseAnsi("default"))
    m_connection->setSslProtocol(SslProtocol);
  // The handshake waits no longer than any other read or write of this socket.
  m_connection->setTlsConnectIdleTimeouts(MaxReadIdleMs, MaxSendIdleMs);
  if (ssl && m_tlsProxyHost.getSize() != 0) {
    m_log.logData("httpProxy", m_tlsProxyHost.getString());
    m_log.logDataLong("httpProxyPort", static_cast<int32_t>(m_tlsProxyPort));
    m_connection->setTlsProxy(m_tlsProxyHost.getString(), m_tlsProxyPort, m_tlsProxyLogin.getString(),
                              m_tlsProxyPassword.getString());
  }

  bool connectStatus = false;
  const bool ok = m_connection->connectViaProxy(host.getUtf8(), port, ssl, HeartbeatMs, InitialWaitMs, maxWaitMs,
                                                m_log, connectStatus, monitor ? &*monitor : nullptr,
                                                ConnectFailReason, m_clientCert, *this);
  monitor.reset();
  logMethodExit(ok);
  return ok;
}

// ---------------- send ----------------

DWORD ClsSocket::write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor, LogBase* log) {
  LogNull quiet;
  LogBase& lg = log != nullptr ? *log : quiet;
  if (m_asyncConnect) {
    lg.logError("Async connect in progress.");
    return 0;
  }
  if (m_asyncAccept) {
    lg.logError("Async accept in progress.");
    return 0;
  }
  if (m_connection == nullptr) {
    lg.logError("No connection established.");
    return 0;
  }
  if (elemSize == 0) return 0;
  if (data == nullptr) {
    lg.logError("No output buffer.");
    return 0;
  }
  // One send carries at most 4 GiB - 1; a larger product would be cut without notice.
  const ULONGLONG total = static_cast<ULONGLONG>(elemSize) * count;
  if (total > 0xFFFFFFFFull) {
    lg.logError("Too many bytes for one send.");
    lg.logDataInt64("numBytes", static_cast<int64_t>(total));
    return 0;
  }
  const bool ok = m_connection->socketSend(data, static_cast<DWORD>(total), SendPacketSize, HeartbeatMs,
                                           MaxSendIdleMs, lg, callMonitor);
  return ok ? count : 0;
}

DWORD ClsSocket::getSendChunkSize() const { return ZorvaneSocket::effectiveChunkSize(SendPacketSize); }

bool ClsSocket::peerClosedDuringSend() const { return m_connection != nullptr && m_connection->peerClosedDuringSend(); }

bool ClsSocket::hasUnreadData() {
  return m_receiveBuffer.getSize() != 0 || (m_connection != nullptr && m_connection->hasUnreadData());
}

DWORD ClsSocket::write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                         LogBase* log) {
  return write(data, static_cast<DWORD>(elemSize), count, callMonitor, log);
}

// ---------------- receive ----------------

void ClsSocket::record(const char* tag, const DataBuffer& buffer, DWORD offset) {
  if (m_dataLogOn) m_dataLog.appendNamedData(tag, buffer, offset);
}

bool ClsSocket::networkRead(DataBuffer& out, ProgressMonitor* monitor, LogBase& log, bool* status) {
  return m_connection->socketReceive(out, ReceivePacketSize, HeartbeatMs, MaxReadIdleMs, log, monitor, status[0],
                                     status[1], status[2], status[3]);
}

bool ClsSocket::ReceiveBytes(DataBuffer& out, ProgressEvent* sink, LogBase& log) {
  if (checkAsyncInProgress(true)) return false;
  if (m_connection == nullptr) {
    log.logError("No connection is established");
    return false;
  }
  std::optional<ProgressMonitor> monitor;
  if (sink != nullptr) monitor.emplace(sink, 0);

  const DWORD before = out.getSize();
  if (m_receiveBuffer.getSize() != 0) {
    out.appendDb(m_receiveBuffer);
    m_receiveBuffer.clear();
    record("ReceiveBytes0", out, before);
    return true;
  }
  bool status[4] = {false, false, false, false};
  const bool ok = networkRead(out, monitor ? &*monitor : nullptr, log, status);
  record("ReceiveBytes", out, before);
  return ok;
}

bool ClsSocket::ReceiveN(DWORD n, DataBuffer& out, ProgressEvent* sink, bool unsized, LogBase& log) {
  if (n == 0) {
    log.logError("The application requested 0 bytes.");
    return false;
  }
  if (checkAsyncInProgress(true)) return false;
  log.logDataLong("BufferedInSize", static_cast<int32_t>(m_receiveBuffer.getSize()));
  if (m_connection == nullptr) {
    log.logError("No connection is established");
    return false;
  }
  std::optional<ProgressMonitor> monitor;
  if (sink != nullptr) monitor.emplace(sink, unsized ? 0 : n);
  return receiveN(n, out, monitor ? &*monitor : nullptr, log);
}

bool ClsSocket::receiveN(DWORD n, DataBuffer& out, ProgressMonitor* monitor, LogBase& log) {
  const DWORD buffered = m_receiveBuffer.getSize();
  DWORD before = out.getSize();
  if (buffered > n) {
    out.append(m_receiveBuffer.getData(), n);
    dropFront(m_receiveBuffer, n);
    record("ReceiveN1", out, before);
    if (monitor != nullptr) monitor->consumeBytes32(n, nullptr);
    log.logInfo("Data already buffered and ready..");
    return true;
  }
  if (buffered != 0) {
    out.appendDb(m_receiveBuffer);
    m_receiveBuffer.clear();
    record("ReceiveN0", out, before);
    if (buffered == n) {
      log.logInfo("Data already buffered and ready.");
      if (monitor != nullptr) monitor->consumeBytes32(n, nullptr);
      return true;
    }
  }

  DWORD remaining = n - buffered;
  for (;;) {
    before = out.getSize();
    bool status[4] = {false, false, false, false};
    const bool ok = networkRead(out, monitor, log, status);
    const DWORD k = out.getSize() - before;
    if (!ok || k == 0) {
      log.logError(ok ? "NumRead = 0" : "Failed status...");
      log.logDataLong("TimedOut", status[0] ? 1 : 0);
      log.logDataLong("AbortedByApp", status[1] ? 1 : 0);
      log.logDataLong("FatalError", status[2] ? 1 : 0);
      log.logDataLong("ConnectionClosed", status[3] ? 1 : 0);
      return false;
    }
    if (k >= remaining) {
      if (k > remaining) {
        // The surplus belongs to the next receive.
        m_receiveBuffer.append(out.getData() + before + remaining, k - remaining);
        out.shorten(k - remaining);
      }
      record("ReceiveN2", out, before);
      return true;
    }
    record("ReceiveN3", out, before);
    remaining -= k;
  }
}

bool ClsSocket::receiveToCRLF(XString& out, ProgressEvent* sink, LogBase& log) {
  XString crlf;
  crlf.setFromUtf8("\r\n");
  return ReceiveUntilMatch(crlf, out, sink, log);
}

bool ClsSocket::ReceiveUntilMatch(XString& match, XString& out, ProgressEvent* sink, LogBase& log) {
  if (checkAsyncInProgress(true)) return false;
  if (m_connection == nullptr) {
    log.logError("No connection is established");
    return false;
  }
  std::optional<ProgressMonitor> monitor;
  if (sink != nullptr) monitor.emplace(sink, 0);
  return receiveUntilMatch(match, out, monitor ? &*monitor : nullptr, log);
}

bool ClsSocket::matchBytesOf(XString& match, DataBuffer& out, LogBase& log) {
  out.clear();
  if (StringCharset.equalsIgnoreCaseAnsi("utf-8")) {
    out.append(match.getUtf8(), static_cast<uint32_t>(match.getSizeUtf8()));
    return true;
  }
  if (StringCharset.equalsIgnoreCaseAnsi("ansi")) {
    out.append(match.getAnsi(), static_cast<uint32_t>(match.getSizeAnsi()));
    return true;
  }
  Charset charset;
  charset.setByName(StringCharset.getUtf8());
  if (charset.getCodePage() == 0) {
    log.logError("Unknown charset for received text");
    log.logData("charset", StringCharset.getUtf8());
    return false;
  }
  if (match.getSizeUtf8() == 0) return true;
  return match.getConverted(charset, out);
}

void ClsSocket::appendAsText(const uint8_t* bytes, DWORD n, XString& out) {
  if (n == 0) return;
  DataBuffer text;
  if (StringCharset.equalsIgnoreCaseAnsi("utf-8") || StringCharset.equalsIgnoreCaseAnsi("ansi")) {
    text.append(bytes, n);
  } else {
    Charset charset;
    charset.setByName(StringCharset.getUtf8());
    EncodingConvert conv;
    conv.convert(charset.getCodePage(), kUtf8CodePage, bytes, n, text);
  }
  // The text forms are NUL-terminated, so a NUL byte would end the text early.
  text.replaceByte(0, ' ');
  text.appendByte(0);
  if (text.getSize() == 0) return;
  const char* s = reinterpret_cast<const char*>(text.getData());
  if (StringCharset.equalsIgnoreCaseAnsi("ansi"))
    out.appendAnsi(s);
  else
    out.appendUtf8(s);
}

bool ClsSocket::receiveUntilMatch(XString& match, XString& out, ProgressMonitor* monitor, LogBase& log) {
  out.clear();
  DataBuffer needle;
  if (!matchBytesOf(match, needle, log)) return false;
  const DWORD n = needle.getSize();

  // The search runs over the bytes as received; only what goes to out becomes text, so
  // the bytes after the match go back into the buffer untouched.
  DataBuffer raw;
  raw.appendDb(m_receiveBuffer);
  m_receiveBuffer.clear();
  record("ReceiveUntilMatch0", raw, 0);

  DWORD searchFrom = 0;
  bool lastReadOk = true;
  bool timedOut = false;
  for (int pass = 1;; ++pass) {
    if (pass > 1) {
      const DWORD before = raw.getSize();
      bool status[4] = {false, false, false, false};
      lastReadOk = networkRead(raw, monitor, log, status);
      record("ReceiveUntilMatch1", raw, before);
      timedOut = status[0];
      if (status[1] || status[2]) {
        if (status[1]) log.logError("receiveUntilMatch aborted by application");
        if (status[2]) log.logError("receiveUntilMatch fatal error");
        appendAsText(raw.getData(), raw.getSize(), out);
        return false;
      }
    }

    const DWORD limit = raw.getSize() < kMaxMatchScanBytes ? raw.getSize() : kMaxMatchScanBytes;
    const int64_t at = findBytes(raw.getData(), searchFrom, limit, needle.getData(), n);
    if (at >= 0) {
      const DWORD end = static_cast<DWORD>(at) + n;
      if (raw.getSize() > end) {
        const DWORD before = m_receiveBuffer.getSize();
        m_receiveBuffer.append(raw.getData() + end, raw.getSize() - end);
        record(pass == 1 ? "BackToBuffer1" : "BackToBuffer2", m_receiveBuffer, before);
      }
      appendAsText(raw.getData(), end, out);
      return lastReadOk;
    }

    if (!lastReadOk) {
      if (timedOut) {
        log.logError("Read timed out.");
        log.logDataLong("MaxReadIdleMs", static_cast<int32_t>(MaxReadIdleMs));
      }
      log.logError("receiveUntilMatch: failed to receive more bytes");
      appendAsText(raw.getData(), raw.getSize(), out);
      return false;
    }
    if (raw.getSize() >= kMaxMatchScanBytes) {
      log.logError("receiveUntilMatch: no match within the size limit");
      log.logDataLong("maxBytes", static_cast<int32_t>(kMaxMatchScanBytes));
      appendAsText(raw.getData(), raw.getSize(), out);
      return false;
    }
    // Only the new tail can hold a match that was not there before.
    searchFrom = raw.getSize() >= n ? raw.getSize() - n + 1 : 0;
  }
}
