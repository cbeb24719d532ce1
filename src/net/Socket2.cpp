/*
 * Opens a connection to a host directly, through a SOCKS4 or SOCKS5 proxy, or as a channel inside
 * an SSH tunnel, then sends, receives and closes over whichever transport is active. The choice is
 * shared state: a set m_sshTunnel wins, otherwise m_tls picks m_channel, and otherwise the plain
 * m_socket is used. A SOCKS connect first reaches the proxy in the clear, exchanges its messages
 * over m_socket, and only then starts TLS on that same connection. m_host carries the target name
 * from the connect step to startTls, so it has to be right before startTls runs. A connect must
 * succeed before data is sent or received, and the object owns its tunnel and channel and deletes
 * both.
 */
#include "net/Socket2.h"

#include <cstring>
#include <new>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "core/ProgressMonitor.h"
#include "core/XString.h"
#include "net/ClsSocksClient.h"
#include "net/WinsockStartup.h"
#include "platform/WinKernel.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"

namespace {
// The packet limit is announced for each tunnel channel. The window of 0x50000 is 327680 bytes,
// which is ten packets of 32768.
constexpr DWORD kTunnelPacketSize = 32768;
constexpr DWORD kTunnelWindowSize = 0x50000;
constexpr DWORD kMaxPort = 65535;

// The process-wide channel counter; the first channel gets 100.
volatile LONG g_lastChannelNum = 99;

// A null host becomes an empty string, so callers can test the size or pass the text on without a
// null check.
void trimmedHost(const char* host, StringBuffer& out) {
  out.setString(host != nullptr ? host : "");
  out.trim2();
}
}  // namespace

Socket2::Socket2() = default;

// The close comes first because it still needs a live tunnel to send the channel close through.
// Log output goes to a LogNull and there is no monitor, so nobody is notified and nothing can
// abort the close from outside.
Socket2::~Socket2() {
  LogNull quiet;
  closeConnection(true, 0, m_closeWaitMs, quiet, nullptr);
  delete m_sshTunnel;
  m_sshTunnel = nullptr;
  delete m_sshChannel;
  m_sshChannel = nullptr;
}

// This implementation sends nothing and reports 0.
DWORD Socket2::write(const void*, DWORD, DWORD, ProgressMonitor*, LogBase*) { return 0; }

DWORD Socket2::write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                       LogBase* log) {
  return write(data, static_cast<DWORD>(elemSize), count, callMonitor, log);
}

void Socket2::setSslProtocol(XString& protocol) {
  m_sslProtocol.setString(protocol.getUtf8());
  m_channel.setSslProtocol(m_sslProtocol.getString());
}

// Both sockets get the size because the choice between m_channel, which runs its own socket, and
// m_socket is made only at connect time.
void Socket2::applySendBufferSize(DWORD size) {
  m_channel.setSendBufferSize(size);
  m_socket.setSendBufferSize(size);
}

void Socket2::applyReceiveBufferSize(DWORD size) {
  m_channel.setReceiveBufferSize(size);
  m_socket.setReceiveBufferSize(size);
}

void Socket2::setTlsProxy(const char* host, DWORD port, const char* login, const char* password) {
  m_channel.setProxy(host, port, login, password);
}

void Socket2::setTlsConnectIdleTimeouts(DWORD readIdleMs, DWORD sendIdleMs) {
  m_channel.setHandshakeIdleTimeouts(readIdleMs, sendIdleMs);
}

bool Socket2::initWinsock(LogBase& log) { return WinsockStartup::initWinsock(log); }

