// The transport against OpenSSH's sshd: first key exchange, password login, a
// direct-tcpip channel to a loopback echo server through Socket2, with the server
// re-keying mid-transfer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "net/RecordingLog.h"
#include "net/Socket2.h"
#include "net/ClsSocksClient.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"
#include "support/BackgroundProcess.h"
#include "support/SshPeers.h"

namespace {

using sshpeers::EchoServer;
using sshpeers::SshdConfig;
using sshpeers::SshdServer;

// sshd is there; false skips the real-peer tests.
bool sshdAvailable() { return access("/usr/sbin/sshd", F_OK) == 0; }

// The host key blob the test trusts, from the public key file ssh-keygen wrote.
void trustHostKey(const SshdServer& sshd, SshTransport& t) {
  const std::string blob = sshd.hostKey().blob();
  t.trustedHostKey.append(blob.data(), static_cast<uint32_t>(blob.size()));
}

// A connected, authenticated transport to the peer (at `port`, when something relays it),
// or null.
SshTransport* openTunnel(const SshdServer& sshd, LogBase& log, int port = 0) {
  SshTransport* t = new SshTransport();
  trustHostKey(sshd, *t);
  if (!t->establish("127.0.0.1", static_cast<uint32_t>(port != 0 ? port : sshd.port()), 10000, log) ||
      !t->authenticate(sshpeers::loginUser(), sshpeers::loginPassword(), log)) {
    delete t;
    return nullptr;
  }
  return t;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

// Sends in slices and reads each echo back before the next, so neither window stalls.
bool echoThrough(Socket2& s, const std::string& data, std::string& back, zvtest::RecordingLog& log,
                 DWORD chunkSize = 32768) {
  const size_t slice = 48 * 1024;
  for (size_t at = 0; at < data.size(); at += slice) {
    size_t n = std::min(slice, data.size() - at);
    if (!s.socketSend(data.data() + at, static_cast<DWORD>(n), chunkSize, 0, 10000, log, nullptr)) return false;
    while (back.size() < at + n) {
      DataBuffer out;
      bool to = false, ab = false, fa = false, cl = false;
      if (!s.socketReceive(out, 32768, 0, 10000, log, nullptr, to, ab, fa, cl)) return false;
      back.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
    }
  }
  return true;
}

struct Algorithms {
  const char* cipher;
  const char* mac;
  const char* kex;
};

class SshdTunnelTest : public ::testing::TestWithParam<Algorithms> {
 protected:
  void SetUp() override {
    if (!sshdAvailable()) GTEST_SKIP() << "sshd is not installed";
    ASSERT_TRUE(echo.start());
  }
  EchoServer echo;
};

TEST_P(SshdTunnelTest, ByteExactBothWaysWithServerRekeys) {
  SshdServer sshd;
  SshdConfig o;
  o.ciphers = GetParam().cipher;
  o.macs = GetParam().mac;
  o.kex = GetParam().kex;
  ASSERT_TRUE(sshd.start(o)) << sshd.error();
  zvtest::RecordingLog log;
  SshTransport* t = openTunnel(sshd, log);
  ASSERT_NE(t, nullptr) << log.all();
  EXPECT_TRUE(log.has("I:SSH Key Exchange Success."));

  Socket2 s;
  s.setSshTunnel(t);
  ClsSocksClient socks;
  bool status = false;
  DWORD reason = 0;
  ASSERT_TRUE(s.connectViaProxy("127.0.0.1", static_cast<DWORD>(echo.port()), false, 0, 0, 5000, log, status,
                                nullptr, reason, nullptr, socks))
      << log.all();
  const std::string data = randomBytes(1 << 20, 7);
  std::string back;
  ASSERT_TRUE(echoThrough(s, data, back, log)) << log.all();
  EXPECT_TRUE(back == data);
  // RekeyLimit 64K over 2 MiB of traffic: the server re-keyed many times.
  EXPECT_GT(t->keyExchangesDone, 5u);
  s.closeConnection(true, 0, 5000, log, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SshdTunnelTest,
                         ::testing::Values(Algorithms{"aes128-cbc", "hmac-sha1", "diffie-hellman-group1-sha1"},
                                           Algorithms{"aes256-cbc", "hmac-md5", "diffie-hellman-group14-sha1"},
                                           Algorithms{"3des-cbc", "hmac-sha1", "diffie-hellman-group14-sha1"}),
                         [](const ::testing::TestParamInfo<Algorithms>& info) {
                           std::string n = std::string(info.param.cipher) + "_" + info.param.mac;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace

namespace {

class SshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshdAvailable()) GTEST_SKIP() << "sshd is not installed";
  }
};

// 16 MiB each way through Socket2, the server re-keying every megabyte; the send chunk
// of the socket API object (65,535) is above the server's maximum packet.
TEST_F(SshdTest, SixteenMebibytesThroughSocket2) {
  EchoServer echo;
  ASSERT_TRUE(echo.start());
  SshdServer sshd;
  SshdConfig o;
  o.rekeyLimit = "1M";
  ASSERT_TRUE(sshd.start(o)) << sshd.error();
  zvtest::RecordingLog log;
  SshTransport* t = openTunnel(sshd, log);
  ASSERT_NE(t, nullptr) << log.all();
  Socket2 s;
  s.setSshTunnel(t);
  ClsSocksClient socks;
  bool status = false;
  DWORD reason = 0;
  ASSERT_TRUE(s.connectViaProxy("127.0.0.1", static_cast<DWORD>(echo.port()), false, 0, 0, 5000, log, status,
                                nullptr, reason, nullptr, socks));
  const std::string data = randomBytes(16 << 20, 3);
  std::string back;
  ASSERT_TRUE(echoThrough(s, data, back, log, 65535));
  EXPECT_TRUE(back == data);
  EXPECT_GE(t->keyExchangesDone, 16u);
}

TEST_F(SshdTest, UntrustedHostKeyAndWrongPasswordAreRefused) {
  SshdServer sshd;
  ASSERT_TRUE(sshd.start(SshdConfig())) << sshd.error();
  {
    SshTransport t;
    trustHostKey(sshd, t);
    t.trustedHostKey.getData()[t.trustedHostKey.getSize() - 1] ^= 1;
    zvtest::RecordingLog log;
    EXPECT_FALSE(t.establish("127.0.0.1", static_cast<uint32_t>(sshd.port()), 10000, log));
    EXPECT_TRUE(log.has("E:The SSH server's host key is not the trusted host key.")) << log.all();
    EXPECT_FALSE(t.isConnected());
  }
  {
    SshTransport t;
    zvtest::RecordingLog log;
    EXPECT_FALSE(t.establish("127.0.0.1", static_cast<uint32_t>(sshd.port()), 10000, log));
    EXPECT_TRUE(log.has("E:No trusted host key is set for this SSH server."));
  }
  {
    SshTransport t;
    trustHostKey(sshd, t);
    zvtest::RecordingLog log;
    ASSERT_TRUE(t.establish("127.0.0.1", static_cast<uint32_t>(sshd.port()), 10000, log)) << log.all();
    EXPECT_TRUE(log.has("I:Key Exchange: DH Group 1"));
    EXPECT_EQ(t.sessionId.getSize(), 20u);
    EXPECT_FALSE(t.authenticate(sshpeers::loginUser(), "not the password", log));
    EXPECT_TRUE(log.has("E:SSH user authentication failed."));
  }
}

// A channel to a port nothing listens on is refused by the server with its reason.
TEST_F(SshdTest, OpenFailureCarriesTheServersReason) {
  SshdServer sshd;
  ASSERT_TRUE(sshd.start(SshdConfig())) << sshd.error();
  zvtest::RecordingLog log;
  std::unique_ptr<SshTransport> t(openTunnel(sshd, log));
  ASSERT_NE(t, nullptr) << log.all();
  SshChannel ch;
  ch.channelType.setString("direct-tcpip");
  ch.clientChannel = 100;
  ch.connectHost.setString("127.0.0.1");
  ch.connectPort = 1;
  uint32_t type = 0, code = 0;
  StringBuffer text;
  bool disc = false;
  SshReadStatus st;
  EXPECT_FALSE(t->sshOpenDirectTcpip(ch, type, code, text, nullptr, log, disc, st));
  EXPECT_EQ(type, 92u);
  EXPECT_EQ(code, 2u);  // SSH_OPEN_CONNECT_FAILED
  EXPECT_GT(text.getSize(), 0);
  EXPECT_FALSE(disc);
}

}  // namespace

namespace {

// A direct-tcpip channel of the socket's tunnel to the loopback port.
bool connectThrough(Socket2& s, int port, zvtest::RecordingLog& log) {
  ClsSocksClient socks;
  bool status = false;
  DWORD reason = 0;
  return s.connectViaProxy("127.0.0.1", static_cast<DWORD>(port), false, 0, 0, 5000, log, status, nullptr, reason,
                           nullptr, socks);
}

// Receives until `want` bytes are in back, each receive waiting at most idleMs; a receive
// that times out is counted and the reading goes on (up to maxTimeouts of them).
bool receiveUntil(Socket2& s, size_t want, std::string& back, DWORD idleMs, int& timeouts,
                  zvtest::RecordingLog& log, int maxTimeouts = 20) {
  while (back.size() < want) {
    DataBuffer out;
    bool to = false, ab = false, fa = false, cl = false;
    const bool ok = s.socketReceive(out, 32768, 0, idleMs, log, nullptr, to, ab, fa, cl);
    back.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
    if (!ok && (!to || ++timeouts > maxTimeouts)) return false;
  }
  return true;
}

// The channel ends with the server's CLOSE and no error, the connection stays up, and a
// new channel on it echoes 5,000 bytes byte-exact.
void expectCleanCloseAndAnotherChannel(Socket2& s, SshTransport* t, int echoPort) {
  zvtest::RecordingLog log;
  s.closeConnection(true, 0, 5000, log, nullptr);
  EXPECT_TRUE(log.has("I:Sent SSH Channel CLOSE")) << log.all();
  EXPECT_FALSE(log.hasPrefix("E:")) << log.all();
  ASSERT_TRUE(t->isConnected());
  ASSERT_TRUE(connectThrough(s, echoPort, log)) << log.all();
  const std::string data = randomBytes(5000, 99);
  ASSERT_TRUE(s.socketSend(data.data(), static_cast<DWORD>(data.size()), 32768, 0, 5000, log, nullptr));
  std::string back;
  int timeouts = 0;
  ASSERT_TRUE(receiveUntil(s, data.size(), back, 5000, timeouts, log)) << log.all();
  EXPECT_TRUE(back == data);
  s.closeConnection(true, 0, 5000, log, nullptr);
  EXPECT_FALSE(log.hasPrefix("E:")) << log.all();
}

class SshdTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshdAvailable()) GTEST_SKIP() << "sshd is not installed";
    ASSERT_TRUE(echo.start());
    SshdConfig o;
    o.rekeyLimit.clear();
    ASSERT_TRUE(sshd.start(o)) << sshd.error();
  }
  EchoServer echo;
  SshdServer sshd;
};

