// Uploads over TLS to nginx: a 1 GiB file arrives byte-exact with the server's chain and
// name verified against the fixture's root, and a server whose certificate fails the
// check gets no request at all. Through tinyproxy https goes in a CONNECT tunnel.
#include <gtest/gtest.h>

#include <string>

#include "e2e/E2ePeers.h"
#include "e2e/ReceiverPeers.h"
#include "support/TlsPeers.h"

namespace {

using e2e::Engine;
using e2e::partsOfBodyFile;
using e2e::Record;

TEST(UploadTlsE2E, GigabyteUploadOverTlsArrivesByteExact) {
  zvtest::CaFileSetting ca(zvtest::certFile("root.pem"));
  e2e::NginxServer nginx;
  ASSERT_TRUE(nginx.startTls(zvtest::certFile("leaf-chain.pem"), zvtest::certFile("leaf.key")));
  zvtest::TempDir files;
  e2e::makeFile(files.file("huge.bin"), 1LL << 30, 7);
  const std::string sha = e2e::sha256OfFile(files.file("huge.bin"));

  Engine engine;
  engine.target("127.0.0.1", nginx.port(), "/upload/tls");
  engine.put_Ssl(1);
  engine.AddParam(Engine::x("title"), Engine::x("over tls"));
  engine.AddFileReference(Engine::x("archive"), Engine::x(files.file("huge.bin")));
  ASSERT_TRUE(engine.BlockingUpload(nullptr)) << engine.logText();
  EXPECT_EQ(engine.ResponseStatus, 200u);
  EXPECT_EQ(engine.body(), "stored\n");
  EXPECT_EQ(engine.NumBytesSent, engine.TotalUploadSize);
  const std::vector<Record::Part> parts = partsOfBodyFile(nginx.lastBodyFile());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].data, "over tls");
  EXPECT_EQ(parts[1].filename, "huge.bin");
  EXPECT_EQ(parts[1].size, 1LL << 30);
  EXPECT_EQ(parts[1].sha256, sha);
}

