// The packet layer, dispatcher and channel operations against a scripted peer that
// frames, encrypts and MACs its packets with Python (hmac, hashlib and the cryptography
// package's AES) from fixed keys: no key exchange in front.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "core/DataBuffer.h"
#include "net/RecordingLog.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTestSupport.h"
#include "ssh/SshTransport.h"
#include "ssh/SshWire.h"
#include "support/BackgroundProcess.h"

using sshtest::toHex;

namespace {

void bytesFrom(uint8_t start, uint32_t n, DataBuffer& out) {
  out.clear();
  for (uint32_t i = 0; i < n; ++i) out.appendByte(static_cast<uint8_t>(start + i));
}

// One scripted peer and a transport connected to it, keyed as the peer is.
struct KeyedPeer {
  bool start(const std::vector<std::string>& args, LogBase& log) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tests/ssh/peers/raw_peer.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!peer.start(argv)) return false;
    if (!t.socket.connectTo("127.0.0.1", static_cast<uint32_t>(std::atoi(peer.firstLine().c_str())), 5000, log))
      return false;
    t.socket.setIdleTimeoutMs(5000);
    t.pendingOutCipher = t.pendingInCipher = 2;
    t.pendingOutMac = t.pendingInMac = 1;
    bytesFrom(0, 16, t.keyClientToServer);
    bytesFrom(16, 16, t.ivClientToServer);
    bytesFrom(32, 20, t.macKeyClientToServer);
    bytesFrom(64, 16, t.keyServerToClient);
    bytesFrom(80, 16, t.ivServerToClient);
    bytesFrom(96, 20, t.macKeyServerToClient);
    t.activateKeys(log);
    return true;
  }
  std::vector<std::string> lines() {
    peer.finish(10000);
    std::vector<std::string> out;
    std::istringstream in(peer.output());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  zvtest::BackgroundProcess peer;
  SshTransport t;
};

class RawPeerTest : public ::testing::Test {
 protected:
  void startPeer(const std::vector<std::string>& args) { ASSERT_TRUE(keyed.start(args, log)); }
  // A peer that re-keys: its host key trusted, the strings of the exchange hash set, and
  // the channel the data is for.
  void startRekeyPeer(const char* scenario) {
    startPeer({scenario});
    std::string line = peer.firstLine();
    sshtest::fromHex(line.substr(line.find(' ') + 1), t.trustedHostKey);
    t.clientVersion.setString("SSH-2.0-testclient");
    t.serverVersion.setString("SSH-2.0-rawpeer");
    for (int i = 0; i < 20; ++i) t.sessionId.appendByte(static_cast<uint8_t>(200 + i));
    rekeyChannel.clientChannel = 100;
    rekeyChannel.serverChannel = 7;
  }
  // After the re-key: one packet under the new keys, and what the peer saw.
  void expectRekeyedPeer() {
    DataBuffer ignore;
    ignore.appendByte(2);
    ASSERT_TRUE(t.sshSendPacket("IGNORE", ignore, nullptr, log));
    std::vector<std::string> lines = peerLines();
    ASSERT_EQ(lines.size(), 3u) << peer.output();
    EXPECT_EQ(lines[0], "kexinit ok 20");
    EXPECT_EQ(lines[1], "newkeys ok 21");
    EXPECT_EQ(lines[2], "after ok 02");
  }
  std::vector<std::string> peerLines() { return keyed.lines(); }

  zvtest::RecordingLog log;
  KeyedPeer keyed;
  zvtest::BackgroundProcess& peer = keyed.peer;
  SshTransport& t = keyed.t;
  SshChannel rekeyChannel;
};

