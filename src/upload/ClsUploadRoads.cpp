// The two network roads of the upload engine: on the caller's thread with events, and
// on a background thread that the host polls and may stop with AbortUpload.
#include <memory>
#include <new>

#include "core/LogBase.h"
#include "core/ProgressEvent.h"
#include "core/StringBuffer.h"
#include "net/ClsSocket.h"
#include "platform/WinThread.h"
#include "upload/ClsUpload.h"

namespace {

// Holds the engine's lock for one scope, on every exit.
class LockHold {
 public:
  explicit LockHold(CRITICAL_SECTION& cs) : m_cs(cs) { EnterCriticalSection(&m_cs); }
  ~LockHold() { LeaveCriticalSection(&m_cs); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  CRITICAL_SECTION& m_cs;
};

// The sink every layer of a network road is given: it passes the callbacks on to the
// host's sink (none on the background road) and adds the answer of AbortUpload, so
// that an abort reaches the lookup, the connect, the sends and the receives alike.
class UploadEventRelay : public ProgressEvent {
 public:
  UploadEventRelay(ProgressEvent* host, ProgressEvent* abortFlag) : m_host(host), m_abortFlag(abortFlag) {}

  void PercentDone(int32_t percent, bool* abort) override {
    if (m_host) m_host->PercentDone(percent, abort);
    addAbortFlag(abort);
  }
  void AbortCheck(bool* abort) override {
    if (m_host) m_host->AbortCheck(abort);
    addAbortFlag(abort);
  }
  void Heartbeat(DWORD reserved, bool* abort) override {
    if (m_host) m_host->Heartbeat(reserved, abort);
    addAbortFlag(abort);
  }
  bool queryFlag() override { return abortRequested() || (m_host && m_host->queryFlag()); }

 private:
  bool abortRequested() {
    bool flag = false;
    m_abortFlag->AbortCheck(&flag);
    return flag;
  }
  void addAbortFlag(bool* abort) {
    if (abort && !*abort && abortRequested()) *abort = true;
  }

