// Loopback ports for tests that run servers as child processes.
#pragma once

namespace zvtest {

// A loopback port nothing listens on right now (0 when none could be had).
int freeLoopbackPort();
// Whether something on 127.0.0.1 accepts a connection on the port.
bool loopbackAccepts(int port);
// A blocking socket connected to 127.0.0.1:port (close-on-exec), or -1.
int connectLoopback(int port);

}  // namespace zvtest
