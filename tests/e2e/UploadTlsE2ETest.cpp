// Uploads over TLS to nginx: a 1 GiB file arrives byte-exact with the server's chain and
// name verified against the fixture's root, and a server whose certificate fails the
// check gets no request at all. Through tinyproxy https goes in a CONNECT tunnel.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "e2e/E2ePeers.h"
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

// Answers one upload over TLS (Python's ssl module) in the way argv[3] names, then ends
// the session with close_notify, or without it ("no-close-notify", "reset").
const char* kTlsAnswerServer =
    "import socket,ssl,sys\n"
    "ctx=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[1],sys.argv[2])\n"
    "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
    "print(l.getsockname()[1], flush=True)\n"
    "l.settimeout(20); raw,a=l.accept(); raw.settimeout(20)\n"
    "c=ctx.wrap_socket(raw, server_side=True)\n"
    "buf=b''\n"
    "while b'\\r\\n\\r\\n' not in buf: buf+=c.recv(65536)\n"
    "head,_,body=buf.partition(b'\\r\\n\\r\\n')\n"
    "n=int([l.split(b':')[1] for l in head.split(b'\\r\\n') if l.lower().startswith(b'content-length:')][0])\n"
    "while len(body)<n: body+=c.recv(65536)\n"
    "if sys.argv[3]=='chunked':\n"
    "  c.sendall(b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nhello\\r\\n6\\r\\n world\\r\\n0\\r\\n\\r\\n')\n"
    "else:\n"
    "  c.sendall(b'HTTP/1.1 200 OK\\r\\nConnection: close\\r\\n\\r\\nhello world')\n"
    "if sys.argv[3]=='reset':\n"
    "  c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\\x01\\0\\0\\0\\0\\0\\0\\0'); c.close()\n"
    "elif sys.argv[3]=='no-close-notify':\n"
    "  c.close()\n"
    "else:\n"
    "  c.unwrap().close()\n";

TEST(UploadTlsE2E, ChunkedAndUnframedAnswersOverTlsAreReadWhole) {
  zvtest::CaFileSetting ca(zvtest::certFile("root.pem"));
  for (const char* mode : {"chunked", "to-close"}) {
    SCOPED_TRACE(mode);
    zvtest::BackgroundProcess server;
    ASSERT_TRUE(server.start({"/usr/bin/python3", "-c", kTlsAnswerServer, zvtest::certFile("leaf-chain.pem"),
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
    ASSERT_TRUE(server.start({"/usr/bin/python3", "-c", kTlsAnswerServer, zvtest::certFile("leaf-chain.pem"),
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

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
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
      EXPECT_EQ(fileText(out.file("head.txt")), "");
      continue;
    }
    ASSERT_TRUE(ok) << log;
    EXPECT_EQ(engine.ResponseStatus, 200u);
    EXPECT_EQ(engine.body(), "stored\n");
    ASSERT_EQ(server.finish(10000), 0) << server.output();
    const std::string head = fileText(out.file("head.txt"));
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
