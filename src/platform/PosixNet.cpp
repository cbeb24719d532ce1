#include "platform/PosixNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace zvposix {

namespace {
sockaddr_in makeV4(uint32_t addr, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = addr;
  return sa;
}

int splitV4(const sockaddr_in& sa, socklen_t len, uint32_t* addr, uint16_t* port) {
  if (len < sizeof(sockaddr_in) || sa.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = sa.sin_port;
  return 0;
}

long long monotonicUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

bool optionPlace(Option opt, int* level, int* name) {
  switch (opt) {
    case Option::SendBuffer: *level = SOL_SOCKET; *name = SO_SNDBUF; return true;
    case Option::ReceiveBuffer: *level = SOL_SOCKET; *name = SO_RCVBUF; return true;
    case Option::Error: *level = SOL_SOCKET; *name = SO_ERROR; return true;
    case Option::ReuseAddress: *level = SOL_SOCKET; *name = SO_REUSEADDR; return true;
    case Option::KeepAlive: *level = SOL_SOCKET; *name = SO_KEEPALIVE; return true;
    case Option::NoDelay: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
    case Option::Type: *level = SOL_SOCKET; *name = SO_TYPE; return true;
  }
  return false;
}
}  // namespace

int openSocket(int type, int protocol) {
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    errno = ESOCKTNOSUPPORT;
    return -1;
  }
  // Close-on-exec: a helper process started later must not keep our connections open.
  return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
}

bool isSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

int closeSocket(int fd) {
  // Linux releases the descriptor even when close is interrupted.
  if (::close(fd) != 0 && errno != EINTR) return -1;
  return 0;
}

int bindV4(int fd, uint32_t addr, uint16_t port) {
  sockaddr_in sa = makeV4(addr, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int connectV4(int fd, uint32_t addr, uint16_t port) {
  sockaddr_in sa = makeV4(addr, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno != EINTR) return -1;
  // Interrupted: the connect goes on in the background.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) {
    errno = EINPROGRESS;
    return -1;
  }
  struct pollfd p = {fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int listenOn(int fd, int backlog) { return ::listen(fd, backlog); }

int acceptV4(int fd, uint32_t* addr, uint16_t* port) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  int newFlags = SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  int s;
  for (;;) {
    socklen_t len = sizeof sa;
    s = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, newFlags);
    if (s >= 0 || errno != EINTR) break;
  }
  if (s < 0) return -1;
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = sa.sin_port;
  return s;
}

int localAddressV4(int fd, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return splitV4(sa, len, addr, port);
}

int peerAddressV4(int fd, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return splitV4(sa, len, addr, port);
}

int setIntOption(int fd, Option opt, int value) {
  int level = 0, name = 0;
  if (!optionPlace(opt, &level, &name)) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

int getIntOption(int fd, Option opt, int* value) {
  int level = 0, name = 0;
  if (!optionPlace(opt, &level, &name)) {
    errno = ENOPROTOOPT;
    return -1;
  }
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  // The kernel doubles buffer sizes for its bookkeeping; report the size that was asked for.
  if (opt == Option::SendBuffer || opt == Option::ReceiveBuffer) v /= 2;
  *value = v;
  return 0;
}

int setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (want == flags) return 0;
  return ::fcntl(fd, F_SETFL, want);
}

int bytesReadable(int fd, int* count) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return -1;
  *count = n;
  return 0;
}

long sendBytes(int fd, const void* data, size_t len, bool outOfBand) {
  int flags = MSG_NOSIGNAL | (outOfBand ? MSG_OOB : 0);
  for (;;) {
    ssize_t r = ::send(fd, data, len, flags);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

long receiveBytes(int fd, void* data, size_t len, bool peek, bool outOfBand) {
  int flags = (peek ? MSG_PEEK : 0) | (outOfBand ? MSG_OOB : 0);
  for (;;) {
    ssize_t r = ::recv(fd, data, len, flags);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

int shutdownSide(int fd, int how) {
  int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(fd, h);
}

bool sendSideShutDown(int fd) {
  struct tcp_info info;
  std::memset(&info, 0, sizeof info);
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  switch (info.tcpi_state) {
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
    case TCP_TIME_WAIT: return true;
    default: return false;
  }
}

int pollItems(PollItem* items, size_t count, long long timeoutUs) {
  constexpr size_t kLocal = 16;
  struct pollfd local[kLocal];
  std::unique_ptr<struct pollfd[]> heap;
  struct pollfd* fds = local;
  if (count > kLocal) {
    heap.reset(new (std::nothrow) struct pollfd[count]);
    if (!heap) {
      errno = ENOBUFS;
      return -1;
    }
    fds = heap.get();
  }
  for (size_t i = 0; i < count; ++i) {
    short ev = 0;
    if (items[i].want & kIn) ev |= POLLIN;
    if (items[i].want & kOut) ev |= POLLOUT;
    if (items[i].want & kPri) ev |= POLLPRI;
    fds[i].fd = items[i].fd;
    fds[i].events = ev;
    fds[i].revents = 0;
  }
  const long long deadline = timeoutUs < 0 ? -1 : monotonicUs() + timeoutUs;
  int n;
  for (;;) {
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (deadline >= 0) {
      long long left = std::max(0LL, deadline - monotonicUs());
      ts.tv_sec = static_cast<time_t>(left / 1000000LL);
      ts.tv_nsec = static_cast<long>((left % 1000000LL) * 1000LL);
      tsp = &ts;
    }
    n = ::ppoll(fds, static_cast<nfds_t>(count), tsp, nullptr);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return -1;
  for (size_t i = 0; i < count; ++i) {
    unsigned got = 0;
    short re = fds[i].revents;
    if (re & POLLIN) got |= kIn;
    if (re & POLLOUT) got |= kOut;
    if (re & POLLPRI) got |= kPri;
    if (re & POLLERR) got |= kErr;
    if (re & POLLHUP) got |= kHup;
    if (re & POLLNVAL) got |= kInvalid;
    items[i].got = got;
  }
  return n;
}

Lookup lookupV4(const char* name, std::string* canonicalName, std::vector<uint32_t>* addrs) {
  addrs->clear();
  canonicalName->clear();
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME: return Lookup::NotFound;
      case EAI_AGAIN: return Lookup::TryAgain;
#ifdef EAI_NODATA
      case EAI_NODATA: return Lookup::NoData;
#endif
#ifdef EAI_ADDRFAMILY
      case EAI_ADDRFAMILY: return Lookup::NoData;
#endif
      default: return Lookup::NoRecovery;
    }
  }
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> owner(res, ::freeaddrinfo);
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (canonicalName->empty() && ai->ai_canonname != nullptr) canonicalName->assign(ai->ai_canonname);
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in sa;
    std::memcpy(&sa, ai->ai_addr, sizeof sa);
    uint32_t a = sa.sin_addr.s_addr;
    if (std::find(addrs->begin(), addrs->end(), a) == addrs->end()) addrs->push_back(a);
  }
  return addrs->empty() ? Lookup::NoData : Lookup::Found;
}

}  // namespace zvposix
