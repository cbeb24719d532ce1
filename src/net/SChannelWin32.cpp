/*
 * Runs a TLS client session over a TCP socket with the Windows Schannel package. A connect
 * acquires credentials, opens or takes over the socket, tunnels through a proxy if one is set,
 * shakes hands, checks the server certificate and reads the record sizes. After that, sends are
 * cut into records and encrypted, and receives decrypt records until there is data to return.
 * Bytes read too far are kept from step to step: behind the proxy's answer for the handshake,
 * behind the handshake for the first receive. Monitor, heartbeat and result flags travel in
 * members that are set around each operation.
 */
#include "net/SChannelWin32.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/LogBase.h"
#include "core/ProgressMonitor.h"
#include "core/XString.h"
#include "core/encoding/ContentCoding.h"
#include "net/Certificate.h"
#include "platform/WinKernel.h"

namespace {

// ISC_REQ_ALLOCATE_MEMORY makes the package allocate the output tokens, so each token must go back
// through FreeContextBuffer. ISC_REQ_STREAM selects the stream-oriented mode, in which message
// borders do not match the reads.
constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
// Most handshake bytes held at once; a message still incomplete at this size ends the handshake.
constexpr DWORD kHandshakeBuffer = 65536;
// A proxy's answer to CONNECT ends at its blank line; no longer than this.
constexpr DWORD kMaxProxyAnswer = 16384;

// The package's function table, published once it is complete.
std::atomic<PSecurityFunctionTableA> g_security{nullptr};

// The acquire pairs with the release in loadSecurityLibrary: a thread that sees the pointer also
// sees the table behind it.
PSecurityFunctionTableA sspi() { return g_security.load(std::memory_order_acquire); }

void logHex(LogBase& log, const char* tag, DWORD value, bool prefix) {
  char text[16];
  snprintf(text, sizeof text, prefix ? "0x%x" : "%x", value);
  log.logData(tag, text);
}

// Overwrites a secret before its memory is let go (a store the compiler may not drop).
void wipe(StringBuffer& s) {
  if (s.getSize() != 0) SecureZeroMemory(s.pointerAt(0), static_cast<SIZE_T>(s.getSize()));
  s.clear();
}

// A host name that goes into a request line as it is.
bool fitsRequestLine(const StringBuffer& host) {
  // The unsigned comparison lets bytes from 0x80 up pass, as in a UTF-8 name, while blanks, CR, LF
  // and other control characters are refused. "a b" fails at its blank.
  if (host.getSize() == 0) return false;
  for (const char* p = host.getString(); *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F) return false;
  return true;
}

// Pairs enterContext with leaveContext on every way out of a block, early returns included. With
// on false it does neither.
class ContextScope {
 public:
  ContextScope(LogBase& log, const char* tag, bool on) : log_(log), on_(on) {
    if (on_) log_.enterContext(tag, true);
  }
  ~ContextScope() {
    if (on_) log_.leaveContext();
  }

 private:
  LogBase& log_;
  bool on_;
};

}  // namespace

SChannelWin32::SChannelWin32() = default;

// Releases the handles without sending a close notify; a caller that wants one calls shutdownTls
// first.
SChannelWin32::~SChannelWin32() {
  wipe(m_proxyPassword);
  freeSecurityHandles();
  delete m_serverCert;
  m_serverCert = nullptr;
}

// Takes the protocol name in any case and spacing: " TLS\t1.0 " becomes "tls 1.0" and gives 0xC0.
// A text that is not matched, "default" among them, gives 0, which leaves the choice to Schannel.
// The mask is used when credentials are next acquired, so it does not change a running session.
void SChannelWin32::setSslProtocol(const char* text) {
  StringBuffer t(text != nullptr ? text : "");
  t.trim2();
  t.toLowerCase();
  t.replaceAll("\r", " ");
  t.replaceAll("\n", " ");
  t.replaceAll("\t", " ");
  // One pass can leave pairs behind in a long run of blanks, so it repeats until a pass replaces
  // nothing.
  while (t.replaceAll("  ", " ") > 0) {
  }
  if (t.equals("tls 1.0"))
    m_enabledProtocols = 0xC0;
  else if (t.equals("ssl 3.0"))
    m_enabledProtocols = 0x30;
  else if (t.equals("ssl 2.0"))
    m_enabledProtocols = 0x0C;
  else if (t.equals("pct 1.0"))
    m_enabledProtocols = 0x03;
  else
    m_enabledProtocols = 0;
}

// An empty host switches the proxy off. With a proxy, connectTls opens the TCP connection to this
// host while the server name stays the target of the tunnel and of the certificate check.
void SChannelWin32::setProxy(const char* host, DWORD port) {
  m_proxyHost.setString(host != nullptr ? host : "");
  m_proxyPort = port;
  m_useProxy = m_proxyHost.getSize() != 0;
}

// The old texts are overwritten before the new ones take their place. An empty login means that no
// Proxy-Authorization header is sent, whatever the password.
void SChannelWin32::setProxyLogin(const char* login, const char* password) {
  wipe(m_proxyLogin);
  wipe(m_proxyPassword);
  m_proxyLogin.setString(login != nullptr ? login : "");
  m_proxyPassword.setString(password != nullptr ? password : "");
}

// Applied by sendRaw and receiveRaw only while a connect is running; later operations bring their
// own idle limit.
void SChannelWin32::setHandshakeIdleTimeouts(DWORD readIdleMs, DWORD sendIdleMs) {
  m_connectReadIdleMs = readIdleMs;
  m_connectSendIdleMs = sendIdleMs;
}

// Kept for the next finishConnect, where checkCertRequirement compares them; an empty name or
// value switches the comparison off.
void SChannelWin32::setRequirement(const char* name, const char* value) {
  m_requireName.setString(name != nullptr ? name : "");
  m_requireValue.setString(value != nullptr ? value : "");
}

// Sets what receiveRaw needs from deep inside the handshake and decrypt loops, and resets the
// result flags, so each operation starts with none set. A caller must copy the flags before
// clearReceiveContext, which resets them again.
void SChannelWin32::setReceiveContext(ProgressMonitor* monitor, DWORD heartbeatMs, DWORD initialWaitMs) {
  m_recvMonitor = monitor;
  m_recvHeartbeatMs = heartbeatMs;
  m_recvInitialWaitMs = initialWaitMs;
  m_recvFatal = m_recvTimedOut = m_recvAborted = false;
}

void SChannelWin32::clearReceiveContext() { setReceiveContext(nullptr, 0, 0); }

// ---------------- status names ----------------

void SChannelWin32::secStatusName(SECURITY_STATUS status, LogBase& log) {
  const struct {
    SECURITY_STATUS code;
    const char* name;
  } names[] = {{SEC_E_INVALID_TOKEN, "SEC_E_INVALID_TOKEN"},
               {SEC_E_INVALID_HANDLE, "SEC_E_INVALID_HANDLE"},
               {SEC_E_UNKNOWN_CREDENTIALS, "SEC_E_UNKNOWN_CREDENTIALS"},
               {SEC_E_TARGET_UNKNOWN, "SEC_E_TARGET_UNKNOWN"},
               {SEC_E_LOGON_DENIED, "SEC_E_LOGON_DENIED"},
               {SEC_E_INTERNAL_ERROR, "SEC_E_INTERNAL_ERROR"},
               {SEC_E_NO_CREDENTIALS, "SEC_E_NO_CREDENTIALS"},
               {SEC_E_NO_AUTHENTICATING_AUTHORITY, "SEC_E_NO_AUTHENTICATING_AUTHORITY"},
               {SEC_E_OK, "SEC_E_OK"},
               {SEC_I_CONTINUE_NEEDED, "SEC_I_CONTINUE_NEEDED"},
               {SEC_I_COMPLETE_NEEDED, "SEC_I_COMPLETE_NEEDED"},
               {SEC_I_COMPLETE_AND_CONTINUE, "SEC_I_COMPLETE_AND_CONTINUE"},
               {SEC_I_CONTEXT_EXPIRED, "SEC_I_CONTEXT_EXPIRED"},
               {SEC_E_INCOMPLETE_MESSAGE, "SEC_E_INCOMPLETE_MESSAGE"},
               {SEC_E_DECRYPT_FAILURE, "SEC_E_DECRYPT_FAILURE"},
               {SEC_E_UNTRUSTED_ROOT, "SEC_E_UNTRUSTED_ROOT"},
               {SEC_E_MESSAGE_ALTERED, "SEC_E_MESSAGE_ALTERED"}};
  for (const auto& n : names)
    if (n.code == status) {
      log.logInfo(n.name);
      return;
    }
  logHex(log, "scRet", static_cast<DWORD>(status), true);
}

