// Hostile SSH servers after the key exchange: each input is what the server sends,
// served by a loopback listener in this process to a transport whose keys are fixed.
// The first byte picks plain packets (so the dispatcher sees the bytes as they are) or
// aes128-cbc with hmac-sha1, the read mode, and whether the input comes in small pieces
// with pauses (reads that time out inside packets); the dispatcher and the channel read
// run until the input is used up.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "core/LogBase.h"
#include "net/WinsockStartup.h"
#include "platform/WinSock.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"

namespace {

SOCKET listener(int& port) {
  static SOCKET fd = INVALID_SOCKET;
  static int boundPort = 0;
  if (fd == INVALID_SOCKET) {
    LogNull quiet;
    WinsockStartup::initWinsock(quiet);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    int len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    boundPort = ntohs(a.sin_port);
  }
  port = boundPort;
  return fd;
}

void fixedKeys(SshTransport& t, LogBase& log) {
  t.pendingOutCipher = t.pendingInCipher = 2;
  t.pendingOutMac = t.pendingInMac = 1;
  DataBuffer* keys[] = {&t.keyClientToServer,    &t.ivClientToServer,    &t.macKeyClientToServer,
                        &t.keyServerToClient,    &t.ivServerToClient,    &t.macKeyServerToClient};
  const uint32_t sizes[] = {16, 16, 20, 16, 16, 20};
  for (int i = 0; i < 6; ++i)
    for (uint32_t j = 0; j < sizes[i]; ++j) keys[i]->appendByte(static_cast<uint8_t>(i * 32 + j));
  t.activateKeys(log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  int port = 0;
  const SOCKET lfd = listener(port);
  const bool sliced = (data[0] & 32) != 0 && size <= 2048;
  std::thread server([&] {
    const SOCKET c = accept(lfd, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    if (sliced) {
      // Small pieces with pauses longer than the client's idle timeout: reads stop
      // inside packets and go on with the next piece.
      for (size_t at = 1; at < size; at += 37) {
        send(c, reinterpret_cast<const char*>(data + at), static_cast<int>(std::min<size_t>(37, size - at)), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else if (size > 1) {
      send(c, reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1), 0);
    }
    shutdown(c, SD_SEND);
    char scratch[4096];
    while (recv(c, scratch, sizeof scratch, 0) > 0) {
    }
    closesocket(c);
  });
  {
    LogNull log;
    SshTransport t;
    if (t.socket.connectTo("127.0.0.1", static_cast<uint32_t>(port), 2000, log)) {
      t.socket.setIdleTimeoutMs(sliced ? 1 : 2000);
      if (data[0] & 1) fixedKeys(t, log);
      t.compressionAllowed = (data[0] & 2) != 0;
      SshChannel ch;
      ch.clientChannel = 100;
      ch.serverChannel = 7;
      ch.peerWindow = 1 << 20;
      const uint32_t modes[] = {3, 5, 6, 9};
      const uint32_t mode = modes[(data[0] >> 2) & 3];
      for (int i = 0; i < (sliced ? 4096 : 64) && t.isConnected(); ++i) {
        DataBuffer out;
        bool eof = false, closed = false, disc = false, delivered = false;
        uint32_t type = 0;
        SshReadStatus st;
        bool ok = (data[0] & 16) ? t.sshReadChannelData(ch, true, false, 0, out, eof, closed, nullptr, log, disc, st)
                                 : t.sshReadMessage(mode, 0, &ch, eof, closed, out, type, disc, nullptr, log, st,
                                                    delivered);
        if (!ok && ((st.timedOut && !sliced) || st.connectionClosed || disc)) break;
      }
    }
  }
  server.join();
  return 0;
}