// A receive with nothing sent times out after the idle timeout; the tunnel goes on as if
// it had not happened.
TEST_F(SshdTimeoutTest, ReadTimeoutLeavesTheTunnelWhole) {
  zvtest::RecordingLog log;
  SshTransport* t = openTunnel(sshd, log);
  ASSERT_NE(t, nullptr) << log.all();
  Socket2 s;
  s.setSshTunnel(t);
  ASSERT_TRUE(connectThrough(s, echo.port(), log)) << log.all();
  DataBuffer out;
  bool to = false, ab = false, fa = false, cl = false;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.socketReceive(out, 32768, 0, 500, log, nullptr, to, ab, fa, cl));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(to);
  EXPECT_FALSE(cl);
  EXPECT_GE(ms, 450);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(out.getSize(), 0u);

  const std::string data = randomBytes(5000, 11);
  ASSERT_TRUE(s.socketSend(data.data(), static_cast<DWORD>(data.size()), 32768, 0, 5000, log, nullptr));
  std::string back;
  int timeouts = 0;
  ASSERT_TRUE(receiveUntil(s, data.size(), back, 5000, timeouts, log)) << log.all();
  EXPECT_TRUE(back == data);
  EXPECT_FALSE(log.hasPrefix("E:")) << log.all();
  expectCleanCloseAndAnotherChannel(s, t, echo.port());
}