// Our framing as the peer sees it (sizes on the wire, MACs), and the peer's framing with
// padding lengths of 4 to 40 read back.
TEST_F(RawPeerTest, PacketsRoundTripThroughAnIndependentCodec) {
  const uint32_t sizes[] = {0, 1, 10, 11, 12, 27, 1000, 32768 + 100};
  const uint32_t wire[] = {16, 16, 32, 32, 32, 48, 1024, 32880};
  startPeer({"echo", std::to_string(std::size(sizes))});
  for (uint32_t i = 0; i < std::size(sizes); ++i) {
    DataBuffer payload;
    for (uint32_t j = 0; j < sizes[i]; ++j) payload.appendByte(static_cast<uint8_t>(j * 7 + i));
    ASSERT_TRUE(t.sshSendPacket("IGNORE", payload, nullptr, log));
    DataBuffer back;
    if (sizes[i] == 0) {
      // An empty payload is refused on reading; the stream stays in step.
      EXPECT_FALSE(t.sshReadPacket(back, 0, nullptr, log));
      EXPECT_TRUE(log.has("E:Payload is empty"));
      continue;
    }
    if (!t.sshReadPacket(back, 0, nullptr, log)) {
      peer.finish(3000);
      FAIL() << sizes[i] << log.all() << peer.output();
    }
    EXPECT_EQ(toHex(back), toHex(payload)) << sizes[i];
  }
  std::vector<std::string> lines = peerLines();
  ASSERT_EQ(lines.size(), std::size(sizes)) << peer.output();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream l(lines[i]);
    std::string got, ok;
    uint32_t len = 0, payloadLen = 0;
    l >> got >> ok >> len >> payloadLen;
    EXPECT_EQ(ok, "ok") << i;
    EXPECT_EQ(len, wire[i]) << i;
    EXPECT_EQ(payloadLen, sizes[i]) << i;
  }
  EXPECT_EQ(t.sendSequence, std::size(sizes));
  EXPECT_EQ(t.packetsRead, std::size(sizes));
}

// Each broken packet fails the read and the peer receives DISCONNECT with the reason.
TEST_F(RawPeerTest, BrokenPacketsEndInDisconnect) {
  struct Case {
    const char* scenario;
    uint32_t reason;
    const char* logLine;
  } cases[] = {{"oversize", 2, "E:Invalid SSH packet length."},
               {"notblock", 2, "E:Invalid SSH packet length."},
               {"badpad", 2, "E:SSH packet padding is shorter than 4 bytes."},
               {"badmac", 5, "E:The MAC of a received SSH packet does not match."},
               {"newkeys", 2, "E:Unexpected NEWKEYS message."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    KeyedPeer k;
    ASSERT_TRUE(k.start({c.scenario}, log));
    SshTransport& t = k.t;
    DataBuffer payload;
    uint32_t type = 0;
    bool eof = false, closed = false, disc = false, delivered = false;
    SshReadStatus st;
    EXPECT_FALSE(t.sshReadMessage(3, 0, nullptr, eof, closed, payload, type, disc, nullptr, log, st, delivered));
    EXPECT_FALSE(delivered);
    EXPECT_FALSE(t.isConnected());
    EXPECT_TRUE(log.has(c.logLine)) << log.all();
    std::vector<std::string> lines = k.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "reply ok 1 " + std::to_string(c.reason));
  }
}

// GLOBAL_REQUEST and a channel request that want replies get failures, an unknown type
// gets UNIMPLEMENTED, data for another channel waits in the queue.
TEST_F(RawPeerTest, DispatcherAnswersRequestsAndQueuesOtherChannels) {
  startPeer({"dispatch"});
  SshChannel ch;
  ch.clientChannel = 100;
  ch.serverChannel = 9;
  DataBuffer payload;
  uint32_t type = 0;
  bool eof = false, closed = false, disc = false, delivered = false;
  SshReadStatus st;
  // Type 200 is answered and the wait goes on to the data for the channel.
  EXPECT_TRUE(t.sshReadMessage(3, 0, &ch, eof, closed, payload, type, disc, nullptr, log, st, delivered));
  EXPECT_TRUE(delivered);
  EXPECT_EQ(type, 94u);
  EXPECT_EQ(toHex(payload), "5e00000064000000066" "66f72207573");
  EXPECT_EQ(t.pendingMessages.getSize(), 1);
  std::vector<std::string> lines = peerLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "reply ok 52");
  EXPECT_EQ(lines[1], "reply ok 0300000001");
  EXPECT_EQ(lines[2], "reply ok 6400000009");
}

