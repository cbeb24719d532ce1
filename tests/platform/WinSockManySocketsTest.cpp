// Sets larger than the default, as a unit that needs them asks for: define the size first.
#define ZV_FD_SETSIZE 2048

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/WinKernel.h"
#include "platform/WinSock.h"

namespace {

TEST(WinSockManySockets, SelectOverMoreThan1024Sockets) {
  // Each pair costs two descriptors: 600 clients, 600 accepted sockets and one listener.
  const int kPairs = 600;  // 1,201 sockets with the listener, so descriptors pass 1024
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The 1,201 sockets must fit beside the descriptors the process already holds, hence 1400. The
  // soft limit can rise only as far as the hard limit, and a hard limit below 1400 skips the test.
  if (lim.rlim_cur < 1400) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max < 1400 ? lim.rlim_max : 1400;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    if (raised.rlim_cur < 1400) GTEST_SKIP() << "descriptor limit too low: " << raised.rlim_cur;
  }
  WSADATA d;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);

  std::vector<SOCKET> all;
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(l, INVALID_SOCKET);
  all.push_back(l);
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, SOMAXCONN), 0);
  // The bind used port 0, so getsockname writes the chosen port back into the address that each
  // connect uses.
  int len = sizeof a;
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);

  std::vector<SOCKET> clients, servers;
  for (int i = 0; i < kPairs; ++i) {
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(c, INVALID_SOCKET) << i << " " << WSAGetLastError();
    all.push_back(c);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i << " " << WSAGetLastError();
    // Accepting after each connect keeps the listen queue short and makes servers[i] the peer of
    // clients[i].
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET) << i;
    all.push_back(s);
    clients.push_back(c);
    servers.push_back(s);
  }
  SOCKET highest = 0;
  for (SOCKET s : all) highest = s > highest ? s : highest;
  EXPECT_GE(highest, 1024u);

  auto set = std::make_unique<fd_set>();
  timeval tv{10, 0};
  FD_ZERO(set.get());
  for (int i = 0; i < kPairs; ++i) {
    FD_SET(clients[i], set.get());
    FD_SET(servers[i], set.get());
  }
  // Freshly connected sockets have empty send buffers, so all 1,200 entries should be writable.
  EXPECT_EQ(set->fd_count, 2u * kPairs);
  EXPECT_EQ(select(0, nullptr, set.get(), nullptr, &tv), 2 * kPairs);

  FD_ZERO(set.get());
  for (SOCKET s : servers) FD_SET(s, set.get());
  // A zero timeout only polls; nothing has been sent yet.
  tv = timeval{0, 0};
  EXPECT_EQ(select(0, set.get(), nullptr, nullptr, &tv), 0);

  // Data on the first and the last connection: exactly those two servers are readable.
  ASSERT_EQ(send(clients[0], "a", 1, 0), 1);
  ASSERT_EQ(send(clients[kPairs - 1], "b", 1, 0), 1);
  for (int tries = 0; tries < 100; ++tries) {
    // select cuts the set down to the ready sockets, so it is refilled on each pass. The second
    // byte may arrive later, giving 1 first.
    FD_ZERO(set.get());
    for (SOCKET s : servers) FD_SET(s, set.get());
    tv = timeval{10, 0};
    int n = select(0, set.get(), nullptr, nullptr, &tv);
    ASSERT_GE(n, 1);
    if (n == 2) break;
    Sleep(10);
  }
  ASSERT_EQ(set->fd_count, 2u);
  // Survivors keep the order in which they were added.
  EXPECT_EQ(set->fd_array[0], servers[0]);
  EXPECT_EQ(set->fd_array[1], servers[kPairs - 1]);

  for (SOCKET s : all) EXPECT_EQ(closesocket(s), 0);
  WSACleanup();
}

}  // namespace
