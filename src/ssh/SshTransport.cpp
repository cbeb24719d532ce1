// The connection object's life: construction, key wiping, the trace logs, and the set-up
// entry points establish() and authenticate().
#include "ssh/SshTransport.h"

#include <cstdio>
#include <cstring>

#include "core/LogBase.h"
#include "ssh/SmallBignum.h"
#include "ssh/SshTransportShared.h"
#include "ssh/SshWire.h"

using sshtransport::wipe;

SshTransport::SshTransport() = default;

SshTransport::~SshTransport() {
  pendingMessages.removeAllObjects();
  delete serverPublic;
  wipeKeys();
}

void SshTransport::wipeKeys() {
  DataBuffer* all[] = {&ivClientToServer, &ivServerToClient,     &keyClientToServer,
                       &keyServerToClient, &macKeyClientToServer, &macKeyServerToClient};
  for (DataBuffer* d : all) wipe(*d);
}

void SshTransport::sshSetIdleTimeout(uint32_t ms) { socket.setIdleTimeoutMs(ms); }

// ---------------- trace ----------------

void SshTransport::traceLine(const char* prefix, const char* text, const char* suffix) {
  if (prefix == nullptr || text == nullptr || suffix == nullptr) return;
  StringBuffer* traces[2] = {traceLogOn ? &traceLog : nullptr, traceLog2On ? &traceLog2 : nullptr};
  bool isData = strncasecmp(text, "CHANNEL_DATA", 12) == 0;
  for (StringBuffer* t : traces) {
    if (t == nullptr) continue;
    if (isData && t->endsWith("CHANNEL_DATA\r\n")) {
      t->shorten(2);
      t->append("...\r\n");
      continue;
    }
    if (isData && t->endsWith("CHANNEL_DATA...\r\n")) continue;
    t->append(prefix);
    t->append(text);
    t->append(suffix);
  }
}

void SshTransport::traceNumber(const char* prefix, uint32_t number, const char* suffix) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%u", number);
  StringBuffer* traces[2] = {traceLogOn ? &traceLog : nullptr, traceLog2On ? &traceLog2 : nullptr};
  for (StringBuffer* t : traces) {
    if (t == nullptr) continue;
    t->append(prefix);
    t->append(digits);
    t->append(suffix);
  }
}

// ---------------- set-up ----------------

bool SshTransport::establish(const char* host, uint32_t port, uint32_t timeoutMs, LogBase& log) {
  if (trustedHostKey.getSize() == 0) {
    log.logError("No trusted host key is set for this SSH server.");
    return false;
  }
  resetPartialPacket();
  if (!socket.connectTo(host, port, timeoutMs, log)) return false;
  socket.setIdleTimeoutMs(timeoutMs);
  clientVersion.setString("SSH-2.0-ZorvaneSsh_1.0");
  StringBuffer ident;
  ident.setSb(clientVersion);
  ident.append("\r\n");
  if (!socket.sendAll(reinterpret_cast<const uint8_t*>(ident.getString()), static_cast<uint32_t>(ident.getSize()),
                      heartbeatMs, nullptr, log))
    return false;
  // Lines before the identification are allowed (RFC 4253 4.2).
  for (int lines = 0;; ++lines) {
    StringBuffer line;
    if (lines > 50 || !socket.readLine(line, 255, log)) {
      log.logError("No SSH identification from the server.");
      socket.close();
      return false;
    }
    if (line.beginsWith("SSH-")) {
      while (line.getSize() > 0 && (line.lastChar() == '\n' || line.lastChar() == '\r')) line.shorten(1);
      serverVersion.setSb(line);
      break;
    }
  }
  log.logData("serverVersion", serverVersion.getString());
  if (!serverVersion.beginsWith("SSH-2.0-") && !serverVersion.beginsWith("SSH-1.99-")) {
    log.logError("The server does not speak SSH-2.");
    socket.close();
    return false;
  }
  if (!sendKexInit(nullptr, log)) return false;
  DataBuffer payload;
  uint32_t type = 0;
  bool eof = false, closed = false, disc = false, delivered = false;
  SshReadStatus st;
  if (!sshReadMessage(2, timeoutMs, nullptr, eof, closed, payload, type, disc, nullptr, log, st, delivered) ||
      type != 21) {
    log.logError("The first SSH key exchange failed.");
    socket.close();
    return false;
  }
  return true;
}

bool SshTransport::authenticate(const char* user, const char* password, LogBase& log) {
  DataBuffer msg;
  msg.appendByte(5);
  sshWriteCString("ssh-userauth", msg);
  if (!sshSendPacket("SERVICE_REQUEST", msg, nullptr, log)) return false;
  DataBuffer reply;
  uint32_t type = 0;
  bool eof = false, closed = false, disc = false, delivered = false;
  SshReadStatus st;
  if (!sshReadMessage(1, socket.getIdleTimeoutMs(), nullptr, eof, closed, reply, type, disc, nullptr, log, st,
                      delivered) ||
      type != 6) {
    log.logError("The SSH server did not accept the user-authentication service.");
    return false;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool usePassword = attempt == 1;
    msg.clear();
    msg.appendByte(50);
    sshWriteCString(user, msg);
    sshWriteCString("ssh-connection", msg);
    sshWriteCString(usePassword ? "password" : "none", msg);
    if (usePassword) {
      sshWriteBoolean(false, msg);
      sshWriteCString(password, msg);
    }
    bool sent = sshSendPacket("USERAUTH_REQUEST", msg, nullptr, log);
    wipe(msg);
    if (!sent) return false;
    if (!sshReadMessage(7, socket.getIdleTimeoutMs(), nullptr, eof, closed, reply, type, disc, nullptr, log, st,
                        delivered) ||
        !delivered) {
      log.logError("No answer to the SSH user-authentication request.");
      return false;
    }
    if (type == 52) {
      log.logInfo(usePassword ? "SSH password authentication succeeded." : "SSH authentication \"none\" succeeded.");
      return true;
    }
    if (password == nullptr || *password == '\0') break;
    StringBuffer methods;
    uint32_t pos = 1;
    if (!usePassword && sshReadString(reply, pos, methods) && std::strstr(methods.getString(), "password") == nullptr)
      break;
  }
  log.logError("SSH user authentication failed.");
  return false;
}