// The codes from CERT_E_EXPIRED to CERT_E_WRONG_USAGE are consecutive, so the difference indexes
// the table: 0x800B010F minus 0x800B0101 is 14, CERT_E_CN_NO_MATCH. The two null slots belong to
// the two untrusted-root codes, which return before the lookup.
void SChannelWin32::certStatusName(DWORD status, LogBase& log) {
  if (status == CERT_E_UNTRUSTEDTESTROOT || status == CERT_E_UNTRUSTEDROOT) return;
  static const char* const names[] = {"CERT_E_EXPIRED",         "CERT_E_VALIDITYPERIODNESTING",
                                      "CERT_E_ROLE",            "CERT_E_PATHLENCONST",
                                      "CERT_E_CRITICAL",        "CERT_E_PURPOSE",
                                      "CERT_E_ISSUERCHAINING",  "CERT_E_MALFORMED",
                                      nullptr,                  "CERT_E_CHAINING",
                                      "TRUST_E_FAIL",           "CERT_E_REVOKED",
                                      nullptr,                  "CERT_E_REVOCATION_FAILURE",
                                      "CERT_E_CN_NO_MATCH",     "CERT_E_WRONG_USAGE"};
  const char* name = "(unknown)";
  if (status >= CERT_E_EXPIRED && status <= CERT_E_WRONG_USAGE) name = names[status - CERT_E_EXPIRED];
  // A certificate whose signature does not verify.
  if (status == TRUST_E_CERT_SIGNATURE) name = "TRUST_E_CERT_SIGNATURE";
  log.logData("WinVerifyTrustWarning", name);
}

// ---------------- security package and credentials ----------------

bool SChannelWin32::loadSecurityLibrary(LogBase& log) {
  // The table is shared by the whole process and stays published, so later connects return here.
  if (sspi() != nullptr) return true;
  // The package is part of the platform layer, so there is no library file to load.
  PSecurityFunctionTableA table = InitSecurityInterfaceA();
  if (table == nullptr) {
    log.logError("Error reading security interface.");
    return false;
  }
  g_security.store(table, std::memory_order_release);
  return true;
}

// Turns the object's settings into the credential request; the caller has already set the version
// and any client certificate.
void SChannelWin32::fillSchannelCred(SCHANNEL_CRED& cred) {
  cred.grbitEnabledProtocols = m_enabledProtocols;
  DWORD n = 0;
  // Moves the non-zero entries to the front in place: {0, A, 0, B} leaves A, B in front with n =
  // 2. The write index cannot pass the read position, so no entry is overwritten unread.
  for (ALG_ID alg : m_supportedAlgs)
    if (alg != 0) m_supportedAlgs[n++] = alg;
  cred.cSupportedAlgs = n;
  cred.palgSupportedAlgs = n != 0 ? m_supportedAlgs : nullptr;
  // Manual validation turns off Schannel's own check of the server certificate, which is why
  // finishConnect must call VerifyServerCertificate. The other flag stops Schannel from choosing a
  // client certificate by itself.
  cred.dwFlags |= SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
}

// Replaces the credential handle. On each failure m_credential ends up null, the state that the
// send, receive and shutdown code tests for.
bool SChannelWin32::acquireCredentials(PCCERT_CONTEXT clientCert, LogBase& log, const char* failText) {
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  // Schannel gets a pointer to this array, so it has to live until AcquireCredentialsHandleA has
  // returned.
  PCCERT_CONTEXT certs[1] = {clientCert};
  if (clientCert != nullptr) {
    cred.cCreds = 1;
    cred.paCred = certs;
  }
  fillSchannelCred(cred);
  PSecurityFunctionTableA t = sspi();
  if (m_credential != nullptr) {
    t->FreeCredentialsHandle(m_credential);
    delete m_credential;
    m_credential = nullptr;
  }
  m_credential = new (std::nothrow) CredHandle{0, 0};
  if (m_credential == nullptr) {
    log.logError(failText);
    return false;
  }
  TimeStamp expiry{};
  char package[] = UNISP_NAME_A;
  const SECURITY_STATUS st = t->AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred,
                                                          nullptr, nullptr, m_credential, &expiry);
  if (st != SEC_E_OK) {
    // Only the memory is given back; the package filled in no handle that FreeCredentialsHandle
    // could release.
    delete m_credential;
    m_credential = nullptr;
    secStatusName(st, log);
    log.logError(failText);
    return false;
  }
  return true;
}

// A null certificate is the usual case and gives credentials without a client identity.
bool SChannelWin32::createCredentials(Certificate* clientCert, LogBase& log) {
  PCCERT_CONTEXT context = nullptr;
  if (clientCert != nullptr) {
    XString dn;
    clientCert->getSubjectDN(dn);
    log.logData("ClientCertDN", dn.getUtf8());
    context = clientCert->getCertContext();
  }
  return acquireCredentials(context, log, "Error returned by AcquireCredentialsHandle");
}

// Called when the server asks for a client certificate that the credentials lack. The replacement
// has none either, so the handshake goes on without a client certificate.
bool SChannelWin32::reacquireCredentials(LogBase& log) {
  SecPkgContext_IssuerListInfoEx issuers{};
  if (sspi()->QueryContextAttributesA(m_context, SECPKG_ATTR_ISSUER_LIST_EX, &issuers) != SEC_E_OK) {
    log.logError("Error querying issuer list info");
    return false;
  }
  return acquireCredentials(nullptr, log, "Failed to acquire credentials handle for new schannel");
}

// The record sizes belong to the session, so they are forgotten with it; SendSecure would
// otherwise lay out records by an old session's sizes.
void SChannelWin32::deleteContext() {
  if (m_context == nullptr) return;
  if (sspi() != nullptr) sspi()->DeleteSecurityContext(m_context);
  delete m_context;
  m_context = nullptr;
  m_haveSizes = false;
}

void SChannelWin32::freeSecurityHandles() {
  PSecurityFunctionTableA t = sspi();
  // Without the table no handle can have been made, because credentials are acquired only after it
  // is loaded.
  if (t == nullptr) return;
  if (m_credential != nullptr) {
    t->FreeCredentialsHandle(m_credential);
    delete m_credential;
    m_credential = nullptr;
  }
  deleteContext();
}

// ---------------- raw socket ----------------

bool SChannelWin32::sendRaw(const void* bytes, DWORD length, LogBase& log) {
  // The socket has one idle limit for both directions, so during a connect each send and each
  // receive sets its own before it starts.
  if (m_connecting) m_socket.setIdleTimeoutMs(m_connectSendIdleMs);
  const DWORD chunk = length < kRawSendChunk ? length : kRawSendChunk;
  return m_socket.SendBytes2(bytes, length, chunk, m_sendHeartbeatMs, log, m_sendMonitor);
}

