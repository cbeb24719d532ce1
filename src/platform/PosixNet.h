// Thin POSIX socket calls for the Winsock stand-in, with plain types only so that the
// Windows structures and the system's never meet in one unit. Platform-internal.
// Failures return -1 with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvposix {

// IPv4 socket of the given type (1 stream, 2 datagram); close-on-exec.
int openSocket(int type, int protocol);
bool isSocket(int fd);
int closeSocket(int fd);

// Addresses and ports are in network byte order.
int bindV4(int fd, uint32_t addr, uint16_t port);
int connectV4(int fd, uint32_t addr, uint16_t port);
int listenOn(int fd, int backlog);
// The new socket takes over the listener's non-blocking mode.
int acceptV4(int fd, uint32_t* addr, uint16_t* port);
int localAddressV4(int fd, uint32_t* addr, uint16_t* port);
int peerAddressV4(int fd, uint32_t* addr, uint16_t* port);

enum class Option { SendBuffer, ReceiveBuffer, Error, ReuseAddress, KeepAlive, NoDelay, Type };
int setIntOption(int fd, Option opt, int value);
int getIntOption(int fd, Option opt, int* value);

int setNonBlocking(int fd, bool on);
int bytesReadable(int fd, int* count);

// send without SIGPIPE; peek reads without consuming.
long sendBytes(int fd, const void* data, size_t len, bool outOfBand);
long receiveBytes(int fd, void* data, size_t len, bool peek, bool outOfBand);
// how: 0 receive side, 1 send side, 2 both.
int shutdownSide(int fd, int how);
// True when this side has already shut down sending (tells a local shutdown from a reset).
bool sendSideShutDown(int fd);

// Readiness of one descriptor; a descriptor may appear more than once.
enum : unsigned { kIn = 1, kOut = 2, kPri = 4, kErr = 8, kHup = 16, kInvalid = 32 };
struct PollItem {
  int fd;
  unsigned want;  // kIn, kOut, kPri
  unsigned got;   // any of the flags
};
// Waits until an item is ready or the timeout (microseconds, negative = none) ends; returns
// the number of ready items. Interrupted waits resume with the time that is left.
int pollItems(PollItem* items, size_t count, long long timeoutUs);

enum class Lookup { Found, NotFound, TryAgain, NoRecovery, NoData };
// IPv4 addresses of a name (network order, first answer first, no repeats).
Lookup lookupV4(const char* name, std::string* canonicalName, std::vector<uint32_t>* addrs);

}  // namespace zvposix