// A target that never reads: sshd's window for the channel runs out and the send ends
// with the idle timeout while it waits for WINDOW_ADJUST; the connection goes on.
TEST_F(SshdTimeoutTest, WindowTimeoutLeavesTheTunnelWhole) {
  auto sink = std::make_unique<zvtest::BackgroundProcess>();
  ASSERT_TRUE(sink->startPython(
      "import socket, time\n"
      "l = socket.socket()\n"
      "l.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
      "l.bind(('127.0.0.1', 0))\n"
      "l.listen(1)\n"
      "print(l.getsockname()[1], flush=True)\n"
      "c, _ = l.accept()\n"
      "time.sleep(60)\n"));
  zvtest::RecordingLog log;
  SshTransport* t = openTunnel(sshd, log);
  ASSERT_NE(t, nullptr) << log.all();
  Socket2 s;
  s.setSshTunnel(t);
  ASSERT_TRUE(connectThrough(s, std::atoi(sink->firstLine().c_str()), log)) << log.all();
  const std::string block = randomBytes(64 * 1024, 5);
  bool sendFailed = false;
  for (size_t sent = 0; sent < (64u << 20) && !sendFailed; sent += block.size())
    sendFailed = !s.socketSend(block.data(), static_cast<DWORD>(block.size()), 32768, 0, 500, log, nullptr);
  ASSERT_TRUE(sendFailed);
  EXPECT_TRUE(log.has("E:Failed to read WINDOW_ADJUST...")) << log.all();
  EXPECT_FALSE(log.has("E:The MAC of a received SSH packet does not match."));
  // The sink's end resets its connection, so that sshd closes the channel.
  sink.reset();
  expectCleanCloseAndAnotherChannel(s, t, echo.port());
}

