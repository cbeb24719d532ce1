// The TLS road of the connection object against openssl s_server: both protocol
// versions, a HelloRetryRequest, key updates, renegotiation, close_notify and an abrupt
// end, a server asking for a client certificate, records cut into single bytes, and
// every kind of bad server certificate refused with its status name.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/DataBuffer.h"
#include "core/XString.h"
#include "net/ApiPeers.h"
#include "net/Certificate.h"
#include "net/ClsSocksClient.h"
#include "net/ProxyDaemon.h"
#include "net/RecordingLog.h"
#include "net/SChannelWin32.h"
#include "net/Socket2.h"
#include "support/TlsPeers.h"
#include "net/WinsockStartup.h"

namespace {

using zvtest::OpensslServer;
using zvtest::RecordingLog;

std::string text(const DataBuffer& b) { return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()); }

class TlsChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogNull quiet;
    ASSERT_TRUE(WinsockStartup::initWinsock(quiet));
  }

  bool connect(Socket2& s, const char* host, int port, RecordingLog& log, DWORD& reason) {
    bool status = false;
    return s.connectViaProxy(host, static_cast<DWORD>(port), true, 50, 0, 5000, log, status, nullptr, reason,
                             nullptr, socks);
  }

  // Reads until the text has arrived (or a read fails).
  static bool readUntil(Socket2& s, DataBuffer& got, const std::string& want, RecordingLog& log) {
    while (text(got).find(want) == std::string::npos) {
      bool timedOut, aborted, fatal, closed;
      if (!s.socketReceive(got, 4096, 50, 5000, log, nullptr, timedOut, aborted, fatal, closed)) return false;
    }
    return true;
  }

  static void sendText(Socket2& s, const std::string& t, RecordingLog& log) {
    ASSERT_TRUE(s.socketSend(t.data(), static_cast<DWORD>(t.size()), 0, 50, 5000, log, nullptr)) << log.all();
  }

  zvtest::CaFileSetting ca{zvtest::certFile("root.pem")};
  ClsSocksClient socks;
};

TEST_F(TlsChannelTest, BothProtocolVersionsCarryDataOverAVerifiedChain) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* host;
  } cases[] = {
      {"TLS 1.3", {"-tls1_3", "-rev"}, "127.0.0.1"},
      {"TLS 1.2", {"-tls1_2", "-rev"}, "localhost"},
      // The client's first key share is not the server's group: a HelloRetryRequest.
      {"HelloRetryRequest", {"-tls1_3", "-groups", "P-384", "-rev"}, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer server;
    ASSERT_TRUE(server.start("leaf", c.options));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    ASSERT_TRUE(connect(s, c.host, server.port(), log, reason)) << log.all();
    EXPECT_EQ(reason, 0u);
    EXPECT_TRUE(log.has("I:SSL Server Certificate verified")) << log.all();
    EXPECT_TRUE(log.has("I:Secure Channel Established."));
    sendText(s, "upload over tls\n", log);
    DataBuffer got;
    ASSERT_TRUE(readUntil(s, got, "\n", log)) << log.all();
    EXPECT_EQ(text(got), "slt revo daolpu\n");
    Certificate* cert = s.getTlsChannel().impl()->getServerCert();
    ASSERT_NE(cert, nullptr);
    XString cn;
    EXPECT_TRUE(cert->getSubjectPart("CN", cn));
    EXPECT_STREQ(cn.getUtf8(), "localhost");
    s.closeConnection(true, 50, 2000, log, nullptr);
    EXPECT_TRUE(log.has("I:Secure Channel Shutdown Complete.")) << log.all();
  }
}