// On entry size is the room in buffer, on return the number of bytes placed there.
bool SChannelWin32::receiveRaw(void* buffer, DWORD& size, bool& timedOut, bool& closed, LogBase& log) {
  closed = false;
  // What a proxy sent behind its answer comes first.
  if (m_rawPending.getSize() != 0) {
    // With 300 bytes kept and room for 2048, this call gives 300 and does not touch the network;
    // the next one reads the socket.
    const DWORD n = size < m_rawPending.getSize() ? size : m_rawPending.getSize();
    memcpy(buffer, m_rawPending.getData(), n);
    m_rawPending.removeChunk(0, static_cast<int>(n));
    size = n;
    timedOut = false;
    return true;
  }
  if (m_connecting) m_socket.setIdleTimeoutMs(m_connectReadIdleMs);
  // With a monitor the read can be aborted and reports its outcome in the members; without one a
  // single plain read is made.
  if (m_recvMonitor != nullptr)
    return m_socket.receiveBytes(buffer, size, m_recvHeartbeatMs, log, m_recvMonitor, timedOut, m_recvAborted,
                                 m_recvFatal, closed);
  return m_socket.receiveOnce(buffer, size, timedOut, closed, log, nullptr);
}

// Appends one read to into. The result is true whenever into holds anything, even bytes from
// before a failed read, so RecvSecure also compares the size before and after to see whether
// something new came.
bool SChannelWin32::receiveChunk(DataBuffer& into, LogBase& log, bool& closed) {
  BYTE scratch[kRawReceiveSize];
  DWORD size = sizeof scratch;
  const bool ok = receiveRaw(scratch, size, m_recvTimedOut, closed, log);
  if (size != 0) into.append(scratch, size);
  return into.getSize() != 0 ? true : ok;
}

// ---------------- connect ----------------

bool SChannelWin32::prepareConnect(Certificate* clientCert, LogBase& log) {
  // Brings the object back to a fresh state, so one object can connect repeatedly.
  delete m_serverCert;
  m_serverCert = nullptr;
  m_failReason = 0;
  // Bytes left from an earlier connection would otherwise be fed to the new handshake or decrypted
  // with the new keys.
  m_extraConnectData.clear();
  m_rawPending.clear();
  if (!loadSecurityLibrary(log)) {
    m_failReason = kFailSecurityLibrary;
    return false;
  }
  // Comes after the library is loaded, since releasing handles goes through its table. The old
  // session and socket are gone before new credentials are made.
  freeSecurityHandles();
  m_socket.closeSocket(0, log);
  if (!createCredentials(clientCert, log)) {
    log.logError("Error creating credentials");
    m_failReason = kFailCredentials;
    return false;
  }
  return true;
}

// Each step runs only if the one before succeeded, and a failure leaves its reason in
// m_failReason. The receive context and m_connecting cover the whole connect and are cleared on
// success and failure alike.
bool SChannelWin32::connectTls(const char* host, DWORD port, DWORD connectTimeoutMs, DWORD initialWaitMs,
                               DWORD heartbeatMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                               Certificate* clientCert) {
  connectStatus = false;
  setServerName(host);
  m_port = port;
  m_socket.setConnectTimeoutMs(connectTimeoutMs);
  setReceiveContext(monitor, heartbeatMs, initialWaitMs);
  m_connecting = true;
  bool ok = prepareConnect(clientCert, log);
  if (ok) {
    // Only the TCP target changes with a proxy; m_serverName still names the server for the
    // CONNECT line, the handshake and the certificate check.
    const char* targetHost = m_useProxy ? m_proxyHost.getString() : m_serverName.getString();
    const DWORD targetPort = m_useProxy ? m_proxyPort : m_port;
    ok = m_socket.connectSocket(targetHost, static_cast<USHORT>(targetPort), m_recvInitialWaitMs, m_recvHeartbeatMs,
                                log, connectStatus, m_recvMonitor);
    if (!ok) {
      // TCP failures pass on the socket's own reason; the later steps use this class's codes.
      m_failReason = m_socket.getConnectFailReason();
    } else if (m_useProxy && !proxyConnectTunnel(log)) {
      m_failReason = kFailProxyConnect;
      m_socket.closeSocket(0, log);
      ok = false;
    }
  }
  if (ok) ok = finishConnect(false, log);
  m_connecting = false;
  clearReceiveContext();
  return ok;
}

// Starts TLS on a connection that is already open. The server name must have been set before,
// because VerifyServerCertificate refuses an empty one.
bool SChannelWin32::EstablishChannel2(ZorvaneSocket& other, DWORD connectTimeoutMs, DWORD heartbeatMs, LogBase& log,
                                      ProgressMonitor* monitor, Certificate* clientCert, bool& connectStatus) {
  ContextScope scope(log, "EstablishChannel2", m_verboseLogging);
  connectStatus = false;
  m_socket.setConnectTimeoutMs(connectTimeoutMs);
  setReceiveContext(monitor, heartbeatMs, 0);
  m_connecting = true;
  bool ok = prepareConnect(clientCert, log);
  // The socket changes hands only after the preparation succeeded; before that, other still has
  // its connection. prepareConnect closes this object's own socket, so it has to run first.
  if (ok) m_socket.takeOverSocket(other);
  if (ok) ok = finishConnect(true, log);
  m_connecting = false;
  clearReceiveContext();
  return ok;
}

// Everything after the TCP connection, in an order that matters: no application data can be sent
// before the certificate and the requirement have been checked.
bool SChannelWin32::finishConnect(bool overSocket, LogBase& log) {
  const char* dot = overSocket ? "." : "";
  m_context = new (std::nothrow) CtxtHandle{0, 0};
  // The handshake may already have deleted the context when it fails; deleteContext accepts null,
  // so the cleanup below serves both cases.
  if (m_context == nullptr || !performClientHandshake(log)) {
    deleteContext();
    log.logError(overSocket ? "Error performing handshake." : "Error performing handshake");
    m_failReason = kFailHandshake;
    return false;
  }
  PCCERT_CONTEXT remote = nullptr;
  if (sspi()->QueryContextAttributesA(m_context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote) != SEC_E_OK ||
      remote == nullptr) {
    m_socket.closeSocket(0, log);
    m_failReason = kFailRemoteCert;
    log.logError("Error querying remote certificate");
    return false;
  }
  if (!VerifyServerCertificate(remote, 0, log)) {
    StringBuffer warning("(warning) SSL Server Certificate not verified");
    warning.append(dot);
    log.logInfo(warning.getString());
    log.logError("Failed to verify server certificate");
    // The query handed out a certificate context that must be freed on this path, as no
    // Certificate object has been made for it.
    CertFreeCertificateContext(remote);
    m_socket.closeSocket(0, log);
    freeSecurityHandles();
    m_failReason = kFailNotVerified;
    return false;
  }
  StringBuffer verified("SSL Server Certificate verified");
  verified.append(dot);
  log.logInfo(verified.getString());
  m_serverCert = new (std::nothrow) Certificate(remote, log);
  // The context normally goes to the Certificate object; it is freed here only if that object
  // could not be allocated.
  if (m_serverCert == nullptr) CertFreeCertificateContext(remote);
  logConnectionInfo(log);
  // On a mismatch checkCertRequirement has already closed the socket and dropped the certificate.
  if (!checkCertRequirement(log)) {
    m_failReason = kFailRequirement;
    return false;
  }
  if (sspi()->QueryContextAttributesA(m_context, SECPKG_ATTR_STREAM_SIZES, &m_sizes) != SEC_E_OK) {
    log.logError("Error getting stream sizes");
    m_failReason = kFailHandshake;
    m_socket.closeSocket(0, log);
    return false;
  }
  m_haveSizes = true;
  log.logInfo("Secure Channel Established.");
  return true;
}