// Takes ownership of the tunnel and deletes the previous one. The early return matters: passing
// the current tunnel again would otherwise delete it and then store the dangling pointer. The old
// channel belongs to the old tunnel, so it goes too, without a close message being sent.
void Socket2::setSshTunnel(SshTransport* tunnel) {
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
  // Any version other than 4 or 5 means no proxy, and the rest of the SOCKS settings are then
  // ignored.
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
  // The trimmed name is kept in m_host because startTls later uses it as the TLS server name. The
  // SOCKS methods call this with the proxy's name and therefore overwrite m_host afterwards.
  trimmedHost(host, m_host);
  connectFailReason = 0;
  connectStatus = false;

  // With a tunnel set, the connection is a channel to the target, and neither m_tls nor the
  // sockets are touched.
  if (m_sshTunnel != nullptr)
    return openTunnelChannel(m_host.getString(), port, heartbeatMs, kTunnelPacketSize, log, monitor);

  // A port that does not fit 16 bits would otherwise reach some other port.
  if (port > kMaxPort) {
    log.logError("Port number out of range.");
    log.logDataLong("port", static_cast<int32_t>(port));
    connectFailReason = ZorvaneSocket::kFailConnect;
    return false;
  }

  // Set before connecting, since this flag steers the later sends, receives and the close. The
  // SOCKS methods pass false here, which is what sends their proxy messages through m_socket.
  m_tls = ssl;
  if (m_tls) {
    const bool ok = m_channel.connectTls(m_host.getString(), port, connectTimeoutMs, initialWaitMs, heartbeatMs, log,
                                         connectStatus, monitor, clientCert);
    // A new session must not inherit the end mark of an earlier one. After a failed connect the
    // mark is left as it was.
    if (ok) m_endOfSession = false;
    connectFailReason = m_channel.getFailReason();
    return ok;
  }

  m_socket.setConnectTimeoutMs(connectTimeoutMs);
  // trimmedHost has turned a null host into an empty string, so the original pointer is tested to
  // hand a null on as null.
  const bool ok = m_socket.connectSocket(host != nullptr ? m_host.getString() : nullptr, static_cast<USHORT>(port),
                                         initialWaitMs, heartbeatMs, log, connectStatus, monitor);
  connectFailReason = m_socket.getConnectFailReason();
  return ok;
}

namespace {
// Chunk size for sending the SOCKS messages.
constexpr DWORD kSocksChunkSize = 2048;
// One length byte carries a SOCKS name, user or password.
constexpr int kSocksMaxField = 255;

// Four decimal numbers 0..255 separated by dots, nothing else.
bool parseDottedQuad(const char* text, BYTE out[4]) {
  // Reads one number per pass and fails at the first character that does not fit. On failure the
  // leading bytes of out may already be written: "1.2.x" stores 1 and 2 and then returns false.
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      // Checked after every digit, so value cannot grow large: "256" goes 2, 25, 256 and fails on
      // the third digit. Leading zeros count as digits and the number stays decimal, so "010"
      // gives 10 while "0001" is refused.
      if (++digits > 3 || value > 255) return false;
      ++p;
    }
    out[i] = static_cast<BYTE>(value);
    // A dot is required after the first three numbers only. Whatever follows the fourth number
    // fails the end-of-text test below.
    if (i < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  return *p == '\0';
}

// Tells a mistyped address from a name: "1.2.3" passes here but fails parseDottedQuad, so
// socks5Connect can refuse it instead of sending it as a host name. Empty text counts as neither.
bool onlyDigitsAndDots(const char* text) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  return true;
}

// Logs host, port and user in a context of their own; the password is left out on purpose of the
// signature, which does not take it.
void logSocksStart(const char* context, const StringBuffer& host, DWORD port, const StringBuffer& user,
                   LogBase& log) {
  log.enterContext(context, true);
  log.logData("socksHostname", host.getString());
  log.logDataLong("socksPort", static_cast<int32_t>(port));
  log.logData("socksUsername", user.getString());
  log.leaveContext();
}
}  // namespace

// Reads exactly n bytes from m_socket, because bytes beyond a SOCKS reply already belong to the
// target's stream or the TLS handshake. It takes no timeout: the socketSend before it has set the
// socket's idle limit to the connect timeout. The reason for a failure is dropped here and the
// caller logs which step failed.
bool Socket2::socksReceive(void* buffer, DWORD n, DWORD heartbeatMs, LogBase& log, ProgressMonitor* monitor) {
  DWORD count = 0;
  bool timedOut = false, aborted = false, fatal = false, closed = false;
  if (!m_socket.receiveExact(buffer, n, heartbeatMs, log, monitor, count, timedOut, aborted, fatal, closed)) return false;
  return count == n;
}