// The peer re-keys (group 14, its DSA key) and, against the rules, sends two data
// messages for the channel between its KEXINIT and NEWKEYS: the first comes back with
// the end of the re-key, the second from the queue, none lost; then data under the new
// keys both ways.
TEST_F(RawPeerTest, RekeyInsideAReadHoldsDeliverablesInOrder) {
  startRekeyPeer("rekey");
  DataBuffer out;
  bool eof = false, closed = false, disc = false;
  SshReadStatus st;
  ASSERT_TRUE(t.sshReadChannelData(rekeyChannel, true, false, 0, out, eof, closed, nullptr, log, disc, st)) << log.all();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "one");
  EXPECT_TRUE(log.has("I:SSH Key Exchange Success.")) << log.all();
  EXPECT_EQ(t.keyExchangesDone, 1u);
  EXPECT_EQ(t.pendingMessages.getSize(), 1);
  const uint32_t readBefore = t.packetsRead;
  out.clear();
  ASSERT_TRUE(t.sshReadChannelData(rekeyChannel, true, false, 0, out, eof, closed, nullptr, log, disc, st));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "two");
  EXPECT_EQ(t.packetsRead, readBefore);
  out.clear();
  ASSERT_TRUE(t.sshReadChannelData(rekeyChannel, true, false, 0, out, eof, closed, nullptr, log, disc, st)) << log.all();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "three");
  expectRekeyedPeer();
}

// The peer re-keys and answers the client's e only after the reader's idle timeout: the
// data that came before the pause is handed over, the reads that time out leave the
// exchange running, the next ones finish it, and the data after it arrives too.
TEST_F(RawPeerTest, TimeoutInsideARekeyLeavesTheExchangeRunning) {
  startRekeyPeer("slowrekey");
  std::string got;
  int timeouts = 0;
  for (int i = 0; i < 20 && got != "onetwo"; ++i) {
    DataBuffer out;
    bool eof = false, closed = false, disc = false;
    SshReadStatus st;
    const bool ok = t.sshReadChannelData(rekeyChannel, true, false, 400, out, eof, closed, nullptr, log, disc, st);
    got.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
    if (!ok) {
      ASSERT_TRUE(st.timedOut) << log.all();
      ++timeouts;
    }
  }
  EXPECT_EQ(got, "onetwo");
  EXPECT_GE(timeouts, 1);
  EXPECT_EQ(t.keyExchangesDone, 1u);
  EXPECT_TRUE(t.isConnected());
  expectRekeyedPeer();
}

// Data messages are cut at the packet size less 64 (1,024 at least) and at the peer's
// window; a send that used the window up waits for the WINDOW_ADJUST.
TEST_F(RawPeerTest, SendsAreCutByPacketSizeAndWindow) {
  startPeer({"datasizes"});
  SshChannel ch;
  ch.channelType.setString("direct-tcpip");
  ch.clientChannel = 100;
  ch.connectHost.setString("127.0.0.1");
  ch.connectPort = 9;
  uint32_t type = 0, code = 0;
  StringBuffer text;
  bool disc = false;
  SshReadStatus st;
  ASSERT_TRUE(t.sshOpenDirectTcpip(ch, type, code, text, nullptr, log, disc, st)) << log.all();
  std::string data(100000, 'd');
  ASSERT_TRUE(t.sshSendChannelData(ch, data.data(), 40000, 32768, nullptr, log)) << log.all();
  EXPECT_EQ(ch.peerWindow, 0u);
  ASSERT_TRUE(t.sshSendChannelData(ch, data.data(), 3000, 500, nullptr, log)) << log.all();
  EXPECT_EQ(ch.peerWindow, 57000u);
  ASSERT_TRUE(t.sendChannelEof(ch.serverChannel, nullptr, log));
  std::vector<std::string> lines = peerLines();
  const std::vector<std::string> expect = {"data 32704 ok", "data 7296 ok", "data 960 ok", "data 960 ok",
                                           "data 960 ok",   "data 120 ok",  "end 96"};
  EXPECT_EQ(lines, expect) << peer.output();
}