// Makes the opening call, which needs no input and creates the context, sends its token and leaves
// the rest to clientHandshakeLoop.
bool SChannelWin32::performClientHandshake(LogBase& log) {
  PSecurityFunctionTableA t = sspi();
  SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out{SECBUFFER_VERSION, 1, &outToken};
  ULONG attributes = 0;
  TimeStamp expiry{};
  // The function takes a writable char pointer, so the name is copied instead of casting const
  // away.
  std::string target(m_serverName.getString());
  if (m_verboseLogging) log.logInfo("Calling InitializeSecurityContext (B)");
  const SECURITY_STATUS st = t->InitializeSecurityContextA(m_credential, nullptr, target.data(), kContextFlags, 0,
                                                           SECURITY_NATIVE_DREP, nullptr, 0, m_context, &out,
                                                           &attributes, &expiry);
  if (m_verboseLogging) secStatusName(st, log);
  // A client cannot be finished after its first message, so even SEC_E_OK counts as a failure
  // here.
  if (st != SEC_I_CONTINUE_NEEDED) {
    logHex(log, "initialScRet", static_cast<DWORD>(st), false);
    log.logError("Error initializing security context");
    if (outToken.pvBuffer != nullptr) t->FreeContextBuffer(outToken.pvBuffer);
    return false;
  }
  if (outToken.cbBuffer != 0 && outToken.pvBuffer != nullptr) {
    if (m_verboseLogging) log.logInfo("Sending handshake data to server (B)");
    const bool sent = sendRaw(outToken.pvBuffer, outToken.cbBuffer, log);
    t->FreeContextBuffer(outToken.pvBuffer);
    if (!sent) {
      log.logError("Error sending data to server in client handshake");
      deleteContext();
      return false;
    }
  }
  DataBuffer extra;
  const bool ok = clientHandshakeLoop(true, nullptr, extra, log);
  // The server's first records may arrive together with the end of its handshake. They are kept
  // for RecvSecure, which decrypts them before it reads the socket.
  if (ok && extra.getSize() != 0) m_extraConnectData.appendDb(extra);
  return ok;
}

// Feeds server bytes to Schannel and sends back its tokens until the handshake ends. With
// readFirst false and no first bytes, one call is made on empty input, which starts a
// renegotiation. Bytes behind the handshake go to extra; first and extra must be different
// buffers, because extra is cleared before first is copied.
bool SChannelWin32::clientHandshakeLoop(bool readFirst, const DataBuffer* first, DataBuffer& extra, LogBase& log) {
  PSecurityFunctionTableA t = sspi();
  DataBuffer held;
  if (!held.ensureCapacity(kHandshakeBuffer)) {
    log.logError("Failed to allocate memory in client handshake loop");
    return false;
  }
  extra.clear();
  bool mayRead = readFirst;
  if (first != nullptr && first->getSize() != 0) {
    held.appendDb(*first);
    mayRead = true;
  }
  SECURITY_STATUS st = SEC_I_CONTINUE_NEEDED;
  bool ok = true;
  while (st == SEC_I_CONTINUE_NEEDED || st == SEC_E_INCOMPLETE_MESSAGE || st == SEC_I_INCOMPLETE_CREDENTIALS) {
    if (m_verboseLogging) log.logInfo("------------------ TOP OF LOOP ------------------");
    // Reads only when nothing is held or the held message is cut short; a complete message left
    // over from the last read is handled first.
    if (held.getSize() == 0 || st == SEC_E_INCOMPLETE_MESSAGE) {
      if (mayRead) {
        if (m_verboseLogging) {
          log.logInfo("Receiving more from server...");
          secStatusName(st, log);
          log.logDataLong("RemainingBufferSize", static_cast<int32_t>(kHandshakeBuffer - held.getSize()));
        }
        DWORD room = kHandshakeBuffer - held.getSize();
        BYTE scratch[kRawReceiveSize];
        DWORD size = room < sizeof scratch ? room : static_cast<DWORD>(sizeof scratch);
        bool closed = false;
        bool ok = size != 0 && receiveRaw(scratch, size, m_recvTimedOut, closed, log);
        // A read that succeeds with no bytes brings the handshake no further and would repeat, so
        // it counts as a failure.
        if (ok && size == 0) ok = false;
        if (!ok) {
          log.logDataLong("connectionClosed", closed ? 1 : 0);
          log.logDataLong("timedOut", m_recvTimedOut ? 1 : 0);
          if (m_recvTimedOut) {
            log.logDataLong("idleTimeoutMs", static_cast<int32_t>(m_socket.getIdleTimeoutMs()));
            log.logError("The TLS handshake timed out");
          }
          log.logError("Error reading data from server in handshake loop");
          // This ok is local to the block, so the outer one is still true; the negative status
          // makes the check after the loop delete the context and return false.
          st = SEC_E_INTERNAL_ERROR;
          break;
        }
        held.append(scratch, size);
        if (m_verboseLogging) log.logDataLong("receivedCount", static_cast<int32_t>(size));
      } else {
        mayRead = true;
      }
    }
    if (m_verboseLogging) log.logDataLong("inputBufferCount", static_cast<int32_t>(held.getSize()));
    // The second, empty buffer is where Schannel reports how many bytes at the end of the input it
    // did not use.
    SecBuffer inBufs[2] = {{held.getSize(), SECBUFFER_TOKEN, held.getData()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in{SECBUFFER_VERSION, 2, inBufs};
    SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out{SECBUFFER_VERSION, 1, &outToken};
    ULONG attributes = 0;
    TimeStamp expiry{};
    if (m_verboseLogging) log.logInfo("Calling InitializeSecurityContext (A)");
    st = t->InitializeSecurityContextA(m_credential, m_context, nullptr, kContextFlags, 0, SECURITY_NATIVE_DREP, &in, 0,
                                       nullptr, &out, &attributes, &expiry);
    if (m_verboseLogging) {
      secStatusName(st, log);
      log.logDataLong("OutBufferSize", static_cast<int32_t>(outToken.cbBuffer));
      log.logDataLong("InBuffer0_Type", static_cast<int32_t>(inBufs[0].BufferType));
      log.logDataLong("InBuffer1_Type", static_cast<int32_t>(inBufs[1].BufferType));
    }
    if (st == SEC_E_INVALID_TOKEN) log.logError("Invalid token.");
    if (st == SEC_E_ILLEGAL_MESSAGE) log.logError("The message received was unexpected or badly formatted.");
    const bool isError = st < 0;
    // A failed call may also produce a token, an alert telling the server why;
    // ISC_RET_EXTENDED_ERROR marks that case, and the token is sent before the loop gives up.
    if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || (isError && (attributes & ISC_RET_EXTENDED_ERROR))) {
      if (outToken.cbBuffer != 0 && outToken.pvBuffer != nullptr) {
        if (m_verboseLogging) log.logInfo("Sending handshake data to server. (A)");
        const bool sent = sendRaw(outToken.pvBuffer, outToken.cbBuffer, log);
        t->FreeContextBuffer(outToken.pvBuffer);
        outToken.pvBuffer = nullptr;
        if (!sent) {
          log.logError("Error sending data to server (2) in handshake loop");
          deleteContext();
          ok = false;
          break;
        }
      }
    }
    if (outToken.pvBuffer != nullptr) t->FreeContextBuffer(outToken.pvBuffer);
    // The held bytes stay as they are and the next read is appended, because Schannel wants the
    // whole message from its start.
    if (st == SEC_E_INCOMPLETE_MESSAGE) continue;
    if (st == SEC_E_OK) {
      // The unused bytes are the tail of the input: with 1000 held and 300 unused, extra gets the
      // bytes from offset 700.
      if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer != 0)
        extra.append(held.getData() + held.getSize() - inBufs[1].cbBuffer, inBufs[1].cbBuffer);
      break;
    }
    if (isError) {
      secStatusName(st, log);
      log.logError("Aborting SSL client handshake because of fatal error");
      deleteContext();
      ok = false;
      break;
    }
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
      if (m_verboseLogging) log.logInfo("Incomplete credentials...");
      reacquireCredentials(log);
      // The held input is kept and given to Schannel again with the new credentials. Should
      // nothing be held, mayRead false lets that call happen before another read.
      st = SEC_I_CONTINUE_NEEDED;
      mayRead = false;
      continue;
    }
    if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer != 0) {
      const DWORD n = inBufs[1].cbBuffer;
      // Drops the used front part: of 1000 bytes with 300 unused, 700 go and the 300 start the
      // next pass.
      held.removeChunk(0, static_cast<int>(held.getSize() - n));
      if (m_verboseLogging) {
        log.logInfo("Copied extra buffer");
        log.logDataLong("cbIoBuffer", static_cast<int32_t>(held.getSize()));
        log.logDataLong("InBuffer1_Count", static_cast<int32_t>(n));
      }
    } else {
      held.clear();
    }
    if (m_verboseLogging) log.logInfo("-end of loop-");
  }
  // Catches the failed read above, which leaves the loop with only its status set.
  if (ok && st < 0) {
    deleteContext();
    ok = false;
  }
  if (m_verboseLogging) log.logInfo(ok ? "clientHandshakeLoop returning true." : "clientHandshakeLoop returning false.");
  return ok;
}