TEST_F(TlsChannelTest, BadServerCertificatesAreRefusedWithTheirStatus) {
  const struct {
    const char* cert;
    const char* status;  // WinVerifyTrustWarning, or null for an untrusted root
    const char* statusLine;
  } cases[] = {
      {"expired", "CERT_E_EXPIRED", "E:Status = 0x800b0101"},
      {"otherhost", "CERT_E_CN_NO_MATCH", "E:Status = 0x800b010f"},
      {"clientonly", "CERT_E_WRONG_USAGE", "E:Status = 0x800b0110"},
      {"badsig", "TRUST_E_CERT_SIGNATURE", "E:Status = 0x80096004"},
      {"selfsigned", nullptr, nullptr},
      {"untrusted", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    OpensslServer server;
    std::vector<std::string> options = {"-rev"};
    if (std::string(c.cert) == "untrusted") options = {"-rev", "-cert_chain", zvtest::certFile("untrustedroot.pem")};
    ASSERT_TRUE(server.start(c.cert, options));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 0;
    EXPECT_FALSE(connect(s, "localhost", server.port(), log, reason));
    EXPECT_EQ(reason, 105u);
    EXPECT_TRUE(log.has("E:Failed to verify server certificate")) << log.all();
    EXPECT_TRUE(log.has("I:(warning) SSL Server Certificate not verified"));
    EXPECT_TRUE(log.has("D:serverName=localhost"));
    if (c.status != nullptr) {
      EXPECT_TRUE(log.has(std::string("D:WinVerifyTrustWarning=") + c.status)) << log.all();
      EXPECT_TRUE(log.has(c.statusLine)) << log.all();
    } else {
      EXPECT_FALSE(log.hasPrefix("D:WinVerifyTrustWarning")) << log.all();
      EXPECT_FALSE(log.hasPrefix("E:Status =")) << log.all();
    }
    EXPECT_FALSE(s.isConnected());
  }
}

TEST_F(TlsChannelTest, AnAddressTheCertificateDoesNotNameIsRefused) {
  OpensslServer server;
  ASSERT_TRUE(server.start("otherhost", {"-rev"}));
  Socket2 s;
  RecordingLog log;
  DWORD reason = 0;
  EXPECT_FALSE(connect(s, "127.0.0.1", server.port(), log, reason));
  EXPECT_EQ(reason, 105u);
  EXPECT_TRUE(log.has("D:WinVerifyTrustWarning=CERT_E_CN_NO_MATCH")) << log.all();
}

TEST_F(TlsChannelTest, KeyUpdatesAndRenegotiationDoNotEndAReceive) {
  const struct {
    const char* name;
    const char* version;
    const char* command;
  } cases[] = {{"key update", "-tls1_3", "k\n"},
               {"key update asking for ours", "-tls1_3", "K\n"},
               {"renegotiation", "-tls1_2", "r\n"},
               {"renegotiation asking for a certificate", "-tls1_2", "R\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer server;
    ASSERT_TRUE(server.start("leaf", {c.version, "-legacy_renegotiation"}));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    ASSERT_TRUE(connect(s, "localhost", server.port(), log, reason)) << log.all();
    sendText(s, "first\n", log);
    ASSERT_TRUE(server.waitFor("first")) << server.output();
    // The client is reading when the request comes, and the data follows later.
    DataBuffer got;
    bool read = false;
    RecordingLog readLog;
    std::thread reader([&] { read = readUntil(s, got, "after the update\n", readLog); });
    ASSERT_TRUE(server.send(c.command));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(server.send("after the update\n"));
    reader.join();
    ASSERT_TRUE(read) << readLog.all();
    EXPECT_EQ(text(got), "after the update\n");
    // Our side still sends under the new keys.
    sendText(s, "second\n", log);
    EXPECT_TRUE(server.waitFor("second")) << server.output();
  }
}

TEST_F(TlsChannelTest, CloseNotifyEndsTheSessionAndAnAbruptEndFailsTheReceive) {
  for (const char* mode : {"closenotify", "early"}) {
    SCOPED_TRACE(mode);
    zvtest::BackgroundProcess server;
    ASSERT_TRUE(server.start({"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tests/net/peers/tls_peer.py",
                              zvtest::certFile("leaf-chain.pem"), zvtest::certFile("leaf.key"), mode}));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    ASSERT_TRUE(connect(s, "localhost", std::stoi(server.firstLine()), log, reason)) << log.all();
    sendText(s, "hello\n", log);
    DataBuffer got;
    const std::string want = std::string(mode) == "early" ? "early data\nlast words\n" : "last words\n";
    ASSERT_TRUE(readUntil(s, got, want, log)) << log.all();
    EXPECT_EQ(text(got), want);
    // The close_notify may have come in the same read as the last words.
    if (!s.getEndOfSession()) {
      DataBuffer rest;
      bool timedOut, aborted, fatal, closed;
      EXPECT_TRUE(s.socketReceive(rest, 4096, 50, 5000, log, nullptr, timedOut, aborted, fatal, closed)) << log.all();
      EXPECT_EQ(rest.getSize(), 0u);
    }
    EXPECT_TRUE(s.getEndOfSession());
    EXPECT_TRUE(log.has("E:End of session has been signalled.")) << log.all();
    EXPECT_FALSE(s.isConnected());
    EXPECT_EQ(server.finish(5000), 0);
  }
  {
    OpensslServer server;
    ASSERT_TRUE(server.start("leaf", {"-tls1_2"}));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    ASSERT_TRUE(connect(s, "localhost", server.port(), log, reason)) << log.all();
    sendText(s, "hello\n", log);
    ASSERT_TRUE(server.waitFor("hello"));
    server.kill();
    DataBuffer rest;
    bool timedOut, aborted, fatal, closed;
    EXPECT_FALSE(s.socketReceive(rest, 4096, 50, 5000, log, nullptr, timedOut, aborted, fatal, closed));
    EXPECT_FALSE(s.getEndOfSession());
    EXPECT_TRUE(log.hasPrefix("E:Failed to read SChannelWin32 response")) << log.all();
    EXPECT_TRUE(log.has("E:The server closed the TLS connection without close_notify, so the answer may be cut"))
        << log.all();
  }
}

// Application data the server sends after its HelloRequest and before it has read our
// hello is data of the session. It comes either in the read that brings the request,
// or (our hello held back by a relay) while we wait for the ServerHello.
TEST_F(TlsChannelTest, DataSentWhileARenegotiationRunsArrivesInOrder) {
  for (const bool whileWaiting : {false, true}) {
    SCOPED_TRACE(whileWaiting ? "while our hello is on its way" : "with the request");
    OpensslServer server;
    ASSERT_TRUE(server.start("leaf", {"-tls1_2"}));
    zvtest::BackgroundProcess relay;
    int port = server.port();
    if (whileWaiting) {
      ASSERT_TRUE(relay.start({"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tests/net/peers/delay_relay.py",
                               std::to_string(server.port()), "700"}));
      port = std::stoi(relay.firstLine());
    }
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    ASSERT_TRUE(connect(s, "localhost", port, log, reason)) << log.all();
    sendText(s, "first\n", log);
    ASSERT_TRUE(server.waitFor("first")) << server.output();
    const std::string during = "sent during the renegotiation\n";
    ASSERT_TRUE(server.send("r\n"));
    // The HelloRequest has come when the connection has bytes to read.
    ZorvaneSocket& raw = s.getTlsChannel().impl()->getSocket();
    for (int i = 0; i < 500 && !raw.hasUnreadData(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(raw.hasUnreadData());
    DataBuffer got;
    bool read = false;
    RecordingLog readLog;
    std::thread reader;
    if (whileWaiting) {
      // Our hello goes out now and the relay holds it while the data comes.
      reader = std::thread([&] { read = readUntil(s, got, during, readLog); });
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ASSERT_TRUE(server.send(during));
    if (whileWaiting) {
      reader.join();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      read = readUntil(s, got, during, readLog);
    }
    ASSERT_TRUE(read) << readLog.all();
    EXPECT_EQ(text(got), during);
    EXPECT_TRUE(readLog.has("I:Server requested renegotiate.")) << readLog.all();
    // The session goes on under the new keys, both ways.
    ASSERT_TRUE(server.send("after it\n"));
    DataBuffer later;
    ASSERT_TRUE(readUntil(s, later, "after it\n", log)) << log.all();
    EXPECT_EQ(text(later), "after it\n");
    sendText(s, "second\n", log);
    EXPECT_TRUE(server.waitFor("second")) << server.output();
  }
}

// Servers that accept and fall silent in the handshake: one says nothing, one sends a
// record header and stops.
const char* kSilentPeer =
    "import socket,sys,time\n"
    "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
    "print(l.getsockname()[1], flush=True)\n"
    "l.settimeout(20); c,a=l.accept(); c.recv(65536)\n"
    "if sys.argv[1]=='header': c.sendall(b'\\x16\\x03\\x03\\x00\\x40')\n"
    "time.sleep(20)\n";

TEST_F(TlsChannelTest, TheHandshakeWaitsNoLongerThanTheIdleTimeout) {
  for (const char* mode : {"silent", "header"}) {
    SCOPED_TRACE(mode);
    zvtest::BackgroundProcess peer;
    ASSERT_TRUE(peer.start({"/usr/bin/python3", "-c", kSilentPeer, mode}));
    Socket2 s;
    s.setTlsConnectIdleTimeouts(800, 800);
    RecordingLog log;
    DWORD reason = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connect(s, "localhost", std::stoi(peer.firstLine()), log, reason));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(reason, 103u);
    EXPECT_TRUE(log.has("E:The TLS handshake timed out")) << log.all();
    EXPECT_TRUE(log.has("N:idleTimeoutMs=800")) << log.all();
    // Not the socket's default of 30 s.
    EXPECT_GE(ms, 700);
    EXPECT_LT(ms, 10000);
  }
}

// After the handshake the server writes bytes that are no TLS record straight onto
// the connection, then keeps it open.
const char* kGarbagePeer =
    "import os,random,select,socket,ssl,sys\n"
    "ctx=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[1],sys.argv[2])\n"
    "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
    "print(l.getsockname()[1], flush=True)\n"
    "l.settimeout(20); raw,a=l.accept(); raw.settimeout(20)\n"
    "c=ctx.wrap_socket(raw, server_side=True)\n"
    "line=b''\n"
    "while not line.endswith(b'\\n'): line+=c.recv(4096)\n"
    "junk={'random':random.Random(5).randbytes(2000),'ones':b'\\xff'*2000,\n"
    "      'long':b'\\x17\\x03\\x03\\x48\\x01'+b'A'*100,'version':b'\\x17\\x04\\x03\\x00\\x10'+b'A'*16,\n"
    "      'type':b'\\x19\\x03\\x03\\x00\\x10'+b'A'*16,'short':b'\\x02'}[sys.argv[3]]\n"
    "os.write(c.fileno(), junk)\n"
    "select.select([c.fileno()],[],[],15)\n";

TEST_F(TlsChannelTest, BytesThatAreNoTlsRecordFailTheReceiveAtOnce) {
  // Random bytes, 0xFF bytes, a length over 2^14 + 2048, major version 4, content
  // type 25, and a single byte that no record can start with.
  for (const char* mode : {"random", "ones", "long", "version", "type", "short"}) {
    SCOPED_TRACE(mode);
    zvtest::BackgroundProcess peer;
    ASSERT_TRUE(peer.start({"/usr/bin/python3", "-c", kGarbagePeer, zvtest::certFile("leaf-chain.pem"),
                            zvtest::certFile("leaf.key"), mode}));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    ASSERT_TRUE(connect(s, "localhost", std::stoi(peer.firstLine()), log, reason)) << log.all();
    sendText(s, "hello\n", log);
    const auto start = std::chrono::steady_clock::now();
    DataBuffer got;
    bool timedOut = false, aborted = false, fatal = false, closed = false;
    bool ok = true;
    while (ok && got.getSize() == 0)
      ok = s.socketReceive(got, 4096, 50, 5000, log, nullptr, timedOut, aborted, fatal, closed);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(ok);
    EXPECT_EQ(got.getSize(), 0u);
    EXPECT_TRUE(log.has("E:Received data is not a TLS record")) << log.all();
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(fatal);
    EXPECT_FALSE(s.isConnected());
    // Well inside the idle timeout of 5 s.
    EXPECT_LT(ms, 2500);
  }
}

TEST_F(TlsChannelTest, AServerAskingForAClientCertificateGetsNone) {
  {
    OpensslServer server;
    ASSERT_TRUE(server.start("leaf", {"-verify", "1", "-rev"}));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    ASSERT_TRUE(connect(s, "localhost", server.port(), log, reason)) << log.all();
    sendText(s, "abc\n", log);
    DataBuffer got;
    ASSERT_TRUE(readUntil(s, got, "\n", log)) << log.all();
    EXPECT_EQ(text(got), "cba\n");
  }
  {
    // A server that insists fails the handshake (TLS 1.2: before the connect returns).
    OpensslServer server;
    ASSERT_TRUE(server.start("leaf", {"-Verify", "1", "-tls1_2", "-rev"}));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 0;
    EXPECT_FALSE(connect(s, "localhost", server.port(), log, reason));
    EXPECT_EQ(reason, 103u);
    EXPECT_TRUE(log.has("E:Error performing handshake")) << log.all();
  }
}

TEST_F(TlsChannelTest, AClientCertificateComesWithTheKeyOfItsContainer) {
  zvtest::TempDir keys;
  setenv("ZORVANE_KEY_CONTAINERS_USER", keys.path().c_str(), 1);
  zvtest::runProcess({"/bin/cp", zvtest::certFile("clientonly.key"), keys.file("uploader.key")});
  const std::string der = zvtest::certDer("clientonly");
  RecordingLog certLog;
  Certificate client(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size())),
                     certLog);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    OpensslServer server;
    ASSERT_TRUE(server.start("leaf", {version, "-Verify", "1", "-CAfile", zvtest::certFile("bundle.pem"), "-rev"}));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    bool status = false;
    // Without a linked key the credentials cannot be made.
    ASSERT_FALSE(s.connectViaProxy("localhost", static_cast<DWORD>(server.port()), true, 50, 0, 5000, log, status,
                                   nullptr, reason, &client, socks));
    EXPECT_EQ(reason, 101u);
    EXPECT_TRUE(log.has("E:Error creating credentials")) << log.all();
    ASSERT_TRUE(client.linkPrivateKey("uploader", false, false, log));
    Socket2 linked;
    RecordingLog linkedLog;
    ASSERT_TRUE(linked.connectViaProxy("localhost", static_cast<DWORD>(server.port()), true, 50, 0, 5000, linkedLog,
                                       status, nullptr, reason, &client, socks))
        << linkedLog.all();
    EXPECT_TRUE(linkedLog.hasPrefix("D:ClientCertDN=O=Zorvane Test, CN=localhost")) << linkedLog.all();
    sendText(linked, "with a certificate\n", linkedLog);
    DataBuffer got;
    ASSERT_TRUE(readUntil(linked, got, "\n", linkedLog)) << linkedLog.all();
    EXPECT_EQ(text(got), "etacifitrec a htiw\n");
    CertSetCertificateContextProperty(client.getCertContext(), CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr);
  }
  unsetenv("ZORVANE_KEY_CONTAINERS_USER");
}

TEST_F(TlsChannelTest, TheProxyTunnelNeedsATwoHundredAnswerAndCarriesTheHandshake) {
  const std::string script = std::string(ZV_SOURCE_DIR) + "/tests/net/peers/connect_proxy.py";
  const struct {
    const char* mode;
    bool ok;
    const char* error;
  } cases[] = {{"ok", true, nullptr},
               {"refuse", false, "E:Proxy refused the CONNECT request"},
               {"endless", false, "E:Proxy answer to CONNECT is too long"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    OpensslServer server;
    ASSERT_TRUE(server.start("leaf", {"-rev"}));
    zvtest::BackgroundProcess proxy;
    ASSERT_TRUE(proxy.start({"/usr/bin/python3", script, c.mode}));
    Socket2 s;
    ASSERT_NE(s.getTlsChannel().impl(), nullptr);
    s.setTlsProxy("127.0.0.1", static_cast<DWORD>(std::stoi(proxy.firstLine())), "uploader", "s3cret");
    RecordingLog log;
    DWORD reason = 0;
    const bool connected = connect(s, "localhost", server.port(), log, reason);
    ASSERT_EQ(connected, c.ok) << log.all();
    if (c.ok) {
      sendText(s, "tunnelled\n", log);
      DataBuffer got;
      ASSERT_TRUE(readUntil(s, got, "\n", log)) << log.all();
      EXPECT_EQ(text(got), "dellennut\n");
    } else {
      EXPECT_EQ(reason, 102u);
      EXPECT_TRUE(log.has(c.error)) << log.all();
    }
    s.closeConnection(true, 50, 1000, log, nullptr);
    proxy.finish(5000);
    const std::string port = std::to_string(server.port());
    EXPECT_NE(proxy.output().find("CONNECT localhost:" + port + " HTTP/1.0\\r\\nHost: localhost:" + port + "\\r\\n"),
              std::string::npos)
        << proxy.output();
    // The proxy's Basic login (base64 of "uploader:s3cret", as Python encodes it).
    EXPECT_NE(proxy.output().find("\\r\\nProxy-Authorization: Basic dXBsb2FkZXI6czNjcmV0\\r\\n\\r\\n"),
              std::string::npos)
        << proxy.output();
  }
  // A host name that would end the request line never reaches the proxy.
  zvtest::BackgroundProcess proxy;
  ASSERT_TRUE(proxy.start({"/usr/bin/python3", script, "ok"}));
  Socket2 s;
  s.setTlsProxy("127.0.0.1", static_cast<DWORD>(std::stoi(proxy.firstLine())), "", "");
  RecordingLog log;
  DWORD reason = 0;
  EXPECT_FALSE(connect(s, "localhost:1 HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET", 443, log, reason));
  EXPECT_EQ(reason, 102u);
  EXPECT_TRUE(log.has("E:The host name cannot go into a CONNECT request")) << log.all();
}

TEST_F(TlsChannelTest, AChannelConnectsAgainAfreshAndAnOversizedRecordFailsTheHandshake) {
  SChannelWin32 channel;
  Certificate* first = nullptr;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    OpensslServer server;
    ASSERT_TRUE(server.start(round == 0 ? "leaf" : "otherhost", {"-rev"}));
    RecordingLog log;
    bool status = false;
    ASSERT_TRUE(channel.connectTls(round == 0 ? "localhost" : "127.0.0.1", static_cast<DWORD>(server.port()), 5000, 0,
                                   50, log, status, nullptr, nullptr) ||
                round == 1)
        << log.all();
    if (round == 0) {
      first = channel.getServerCert();
      ASSERT_NE(first, nullptr);
      XString cn;
      first->getSubjectPart("CN", cn);
      EXPECT_STREQ(cn.getUtf8(), "localhost");
      EXPECT_TRUE(channel.shutdownTls(true, 50, 1000, log, nullptr)) << log.all();
    } else {
      // The second connect named the address: a fresh check refuses it.
      EXPECT_EQ(channel.getFailReason(), 105u) << log.all();
      EXPECT_EQ(channel.getServerCert(), nullptr);
    }
  }
  // A server whose first record claims more than the handshake buffer holds.
  const char* oversized =
      "import socket,time\n"
      "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
      "print(l.getsockname()[1], flush=True)\n"
      "l.settimeout(20); c,a=l.accept(); c.recv(65536)\n"
      "c.sendall(b'\\x16\\x03\\x03\\xff\\xff' + b'A'*70000); time.sleep(5)\n";
  zvtest::BackgroundProcess peer;
  ASSERT_TRUE(peer.start({"/usr/bin/python3", "-c", oversized}));
  Socket2 s;
  RecordingLog log;
  DWORD reason = 0;
  EXPECT_FALSE(connect(s, "localhost", std::stoi(peer.firstLine()), log, reason));
  EXPECT_EQ(reason, 103u);
  EXPECT_TRUE(log.has("E:Error reading data from server in handshake loop")) << log.all();
}

TEST_F(TlsChannelTest, VerboseLoggingTracesTheHandshakeAndTheRecords) {
  OpensslServer server;
  ASSERT_TRUE(server.start("leaf", {"-rev"}));
  Socket2 s;
  ASSERT_NE(s.getTlsChannel().impl(), nullptr);
  s.getTlsChannel().impl()->setVerboseLogging(true);
  RecordingLog log;
  DWORD reason = 99;
  ASSERT_TRUE(connect(s, "localhost", server.port(), log, reason)) << log.all();
  sendText(s, "traced\n", log);
  DataBuffer got;
  ASSERT_TRUE(readUntil(s, got, "\n", log)) << log.all();
  for (const char* line : {"I:Calling InitializeSecurityContext (B)", "I:Sending handshake data to server (B)",
                           "I:------------------ TOP OF LOOP ------------------", "I:Calling InitializeSecurityContext (A)",
                           "I:clientHandshakeLoop returning true.", "I:Verifying server certificate...",
                           "I:s2_ReceiveBytes...", "N:calledFrom=300", "I:DecryptMessage (2)...",
                           "D:buf_1=SECBUFFER_DATA", "I:Adding decrypted data to dbReceived..."})
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
}

// Forwards one connection to the server, the server's bytes one at a time.
const char* kByteRelay =
    "import socket,sys,threading,time\n"
    "port=int(sys.argv[1])\n"
    "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
    "print(l.getsockname()[1], flush=True)\n"
    "l.settimeout(20); c,a=l.accept()\n"
    "s=socket.create_connection(('127.0.0.1',port))\n"
    "for x in (c,s): x.setsockopt(socket.IPPROTO_TCP,socket.TCP_NODELAY,1)\n"
    "def up():\n"
    "  while True:\n"
    "    d=c.recv(65536)\n"
    "    if not d: break\n"
    "    s.sendall(d)\n"
    "threading.Thread(target=up,daemon=True).start()\n"
    "s.settimeout(20)\n"
    "while True:\n"
    "  d=s.recv(65536)\n"
    "  if not d: break\n"
    "  for i in range(len(d)):\n"
    "    c.sendall(d[i:i+1]); time.sleep(0.0002)\n"
    "c.close()\n";

TEST_F(TlsChannelTest, RecordsCutIntoSingleBytesAreJoinedAgain) {
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    OpensslServer server;
    ASSERT_TRUE(server.start("leaf", {version, "-rev"}));
    zvtest::BackgroundProcess relay;
    ASSERT_TRUE(relay.start({"/usr/bin/python3", "-c", kByteRelay, std::to_string(server.port())}));
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    ASSERT_TRUE(connect(s, "localhost", std::stoi(relay.firstLine()), log, reason)) << log.all();
    sendText(s, "one byte at a time\n", log);
    DataBuffer got;
    ASSERT_TRUE(readUntil(s, got, "\n", log)) << log.all();
    EXPECT_EQ(text(got), "emit a ta etyb eno\n");
  }
}