// Checks all settings and resolves the target before it contacts the proxy, then sends one request
// and reads one 8-byte reply. TLS, when asked for, starts only after the proxy has granted the
// request.
bool Socket2::socks4Connect(const char* host, DWORD port, bool ssl, DWORD heartbeatMs, DWORD initialWaitMs,
                            DWORD connectTimeoutMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                            DWORD& connectFailReason, Certificate* clientCert, ClsSocksClient& socks) {
  (void)initialWaitMs;
  connectStatus = false;
  connectFailReason = 0;
  StringBuffer socksHost, user;
  socks.get_SocksHostname(socksHost);
  socks.get_SocksUsername(user);
  socksHost.trim2();
  if (socks.SocksPort == 0 || socksHost.getSize() == 0) {
    log.logError("No SOCKS4 hostname and/or port");
    return false;
  }
  logSocksStart("SOCKS4", socksHost, socks.SocksPort, user, log);
  // In SOCKS4 the user name ends with a zero byte and has no length byte, so this limit is a cap
  // applied here rather than a need of the message format.
  if (user.getSize() > kSocksMaxField) {
    log.logError("SOCKS4 username is longer than 255 bytes.");
    return false;
  }
  // connectDirect will see only the proxy's port, so the target's port is checked here. The
  // request keeps just two bytes of it: 65616 (0x10050) would go out as 0x0050, port 80.
  if (port > kMaxPort) {
    log.logError("Port number out of range.");
    log.logDataLong("port", static_cast<int32_t>(port));
    return false;
  }

  // SOCKS4 carries only an address: resolve here, unless the target already is one.
  StringBuffer target;
  trimmedHost(host, target);
  BYTE address[4] = {0, 0, 0, 0};
  // A dotted address skips the lookup. Otherwise the name is resolved on this machine and not by
  // the proxy.
  if (!parseDottedQuad(target.getString(), address)) {
    XString ipText;
    DWORD ipValue = 0;
    bool aborted = false, timedOut = false;
    if (!m_socket.dnsLookup(target.getString(), heartbeatMs, 0, connectTimeoutMs, log, monitor, ipText, ipValue,
                            aborted, timedOut)) {
      log.logError("DNS lookup of target hostname failed. (for SOCKS4)");
      log.logData("hostname", target.getString());
      return false;
    }
    // The lookup result comes back as text and has to parse as IPv4, the only form that fits the
    // four address bytes of the request.
    if (!parseDottedQuad(ipText.getUtf8(), address)) {
      log.logError("Invalid SOCKS4 destination IP address");
      log.logData("ipAddr", ipText.getUtf8());
      return false;
    }
  }

  // ssl is false because the proxy is spoken to in the clear, even when the target will use TLS.
  // This also leaves m_tls false, so socketSend uses m_socket.
  if (!connectDirect(socksHost.getString(), socks.SocksPort, false, heartbeatMs, 0, connectTimeoutMs, log,
                     connectStatus, monitor, connectFailReason, clientCert)) {
    log.logError("Failed to connect to SOCKS4 server.");
    log.logData("socksHostname", socksHost.getString());
    log.logDataLong("socksPort", static_cast<int32_t>(socks.SocksPort));
    return false;
  }
  // The TLS server name is the target's, not the proxy's.
  m_host.setString(target.getString());

  DataBuffer request;
  // Version 4, command 1 (connect), the port with its high byte first, then the address. Port 443
  // is 0x01BB and goes out as 01 BB.
  const BYTE head[8] = {0x04, 0x01, static_cast<BYTE>(port >> 8), static_cast<BYTE>(port & 0xFF),
                        address[0], address[1], address[2], address[3]};
  request.append(head, 8);
  request.append(user.getString(), user.getSize());
  // Ends the user name, and is needed even when that name is empty, since the server reads up to
  // this zero.
  request.appendByte(0x00);
  if (!socketSend(request.getData(), request.getSize(), kSocksChunkSize, heartbeatMs, connectTimeoutMs, log,
                  monitor)) {
    log.logError("Failed to send connect request to SOCKS4 server.");
    return false;
  }

  // The reply has a fixed size of 8 bytes. Only the first two are examined, but all must be read
  // so that none is left in front of the target's data.
  BYTE reply[8];
  if (!socksReceive(reply, 8, heartbeatMs, log, monitor)) {
    log.logError("Failed to receive reply to SOCKS4 connect request.");
    return false;
  }
  // The reply version is 0; some servers answer with 4.
  if (reply[0] != 0x00 && reply[0] != 0x04) {
    log.logError("Invalid SOCKS4 reply version.");
    log.logDataLong("version", reply[0]);
    return false;
  }
  // 0x5A is the one code that grants the request.
  if (reply[1] != 0x5A) {
    log.logError("SOCKS4 connect request denied.");
    log.logDataLong("resultCode", reply[1]);
    return false;
  }

  // scratch takes the status of the TLS step, so connectStatus keeps what the TCP connect to the
  // proxy reported.
  if (ssl) {
    bool scratch = false;
    if (!startTls(heartbeatMs, connectTimeoutMs, log, monitor, clientCert, scratch)) {
      log.logError("Failed to establish SSL/TLS channel after SOCKS4 connection.");
      return false;
    }
  }
  return true;
}