// A relay between us and sshd stops inside three of sshd's packets (in the first block,
// in the body, in the MAC, where the packets start its reads) for longer than the idle
// timeout: each receive that times out keeps the bytes it got, the next one goes on
// with them.
TEST_F(SshdTimeoutTest, TimeoutInsideAPacketLosesAndRepeatsNothing) {
  zvtest::BackgroundProcess relay;
  ASSERT_TRUE(relay.start({"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tests/ssh/peers/pausing_relay.py",
                           std::to_string(sshd.port()), "1500", "3000", "7", "2000", "-6"}));
  {
    zvtest::RecordingLog log;
    SshTransport* t = openTunnel(sshd, log, std::atoi(relay.firstLine().c_str()));
    ASSERT_NE(t, nullptr) << log.all();
    Socket2 s;
    s.setSshTunnel(t);
    ASSERT_TRUE(connectThrough(s, echo.port(), log)) << log.all();
    int timeouts = 0;
    for (unsigned round = 0; round < 3; ++round) {
      const std::string data = randomBytes(20000, 20 + round);
      ASSERT_TRUE(s.socketSend(data.data(), static_cast<DWORD>(data.size()), 32768, 0, 5000, log, nullptr));
      std::string back;
      ASSERT_TRUE(receiveUntil(s, data.size(), back, 500, timeouts, log, 40)) << round << "\n" << log.all();
      EXPECT_TRUE(back == data) << round;
    }
    EXPECT_GE(timeouts, 3);
    EXPECT_FALSE(log.hasPrefix("E:")) << log.all();
    expectCleanCloseAndAnotherChannel(s, t, echo.port());
  }
  relay.finish(10000);
  const std::string& out = relay.output();
  size_t holds = 0;
  for (size_t at = out.find("held "); at != std::string::npos; at = out.find("held ", at + 1)) ++holds;
  EXPECT_EQ(holds, 3u) << out;
}

}  // namespace
