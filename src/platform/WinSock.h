// Winsock 2 (IPv4) over POSIX sockets: the Windows names, structures, constants and
// error codes, with Windows semantics. Nothing in here needs a POSIX network header.
#pragma once

// glibc's <stdlib.h> pulls in its own fd_set and FD_* macros in almost every unit.
// Take them first so that the Windows names below replace them for the rest of it.
#include <sys/select.h>

#include "platform/WinTypes.h"

#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | (((WORD)((BYTE)(high))) << 8)))
#endif
#ifndef LOBYTE
#define LOBYTE(w) ((BYTE)((w) & 0xFF))
#endif
#ifndef HIBYTE
#define HIBYTE(w) ((BYTE)(((w) >> 8) & 0xFF))
#endif

// ---- socket handles ----
typedef ULONG_PTR SOCKET;
#define INVALID_SOCKET (static_cast<SOCKET>(~static_cast<SOCKET>(0)))
#define SOCKET_ERROR (-1)

// ---- error codes (WSAGetLastError) ----
#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAEPROCLIM 10067
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEPROVIDERFAILEDINIT 10106
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

// The calling thread's last socket error. It is the same slot as GetLastError, as on Windows.
int WSAGetLastError();
void WSASetLastError(int code);
// Maps a POSIX errno value to the Winsock error code the layer reports.
int ZvWsaErrorFromErrno(int err);

// ---- start-up ----
#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  USHORT iMaxSockets;
  USHORT iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

// Returns 0 or the error code itself (not through WSAGetLastError). Versions 1.0 up to 2.2
// are offered; a higher request is granted 2.2. Counted: every success needs a WSACleanup.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();

// ---- addresses ----
#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define INADDR_ANY 0x00000000u
#define INADDR_LOOPBACK 0x7F000001u
#define INADDR_BROADCAST 0xFFFFFFFFu
#define INADDR_NONE 0xFFFFFFFFu

struct in_addr {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
};
#define s_addr S_un.S_addr
typedef in_addr IN_ADDR;

struct sockaddr {
  USHORT sa_family;
  char sa_data[14];
};
typedef sockaddr SOCKADDR;
typedef sockaddr* PSOCKADDR;
typedef sockaddr* LPSOCKADDR;

struct sockaddr_in {
  USHORT sin_family;
  USHORT sin_port;  // network byte order
  in_addr sin_addr;  // network byte order
  char sin_zero[8];
};
typedef sockaddr_in SOCKADDR_IN;
typedef sockaddr_in* PSOCKADDR_IN;
typedef sockaddr_in* LPSOCKADDR_IN;

static_assert(sizeof(in_addr) == 4 && sizeof(sockaddr) == 16 && sizeof(sockaddr_in) == 16, "Winsock layouts");

inline USHORT htons(USHORT v) { return static_cast<USHORT>(__builtin_bswap16(v)); }
inline USHORT ntohs(USHORT v) { return static_cast<USHORT>(__builtin_bswap16(v)); }
inline ULONG htonl(ULONG v) { return __builtin_bswap32(v); }
inline ULONG ntohl(ULONG v) { return __builtin_bswap32(v); }
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte-order helpers assume a little-endian host");

// Dotted text ("a.b.c.d", "a.b.c", "a.b", "a"; parts decimal, octal with 0 or hex with 0x)
// to a network-order address; INADDR_NONE when the text is not an address.
ULONG inet_addr(const char* text);
// "a.b.c.d" in a buffer of the calling thread, valid until its next call.
char* inet_ntoa(in_addr addr);

// ---- sockets ----
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
// The accepted socket inherits the listening socket's non-blocking mode, as on Windows.
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
// Non-blocking and not yet connected: SOCKET_ERROR with WSAEWOULDBLOCK. Completion shows
// as writability in select; a failure also shows in the except set, and SO_ERROR gives its code.
int connect(SOCKET s, const sockaddr* name, int namelen);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
// Never raises SIGPIPE: a broken connection is SOCKET_ERROR with WSAECONNRESET.
int send(SOCKET s, const char* buf, int len, int flags);
// 0 when the peer has closed its side.
int recv(SOCKET s, char* buf, int len, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);

#define MSG_OOB 0x1
#define MSG_PEEK 0x2

#define SD_RECEIVE 0x00
#define SD_SEND 0x01
#define SD_BOTH 0x02

#define SOMAXCONN 0x7FFFFFFF

// ---- options ----
#define SOL_SOCKET 0xFFFF
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define TCP_NODELAY 0x0001