TEST(UploadTlsE2E, ABadServerCertificateFailsTheUploadBeforeAnyRequest) {
  zvtest::CaFileSetting ca(zvtest::certFile("root.pem"));
  for (const char* cert : {"expired", "selfsigned", "otherhost"}) {
    SCOPED_TRACE(cert);
    e2e::NginxServer nginx;
    ASSERT_TRUE(nginx.startTls(zvtest::certFile(std::string(cert) + "-chain.pem"),
                            zvtest::certFile(std::string(cert) + ".key")));
    Engine engine;
    engine.target("localhost", nginx.port(), "/upload/refused");
    engine.put_Ssl(1);
    engine.AddParam(Engine::x("a"), Engine::x("b"));
    EXPECT_FALSE(engine.BlockingUpload(nullptr));
    const std::string log = engine.logText();
    EXPECT_NE(log.find("Failed to verify server certificate"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to connect to remote host"), std::string::npos) << log;
    EXPECT_EQ(nginx.lastBodyFile(200), "");
  }
}

// Answers one upload over TLS in the way its last argument names.
const std::string kTlsAnswerServer = std::string(ZV_SOURCE_DIR) + "/tests/e2e/peers/tls_answer_server.py";

TEST(UploadTlsE2E, ChunkedAndUnframedAnswersOverTlsAreReadWhole) {
  zvtest::CaFileSetting ca(zvtest::certFile("root.pem"));
  for (const char* mode : {"chunked", "to-close"}) {
    SCOPED_TRACE(mode);
    zvtest::BackgroundProcess server;
    ASSERT_TRUE(server.start({"/usr/bin/python3", kTlsAnswerServer, zvtest::certFile("leaf-chain.pem"),
                              zvtest::certFile("leaf.key"), mode}));
    Engine engine;
    engine.target("localhost", std::stoi(server.firstLine()), "/answer");
    engine.put_Ssl(1);
    engine.AddParam(Engine::x("a"), Engine::x("b"));
    ASSERT_TRUE(engine.BlockingUpload(nullptr)) << engine.logText();
    EXPECT_EQ(engine.ResponseStatus, 200u);
    EXPECT_EQ(engine.body(), "hello world");
  }
}

// An answer without a length ends only with the server's close_notify; a TCP close or a
// reset in its place may have cut the body, so the upload fails.
TEST(UploadTlsE2E, AnUnframedAnswerCutWithoutCloseNotifyFails) {
  zvtest::CaFileSetting ca(zvtest::certFile("root.pem"));
  for (const char* mode : {"no-close-notify", "reset"}) {
    SCOPED_TRACE(mode);
    zvtest::BackgroundProcess server;
    ASSERT_TRUE(server.start({"/usr/bin/python3", kTlsAnswerServer, zvtest::certFile("leaf-chain.pem"),
                              zvtest::certFile("leaf.key"), mode}));
    Engine engine;
    engine.target("localhost", std::stoi(server.firstLine()), "/answer");
    engine.put_Ssl(1);
    engine.AddParam(Engine::x("a"), Engine::x("b"));
    EXPECT_FALSE(engine.BlockingUpload(nullptr));
    const std::string log = engine.logText();
    EXPECT_NE(log.find("Failed to read response data"), std::string::npos) << log;
    EXPECT_NE(log.find("The server closed the TLS connection without close_notify, so the answer may be cut"),
              std::string::npos)
        << log;
  }
}

// https through tinyproxy (Basic login): a CONNECT tunnel to the server, the TLS session
// with the server itself, its certificate checked for its own name (the proxy is
// 127.0.0.1, the server localhost), and the request in origin form without the proxy's
// credentials.
TEST(UploadTlsE2E, HttpsThroughAProxyTunnelsToTheServer) {
  zvtest::CaFileSetting ca(zvtest::certFile("root.pem"));
  e2e::TinyProxy proxy;
  ASSERT_TRUE(proxy.start("uploader", "s3cret"));
  zvtest::TempDir files;
  e2e::makeFile(files.file("data.bin"), 3000000, 11);
  const std::string sha = e2e::sha256OfFile(files.file("data.bin"));
  const std::string sink = std::string(ZV_SOURCE_DIR) + "/tests/e2e/peers/tls_sink.py";
  const struct {
    const char* name;
    const char* cert;
    const char* password;
    const char* error;
  } cases[] = {{"tunnelled", "leaf", "s3cret", nullptr},
               {"bad certificate", "otherhost", "s3cret", "Failed to verify server certificate"},
               {"wrong proxy password", "leaf", "wrong", "Proxy refused the CONNECT request"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zvtest::TempDir out;
    zvtest::BackgroundProcess server;
    ASSERT_TRUE(server.start({"/usr/bin/python3", sink, zvtest::certFile(std::string(c.cert) + "-chain.pem"),
                              zvtest::certFile(std::string(c.cert) + ".key"), out.path()}));
    const std::string port = server.firstLine();
    Engine engine;
    engine.target("localhost", std::stoi(port), "/upload/tunnel");
    engine.viaProxy(proxy.port(), "uploader", c.password);
    engine.put_Ssl(1);
    engine.AddParam(Engine::x("title"), Engine::x("through the tunnel"));
    engine.AddFileReference(Engine::x("data"), Engine::x(files.file("data.bin")));
    const bool ok = engine.BlockingUpload(nullptr);
    const std::string log = engine.logText();
    EXPECT_NE(proxy.log().find("CONNECT localhost:" + port), std::string::npos) << proxy.log();
    if (c.error != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_NE(log.find(c.error), std::string::npos) << log;
      EXPECT_NE(log.find("Failed to connect to remote host"), std::string::npos) << log;
      EXPECT_EQ(e2e::readFile(out.file("head.txt")), "");
      continue;
    }
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(engine.ResponseStatus, 200u);
    EXPECT_EQ(engine.body(), "stored\n");
    ASSERT_EQ(server.finish(10000), 0) << server.output();
    const std::string head = e2e::readFile(out.file("head.txt"));
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /upload/tunnel HTTP/1.1") << head;
    EXPECT_NE(head.find("\r\nHost: localhost:" + port + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
    const std::vector<Record::Part> parts = partsOfBodyFile(out.file("body.bin"));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].data, "through the tunnel");
    EXPECT_EQ(parts[1].filename, "data.bin");
    EXPECT_EQ(parts[1].size, 3000000);
    EXPECT_EQ(parts[1].sha256, sha);
  }
}

}  // namespace
