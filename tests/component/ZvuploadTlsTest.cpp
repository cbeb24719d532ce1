// zvupload over https:// to nginx with TLS: the upload arrives byte-exact with
// ZORVANE_CA_FILE at the fixture's root, and every bad server certificate is refused
// with a clear reason on standard error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "component/ComponentHost.h"
#include "support/BackgroundProcess.h"
#include "support/LoopbackPort.h"
#include "support/TlsPeers.h"

namespace {

using comtest::shell;
using comtest::shq;

int freePort() { return zvtest::freeLoopbackPort(); }

// nginx over TLS keeping each request body in a file; prints nothing, so the fixture
// waits for its port through a small Python probe.
class TlsNginx {
 public:
  bool start(const std::string& cert) {
    port_ = freePort();
    back_ = freePort();
    const std::string d = dir_.path();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << d << "/error.log info;\n"
         << "pid " << d << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
         << "  log_format body '$request_body_file';\n  access_log " << d << "/access.log body;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n  default_type text/plain;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    ssl_certificate " << zvtest::certFile(cert + "-chain.pem") << ";\n"
         << "    ssl_certificate_key " << zvtest::certFile(cert + ".key") << ";\n"
         << "    client_max_body_size 0;\n    location / {\n      client_body_in_file_only on;\n"
         << "      proxy_pass_request_body off;\n      proxy_set_header Content-Length \"\";\n"
         << "      proxy_pass http://127.0.0.1:" << back_ << ";\n    }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << back_ << ";\n    access_log off;\n"
         << "    location / { return 200 \"stored\\n\"; }\n  }\n}\n";
    std::ofstream(dir_.file("nginx.conf")) << conf.str();
    // The probe line comes once both ports accept.
    const std::string probe =
        "import socket,subprocess,sys,time\n"
        "p=subprocess.Popen(sys.argv[1:])\n"
        "for port in (" + std::to_string(port_) + "," + std::to_string(back_) + "):\n"
        "  for i in range(500):\n"
        "    try: socket.create_connection(('127.0.0.1',port)).close(); break\n"
        "    except OSError: time.sleep(0.02)\n"
        "print('up', flush=True)\n"
        "try: p.wait(120)\n"
        "finally: p.kill()\n";
    return process_.start({"/usr/bin/python3", "-c", probe, "/usr/sbin/nginx", "-e", d + "/error.log", "-p", d,
                           "-c", d + "/nginx.conf"});
  }
  int port() const { return port_; }
  // nginx logs a request after answering it: wait up to waitMs for the line.
  std::string lastBodyFile(int waitMs = 5000) const {
    for (int waited = 0;; waited += 10) {
      std::ifstream in(dir_.file("access.log"));
      std::string line, last;
      while (std::getline(in, line))
        if (!line.empty()) last = line;
      if (!last.empty() || waited >= waitMs) return last;
      usleep(10000);
    }
  }

 private:
  zvtest::TempDir dir_;
  zvtest::BackgroundProcess process_;
  int port_ = 0;
  int back_ = 0;
};

}  // namespace