// Validates everything first, then runs the exchange in its fixed order: greeting, optional login,
// connect request, bound address, and finally TLS. Once the proxy is connected, each failure
// leaves through fail, which closes the socket.
bool Socket2::socks5Connect(const char* host, DWORD port, bool ssl, DWORD heartbeatMs, DWORD initialWaitMs,
                            DWORD connectTimeoutMs, LogBase& log, bool& connectStatus, ProgressMonitor* monitor,
                            DWORD& connectFailReason, Certificate* clientCert, ClsSocksClient& socks) {
  (void)initialWaitMs;
  connectStatus = false;
  connectFailReason = 0;
  StringBuffer socksHost, user, password;
  socks.get_SocksHostname(socksHost);
  socks.get_SocksUsername(user);
  socks.get_SocksPassword(password);
  socksHost.trim2();
  if (socks.SocksPort == 0 || socksHost.getSize() == 0) {
    log.logError("No SOCKS5 hostname and/or port");
    return false;
  }
  logSocksStart("SOCKS5", socksHost, socks.SocksPort, user, log);

  StringBuffer target;
  trimmedHost(host, target);
  if (target.getSize() == 0) {
    log.logError("No target hostname for SOCKS5 connection.");
    return false;
  }
  BYTE address[4] = {0, 0, 0, 0};
  // Decides the address form of the request. Text made of digits and dots must be a valid IPv4
  // address; anything else is sent as a name for the proxy to resolve.
  const bool isAddress = onlyDigitsAndDots(target.getString());
  if (isAddress && !parseDottedQuad(target.getString(), address)) {
    log.logError("Invalid SOCKS5 destination IP address");
    log.logData("ipAddress", target.getString());
    return false;
  }
  // Each of these goes out behind one length byte; refuse before anything is sent.
  if (!isAddress && target.getSize() > kSocksMaxField) {
    log.logError("SOCKS5 target hostname is longer than 255 bytes.");
    return false;
  }
  if (user.getSize() > kSocksMaxField || password.getSize() > kSocksMaxField) {
    log.logError("SOCKS5 username or password is longer than 255 bytes.");
    return false;
  }
  // Only the low 16 bits of the port would fit the request, so a larger value is refused instead
  // of reaching a different port.
  if (port > kMaxPort) {
    log.logError("Port number out of range.");
    log.logDataLong("port", static_cast<int32_t>(port));
    return false;
  }

  if (!connectDirect(socksHost.getString(), socks.SocksPort, false, heartbeatMs, 0, connectTimeoutMs, log,
                     connectStatus, monitor, connectFailReason, clientCert)) {
    log.logError("Failed to connect to SOCKS5 server.");
    log.logData("socksHostname", socksHost.getString());
    log.logDataLong("socksPort", static_cast<int32_t>(socks.SocksPort));
    return false;
  }
  // connectDirect has just stored the proxy's name here. startTls passes m_host on as the server
  // name, so it must hold the target's before TLS starts.
  m_host.setString(target.getString());

  // Null text means the caller has already logged the details. Returning false lets each call site
  // close, log and leave in one statement.
  auto fail = [&](const char* text) {
    if (text != nullptr) log.logError(text);
    m_socket.closeSocket(0, log);
    return false;
  };
  auto send = [&](const DataBuffer& bytes) {
    return socketSend(bytes.getData(), bytes.getSize(), kSocksChunkSize, heartbeatMs, connectTimeoutMs, log,
                      monitor);
  };

  DataBuffer greeting;
  // Version 5 with two methods on offer: 0 for no login and 2 for user name and password. Both are
  // offered whether or not a user name is set.
  const BYTE hello[4] = {0x05, 0x02, 0x00, 0x02};
  greeting.append(hello, 4);
  if (!send(greeting)) return fail("Failed to send version identifier to SOCKS5 server.");

  BYTE reply[4];
  if (!socksReceive(reply, 2, heartbeatMs, log, monitor))
    return fail("Failed to receive method-select reply from SOCKS5 server.");
  if (reply[0] != 0x05) {
    log.logError("Invalid SOCKS5 reply version.");
    log.logDataLong("version", reply[0]);
    return fail(nullptr);
  }
  if (reply[1] == 0x02) {
    // An empty login is refused only at this point, because a server that picks method 0 never
    // needs one.
    if (user.getSize() == 0) return fail("SOCKS5 username is empty.");
    if (password.getSize() == 0) return fail("SOCKS5 password is empty.");
    DataBuffer login;
    // The login message has its own version, 1, followed by each field behind its length. User
    // "bob" with password "pw" gives 01 03, the three letters, 02, the two letters. The earlier
    // 255-byte check is what makes the one-byte casts exact.
    login.appendByte(0x01);
    login.appendByte(static_cast<BYTE>(user.getSize()));
    login.append(user.getString(), user.getSize());
    login.appendByte(static_cast<BYTE>(password.getSize()));
    login.append(password.getString(), password.getSize());
    // The result is held back until the buffer has been wiped, so a failed send clears the
    // password as well.
    const bool sent = send(login);
    // The password does not stay behind in freed memory.
    if (login.getSize() != 0) SecureZeroMemory(login.getData(), login.getSize());
    if (!sent) return fail("Failed to send username/password to SOCKS5 server.");
    if (!socksReceive(reply, 2, heartbeatMs, log, monitor))
      return fail("Failed to receive username/password reply from SOCKS5 server.");
    // This version belongs to the login exchange and is 1, not the 5 of the other replies.
    if (reply[0] != 0x01) {
      log.logError("Invalid SOCKS5 username/password reply version.");
      log.logDataLong("version", reply[0]);
      return fail(nullptr);
    }
    if (reply[1] != 0x00) {
      log.logError("SOCKS5 server rejected username/password");
      log.logData("username", user.getString());
      return fail(nullptr);
    }
  } else if (reply[1] != 0x00) {
    // Reached for any method other than 0 or 2, including 0xFF, with which a server turns down
    // everything offered.
    log.logError("No acceptable SOCKS5 methods");
    log.logDataLong("method", reply[1]);
    return fail(nullptr);
  }

  DataBuffer request;
  // Version 5, command 1 (connect) and a reserved zero. The address type, the address and the port
  // follow.
  const BYTE head[3] = {0x05, 0x01, 0x00};
  request.append(head, 3);
  // Type 1 carries four raw bytes. Type 3 carries a length and the name: "example.com" goes out as
  // 03 0B and then its 11 letters.
  if (isAddress) {
    request.appendByte(0x01);
    request.append(address, 4);
  } else {
    request.appendByte(0x03);
    request.appendByte(static_cast<BYTE>(target.getSize()));
    request.append(target.getString(), target.getSize());
  }
  const BYTE portBytes[2] = {static_cast<BYTE>(port >> 8), static_cast<BYTE>(port & 0xFF)};
  request.append(portBytes, 2);
  if (!send(request)) return fail("Failed to send connection request to SOCKS5 server.");

  // Only the first four bytes have a fixed place. The fourth gives the address type, which decides
  // how much more there is to read.
  if (!socksReceive(reply, 4, heartbeatMs, log, monitor))
    return fail("Failed to receive connection reply from SOCKS5 server.");
  if (reply[0] != 0x05) {
    log.logError("Invalid SOCKS5 reply version.");
    log.logDataLong("version", reply[0]);
    return fail(nullptr);
  }
  if (reply[1] != 0x00) {
    log.logError("SOCKS5 server rejected connection request");
    log.logDataLong("status", reply[1]);
    return fail(nullptr);
  }
  // The bound address by its type (IPv4, name, IPv6), then the port; unused beyond the read.
  BYTE bound[256 + 2];
  // The largest case is a 255-byte name plus the 2 port bytes, 257 in all, which fits the 258-byte
  // buffer.
  DWORD boundSize = 0;
  if (reply[3] == 0x01) {
    boundSize = 4;
  } else if (reply[3] == 0x04) {
    boundSize = 16;
  } else if (reply[3] == 0x03) {
    if (!socksReceive(bound, 1, heartbeatMs, log, monitor))
      return fail("Failed to receive connection reply from SOCKS5 server.");
    // The length is copied out first, because the next read overwrites bound from its start.
    boundSize = bound[0];
  } else {
    log.logError("Unknown address type in SOCKS5 connection reply.");
    log.logDataLong("addressType", reply[3]);
    return fail(nullptr);
  }
  // The address is not used, but it has to be consumed to its last byte. Anything left over would
  // be taken for the start of the TLS handshake or of the target's data.
  if (!socksReceive(bound, boundSize + 2, heartbeatMs, log, monitor))
    return fail("Failed to receive connection reply from SOCKS5 server.");

  if (ssl) {
    bool scratch = false;
    if (!startTls(heartbeatMs, connectTimeoutMs, log, monitor, clientCert, scratch))
      return fail("Failed to establish SSL/TLS channel after SOCKS5 connection.");
  }
  return true;
}

