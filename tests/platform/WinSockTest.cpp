/*
 * Checks a Winsock-style socket layer for the results and error codes that Windows programs
 * expect, mostly over real loopback TCP connections. Start-up, error and address tests are plain
 * tests, because they manage the start-up count themselves or call functions that work without it.
 * Connection and host-name tests use a fixture that starts the library, collects sockets in one
 * list and closes them before cleanup. Python serves as an independent reference or peer, while
 * the seams force start-up failures and replace the resolver.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/TestSeams.h"
#include "platform/WinKernel.h"
#include "platform/WinSock.h"
#include "support/BackgroundProcess.h"
#include "support/Subprocess.h"

namespace {

sockaddr_in loopback(USHORT port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  return a;
}

// Returns the port in host byte order, or 0 when getsockname fails. A bound TCP socket has a
// nonzero port, so callers can take 0 as failure.
USHORT localPort(SOCKET s) {
  sockaddr_in a;
  int len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// One socket in one set, as the socket code waits: true when ready within ms.
int waitOne(SOCKET s, bool forWrite, long ms, fd_set* exceptOut = nullptr) {
  // The result is the count from select: 0 on a timeout, SOCKET_ERROR on failure, and 2 when the
  // socket is ready both in the main set and in exceptOut. Callers therefore compare with an exact
  // number.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  if (exceptOut != nullptr) {
    FD_ZERO(exceptOut);
    FD_SET(s, exceptOut);
  }
  timeval tv;
  // Splits milliseconds into the two timeval fields: 1500 gives 1 second and 500000 microseconds,
  // and 0 makes select poll without waiting.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, exceptOut, &tv);
}

// Repeats send until the whole buffer is taken, since one call may accept only part of it. A
// would-block error also ends it with false, so it suits blocking sockets.
bool sendAll(SOCKET s, const char* p, size_t n) {
  while (n > 0) {
    // send takes an int length, so a size_t is cut to at most 1,000,000 per call. The 24 MiB
    // upload, 25,165,824 bytes, needs at least 26 calls.
    int chunk = n > 1000000 ? 1000000 : static_cast<int>(n);
    int r = send(s, p, chunk, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Collects bytes until it has at least the wanted number, the peer closes, an error occurs or 10
// seconds pass with no data. It gives no separate failure sign, so callers must check the size or
// content. The last recv can take the result past the wanted size.
std::string recvAll(SOCKET s, size_t want) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    if (waitOne(s, false, 10000) != 1) break;
    int r = recv(s, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Gives each test its own start-up and cleanup. Sockets passed through own are closed even when an
// ASSERT leaves the test early, because TearDown still runs.
class WinSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
  }
  void TearDown() override {
    // Sockets are closed while the library is still started. Entries that forget has blanked hold
    // INVALID_SOCKET, for which closesocket merely returns an error that is ignored here.
    for (SOCKET s : owned_) closesocket(s);
    // Goes back to the real resolver even if the test never replaced it, so fake answers do not
    // carry over into the next test.
    zvseam::useRealResolver();
    WSACleanup();
  }
  // Registers a socket for closing and hands it back. An invalid one passes through unregistered,
  // so the caller can still assert on it.
  SOCKET own(SOCKET s) {
    if (s != INVALID_SOCKET) owned_.push_back(s);
    return s;
  }
  // Must follow a manual close of an owned socket. The system can give the same number to a new
  // socket, and a stale entry would make TearDown close that number twice.
  void forget(SOCKET s) {
    for (SOCKET& o : owned_)
      if (o == s) o = INVALID_SOCKET;
  }
  SOCKET tcp() { return own(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }
  // A listener on 127.0.0.1 and an ephemeral port.
  SOCKET listener(USHORT* port, int backlog = 16) {
    // The EXPECT checks do not stop the helper, so a failed bind shows up as port 0 in the caller.
    SOCKET s = tcp();
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(s, backlog), 0);
    *port = localPort(s);
    return s;
  }
  // A connected pair over loopback: client and the accepted server side.
  void pair(SOCKET* client, SOCKET* server) {
    // An ASSERT in here returns only from this helper; the calling test continues with whatever
    // was stored in the two outputs.
    USHORT port = 0;
    SOCKET l = listener(&port);
    *client = tcp();
    sockaddr_in a = loopback(port);
    // The blocking connect finishes before accept is called, because the system completes the
    // handshake for the listen queue. One thread can therefore play both sides.
    ASSERT_EQ(connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();
    *server = own(accept(l, nullptr, nullptr));
    ASSERT_NE(*server, INVALID_SOCKET);
  }

  std::vector<SOCKET> owned_;
};

// ---------------- start-up ----------------

TEST(WinSockStartup, VersionsNegotiateAndEveryStartNeedsACleanup) {
  // The major version is in the low byte, so MAKEWORD(2, 0) is 0x0002. A request above 2.2 such as
  // 0x0909 succeeds and is granted 2.2, while one below 1.1 is refused.
  struct Case {
    WORD asked;
    int result;
    WORD granted;
  } cases[] = {
      {0x0909, 0, 0x0202}, {MAKEWORD(2, 2), 0, 0x0202}, {MAKEWORD(2, 0), 0, 0x0002},
      {MAKEWORD(1, 1), 0, 0x0101}, {MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0}, {0x0000, WSAVERNOTSUPPORTED, 0},
  };
  for (const Case& c : cases) {
    WSADATA d;
    std::memset(&d, 0, sizeof d);
    ASSERT_EQ(WSAStartup(c.asked, &d), c.result) << std::hex << c.asked;
    if (c.result != 0) continue;
    EXPECT_EQ(d.wVersion, c.granted) << std::hex << c.asked;
    // The highest supported version is reported as 2.2 whatever was asked, even when 1.1 is
    // granted.
    EXPECT_EQ(d.wHighVersion, 0x0202);
    // Pairs each successful start at once, so that the count is back at zero for the not-started
    // checks below.
    EXPECT_EQ(WSACleanup(), 0);
  }
  // WSAStartup returns its error code directly. The caller does not have to ask WSAGetLastError,
  // which the other functions here rely on.
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);

  // Nothing started: sockets and lookups are refused, as is a cleanup too many.
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(WinSockStartup, SeamForcesFailureCodes) {
  const int codes[] = {WSASYSNOTREADY, WSAVERNOTSUPPORTED, WSAEPROCLIM, WSAEINPROGRESS, WSAEFAULT};
  // A forced failure must still count as a call but must not start the library, which the refused
  // socket call proves for each code.
  for (int code : codes) {
    long long before = zvseam::wsaStartupCalls();
    zvseam::failWsaStartup(code);
    WSADATA d;
    EXPECT_EQ(WSAStartup(0x0909, &d), code);
    EXPECT_EQ(zvseam::wsaStartupCalls(), before + 1);
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  }
  // Code 0 ends the forcing. Without this the setting would still be in place for the start below.
  zvseam::failWsaStartup(0);
  WSADATA d;
  ASSERT_EQ(WSAStartup(0x0909, &d), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  closesocket(s);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(WinSockStartup, OlderWinsockRefusesHigherVersions) {
  // The start-up code walks down from 9.9 to the first version that is not refused.
  zvseam::limitWinsockVersion(MAKEWORD(1, 1));
  // With a limit of 1.1, the request for 9.9 is refused rather than lowered, unlike the 2.2 case
  // above, where it succeeds. A caller stepping down passes 2.2 and 1.2 before 1.1 is accepted.
  WSADATA d;
  EXPECT_EQ(WSAStartup(0x0909, &d), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &d), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 2), &d), WSAVERNOTSUPPORTED);
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
  EXPECT_EQ(d.wVersion, MAKEWORD(1, 1));
  EXPECT_EQ(d.wHighVersion, MAKEWORD(1, 1));
  EXPECT_EQ(WSACleanup(), 0);
  // Zero lifts the limit; later tests ask for 2.2 and would otherwise be refused.
  zvseam::limitWinsockVersion(0);
}

// ---------------- errors ----------------

TEST(WinSockErrors, ErrnoMapsToWinsockCodesWithTexts) {
  // Several errno values share one code: EBADF and ENOTSOCK both give 10038, and EPIPE gives 10054
  // like ECONNRESET. Zero stays zero, so success is not turned into an error.
  struct Case {
    int err;
    int code;
  } cases[] = {
      {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},    {ECONNRESET, 10054},    {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065}, {EWOULDBLOCK, 10035},  {EAGAIN, 10035},        {EINPROGRESS, 10036},
      {EALREADY, 10037},     {ECONNABORTED, 10053}, {ENETDOWN, 10050},      {EAFNOSUPPORT, 10047},
      {EMFILE, 10024},       {ENFILE, 10024},       {ENOBUFS, 10055},       {EPROTONOSUPPORT, 10043},
      {EPROTOTYPE, 10041},   {ESOCKTNOSUPPORT, 10044}, {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049},
      {EACCES, 10013},       {EINVAL, 10022},       {ENOTSOCK, 10038},      {EBADF, 10038},
      {ENOTCONN, 10057},     {EISCONN, 10056},      {ESHUTDOWN, 10058},     {EPIPE, 10054},
      {EFAULT, 10014},       {EINTR, 10004},        {EMSGSIZE, 10040},      {ENOPROTOOPT, 10042},
      {EOPNOTSUPP, 10045},   {ENETRESET, 10052},    {EHOSTDOWN, 10064},     {EDESTADDRREQ, 10039},
      {EPFNOSUPPORT, 10046}, {0, 0},
  };
  char text[512];
  for (const Case& c : cases) {
    EXPECT_EQ(ZvWsaErrorFromErrno(c.err), c.code) << std::strerror(c.err);
    if (c.code == 0) continue;
    // FormatMessageA returns the number of characters written, so a result above 0 means that the
    // code has a text.
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(c.code), 0, text, sizeof text, nullptr),
              0u)
        << c.code;
  }
  // Codes the socket code logs, including those that come from start-up and lookups.
  const int logged[] = {10093, 10106, 10091, 10092, 10067, 10036, 11001, 11002, 11003, 11004};
  for (int code : logged)
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(code), 0, text, sizeof text,
                             nullptr),
              0u)
        << code;
}

TEST(WinSockErrors, LastErrorIsPerThreadAndSharedWithGetLastError) {
  WSASetLastError(WSAECONNREFUSED);
  // The new thread must start with 0 and its own error must not reach this thread. The initial -1
  // in other shows that the thread really stored a value.
  int other = -1;
  std::thread t([&] {
    other = WSAGetLastError();
    WSASetLastError(WSAETIMEDOUT);
  });
  t.join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
}

// ---------------- addresses ----------------

TEST(WinSockAddress, InetAddrAgreesWithTheCLibraryParser) {
  const std::vector<std::string> inputs = {
      "127.0.0.1", "10.1.2.3",   "0.0.0.0",    "1",           "1.2",         "1.2.3",       "0x7f.1",
      "017.0.0.1", "0x7F000001", "256.1.1.1",  "1.2.3.4.5",   "1..2.3",      "",            "localhost",
      "1.2.3.4 ",  "1.2.3.4 x",  " 1.2.3.4",   "1.2.3.4x",    "08.1.1.1",    "4294967295",  "4294967296",
      "1.16777215", "1.16777216", "1.2.65535", "1.2.65536",   "255.255.255.255", "0x", "12a.1.1.1",
      "-1.2.3.4",  "1.2.3.4\t",  "1.2.3.4:80", "www.example.com", "00", "0xFF.0xFF.0xFF.0xFE", "1.2.3.256",
  };
  std::string input;
  // Inputs travel one per line, so none may contain a newline. The script drops the piece after
  // the final newline, which leaves one answer per input.
  for (const std::string& s : inputs) input += s + "\n";
  auto r = zvtest::runPython(
      "import socket,sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "  try: print(socket.inet_aton(line).hex())\n"
      "  except OSError: print('none')\n",
      input);
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> expected;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    expected.push_back(r.out.substr(start, nl - start));
  // The answers are matched by position, so a lost or extra line must stop the test before the
  // comparison.
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    ULONG a = inet_addr(inputs[i].c_str());
    char hex[9];
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a);
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    if (expected[i] == "none")
      EXPECT_EQ(a, INADDR_NONE) << '"' << inputs[i] << '"';
    else
      EXPECT_EQ(hex, expected[i]) << '"' << inputs[i] << '"';
  }
  EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
}

TEST(WinSockAddress, ByteOrderAndDottedText) {
  // The bytes are inspected in memory, since a round trip through ntohs alone would also pass if
  // neither function swapped anything.
  USHORT port = htons(0x1234);
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(&port);
  EXPECT_EQ(pb[0], 0x12);
  EXPECT_EQ(pb[1], 0x34);
  EXPECT_EQ(ntohs(port), 0x1234);
  ULONG addr = htonl(0x0A010203u);
  const unsigned char* ab = reinterpret_cast<const unsigned char*>(&addr);
  EXPECT_EQ(ab[0], 0x0A);
  EXPECT_EQ(ab[3], 0x03);
  EXPECT_EQ(ntohl(addr), 0x0A010203u);

  in_addr in;
  in.s_addr = inet_addr("10.1.2.254");
  EXPECT_EQ(in.S_un.S_un_b.s_b1, 10);
  EXPECT_EQ(in.S_un.S_un_b.s_b4, 254);
  EXPECT_STREQ(inet_ntoa(in), "10.1.2.254");
  // Each thread writes its own buffer.
  char* mine = inet_ntoa(in);
  std::thread t([] {
    in_addr other;
    other.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_STREQ(inet_ntoa(other), "127.0.0.1");
  });
  // The other thread has written its text by the time join returns, so a shared buffer would show
  // up in the check that follows.
  t.join();
  EXPECT_STREQ(mine, "10.1.2.254");
}

// ---------------- connections ----------------

TEST_F(WinSockTest, ConnectAcceptAndEcho) {
  USHORT port = 0;
  SOCKET l = listener(&port);
  ASSERT_NE(port, 0);
  SOCKET c = tcp();
  sockaddr_in a = loopback(port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();

  sockaddr_in peer;
  // The length is both input and output: it passes the room available and comes back as the size
  // of the address written.
  int len = sizeof peer;
  SOCKET s = own(accept(l, reinterpret_cast<sockaddr*>(&peer), &len));
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(len, static_cast<int>(sizeof(sockaddr_in)));
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
  // The peer address seen by the server must be the client's own end, so its port equals the
  // ephemeral port that the client was given.
  EXPECT_EQ(ntohs(peer.sin_port), localPort(c));

  sockaddr_in there;
  len = sizeof there;
  ASSERT_EQ(getpeername(c, reinterpret_cast<sockaddr*>(&there), &len), 0);
  EXPECT_EQ(ntohs(there.sin_port), port);

  std::string msg;
  // Sends every byte value once, including zero and the line-end characters, so any text handling
  // on the way would change the message.
  for (int i = 0; i < 256; ++i) msg.push_back(static_cast<char>(i));
  ASSERT_TRUE(sendAll(c, msg.data(), msg.size()));
  std::string got = recvAll(s, msg.size());
  ASSERT_EQ(got, msg);
  ASSERT_TRUE(sendAll(s, got.data(), got.size()));
  EXPECT_EQ(recvAll(c, msg.size()), msg);
}

TEST_F(WinSockTest, LargeTransferBothWaysWithPythonPeer) {
  // The peer reads until our side shuts down sending, checks every byte, then answers with
  // its own pattern and closes.
  const size_t kUp = 24u << 20, kDown = 20u << 20;
  // The script prints its port before accepting and flushes it, so the test can read that line and
  // connect while the script keeps running.
  zvtest::BackgroundProcess peer;
  ASSERT_TRUE(peer.startPython(
      "import socket,sys\n"
      "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
      "print(l.getsockname()[1], flush=True)\n"
      "l.settimeout(30); c,_=l.accept(); c.settimeout(30)\n"
      "parts=[]\n"
      "while True:\n"
      "  d=c.recv(1<<20)\n"
      "  if not d: break\n"
      "  parts.append(d)\n"
      "data=b''.join(parts)\n"
      "up=" + std::to_string(kUp) + "; down=" + std::to_string(kDown) + "\n"
      "ok=data==(bytes(range(251))*(up//251+1))[:up]\n"
      "c.sendall((bytes(range(253))*(down//253+1))[:down]); c.close()\n"
      "print('OK' if ok else 'BAD %d' % len(data))\n"));
  USHORT port = static_cast<USHORT>(std::stoi(peer.firstLine()));
  SOCKET c = tcp();
  sockaddr_in a = loopback(port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << WSAGetLastError();

  std::string up(kUp, '\0');
  // A repeat length of 251 does not divide the usual block sizes. Losing a 65536-byte block would
  // shift the pattern by 25 and be noticed; with 256, the shift would be 0.
  for (size_t i = 0; i < kUp; ++i) up[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(sendAll(c, up.data(), up.size())) << WSAGetLastError();
  // The peer reads until end of stream. Without this shutdown it would not start its answer, and
  // its recv would run into the 30-second timeout.
  ASSERT_EQ(shutdown(c, SD_SEND), 0);

  // Asking for one byte more than expected keeps the read going until the peer closes, so surplus
  // data would show as a wrong size.
  std::string down = recvAll(c, kDown + 1);
  ASSERT_EQ(down.size(), kDown);
  // Counts wrong bytes and checks once, so a damaged transfer gives one failure message instead of
  // up to 20 million.
  size_t bad = 0;
  for (size_t i = 0; i < kDown; ++i)
    if (static_cast<unsigned char>(down[i]) != i % 253) ++bad;
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(peer.finish(), 0);
  EXPECT_EQ(peer.output(), "OK\n");
}

TEST_F(WinSockTest, NonBlockingConnectToClosedPortIsRefusedPromptly) {
  // A bound socket that does not listen keeps the port closed for the whole test.
  SOCKET closed = tcp();
  sockaddr_in b = loopback(0);
  ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  USHORT port = localPort(closed);

  SOCKET c = tcp();
  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
  sockaddr_in a = loopback(port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  // A loopback connect can fail at once or be left pending, depending on timing, so both results
  // are accepted. The error is saved before other socket calls can replace it.
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) {
    // Writability wakes the waiter at once; SO_ERROR tells it the connect failed.
    fd_set except;
    // The failed connect counts once in the write set and once in the except set, which makes 2. A
    // successful connect gives 1.
    ASSERT_EQ(waitOne(c, true, 10000, &except), 2);
    EXPECT_TRUE(FD_ISSET(c, &except));
    int soError = -1;
    int len = sizeof soError;
    ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len), 0);
    EXPECT_EQ(soError, WSAECONNREFUSED);
    ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len), 0);
    EXPECT_EQ(soError, 0);  // read once, then cleared
  } else {
    EXPECT_EQ(err, WSAECONNREFUSED);
  }
  // A blocking connect to the same port fails with the same code.
  SOCKET d = tcp();
  // This socket was not switched to non-blocking mode, so connect itself waits for the refusal and
  // reports it directly.
  EXPECT_EQ(connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST_F(WinSockTest, NonBlockingConnectCompletesAndBlockingModeReturns) {
  USHORT port = 0;
  SOCKET l = listener(&port);
  SOCKET c = tcp();
  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
  sockaddr_in a = loopback(port);
  int r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Loopback may complete the connect immediately. Only a pending one has to be waited for, and
  // then it counts once, as writable.
  if (r != 0) {
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(waitOne(c, true, 10000), 1);
  }
  int soError = -1;
  int len = sizeof soError;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len), 0);
  EXPECT_EQ(soError, 0);
  // A further connect on the finished connection reports WSAEISCONN, which confirms the state
  // independently of SO_ERROR.
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEISCONN);

  // The pending connection makes the listener readable; the accepted socket is blocking
  // like its listener.
  ASSERT_EQ(waitOne(l, false, 10000), 1);
  SOCKET s = own(accept(l, nullptr, nullptr));
  ASSERT_NE(s, INVALID_SOCKET);
  char byte;
  // Nothing has been sent yet, so the client, still in non-blocking mode, must return at once
  // instead of waiting.
  EXPECT_EQ(recv(c, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  ULONG off = 0;
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &off), 0);
  ASSERT_EQ(send(s, "z", 1, 0), 1);
  EXPECT_EQ(recv(c, &byte, 1, 0), 1);  // blocking again: waits for the byte
  EXPECT_EQ(byte, 'z');
}

TEST_F(WinSockTest, AcceptedSocketInheritsNonBlockingMode) {
  USHORT port = 0;
  SOCKET l = listener(&port);
  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
  // With no connection queued, the non-blocking listener returns at once; a blocking one would
  // hang the test here.
  EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  SOCKET c = tcp();
  sockaddr_in a = loopback(port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The wait is needed because this listener does not block: an accept before the connection is
  // queued would fail with WSAEWOULDBLOCK.
  ASSERT_EQ(waitOne(l, false, 10000), 1);
  SOCKET s = own(accept(l, nullptr, nullptr));
  ASSERT_NE(s, INVALID_SOCKET);
  char byte;
  // The accepted socket was not switched itself. On Linux a plain accept does not pass on
  // non-blocking mode, so the layer has to carry it over.
  EXPECT_EQ(recv(s, &byte, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(WinSockTest, SelectReportsReadAndWriteReadiness) {
  SOCKET c, s;
  pair(&c, &s);
  // The second pair stays silent, giving select a socket that it must remove from the set.
  SOCKET idle, idleServer;
  pair(&idle, &idleServer);

  // No data yet, so a poll finds the server side unreadable, while the client's empty send buffer
  // makes it writable.
  EXPECT_EQ(waitOne(s, false, 0), 0);
  EXPECT_EQ(waitOne(c, true, 0), 1);
  ASSERT_EQ(send(c, "0123456789", 10, 0), 10);

  fd_set rs;
  FD_ZERO(&rs);
  FD_SET(idleServer, &rs);
  FD_SET(s, &rs);
  FD_SET(s, &rs);  // already in: not added twice
  EXPECT_EQ(rs.fd_count, 2u);
  timeval tv{10, 0};
  // select reports by editing the set: two sockets go in and only the ready one stays. Code that
  // waits in a loop must refill its sets every time.
  ASSERT_EQ(select(0, &rs, nullptr, nullptr, &tv), 1);
  EXPECT_EQ(rs.fd_count, 1u);
  EXPECT_TRUE(FD_ISSET(s, &rs));
  EXPECT_FALSE(FD_ISSET(idleServer, &rs));

  ULONG avail = 0;
  ASSERT_EQ(ioctlsocket(s, FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 10u);
  char buf[32];
  // MSG_PEEK copies the bytes but leaves them queued, so the following recv returns the same ten.
  EXPECT_EQ(recv(s, buf, sizeof buf, MSG_PEEK), 10);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");

  // One socket in two sets counts twice.
  fd_set r2, w2;
  FD_ZERO(&r2);
  FD_ZERO(&w2);
  FD_SET(c, &w2);
  FD_SET(s, &w2);
  FD_SET(s, &r2);
  FD_CLR(s, &r2);
  EXPECT_EQ(r2.fd_count, 0u);
  FD_SET(s, &r2);
  ASSERT_EQ(send(c, "x", 1, 0), 1);
  // Waits for the byte to arrive first, because the select below only polls and would otherwise
  // depend on timing.
  ASSERT_EQ(waitOne(s, false, 10000), 1);
  tv = timeval{0, 0};
  // The total is taken over both sets: s is readable, and c and s are writable, which makes 3.
  EXPECT_EQ(select(0, &r2, &w2, nullptr, &tv), 3);

  // A peer that closes makes the socket readable, and recv then returns 0.
  ASSERT_EQ(recv(s, buf, 1, 0), 1);
  // The remaining byte was read just before this. Left in the queue, it would be returned by recv
  // below in place of the 0 that marks the end of the stream.
  closesocket(c);
  forget(c);
  ASSERT_EQ(waitOne(s, false, 10000), 1);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
}

TEST_F(WinSockTest, SelectRejectsBadSets) {
  fd_set rs;
  FD_ZERO(&rs);
  timeval tv{0, 0};
  // Winsock rejects a call without any socket to watch, whereas POSIX select would accept it and
  // use it as a plain sleep.
  EXPECT_EQ(select(0, &rs, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(select(0, nullptr, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

  // Created without own because it is closed right here. The number stays in the set and must be
  // reported as not a socket.
  SOCKET gone = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(closesocket(gone), 0);
  FD_SET(gone, &rs);
  EXPECT_EQ(select(0, &rs, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  FD_ZERO(&rs);
  FD_SET(INVALID_SOCKET, &rs);
  EXPECT_EQ(select(0, &rs, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  SOCKET c, s;
  pair(&c, &s);
  FD_ZERO(&rs);
  FD_SET(s, &rs);
  // One more than the array can hold. The count has to be checked before the loop over fd_array,
  // or select would read past its end.
  rs.fd_count = FD_SETSIZE + 1;  // damaged count
  EXPECT_EQ(select(0, &rs, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  // The set is made valid again so that the negative timeout is the only thing left to reject.
  FD_ZERO(&rs);
  FD_SET(s, &rs);
  tv = timeval{-1, 0};
  EXPECT_EQ(select(0, &rs, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinSockTest, NonBlockingSendFillsUpThenWouldBlock) {
  SOCKET c, s;
  pair(&c, &s);
  int size = 65536;
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size), 0);
  int back = 0;
  int len = sizeof back;
  ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&back), &len), 0);
  // Linux doubles the requested send buffer and reports the doubled size, so the layer must give
  // back the value that was set.
  EXPECT_EQ(back, 65536);
  EXPECT_EQ(len, static_cast<int>(sizeof(int)));

  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
  std::string chunk(65536, 'q');
  long long sent = 0;
  int r = 0;
  // The loop offers at most 4096 times 64 KiB, or 256 MiB. If send did not block by then, r would
  // hold a byte count and the assertion below would fail.
  for (int i = 0; i < 4096; ++i) {
    r = send(c, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (r == SOCKET_ERROR) break;
    // A send near the limit may take only part of the chunk, so the returned counts are added up,
    // not the chunk sizes.
    sent += r;
  }
  ASSERT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_GT(sent, 0);
  EXPECT_EQ(waitOne(c, true, 0), 0);

  // Once the peer drains, the socket is writable again.
  std::string got = recvAll(s, static_cast<size_t>(sent));
  // Exactly the bytes reported as sent must arrive; the send that would have blocked must not have
  // queued anything.
  EXPECT_EQ(got.size(), static_cast<size_t>(sent));
  EXPECT_EQ(waitOne(c, true, 10000), 1);
}

TEST_F(WinSockTest, PeerCloseWhileSendingFailsWithoutSignal) {
  // The default action of SIGPIPE ends the process: the test only passes if none is raised.
  std::signal(SIGPIPE, SIG_DFL);
  SOCKET c, s;
  pair(&c, &s);
  // Closed by hand to trigger the error, then forgotten so that TearDown does not close the number
  // again.
  ASSERT_EQ(closesocket(s), 0);
  forget(s);

  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
  std::string chunk(65536, 'p');
  int r = 0, err = 0;
  // The first sends can succeed, because the system accepts data before the peer's reset arrives.
  // The loop goes on until an error other than a full buffer appears.
  for (int i = 0; i < 2000; ++i) {
    r = send(c, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (r != SOCKET_ERROR) continue;
    err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) break;
    // A full buffer is not the failure looked for, so the loop waits until the socket is writable
    // or has failed, and then tries again.
    ASSERT_EQ(waitOne(c, true, 10000), 1);
  }
  ASSERT_EQ(r, SOCKET_ERROR);
  EXPECT_TRUE(err == WSAECONNRESET || err == WSAECONNABORTED) << err;
  // And again, now that the connection is known to be gone.
  EXPECT_EQ(send(c, "x", 1, 0), SOCKET_ERROR);
  // A send on a connection already known to be dead gives EPIPE on Linux, which must appear as a
  // reset, in line with the errno table.
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(WinSockTest, ShutdownSendLeavesTheOtherDirectionOpen) {
  SOCKET c, s;
  pair(&c, &s);
  ASSERT_EQ(shutdown(c, SD_SEND), 0);
  char buf[8];
  ASSERT_EQ(waitOne(s, false, 10000), 1);
  // A result of 0 marks the end of the client's data, yet the server can still send on the same
  // connection.
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
  ASSERT_EQ(send(s, "abc", 3, 0), 3);
  EXPECT_EQ(recvAll(c, 3), "abc");
  EXPECT_EQ(send(c, "x", 1, 0), SOCKET_ERROR);
  // Linux reports EPIPE both here and when the peer is gone. Our own shutdown must give
  // WSAESHUTDOWN instead, so errno alone is not enough to choose the code.
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  // Only 0, 1 and 2 are valid directions; the rejected value must leave the connection usable for
  // the final shutdown.
  EXPECT_EQ(shutdown(c, 7), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(shutdown(c, SD_BOTH), 0);
}

TEST_F(WinSockTest, BadArgumentsFailWithWinsockCodes) {
  char buf[4] = {};
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(send(INVALID_SOCKET, buf, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(recv(INVALID_SOCKET, buf, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  // Closing twice must fail the second time. No socket is opened in between, so the number has not
  // been given out again.
  SOCKET gone = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(closesocket(gone), 0);
  EXPECT_EQ(closesocket(gone), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  // A handle that is a file, not a socket, is left alone.
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // Here sockets and files share one range of descriptor numbers, so closesocket must check the
  // kind before it closes anything.
  EXPECT_EQ(closesocket(static_cast<SOCKET>(fileno(f))), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_GE(std::fputs("still open", f), 0);
  // fputs only fills the buffer. The flush performs the actual write, so a descriptor closed by
  // mistake would be noticed there.
  EXPECT_EQ(std::fflush(f), 0);
  std::fclose(f);

  EXPECT_EQ(socket(AF_UNSPEC, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(socket(AF_INET, 99, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, IPPROTO_UDP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEPROTOTYPE);

  SOCKET s = tcp();
  sockaddr_in a = loopback(0);
  // Eight bytes are fewer than a sockaddr_in needs. The failed bind also leaves the socket
  // unbound, which the getsockname check below requires.
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), 8), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  sockaddr_in any;
  int len = sizeof any;
  // Winsock refuses to name an unbound socket, whereas Linux would succeed and return address zero
  // with port zero.
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&any), &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&any), &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  sockaddr_in nowhere = loopback(80);
  // Linux treats a connect to the zero address as one to the local host. Winsock reports
  // WSAEADDRNOTAVAIL, so the layer must catch this itself.
  nowhere.sin_addr.s_addr = INADDR_ANY;
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  sockaddr_in portZero = loopback(0);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&portZero), sizeof portZero), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  a.sin_family = 23;
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  // Every connect above failed, so the socket is still unconnected and send must say so.
  EXPECT_EQ(send(s, buf, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  EXPECT_EQ(send(s, buf, -1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

  int v = 0;
  int vlen = sizeof v;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&v), &vlen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  // Two bytes cannot hold the int option value, so the call must fail instead of writing beyond
  // the stated length.
  vlen = 2;
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&v), &vlen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(setsockopt(s, 12345, SO_RCVBUF, reinterpret_cast<const char*>(&v), sizeof v), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  ULONG arg = 0;
  EXPECT_EQ(ioctlsocket(s, 0x1234, &arg), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(ioctlsocket(s, FIONBIO, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

// ---------------- host names ----------------

TEST_F(WinSockTest, GethostbynameResolvesLocalhostAsPythonDoes) {
  // The expected address comes from the machine's own resolver through Python, so the test does
  // not assume what localhost maps to.
  auto r = zvtest::runPython("import socket; print(socket.gethostbyname('localhost'))");
  ASSERT_EQ(r.exitCode, 0);
  std::string expected = r.out.substr(0, r.out.find('\n'));
  hostent* h = gethostbyname("localhost");
  ASSERT_NE(h, nullptr) << WSAGetLastError();
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  ASSERT_NE(h->h_addr_list[0], nullptr);
  in_addr a;
  // The address is stored as raw bytes behind a char pointer, already in network order, so it is
  // copied into an in_addr without swapping.
  std::memcpy(&a, h->h_addr, 4);
  EXPECT_EQ(inet_ntoa(a), expected);
  EXPECT_NE(h->h_name, nullptr);
  EXPECT_EQ(h->h_aliases[0], nullptr);

  // Dotted text is accepted as a name and must give the same bytes as inet_addr.
  h = gethostbyname("127.0.0.1");
  ASSERT_NE(h, nullptr);
  std::memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(a.s_addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(gethostbyname(nullptr), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(WinSockTest, ResolverSeamAnswersFailsAndRecords) {
  zvseam::useFakeResolver();
  zvseam::fakeResolverAnswer("Upload.Example", "10.1.2.3");
  zvseam::fakeResolverAnswer("empty.example", "");
  zvseam::fakeResolverAnswer("slow.example", "10.0.0.9", 150);
  zvseam::fakeResolverFail("flaky.example", WSATRY_AGAIN);

  hostent* h = gethostbyname("upload.EXAMPLE");
  ASSERT_NE(h, nullptr);
  // Names match without regard to case, but the result carries the spelling of the request, not
  // that of the registered entry.
  EXPECT_STREQ(h->h_name, "upload.EXAMPLE");
  in_addr a;
  std::memcpy(&a, h->h_addr, 4);
  EXPECT_STREQ(inet_ntoa(a), "10.1.2.3");
  EXPECT_EQ(h->h_addr_list[1], nullptr);

  h = gethostbyname("empty.example");
  // A lookup can succeed and still bring no address. Code using the result must check the first
  // list entry as well as the pointer.
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addr_list[0], nullptr);

  h = gethostbyname("slow.example");
  ASSERT_NE(h, nullptr);
  std::memcpy(&a, h->h_addr, 4);
  EXPECT_STREQ(inet_ntoa(a), "10.0.0.9");

  EXPECT_EQ(gethostbyname("flaky.example"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSATRY_AGAIN);
  EXPECT_EQ(gethostbyname("unknown.example"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_EQ(gethostbyname("localhost"), nullptr);  // the system is not asked
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);

  // Dotted text gets its address without a registered entry, though the query is still recorded.
  h = gethostbyname("10.9.8.7");
  ASSERT_NE(h, nullptr);
  std::memcpy(&a, h->h_addr, 4);
  EXPECT_STREQ(inet_ntoa(a), "10.9.8.7");

  // The star entry answers names that have no entry of their own, so a registered failure stays in
  // force.
  zvseam::fakeResolverAnswer("*", "127.0.0.1");
  h = gethostbyname("anything.example");
  ASSERT_NE(h, nullptr);
  std::memcpy(&a, h->h_addr, 4);
  EXPECT_STREQ(inet_ntoa(a), "127.0.0.1");
  EXPECT_EQ(gethostbyname("flaky.example"), nullptr);  // its own entry still wins

  // Queries are kept in call order with the spelling used, including failed and repeated ones.
  const std::vector<std::string> asked = {"upload.EXAMPLE", "empty.example", "slow.example", "flaky.example",
                                          "unknown.example", "localhost",    "10.9.8.7",     "anything.example",
                                          "flaky.example"};
  EXPECT_EQ(zvseam::resolverQueries(), asked);
  EXPECT_EQ(zvseam::resolverLookupsInProgress(), 0);
}

TEST_F(WinSockTest, HeldLookupReturnsOnlyWhenReleased) {
  zvseam::useFakeResolver();
  // INFINITE as the delay holds the lookup until releaseResolver is called, which stands in for a
  // resolver that hangs.
  zvseam::fakeResolverAnswer("stuck.example", "10.0.0.2", INFINITE);
  std::atomic<bool> done{false};
  std::string answer;
  std::thread worker([&] {
    hostent* h = gethostbyname("stuck.example");
    if (h != nullptr && h->h_addr_list[0] != nullptr) {
      in_addr a;
      std::memcpy(&a, h->h_addr, 4);
      // The text is copied into a string inside the worker, because the buffers of inet_ntoa and
      // gethostbyname belong to that thread. The main thread reads it only after join.
      answer = inet_ntoa(a);
    }
    done = true;
  });
  // Waits up to 5 seconds, 1000 times 5 ms, for the worker to enter the lookup. Releasing earlier
  // would not test a held lookup.
  for (int i = 0; i < 1000 && zvseam::resolverLookupsInProgress() == 0; ++i) Sleep(5);
  ASSERT_EQ(zvseam::resolverLookupsInProgress(), 1);
  // Gives a lookup that wrongly returns early some time to set the flag before it is checked.
  Sleep(50);
  EXPECT_FALSE(done.load());
  zvseam::releaseResolver();
  worker.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(answer, "10.0.0.2");
  EXPECT_EQ(zvseam::resolverLookupsInProgress(), 0);
  // Released stays released: later lookups do not wait either.
  EXPECT_NE(gethostbyname("stuck.example"), nullptr);
}

TEST_F(WinSockTest, LookupAnswersArePerThread) {
  zvseam::useFakeResolver();
  zvseam::fakeResolverAnswer("a.example", "10.0.0.1");
  zvseam::fakeResolverAnswer("b.example", "10.0.0.2");
  // This pointer is kept across the other thread's lookup, so a result area shared by all threads
  // would be overwritten before the checks below.
  hostent* mine = gethostbyname("a.example");
  ASSERT_NE(mine, nullptr);
  hostent* theirs = nullptr;
  std::string theirName;
  std::thread t([&] {
    theirs = gethostbyname("b.example");
    // The name is copied while the thread is running, as its result area may go away when it ends.
    // Afterwards only the pointer value of theirs is compared.
    if (theirs) theirName = theirs->h_name;
  });
  t.join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(theirName, "b.example");
  EXPECT_STREQ(mine->h_name, "a.example");
  in_addr a;
  std::memcpy(&a, mine->h_addr, 4);
  EXPECT_STREQ(inet_ntoa(a), "10.0.0.1");
}

}  // namespace