TEST_F(TlsChannelTest, TlsAfterSocksNamesAndChecksTheTarget) {
  zvtest::CaFileSetting bundle(zvtest::certFile("bundle.pem"));
  zvtest::ProxyDaemon dante;
  ASSERT_TRUE(dante.startDante());
  socks.SocksHostname.setFromUtf8("127.0.0.1");
  socks.SocksPort = static_cast<DWORD>(dante.port());
  for (DWORD version : {4u, 5u}) {
    SCOPED_TRACE(version);
    OpensslServer server;
    // Only a client naming localhost gets the certificate for it (sent without its
    // intermediate, which the trusted bundle supplies).
    ASSERT_TRUE(server.start("otherhost", {"-rev", "-servername", "localhost", "-cert2", zvtest::certFile("leaf.pem"),
                                           "-key2", zvtest::certFile("leaf.key")}));
    socks.SocksVersion = version;
    Socket2 s;
    RecordingLog log;
    DWORD reason = 99;
    ASSERT_TRUE(connect(s, "localhost", server.port(), log, reason)) << log.all();
    EXPECT_TRUE(log.has("I:SSL Server Certificate verified.")) << log.all();
    sendText(s, "via socks\n", log);
    DataBuffer got;
    ASSERT_TRUE(readUntil(s, got, "\n", log)) << log.all();
    EXPECT_EQ(text(got), "skcos aiv\n");
  }
  // The name checked is the target's: a certificate for another name fails.
  OpensslServer server;
  ASSERT_TRUE(server.start("otherhost", {"-rev"}));
  socks.SocksVersion = 5;
  Socket2 s;
  RecordingLog log;
  DWORD reason = 0;
  EXPECT_FALSE(connect(s, "localhost", server.port(), log, reason));
  EXPECT_TRUE(log.has("D:serverName=localhost")) << log.all();
  EXPECT_TRUE(log.has("E:Failed to establish SSL/TLS channel after SOCKS5 connection.")) << log.all();
}

}  // namespace