// Only for the log: a failed query does not fail the connect.
void SChannelWin32::logConnectionInfo(LogBase& log) {
  SecPkgContext_ConnectionInfo info{};
  if (sspi()->QueryContextAttributesA(m_context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) {
    log.logError("Error querying context attributes");
    return;
  }
  ContextScope scope(log, "ConnectionInfo", true);
  // Logs a known value by name and others as a number: hash 0x8004 appears as "SHA".
  auto named = [&](const char* tag, DWORD value, const char* name) {
    if (name != nullptr)
      log.logData(tag, name);
    else
      log.logDataLong(tag, static_cast<int32_t>(value));
  };
  const char* protocol = nullptr;
  // These are single bits of the masks in setSslProtocol: 0x80 is part of the 0xC0 chosen for "tls
  // 1.0".
  switch (info.dwProtocol) {
    case 0x80: protocol = "TLS1"; break;
    case 0x20: protocol = "SSL3"; break;
    case 0x08: protocol = "SSL2"; break;
    case 0x02: protocol = "PCT"; break;
    default: break;
  }
  named("protocol", info.dwProtocol, protocol);
  const char* cipher = nullptr;
  switch (info.aiCipher) {
    case 0x6601: case 0x660C: cipher = "DES"; break;
    case 0x6602: cipher = "RC2"; break;
    case 0x6603: cipher = "Triple DES"; break;
    case 0x660A: cipher = "SKIPJACK"; break;
    case 0x6801: cipher = "ARC4"; break;
    default: break;
  }
  named("cipher", info.aiCipher, cipher);
  log.logDataLong("cipherStrength", static_cast<int32_t>(info.dwCipherStrength));
  named("hash", info.aiHash, info.aiHash == 0x8003 ? "MD5" : info.aiHash == 0x8004 ? "SHA" : nullptr);
  log.logDataLong("hashStrength", static_cast<int32_t>(info.dwHashStrength));
  const char* exchange = nullptr;
  switch (info.aiExch) {
    case 0x2400: case 0xA400: exchange = "RSA"; break;
    case 0xAA02: exchange = "DH Ephemeral"; break;
    case 0xAA04: exchange = "KEA"; break;
    default: break;
  }
  named("keyExchange", info.aiExch, exchange);
  log.logDataLong("keyExchangeStrength", static_cast<int32_t>(info.dwExchStrength));
}

// ---------------- server certificate ----------------

bool SChannelWin32::VerifyServerCertificate(PCCERT_CONTEXT cert, DWORD checkFlags, LogBase& log) {
  // Builds the certificate's chain and applies the SSL policy to it, with the server name as the
  // name to match. The result is true only when the policy reports no error at all.
  if (m_verboseLogging) log.logInfo("Verifying server certificate...");
  if (cert == nullptr) {
    log.logError("Certificate parameter is null in VerifyServerCertificate");
    return false;
  }
  if (m_serverName.getSize() == 0) {
    log.logInfo("Hostname is empty in VerifyServerCertificate");
    return false;
  }
  // The host name is UTF-8 text.
  XString name;
  name.setFromUtf8(m_serverName.getString());
  // The pointer belongs to name, which therefore has to outlive the policy call below.
  const char16_t* wide = name.getUnicode();
  if (wide == nullptr) {
    log.logError("MultibyteToWideChar failed in VerifyServerCertificate");
    return false;
  }
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = 16;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The store that came with the certificate is searched too, so intermediate certificates sent by
  // the server can complete the chain.
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr, &chain)) {
    log.logError("Error building certificate chain");
    return false;
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = 16;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = checkFlags;
  ssl.pwszServerName = const_cast<WCHAR*>(wide);
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = 12;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = 20;
  // The return value only says whether the policy could be applied; the verdict on the certificate
  // is in status.dwError.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    log.logError("Error verifying chain policy");
    CertFreeCertificateChain(chain);
    return false;
  }
  if (status.dwError != 0) {
    log.logData("serverName", m_serverName.getString());
    log.logInfo(
        "This warning may be caused by using an IP address or a hostname that differs from that found in the "
        "certificate.");
    certStatusName(status.dwError, log);
  }
  CertFreeCertificateChain(chain);
  // The two untrusted-root codes are left out of this log entry only; the return below still
  // refuses them.
  if (status.dwError != 0 && status.dwError != CERT_E_UNTRUSTEDTESTROOT && status.dwError != CERT_E_UNTRUSTEDROOT) {
    char text[32];
    snprintf(text, sizeof text, "Status = 0x%x", status.dwError);
    log.logError(text);
  }
  return status.dwError == 0;
}

// Compares one field of the server certificate with the text set by setRequirement. The comparison
// is exact, case included: "Example" does not match "example".
bool SChannelWin32::checkCertRequirement(LogBase& log) {
  if (m_requireName.getSize() == 0 || m_requireValue.getSize() == 0 || m_serverCert == nullptr) return true;
  XString value;
  if (m_requireName.equals("issuerdn"))
    m_serverCert->getKeptIssuerDN(value);
  else if (m_requireName.equals("subjectdn"))
    m_serverCert->getSubjectDN(value);
  else if (m_requireName.equals("issuercn"))
    m_serverCert->getIssuerPart("CN", value);
  else if (m_requireName.equals("subjectcn"))
    m_serverCert->getSubjectPart("CN", value);
  else
    return true;
  if (strcmp(value.getAnsi(), m_requireValue.getString()) == 0) return true;
  log.logError("SSL server certificate fails to match requirement");
  log.logData("requireName", m_requireName.getString());
  log.logData("requireValue", m_requireValue.getString());
  log.logData("certValue", value.getAnsi());
  // The session is not going to be used, so the connection ends here and finishConnect only has to
  // record the reason.
  m_socket.closeSocket(0, log);
  delete m_serverCert;
  m_serverCert = nullptr;
  return false;
}

