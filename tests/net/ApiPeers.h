// Loopback peers for the connection and socket API object tests, on top of the socket
// tests' peers: an echo server for many connections, a peer that sends scripted pieces,
// and a closed port.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "net/LoopbackPeers.h"
#include "platform/WinSock.h"

namespace zvtest {

// Echoes every connection until the client closes it; serves connections for 30 s.
inline const char* kMultiEchoPeer =
    "import socket,threading,time\n"
    "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(16)\n"
    "print(l.getsockname()[1], flush=True)\n"
    "def serve(c):\n"
    "  c.settimeout(30)\n"
    "  try:\n"
    "    while True:\n"
    "      d=c.recv(65536)\n"
    "      if not d: break\n"
    "      c.sendall(d)\n"
    "  except OSError: pass\n"
    "  c.close()\n"
    "l.settimeout(30)\n"
    "end=time.time()+30\n"
    "while time.time()<end:\n"
    "  try: c,a=l.accept()\n"
    "  except OSError: break\n"
    "  threading.Thread(target=serve,args=(c,),daemon=True).start()\n";

inline std::string pythonBytes(const std::string& bytes) {
  std::string s = "bytes.fromhex('";
  char hex[3];
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    s += hex;
  }
  return s + "')";
}

// Accepts one connection and sends each piece on its own, pauseMs apart, then waits for
// the client to close (at most 30 s). With closeAfter it closes right after the last piece.
inline std::string scriptedPeer(const std::vector<std::string>& pieces, int pauseMs = 150, bool closeAfter = false) {
  std::string s =
      "import socket,time\n"
      "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
      "print(l.getsockname()[1], flush=True)\n"
      "l.settimeout(30); c,a=l.accept(); c.settimeout(30)\n"
      "c.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\n"
      "pieces=[";
  for (const std::string& p : pieces) s += pythonBytes(p) + ",";
  s += "]\n";
  s += "for p in pieces:\n  c.sendall(p); time.sleep(" + std::to_string(pauseMs / 1000.0) + ")\n";
  if (closeAfter) {
    s += "c.close()\n";
  } else {
    s +=
        "try:\n"
        "  while c.recv(65536): pass\n"
        "except OSError: pass\n";
  }
  return s;
}

// Accepts one connection, sends n bytes 'a' without any line break and waits for the
// client to close (at most 30 s).
inline std::string floodPeer(size_t n) {
  return "import socket\n"
         "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
         "print(l.getsockname()[1], flush=True)\n"
         "l.settimeout(30); c,a=l.accept(); c.settimeout(30)\n"
         "c.sendall(b'a'*" +
         std::to_string(n) +
         ")\n"
         "try:\n"
         "  while c.recv(65536): pass\n"
         "except OSError: pass\n";
}

// A port on 127.0.0.1 where nothing listens: bound, never listening, for the object's life.
class ClosedPort {
 public:
  ClosedPort() {
    s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { closesocket(s); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  SOCKET s;
  USHORT port = 0;
};

}  // namespace zvtest