  ProgressEvent* m_host;
  ProgressEvent* m_abortFlag;  // the own monitor's event, whose flag AbortUpload sets
};

const char* kAlreadyRunning = "An upload is already in progress.";

}  // namespace

bool ClsUpload::BlockingUpload(ProgressEvent* sink) {
  bool idle = false;
  if (!UploadInProgress.compare_exchange_strong(idle, true)) {
    // Also an event handler of the running upload coming back here: a second road
    // would replace the socket and the output that the first is writing through.
    m_log.logError(kAlreadyRunning);
    return false;
  }
  ownMonitor.clearAbort();
  return runUpload("BlockingUpload", sink);
}

bool ClsUpload::BeginUpload() {
  bool idle = false;
  if (!UploadInProgress.compare_exchange_strong(idle, true)) {
    m_log.logError(kAlreadyRunning);
    m_log.logError("BeginUpload refused.");
    return false;
  }
  if (uploadThread) {
    // The previous thread has cleared the in-progress flag and is on its way out.
    WaitForSingleObject(uploadThread, INFINITE);
    CloseHandle(uploadThread);
    uploadThread = nullptr;
  }
  toMemory = false;
  TotalUploadSize.store(0, std::memory_order_relaxed);
  NumBytesSent.store(0, std::memory_order_relaxed);
  UploadSuccess.store(false, std::memory_order_relaxed);
  ownMonitor.clearAbort();
  uploadThread = CreateThread(nullptr, 0, &ClsUpload::AsyncUpload, this, 0, nullptr);
  if (!uploadThread) {
    UploadInProgress.store(false, std::memory_order_relaxed);
    m_log.clearLog();
    m_log.enterContext("BeginUpload", true);
    m_log.logError("Failed to start the upload thread.");
    m_log.leaveContext();
    return false;
  }
  return true;
}

DWORD ClsUpload::AsyncUpload(LPVOID engine) {
  ClsUpload* self = static_cast<ClsUpload*>(engine);
  if (!self) return 0;
  try {
    self->runUpload("AsyncUpload", nullptr);
  } catch (...) {
    // Nothing may leave the thread; the host must not see an upload that never ends.
    self->UploadSuccess.store(false, std::memory_order_relaxed);
    self->UploadInProgress.store(false, std::memory_order_relaxed);
  }
  return 0;
}

void ClsUpload::AbortUpload() {
  if (UploadInProgress.load(std::memory_order_relaxed)) ownMonitor.abort();
}

void ClsUpload::stopBackgroundUpload() {
  if (!uploadThread) return;
  AbortUpload();
  WaitForSingleObject(uploadThread, INFINITE);
  CloseHandle(uploadThread);
  uploadThread = nullptr;
}

bool ClsUpload::runUpload(const char* methodName, ProgressEvent* sink) {
  TotalUploadSize.store(0, std::memory_order_relaxed);
  NumBytesSent.store(0, std::memory_order_relaxed);
  UploadInProgress.store(true, std::memory_order_relaxed);
  UploadSuccess.store(false, std::memory_order_relaxed);
  const bool ok = connectAndUpload(methodName, sink);
  // The result first: a host that sees the upload ended reads its result.
  UploadSuccess.store(ok, std::memory_order_relaxed);
  UploadInProgress.store(false, std::memory_order_release);
  return ok;
}

void ClsUpload::readEarlyAnswer() {
  // Only a send the server cut short: a server that refuses an upload (413, 401) often
  // answers and closes at once, and its answer is what the caller needs to see.
  if (!socket || toMemory || !socket->peerClosedDuringSend() || ResponseStatus.load() != 0) return;
  // What arrived before the close is all there is; nothing is waited for.
  if (!socket->hasUnreadData()) return;
  fetchUploadResponse(nullptr);
  const DWORD status = ResponseStatus.load(std::memory_order_relaxed);
  if (status == 0) return;
  m_log.logError("Server answered before the request was sent completely");
  m_log.logDataLong("responseStatus", static_cast<int32_t>(status));
}

bool ClsUpload::connectAndUpload(const char* methodName, ProgressEvent* sink) {
  LockHold hold(lock);
  LogBase& log = m_log;
  toMemory = false;
  UploadEventRelay relay(sink, ownMonitor.getProgressEvent());
  eventSink = &relay;

  logMethodEntry(methodName, componentKind.load(std::memory_order_relaxed));

  // The settings this road needs, taken once; the host may change them meanwhile.
  XString host, proxy;
  get_Hostname(host);
  get_ProxyDomain(proxy);
  const DWORD port = Port.load(std::memory_order_relaxed);
  const DWORD proxyPort = ProxyPort.load(std::memory_order_relaxed);
  const bool ssl = Ssl.load(std::memory_order_relaxed);
  const DWORD idleMs = IdleTimeoutMs.load(std::memory_order_relaxed);

  if (host.getSizeUtf8() == 0) {
    log.logError("Hostname is empty");
    eventSink = nullptr;
    log.leaveContext();
    return false;
  }

  // Any output left set belongs to no one here (the in-memory road's is its own).
  output = nullptr;
  std::unique_ptr<ClsSocket> connection(new (std::nothrow) ClsSocket());
  if (!connection) {
    log.logError("Out of memory for the socket.");
    eventSink = nullptr;
    log.leaveContext();
    return false;
  }
  connection->setHeartbeatMs(HeartbeatMs.load(std::memory_order_relaxed));
  connection->setMaxReadIdleMs(idleMs);
  connection->setMaxSendIdleMs(idleMs);
  connection->setSendPacketSize(ChunkSize.load(std::memory_order_relaxed));

  bool connected;
  if (proxy.getSizeUtf8() != 0 && ssl) {
    // TLS goes end to end through a CONNECT tunnel: the proxy sees neither the request
    // nor the answer, and the certificate checked is the server's.
    XString proxyLogin, proxyPassword;
    get_ProxyLogin(proxyLogin);
    get_ProxyPassword(proxyPassword);
    log.logInfo("Connecting to HTTP proxy server");
    log.logData("proxyDomain", proxy.getUtf8());
    log.logDataLong("proxyPort", static_cast<int32_t>(proxyPort));
    log.logInfo("Using SSL");
    log.logData("domain", host.getUtf8());
    log.logDataLong("port", static_cast<int32_t>(port));
    const bool withLogin = proxyLogin.getSizeUtf8() != 0 && proxyPassword.getSizeUtf8() != 0;
    connection->setTlsProxy(proxy.getUtf8(), proxyPort, withLogin ? proxyLogin.getAnsi() : "",
                            withLogin ? proxyPassword.getAnsi() : "");
    connected = connection->Connect(host, port, ssl, idleMs, eventSink);
  } else if (proxy.getSizeUtf8() != 0) {
    log.logInfo("Connecting to HTTP proxy server");
    log.logData("proxyDomain", proxy.getUtf8());
    log.logDataLong("proxyPort", static_cast<int32_t>(proxyPort));
    log.logInfo("Non-SSL connection");
    connected = connection->Connect(proxy, proxyPort, ssl, idleMs, eventSink);
  } else {
    log.logInfo("Connecting to HTTP server");
    log.logData("domain", host.getUtf8());
    log.logDataLong("port", static_cast<int32_t>(port));
    log.logInfo(ssl ? "Using SSL" : "Non-SSL connection");
    connected = connection->Connect(host, port, ssl, idleMs, eventSink);
  }

  if (!connected) {
    XString connectLog;
    connection->get_LastErrorText(connectLog, false);
    log.logData("ConnectLog", connectLog.getUtf8());
    if (eventSink->queryFlag()) log.logError("Connection attempt aborted by application");
    connection.reset();
    eventSink = nullptr;
    log.logError("Failed to connect to remote host:port");
    log.logData("hostname", host.getUtf8());
    log.logDataLong("port", static_cast<int32_t>(port));
    log.logDataLong("timeoutMs", static_cast<int32_t>(idleMs));
    log.leaveContext();
    return false;
  }

  socket = connection.get();
  output = socket;
  const bool ok = lockedSendUploadRequest();
  if (!ok) readEarlyAnswer();
  // Deleting the socket object closes the connection.
  socket = nullptr;
  output = nullptr;
  connection.reset();
  eventSink = nullptr;

  logSuccessFailure(ok);
  log.leaveContext();
  return ok;
}