TEST(ZvuploadTls, HttpsUploadArrivesByteExactAndBadCertificatesAreRefused) {
  zvtest::TempDir files;
  const std::string file = files.file("photo.jpg");
  ASSERT_TRUE(comtest::writeRandomFile(file, 3000000, 21));
  const std::string zv = shq(comtest::zvuploadPath());
  {
    TlsNginx nginx;
    ASSERT_TRUE(nginx.start("leaf"));
    zvtest::ProcessResult r = shell("ZORVANE_CA_FILE=" + shq(zvtest::certFile("root.pem")) + " " + zv +
                                    " --quiet --param a=1 --file pic=" + shq(file) + " https://127.0.0.1:" +
                                    std::to_string(nginx.port()) + "/upload/in 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("stored"), std::string::npos) << r.out;
    // The saved body taken apart by Python, the file compared by SHA-256.
    zvtest::ProcessResult parts = zvtest::runProcess(
        {"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tests/e2e/peers/upload_server.py", "--parts",
         nginx.lastBodyFile()});
    zvtest::ProcessResult sha = zvtest::runProcess({"/usr/bin/sha256sum", file});
    EXPECT_NE(parts.out.find(sha.out.substr(0, 64)), std::string::npos) << parts.out;
  }
  const struct {
    const char* cert;
    const char* reason;
  } cases[] = {{"expired", "CERT_E_EXPIRED"},       {"otherhost", "CERT_E_CN_NO_MATCH"},
               {"clientonly", "CERT_E_WRONG_USAGE"}, {"badsig", "TRUST_E_CERT_SIGNATURE"},
               {"selfsigned", "SSL Server Certificate not verified"}, {"untrusted", "SSL Server Certificate not verified"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    TlsNginx nginx;
    ASSERT_TRUE(nginx.start(c.cert));
    zvtest::ProcessResult r = shell("ZORVANE_CA_FILE=" + shq(zvtest::certFile("root.pem")) + " " + zv +
                                    " --quiet --verbose --param a=1 https://localhost:" +
                                    std::to_string(nginx.port()) + "/upload/refused 2>&1");
    // The exit code for a TLS failure, a plain line, and with --verbose the log's reason.
    EXPECT_EQ(r.exitCode, 35) << r.out;
    EXPECT_NE(r.out.find("the server's certificate could not be verified"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Failed to verify server certificate"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    EXPECT_EQ(nginx.lastBodyFile(200), "");
  }
}

// Servers that accept and fall silent in the handshake (nothing, or a record header and
// nothing more): zvupload --timeout gives up after that time with the timeout's code.
TEST(ZvuploadTls, ASilentHandshakeEndsAtTheTimeout) {
  const char* silent =
      "import socket,sys,time\n"
      "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(1)\n"
      "print(l.getsockname()[1], flush=True)\n"
      "l.settimeout(20); c,a=l.accept(); c.recv(65536)\n"
      "if sys.argv[1]=='header': c.sendall(b'\\x16\\x03\\x03\\x00\\x40')\n"
      "time.sleep(20)\n";
  for (const char* mode : {"silent", "header"}) {
    SCOPED_TRACE(mode);
    zvtest::BackgroundProcess peer;
    ASSERT_TRUE(peer.start({"/usr/bin/python3", "-c", silent, mode}));
    const auto start = std::chrono::steady_clock::now();
    zvtest::ProcessResult r = shell("ZORVANE_CA_FILE=" + shq(zvtest::certFile("root.pem")) + " " +
                                    shq(comtest::zvuploadPath()) + " --quiet --timeout 1500 --param a=1 https://localhost:" +
                                    peer.firstLine() + "/upload 2>&1");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() / 1000.0;
    EXPECT_EQ(r.exitCode, 28) << r.out;
    EXPECT_NE(r.out.find("the TLS handshake timed out after 1500 ms"), std::string::npos) << r.out;
    // Not the 30 s of the socket's default.
    EXPECT_GE(seconds, 1.4) << r.out;
    EXPECT_LT(seconds, 10.0) << r.out;
  }
}

// An answer without a length cut by a TCP close in place of close_notify: the summary
// names it.
TEST(ZvuploadTls, AnAnswerEndedWithoutCloseNotifyIsNamed) {
  const char* server =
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
      "c.sendall(b'HTTP/1.1 200 OK\\r\\nConnection: close\\r\\n\\r\\nhello world')\n"
      "c.close()\n";
  zvtest::BackgroundProcess peer;
  ASSERT_TRUE(peer.start({"/usr/bin/python3", "-c", server, zvtest::certFile("leaf-chain.pem"),
                          zvtest::certFile("leaf.key")}));
  zvtest::ProcessResult r = shell("ZORVANE_CA_FILE=" + shq(zvtest::certFile("root.pem")) + " " +
                                  shq(comtest::zvuploadPath()) + " --quiet --timeout 5000 --param a=1 https://localhost:" +
                                  peer.firstLine() + "/answer 2>&1");
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("closed the TLS connection without close_notify, so the answer may be cut"),
            std::string::npos)
      << r.out;
}