// ---------------- proxy tunnel ----------------

bool SChannelWin32::proxyConnectTunnel(LogBase& log) {
  // The name goes into the request line: nothing in it may end or split that line.
  if (!fitsRequestLine(m_serverName)) {
    log.logError("The host name cannot go into a CONNECT request");
    return false;
  }
  // For example.com and port 443 the request starts with "CONNECT example.com:443 HTTP/1.0",
  // followed by a Host line with the same pair.
  StringBuffer request("CONNECT ");
  request.append(m_serverName.getString());
  request.append(":");
  request.appendInt(static_cast<int>(m_port));
  request.append(" HTTP/1.0\r\nHost: ");
  request.append(m_serverName.getString());
  request.append(":");
  request.appendInt(static_cast<int>(m_port));
  request.append("\r\nUser-Agent: Zorvane\r\n");
  if (m_proxyLogin.getSize() != 0) {
    StringBuffer joined;
    joined.appendSb(m_proxyLogin);
    joined.appendChar(':');
    joined.appendSb(m_proxyPassword);
    request.append("Proxy-Authorization: Basic ");
    // Basic login is the Base64 form of "login:password"; the variant without line breaks keeps it
    // on one header line.
    ContentCoding().encodeBase64NoCrlf(joined.getString(), joined.getSize(), request);
    request.append("\r\n");
    wipe(joined);
  }
  request.append("\r\n");
  const bool sent = sendRaw(request.getString(), static_cast<DWORD>(request.getSize()), log);
  // The request still contains the encoded password, so it is overwritten whether or not the send
  // succeeded.
  wipe(request);
  if (!sent) {
    log.logError("Error sending CONNECT request to proxy server");
    return false;
  }
  // The answer ends at its blank line; what follows belongs to the tunnel.
  DataBuffer answer;
  // Stays negative until the blank line is found, then holds the offset just behind it.
  int headEnd = -1;
  while (headEnd < 0) {
    // Ends the wait for a proxy that keeps sending without a blank line.
    if (answer.getSize() >= kMaxProxyAnswer) {
      log.logError("Proxy answer to CONNECT is too long");
      return false;
    }
    BYTE scratch[2048];
    DWORD size = sizeof scratch;
    bool timedOut = false, closed = false;
    if (!receiveRaw(scratch, size, timedOut, closed, log) || size == 0) {
      log.logError("Error receiving message from proxy server");
      return false;
    }
    answer.append(scratch, size);
    const char* p = reinterpret_cast<const char*>(answer.getData());
    // Searches from the start each time, since the four bytes may be split over two reads. Writing
    // i + 3 < size, not i < size - 3, avoids an unsigned wrap for answers under three bytes.
    for (DWORD i = 0; i + 3 < answer.getSize(); ++i)
      if (memcmp(p + i, "\r\n\r\n", 4) == 0) {
        headEnd = static_cast<int>(i + 4);
        break;
      }
  }
  const char* p = reinterpret_cast<const char*>(answer.getData());
  // Cannot be null: the blank line just found contains a CR.
  const char* lineEnd = static_cast<const char*>(memchr(p, '\r', answer.getSize()));
  StringBuffer statusLine;
  statusLine.appendN(p, static_cast<int>(lineEnd - p));
  const char* space = strchr(statusLine.getString(), ' ');
  // Any 2xx status opens the tunnel: "HTTP/1.0 200 OK" passes, "HTTP/1.1 407 ..." does not. The
  // tests run left to right and stop at the terminating NUL, so a short line is not read past its
  // end.
  const bool ok = strncmp(statusLine.getString(), "HTTP/", 5) == 0 && space != nullptr && space[1] == '2' &&
                  space[2] >= '0' && space[2] <= '9' && space[3] >= '0' && space[3] <= '9';
  if (!ok) {
    log.logError("Proxy refused the CONNECT request");
    log.logData("statusLine", statusLine.getString());
    return false;
  }
  // The tunnel's first bytes may have come with the answer; receiveRaw hands them to the handshake
  // before it reads the socket.
  if (static_cast<DWORD>(headEnd) < answer.getSize())
    m_rawPending.append(answer.getData() + headEnd, answer.getSize() - static_cast<DWORD>(headEnd));
  return true;
}

// ---------------- send ----------------

bool SChannelWin32::sendTls(const void* data, DWORD length, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                            ProgressMonitor* monitor) {
  // Monitor and heartbeat go through members because sendRaw is also called from the handshake and
  // the shutdown, which run with whatever is set here. They are cleared at the end, so the pointer
  // is not kept after the call.
  m_sendMonitor = monitor;
  m_sendHeartbeatMs = heartbeatMs;
  m_socket.setIdleTimeoutMs(idleTimeoutMs);
  bool ok = true;
  const auto* p = static_cast<const BYTE*>(data);
  DWORD done = 0;
  // Sends one record per piece and stops at the first failure, so part of the data may already be
  // out when the result is false. A length of 0 sends nothing and succeeds.
  while (ok && done < length) {
    const DWORD piece = length - done < kMaxRecordData ? length - done : kMaxRecordData;
    ok = SendSecure(p + done, piece, log);
    done += piece;
  }
  m_sendMonitor = nullptr;
  m_sendHeartbeatMs = 0;
  return ok;
}