// Runs the TLS handshake over the connection m_socket already holds, under the name in m_host. On
// success m_channel takes that connection over, and m_tls moves all later traffic to it; on
// failure m_tls is false.
bool Socket2::startTls(DWORD heartbeatMs, DWORD connectTimeoutMs, LogBase& log, ProgressMonitor* monitor,
                       Certificate* clientCert, bool& connectStatus) {
  connectStatus = false;
  m_channel.setServerName(m_host.getString());
  m_tls = m_channel.EstablishChannel2(m_socket, connectTimeoutMs, heartbeatMs, log, monitor, clientCert, connectStatus);
  if (m_tls) m_endOfSession = false;
  return m_tls;
}

// ---------------- SSH tunnel ----------------

void Socket2::closeSshChannel(LogBase& log, ProgressMonitor* monitor) {
  // Needs both the tunnel and the channel to be non-null. The outcome of the close is not passed
  // on, and the channel object is left for the caller to delete.
  log.logInfo("Closing SSH Channel. (SSH tunnel remains open.)");
  bool disconnected = false;
  SshReadStatus status;
  m_sshTunnel->sshCloseChannel(*m_sshChannel, disconnected, status, monitor, log);
}

// Opens a direct-tcpip channel to the target and keeps it as the one current channel. Any earlier
// channel is given up first, even if the new one then fails to open.
bool Socket2::openTunnelChannel(const char* host, DWORD port, DWORD heartbeatMs, DWORD maxPacketSize, LogBase& log,
                                ProgressMonitor* monitor) {
  StringBuffer target;
  trimmedHost(host, target);
  if (m_sshTunnel == nullptr) {
    log.logError("No SSH connection established!");
    return false;
  }
  if (m_sshChannel != nullptr) {
    // A close is sent only if the peer's has not arrived yet; the object is deleted either way.
    if (!m_sshChannel->closeReceived) closeSshChannel(log, monitor);
    delete m_sshChannel;
    m_sshChannel = nullptr;
  }

  SshChannel* channel = new (std::nothrow) SshChannel();
  if (channel == nullptr) {
    log.logError("Failed to allocated new SSH channel");
    return false;
  }
  // The increment is atomic and returns the new value, so connections on different threads get
  // different channel numbers.
  channel->clientChannel = static_cast<uint32_t>(InterlockedIncrement(&g_lastChannelNum));
  channel->channelType.setString("direct-tcpip");
  // The full window and what is left of it start out equal, as no data has arrived yet.
  channel->localWindow = kTunnelWindowSize;
  channel->localWindowLeft = kTunnelWindowSize;
  channel->localMaxPacket = maxPacketSize;
  // The target goes out in the ANSI code page.
  XString hostText;
  hostText.setFromUtf8(target.getString());
  channel->connectHost.setString(hostText.getAnsi());
  channel->connectPort = port;

  m_sshTunnel->setHeartbeatMs(heartbeatMs);
  log.logInfo("Opening new SSH channel within SSH tunnel.");
  DWORD messageType = 0, failCode = 0;
  StringBuffer failReason;
  bool disconnected = false;
  SshReadStatus status;
  // The channel stays local until the open succeeds, and only then does m_sshChannel own it. Every
  // failure must therefore delete it below.
  if (m_sshTunnel->sshOpenDirectTcpip(*channel, messageType, failCode, failReason, monitor, log, disconnected,
                                      status)) {
    m_sshChannel = channel;
    log.logInfo("[SSH] Direct TCP/IP channel successfully opened.");
    log.logDataLong("SshChannelNum", static_cast<int32_t>(channel->clientChannel));
    return true;
  }
  log.logError("Failed to open direct-tcpip channel");
  log.logDataLong("failCode", static_cast<int32_t>(failCode));
  log.logData("failReason", failReason.getString());
  delete channel;
  // A disconnected tunnel cannot carry another channel, so it is deleted as well. Clearing the
  // pointer keeps the destructor from deleting it a second time.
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
  // The tunnel is tested before m_tls, in the same order as in socketReceive and closeConnection.
  // The three must agree, or data would go out on one transport and be awaited on another.
  if (m_sshTunnel != nullptr) {
    if (m_sshChannel == nullptr) {
      log.logError("No SSH channel.");
      return false;
    }
    m_sshTunnel->setHeartbeatMs(heartbeatMs);
    m_sshTunnel->sshSetIdleTimeout(idleTimeoutMs);
    ok = m_sshTunnel->sshSendChannelData(*m_sshChannel, data, length, chunkSize, monitor, log);
  } else if (m_tls) {
    ok = m_channel.sendTls(data, length, heartbeatMs, idleTimeoutMs, log, monitor);
  } else {
    // The idle limit is a setting of the socket and stays in force after this call, so it is set
    // again before every send and receive.
    m_socket.setIdleTimeoutMs(idleTimeoutMs);
    ok = m_socket.SendBytes2(data, length, chunkSize, heartbeatMs, log, monitor);
  }
  // A last check lets the application abort even when the transfer has finished. False can
  // therefore come back although all bytes were sent.
  if (ok && monitor != nullptr && monitor->checkHeartbeat(heartbeatMs)) {
    log.logError("Socket SendBytes2 aborted by application.");
    return false;
  }
  return ok;
}

