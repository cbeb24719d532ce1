// Small Python peers on 127.0.0.1 for the socket tests. Each prints its port first, is
// bounded in time, and is stopped by its process id when the test ends.
#pragma once

#include <string>

#include "platform/WinSock.h"
#include "support/BackgroundProcess.h"

namespace zvtest {

// Accepts one connection and echoes everything until the client shuts down sending, then
// prints the client's port.
inline const char* kEchoPeer =
    "import socket\n"
    "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
    "print(l.getsockname()[1], flush=True)\n"
    "l.settimeout(30); c,a=l.accept(); c.settimeout(30)\n"
    "while True:\n"
    "  d=c.recv(65536)\n"
    "  if not d: break\n"
    "  c.sendall(d)\n"
    "c.close(); print(a[1], flush=True)\n";

// Accepts one connection and neither reads nor writes.
inline const char* kSilentPeer =
    "import socket,time\n"
    "l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096)\n"
    "l.bind(('127.0.0.1',0)); l.listen(1)\n"
    "print(l.getsockname()[1], flush=True)\n"
    "l.settimeout(30); c,a=l.accept()\n"
    "time.sleep(30)\n";

// Accepts one connection, reads a little and resets it.
inline const char* kResettingPeer =
    "import socket,struct\n"
    "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
    "print(l.getsockname()[1], flush=True)\n"
    "l.settimeout(30); c,a=l.accept(); c.settimeout(30)\n"
    "c.recv(1000)\n"
    "c.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0)); c.close()\n"
    "print('reset', flush=True)\n";

// A listener whose accept queue is full: a further connect is never answered.
inline const char* kFullBacklogPeer =
    "import socket,time\n"
    "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(0)\n"
    "port=l.getsockname()[1]; fill=[]\n"
    "for i in range(4):\n"
    "  c=socket.socket(); c.setblocking(False)\n"
    "  try: c.connect(('127.0.0.1',port))\n"
    "  except BlockingIOError: pass\n"
    "  fill.append(c)\n"
    "time.sleep(0.3)\n"
    "print(port, flush=True)\n"
    "time.sleep(30)\n";

inline bool startPeer(BackgroundProcess& peer, const std::string& script, USHORT& port) {
  if (!peer.startPython(script)) return false;
  port = static_cast<USHORT>(std::stoi(peer.firstLine()));
  return port != 0;
}

}  // namespace zvtest