// Encrypts one record and sends it; the length must not exceed the session's largest message,
// which is why sendTls cuts the data first.
bool SChannelWin32::SendSecure(const BYTE* data, DWORD length, LogBase& log) {
  ContextScope scope(log, "SendSecure", m_verboseLogging);
  PSecurityFunctionTableA t = sspi();
  if (t == nullptr) {
    log.logError("(SendSecure) Cannot send data, security library not loaded");
    return false;
  }
  if (m_context == nullptr) {
    log.logError("(SendSecure) Cannot send data, not connected.");
    return false;
  }
  if (m_credential == nullptr) {
    log.logError("(SendSecure) Cannot send data, no client credentials exist");
    return false;
  }
  // The sizes are the session's: asked once, after the handshake.
  if (!m_haveSizes) {
    const SECURITY_STATUS st = t->QueryContextAttributesA(m_context, SECPKG_ATTR_STREAM_SIZES, &m_sizes);
    if (st != SEC_E_OK) {
      secStatusName(st, log);
      log.logError("Error getting stream sizes");
      return false;
    }
    m_haveSizes = true;
  }
  if (length > m_sizes.cbMaximumMessage) {
    log.logError("Message is too large for secure send");
    return false;
  }
  // Sized for the largest record, so the block can be used again for later records of the session.
  const DWORD blockSize = m_sizes.cbHeader + m_sizes.cbMaximumMessage + m_sizes.cbTrailer;
  if (m_sendBlock.getCapacity() < blockSize && !m_sendBlock.ensureCapacity(blockSize)) {
    log.logError("Error allocating memory (3)");
    return false;
  }
  BYTE* block = m_sendBlock.getData();
  // EncryptMessage works in place, so the data is copied and the caller's bytes stay unchanged.
  // With a 5-byte header and 100 bytes of data, the data starts at offset 5 and the trailer at
  // 105, without a gap.
  memcpy(block + m_sizes.cbHeader, data, length);
  SecBuffer bufs[4] = {{m_sizes.cbHeader, SECBUFFER_STREAM_HEADER, block},
                       {length, SECBUFFER_DATA, block + m_sizes.cbHeader},
                       {m_sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, block + m_sizes.cbHeader + length},
                       {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
  const SECURITY_STATUS st = t->EncryptMessage(m_context, 0, &desc, 0);
  if (st < 0) {
    log.logError("Failed to encrypt secure send request");
    return false;
  }
  // Uses the sizes as EncryptMessage left them, because the trailer may come out shorter than the
  // maximum reserved for it.
  if (!sendRaw(block, bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer, log)) {
    log.logError("Failed to send secure");
    return false;
  }
  return true;
}

// ---------------- receive ----------------

bool SChannelWin32::receiveTls(DataBuffer& out, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                               ProgressMonitor* monitor, bool& timedOut, bool& aborted, bool& fatalError,
                               bool& endOfSession, bool& connectionClosed, DWORD callerTag) {
  // Wraps RecvSecure with the receive context. The idle limit holds for each network read, and one
  // call may need several of them.
  setReceiveContext(monitor, heartbeatMs, 0);
  connectionClosed = false;
  m_socket.setIdleTimeoutMs(idleTimeoutMs);
  if (m_verboseLogging) {
    log.logInfo("s2_ReceiveBytes...");
    log.logDataLong("calledFrom", static_cast<int32_t>(callerTag));
  }
  const bool ok = RecvSecure(out, endOfSession, log, connectionClosed);
  if (m_verboseLogging) {
    log.logDataLong("s2_ReceiveBytes.RecvSecure.b", ok ? 1 : 0);
    log.logDataLong("s2_ReceiveBytes.RecvSecure.bConnectionClosed", connectionClosed ? 1 : 0);
    log.logDataLong("s2_ReceiveBytes.RecvSecure.bEndOfSession", endOfSession ? 1 : 0);
    log.logDataLong("receivedNumBytes", static_cast<int32_t>(out.getSize()));
  }
  // Copied out before clearReceiveContext resets the members.
  timedOut = m_recvTimedOut;
  aborted = m_recvAborted;
  fatalError = m_recvFatal;
  clearReceiveContext();
  return ok;
}

namespace {
// What scanBuffers found. The pointers lead into the array that was scanned, so they are valid
// only as long as that array.
struct Scan {
  SecBuffer* data = nullptr;
  SecBuffer* extra = nullptr;
  SecBuffer* missing = nullptr;
  int empty = 0;
};

// The types number from 0 without gaps, so the type is the index; values from 11 up have no name
// here.
const char* secBufferTypeName(ULONG type) {
  static const char* const names[] = {"SECBUFFER_EMPTY",      "SECBUFFER_DATA",        "SECBUFFER_TOKEN",
                                      "SECBUFFER_PKG_PARAMS", "SECBUFFER_MISSING",     "SECBUFFER_EXTRA",
                                      "SECBUFFER_STREAM_TRAILER", "SECBUFFER_STREAM_HEADER",
                                      "SECBUFFER_NEGOTIATION_INFO", "SECBUFFER_PADDING", "SECBUFFER_STREAM"};
  return type < 11 ? names[type] : nullptr;
}

void traceBuffers(const SecBuffer* b, LogBase& log) {
  for (int i = 1; i < 4; ++i) {
    char tag[16];
    snprintf(tag, sizeof tag, "buf_%d", i);
    const char* name = secBufferTypeName(b[i].BufferType);
    if (name != nullptr)
      log.logData(tag, name);
    else
      log.logDataLong(tag, static_cast<int32_t>(b[i].BufferType));
    log.logDataLong("BufSize", static_cast<int32_t>(b[i].cbBuffer));
  }
}

// Starts at 1 because after a successful decrypt the first buffer describes the record header. The
// first buffer of each kind counts, and three empty ones mean that the record carried nothing.
Scan scanBuffers(SecBuffer* b) {
  Scan s;
  for (int i = 1; i < 4; ++i) {
    if (b[i].BufferType == SECBUFFER_DATA && s.data == nullptr) s.data = &b[i];
    if (b[i].BufferType == SECBUFFER_EXTRA && s.extra == nullptr) s.extra = &b[i];
    if (b[i].BufferType == SECBUFFER_MISSING && s.missing == nullptr) s.missing = &b[i];
    if (b[i].BufferType == SECBUFFER_EMPTY) ++s.empty;
  }
  return s;
}
}  // namespace

// Appends decrypted data to out, which is emptied first. Leftovers of the handshake come before
// network bytes, and complete records already in hand are all decrypted before returning. A true
// result means data, or the end of the session with endOfSession set and possibly no data.
bool SChannelWin32::RecvSecure(DataBuffer& out, bool& endOfSession, LogBase& log, bool& connectionClosed) {
  ContextScope scope(log, "RecvSecure", m_verboseLogging);
  endOfSession = false;
  out.clear();
  PSecurityFunctionTableA t = sspi();
  if (t == nullptr) {
    log.logError("(RecvSecure) Cannot receive data, security library not loaded");
    return false;
  }
  if (m_context == nullptr) {
    log.logError("(RecvSecure) Cannot receive data, not connected.");
    return false;
  }
  if (m_credential == nullptr) {
    log.logError("(RecvSecure) Cannot receive data, no client credentials exist");
    return false;
  }
  // input holds encrypted bytes not yet decrypted; pending keeps an incomplete record until the
  // first network read can be appended to it.
  DataBuffer input;
  DataBuffer pending;

  // Bytes left over from the handshake: the first record(s) of the session.
  if (m_extraConnectData.getSize() != 0) {
    if (m_verboseLogging) log.logDataLong("extraConnectDataSize", static_cast<int32_t>(m_extraConnectData.getSize()));
    SecBuffer b[4] = {{m_extraConnectData.getSize(), SECBUFFER_DATA, m_extraConnectData.getData()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    if (m_verboseLogging) log.logInfo("DecryptMessage...");
    // Decrypts inside m_extraConnectData, so the data and extra buffers point into it and have to
    // be copied before it is cleared.
    const SECURITY_STATUS st = t->DecryptMessage(m_context, &desc, 0, nullptr);
    if (m_verboseLogging) traceBuffers(b, log);
    const Scan s = scanBuffers(b);
    if (st == SEC_I_CONTEXT_EXPIRED && s.empty == 3) {
      log.logError("End of session has been signalled..");
      endOfSession = true;
      ShutdownChannel(true, log);
      m_extraConnectData.clear();
      if (m_verboseLogging) log.logInfo("Returning true (2)");
      return true;
    }
    if (st == SEC_E_ILLEGAL_MESSAGE) {
      m_extraConnectData.clear();
      return notARecord(log);
    }
    if (st == SEC_E_OK || st == SEC_I_RENEGOTIATE || st == SEC_E_INCOMPLETE_MESSAGE) {
      if (s.data != nullptr && s.data->cbBuffer != 0) out.append(s.data->pvBuffer, s.data->cbBuffer);
      if (s.extra != nullptr) {
        input.append(s.extra->pvBuffer, s.extra->cbBuffer);
        if (m_verboseLogging) log.logDataLong("receivedExtraBytes", static_cast<int32_t>(s.extra->cbBuffer));
      }
      // A missing-buffer entry means that the record is cut short, so all its bytes are kept for
      // the loop below.
      if (s.missing != nullptr) pending.appendDb(m_extraConnectData);
    }
    m_extraConnectData.clear();
    if (input.getSize() == 0 && out.getSize() != 0 && st == SEC_E_OK) return true;
  }

  // Starting as incomplete makes the first pass read from the network if nothing is in hand;
  // leftover bytes in input are decrypted first.
  SECURITY_STATUS st = SEC_E_INCOMPLETE_MESSAGE;
  bool needMore = false;
  // Decrypt once before reading again, even with no bytes in hand.
  bool decryptNext = false;
  if (m_verboseLogging) log.logInfo("Reading more from server...");
  for (;;) {
    if ((needMore || input.getSize() == 0) && st == SEC_E_INCOMPLETE_MESSAGE && !decryptNext) {
      if (pending.getSize() != 0) {
        input.appendDb(pending);
        pending.clear();
      }
      const DWORD before = input.getSize();
      if (!receiveChunk(input, log, connectionClosed)) {
        log.logError("Failed to read SChannelWin32 response (3)");
        // Only close_notify ends a session for sure; a bare TCP close or reset may have cut it.
        if (!m_recvTimedOut && !m_recvAborted && (connectionClosed || !m_socket.isConnected()))
          log.logError("The server closed the TLS connection without close_notify, so the answer may be cut");
        return false;
      }
      // receiveChunk also returns true for bytes that were there before, so only a larger input
      // shows that this read brought something.
      if (input.getSize() == before) {
        log.logError("Failed to read SChannelWin32 response (4)");
        return false;
      }
    }
    SecBuffer b[4] = {{input.getSize(), SECBUFFER_DATA, input.getData()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    if (m_verboseLogging) log.logInfo("DecryptMessage (2)...");
    st = t->DecryptMessage(m_context, &desc, 0, nullptr);
    const bool afterRenegotiation = decryptNext;
    decryptNext = false;
    if (m_verboseLogging) {
      secStatusName(st, log);
      traceBuffers(b, log);
    }
    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      // Data decrypted ahead of a renegotiation does not wait for the next record.
      if (afterRenegotiation && input.getSize() == 0 && out.getSize() != 0) return true;
      needMore = true;
      // The input stays whole and the next read extends it, because a record can only be decrypted
      // complete.
      continue;
    }
    needMore = false;
    if (st == SEC_I_CONTEXT_EXPIRED) {
      log.logError("End of session has been signalled.");
      log.logDataLong("dbReceivedLen", static_cast<int32_t>(out.getSize()));
      // A close notify ends the session in good order: the result is true and data decrypted
      // earlier in this call is still in out.
      endOfSession = true;
      ShutdownChannel(true, log);
      if (m_verboseLogging) log.logInfo("Returning true (1)");
      return true;
    }
    if (st == SEC_E_ILLEGAL_MESSAGE) return notARecord(log);
    if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) {
      logHex(log, "SysErrorCode", static_cast<DWORD>(st), false);
      log.logError("Error in DecryptMessage (2)");
      return false;
    }
    const Scan s = scanBuffers(b);
    if (s.data != nullptr && s.data->cbBuffer != 0) {
      out.append(s.data->pvBuffer, s.data->cbBuffer);
      if (m_verboseLogging) {
        log.logInfo("Adding decrypted data to dbReceived...");
        log.logDataLong("dbReceivedLen", static_cast<int32_t>(out.getSize()));
        log.logDataLong("pDataBufferLen", static_cast<int32_t>(s.data->cbBuffer));
      }
    }
    if (s.extra != nullptr && s.extra->cbBuffer != 0) {
      if (m_verboseLogging) log.logDataLong("receivedExtraBytes", static_cast<int32_t>(s.extra->cbBuffer));
      // The bytes behind the record move to the front of the input.
      input.removeChunk(0, static_cast<int>(input.getSize() - s.extra->cbBuffer));
    } else {
      input.clear();
    }
    if (st == SEC_I_RENEGOTIATE) {
      log.logInfo("Server requested renegotiate.");
      // The records behind the request belong to the renegotiation, application data
      // among them; what it kept of that data comes out of the next decrypt.
      DataBuffer left;
      // The input left behind the request goes in as the handshake's first bytes, and what the
      // handshake does not use comes back in left.
      if (!clientHandshakeLoop(false, &input, left, log)) return false;
      input.clear();
      input.appendDb(left);
      st = SEC_E_OK;
      needMore = false;
      decryptNext = true;
      continue;
    }
    // More records may be in hand and are added to the same out. If the last one is incomplete,
    // the call reads on for the rest of it instead of returning early.
    if (input.getSize() != 0) continue;
    // A record without application data (a session ticket, a KeyUpdate) is no
    // answer: read on until data, the end of the session or a failure.
    if (st == SEC_E_OK && out.getSize() != 0) return true;
    // Makes the top of the loop read again, now that the input is empty.
    st = SEC_E_INCOMPLETE_MESSAGE;
  }
}

// Once the bytes do not parse as a record there is no way to find the next border, so the
// connection is closed. The fatal flag reaches the caller through receiveTls.
bool SChannelWin32::notARecord(LogBase& log) {
  log.logError("Received data is not a TLS record");
  m_recvFatal = true;
  m_socket.closeSocket(0, log);
  return false;
}

// ---------------- shutdown ----------------

bool SChannelWin32::shutdownTls(bool closeSocket, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                                ProgressMonitor* monitor) {
  setReceiveContext(monitor, heartbeatMs, 0);
  m_socket.setIdleTimeoutMs(idleTimeoutMs);
  const bool ok = ShutdownChannel(closeSocket, log);
  clearReceiveContext();
  return ok;
}

// Sends a close notify and releases the security handles. Where a step fails, the forced path
// releases them too and closes the socket even if closeSocket is false.
bool SChannelWin32::ShutdownChannel(bool closeSocket, LogBase& log) {
  ContextScope scope(log, "ShutdownChannel", m_verboseLogging);
  PSecurityFunctionTableA t = sspi();
  auto forced = [&](const char* text) {
    log.logError(text);
    freeSecurityHandles();
    log.logInfo("Forcibly closing socket.");
    m_socket.closeSocket(0, log);
    return false;
  };
  if (m_context == nullptr) return forced("Cannot shutdown channel, no context exists");
  if (m_credential == nullptr) return forced("Cannot shutdown channel, no credentials exist");
  if (t == nullptr) return forced("Cannot shutdown channel, security library not loaded");
  log.logInfo("Shutting down SChannelWin32");
  // The control token only tells Schannel that the session ends; the InitializeSecurityContextA
  // call below then produces the message for the server.
  DWORD kind = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof kind, SECBUFFER_TOKEN, &kind};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  if (t->ApplyControlToken(m_context, &controlDesc) < 0) return forced("Error in ApplyControlToken");
  SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out{SECBUFFER_VERSION, 1, &outToken};
  ULONG attributes = 0;
  TimeStamp expiry{};
  const SECURITY_STATUS st = t->InitializeSecurityContextA(m_credential, m_context, nullptr, kContextFlags, 0,
                                                           SECURITY_NATIVE_DREP, nullptr, 0, m_context, &out,
                                                           &attributes, &expiry);
  if (st < 0) {
    if (outToken.pvBuffer != nullptr) t->FreeContextBuffer(outToken.pvBuffer);
    return forced("Error returned by InitializeSecurityContext");
  }
  if (outToken.cbBuffer != 0 && outToken.pvBuffer != nullptr) {
    // With a token to send, a socket that is no longer connected counts as a failed send and takes
    // the forced path.
    const bool sent = m_socket.isConnected() && sendRaw(outToken.pvBuffer, outToken.cbBuffer, log);
    t->FreeContextBuffer(outToken.pvBuffer);
    if (!sent) return forced("Error sending close notify");
  }
  freeSecurityHandles();
  // With closeSocket false the TCP connection stays open, but the TLS session is gone: later
  // secure sends and receives report that there is no connection.
  if (closeSocket) {
    log.logInfo("socket shutdown.");
    m_socket.closeSocket(0, log);
  }
  log.logInfo("Secure Channel Shutdown Complete.");
  return true;
}

// Closes only the socket, without a close notify. The security handles stay until the next
// connect, a shutdown or the destructor releases them.
void SChannelWin32::closeTls(LogBase& log) { m_socket.closeSocket(0, log); }