// Values are ints. SO_SNDBUF and SO_RCVBUF read back the size that was set (the kernel
// keeps twice as much for its own bookkeeping). SO_ERROR reads and clears the pending error
// as a Winsock code.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);

#define FIONREAD (static_cast<LONG>(0x4004667Fu))
#define FIONBIO (static_cast<LONG>(0x8004667Eu))
// FIONBIO: *argp != 0 makes the socket non-blocking. FIONREAD: bytes ready to read.
int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp);

// ---- select ----
// Windows-style sets: a count and an array of sockets. Any socket value works (no limit on
// descriptor numbers). FD_SETSIZE is 64 unless the unit defines ZV_FD_SETSIZE first.
template <UINT N>
struct ZvFdSetOf {
  UINT fd_count;
  SOCKET fd_array[N];
};

#ifndef ZV_FD_SETSIZE
#define ZV_FD_SETSIZE 64
#endif
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE ZV_FD_SETSIZE
#define fd_set ZvFdSetOf<FD_SETSIZE>
typedef timeval TIMEVAL;

template <UINT N>
inline void ZvFdSetAdd(SOCKET s, ZvFdSetOf<N>* set) {
  for (UINT i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return;
  if (set->fd_count < N) set->fd_array[set->fd_count++] = s;
}

template <UINT N>
inline void ZvFdSetRemove(SOCKET s, ZvFdSetOf<N>* set) {
  for (UINT i = 0; i < set->fd_count; ++i) {
    if (set->fd_array[i] != s) continue;
    for (UINT j = i + 1; j < set->fd_count; ++j) set->fd_array[j - 1] = set->fd_array[j];
    --set->fd_count;
    return;
  }
}

template <UINT N>
inline int ZvFdIsSet(SOCKET s, const ZvFdSetOf<N>* set) {
  for (UINT i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return 1;
  return 0;
}

#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_SET(fd, set) ZvFdSetAdd(static_cast<SOCKET>(fd), (set))
#define FD_CLR(fd, set) ZvFdSetRemove(static_cast<SOCKET>(fd), (set))
#define FD_ISSET(fd, set) ZvFdIsSet(static_cast<SOCKET>(fd), (set))

// One set as select sees it: its count, its array and the array's capacity.
struct ZvSelectSet {
  UINT* count;
  SOCKET* sockets;
  UINT capacity;
};
int ZvSelect(ZvSelectSet* readSet, ZvSelectSet* writeSet, ZvSelectSet* exceptSet, const timeval* timeout);

// nfds is ignored. Returns the number of ready entries over all sets (each set keeps only its
// ready sockets), 0 on timeout, SOCKET_ERROR on error. A null timeout waits without limit.
// Readable: data, a pending connection, or the peer closed or reset. Writable: connected and
// room to send, or the socket failed (a refused non-blocking connect: check SO_ERROR).
// Except: a failed connect or out-of-band data. All sets empty: WSAEINVAL.
inline int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
  (void)nfds;
  ZvSelectSet sets[3] = {};
  fd_set* given[3] = {readfds, writefds, exceptfds};
  for (int i = 0; i < 3; ++i)
    if (given[i] != nullptr) sets[i] = ZvSelectSet{&given[i]->fd_count, given[i]->fd_array, FD_SETSIZE};
  return ZvSelect(readfds ? &sets[0] : nullptr, writefds ? &sets[1] : nullptr, exceptfds ? &sets[2] : nullptr,
                  timeout);
}

// Without any set: WSAEINVAL, as on Windows (never the C library's select as a sleep).
inline int select(int nfds, decltype(nullptr), decltype(nullptr), decltype(nullptr), const timeval* timeout) {
  (void)nfds;
  return ZvSelect(nullptr, nullptr, nullptr, timeout);
}
inline int select(int nfds, decltype(nullptr), decltype(nullptr), decltype(nullptr), timeval* timeout) {
  (void)nfds;
  return ZvSelect(nullptr, nullptr, nullptr, timeout);
}

// ---- host names ----
struct hostent {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;
};
#define h_addr h_addr_list[0]
typedef hostent HOSTENT;
typedef hostent* PHOSTENT;
typedef hostent* LPHOSTENT;

// IPv4 lookup. The answer lives in storage of the calling thread until its next call, so
// lookups on different threads never overwrite each other. Null on failure with
// WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY or WSANO_DATA. A dotted address is
// answered as itself. The resolver seam (TestSeams.h) can stand in for the system's.
hostent* gethostbyname(const char* name);