// A re-key whose f is out of range, wider than the group, or whose signature does not
// verify ends with DISCONNECT; nothing is derived from it.
TEST_F(RawPeerTest, HostileKeyExchangeRepliesEndInDisconnect) {
  struct Case {
    const char* scenario;
    uint32_t reason;
    const char* logLine;
  } cases[] = {{"f1", 3, "E:The server's DH value f is out of range."},
               {"fbig", 3, "E:The server's DH value is larger than the group."},
               {"sig", 9, "E:DSS signature verification failure."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    KeyedPeer k;
    ASSERT_TRUE(k.start({c.scenario}, log));
    std::string line = k.peer.firstLine();
    sshtest::fromHex(line.substr(line.find(' ') + 1), k.t.trustedHostKey);
    SshChannel ch;
    ch.clientChannel = 100;
    DataBuffer out;
    bool eof = false, closed = false, disc = false;
    SshReadStatus st;
    EXPECT_FALSE(k.t.sshReadChannelData(ch, true, false, 0, out, eof, closed, nullptr, log, disc, st));
    EXPECT_TRUE(log.has(c.logLine)) << log.all();
    EXPECT_FALSE(k.t.isConnected());
    EXPECT_EQ(k.t.keyExchangesDone, 0u);
    std::vector<std::string> lines = k.lines();
    ASSERT_EQ(lines.size(), 2u) << k.peer.output();
    EXPECT_EQ(lines[1], "reply ok 1 " + std::to_string(c.reason));
  }
}

// A window that never opens: the send waits, the idle timeout ends it, nothing is sent.
TEST_F(RawPeerTest, ClosedWindowEndsTheSendAfterTheIdleTimeout) {
  startPeer({"window"});
  SshChannel ch;
  ch.channelType.setString("direct-tcpip");
  ch.clientChannel = 100;
  ch.connectHost.setString("127.0.0.1");
  ch.connectPort = 9;
  uint32_t type = 0, code = 0;
  StringBuffer text;
  bool disc = false;
  SshReadStatus st;
  ASSERT_TRUE(t.sshOpenDirectTcpip(ch, type, code, text, nullptr, log, disc, st)) << log.all();
  EXPECT_EQ(ch.serverChannel, 7u);
  EXPECT_EQ(ch.peerWindow, 0u);
  t.sshSetIdleTimeout(500);
  EXPECT_FALSE(t.sshSendChannelData(ch, "abc", 3, 32768, nullptr, log));
  EXPECT_TRUE(log.has("E:Failed to read WINDOW_ADJUST..."));
  std::vector<std::string> lines = peerLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "open 90");
  EXPECT_EQ(lines[1], "no data sent");
}

// Data that arrives during another wait is queued (the channel's EOF is noted at once);
// the next read takes the data without touching the socket, and 30,001 bytes bring one
// WINDOW_ADJUST of 30,001.
TEST_F(RawPeerTest, QueuedDataIsTakenByTheNextReadWithoutTheSocket) {
  startPeer({"queued"});
  SshChannel ch;
  ch.channelType.setString("direct-tcpip");
  ch.clientChannel = 100;
  ch.connectHost.setString("127.0.0.1");
  ch.connectPort = 9;
  uint32_t type = 0, code = 0;
  StringBuffer text;
  bool disc = false;
  SshReadStatus st;
  ASSERT_TRUE(t.sshOpenDirectTcpip(ch, type, code, text, nullptr, log, disc, st)) << log.all();
  EXPECT_EQ(t.pendingMessages.getSize(), 1);  // the data for channel 555
  DataBuffer payload;
  bool eof = false, closed = false, delivered = false;
  ASSERT_TRUE(t.sshReadMessage(6, 0, &ch, eof, closed, payload, type, disc, nullptr, log, st, delivered));
  EXPECT_EQ(type, 99u);
  EXPECT_TRUE(eof);
  EXPECT_TRUE(ch.eofReceived);
  const uint32_t readBefore = t.packetsRead;
  DataBuffer out;
  ASSERT_TRUE(t.sshReadChannelData(ch, true, false, 0, out, eof, closed, nullptr, log, disc, st));
  EXPECT_EQ(out.getSize(), 30001u);
  EXPECT_EQ(t.packetsRead, readBefore);
  EXPECT_EQ(t.pendingMessages.getSize(), 1);
  std::vector<std::string> lines = peerLines();
  ASSERT_EQ(lines.size(), 1u) << peer.output();
  EXPECT_EQ(lines[0], "reply ok 5d0000000700007531");
}

}  // namespace