bool Socket2::socketReceive(DataBuffer& out, DWORD packetSize, DWORD heartbeatMs, DWORD idleTimeoutMs, LogBase& log,
                            ProgressMonitor* monitor, bool& timedOut, bool& abortedByApp, bool& fatalError,
                            bool& connectionClosed) {
  // Cleared up front so that an early return does not leave the caller with flags from a previous
  // call.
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
    SshReadStatus status;
    ok = m_sshTunnel->sshReadChannelData(*m_sshChannel, true, false, idleTimeoutMs, scratch, eof, closeReceived,
                                         monitor, log, disconnected, status);
    connectionClosed = status.connectionClosed;
    timedOut = status.timedOut;
    abortedByApp = status.aborted;
    fatalError = status.fatalError;
    if (eof) log.logInfo("Received EOF on SSH channel.");
    if (closeReceived) log.logInfo("Received Close on SSH channel.");
    if (disconnected) log.logInfo("Disconnected on SSH channel.");
    // An empty out takes the buffer over without a copy; otherwise the new bytes go behind those
    // already there. This happens before ok is looked at, so data read ahead of a failure still
    // reaches the caller.
    if (out.getSize() == 0)
      out.moveFrom(scratch);
    else
      out.appendDb(scratch);
  } else if (m_tls) {
    DataBuffer scratch;
    // packetSize plays no part here, as TLS hands over whatever its records hold. m_endOfSession
    // outlives the call, unlike the flags returned to the caller.
    ok = m_channel.receiveTls(scratch, heartbeatMs, idleTimeoutMs, log, monitor, timedOut, abortedByApp, fatalError,
                              m_endOfSession, connectionClosed, 300);
    out.appendDb(scratch);
  } else {
    // The plain read appends to out itself; a scratch copy would only cost time.
    m_socket.setIdleTimeoutMs(idleTimeoutMs);
    ok = m_socket.receivePacket(out, packetSize, heartbeatMs, log, monitor, timedOut, abortedByApp, fatalError,
                                connectionClosed);
  }
  // When the application aborts here, the bytes just received remain in out even though the result
  // is false.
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
  // Only the channel is closed. The tunnel stays open for a later connect and is deleted by the
  // destructor or when setSshTunnel replaces it. closeSocket has no effect on this path.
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
    // A channel that never connected or already ended has nothing to say to the peer.
    if (m_channel.isConnected()) m_channel.shutdownTls(closeSocket, heartbeatMs, idleTimeoutMs, log, monitor);
    // Runs even when the shutdown was skipped, and has to come after it, since the shutdown still
    // needs the live session to tell the peer.
    m_channel.closeTls(log);
    return;
  }
  m_socket.closeSocket(0, log);
}
