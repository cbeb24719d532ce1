// zvupload over https:// to nginx with TLS: the upload arrives byte-exact with
// ZORVANE_CA_FILE at the fixture's root, and every bad server certificate is refused
// with a clear reason on standard error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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
  // withChain: the server sends the intermediate after its certificate.
  bool start(const std::string& cert, bool withChain = true) {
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
         << "    ssl_certificate " << zvtest::certFile(cert + (withChain ? "-chain.pem" : ".pem")) << ";\n"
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
  // Each refusal exits 60, as curl does with the same trust, and names the log's reason.
  const struct {
    const char* cert;
    bool withChain;
    const char* logReason;
    const char* summary;
    int curlExit;  // curl's: OpenSSL fails the handshake itself on a bad signature
  } cases[] = {
      {"expired", true, "CERT_E_EXPIRED", "it has expired or is not yet valid", 60},
      {"otherhost", true, "CERT_E_CN_NO_MATCH", "it is for another name than localhost", 60},
      {"clientonly", true, "CERT_E_WRONG_USAGE", "it is not for server authentication", 60},
      {"badsig", true, "TRUST_E_CERT_SIGNATURE", "its signature does not verify", 35},
      {"leaf", false, "CERT_E_CHAINING", "its chain is incomplete (an issuer is missing)", 60},
      {"selfsigned", true, "SSL Server Certificate not verified", "it is self-signed or its root is not trusted", 60},
      {"untrusted", true, "SSL Server Certificate not verified", "it is self-signed or its root is not trusted", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    TlsNginx nginx;
    ASSERT_TRUE(nginx.start(c.cert, c.withChain));
    const std::string url = "https://localhost:" + std::to_string(nginx.port()) + "/upload/refused";
    const std::string err = files.file("err.txt");
    zvtest::ProcessResult r = shell("ZORVANE_CA_FILE=" + shq(zvtest::certFile("root.pem")) + " " + zv +
                                    " --quiet --param a=1 " + url + " 2>" + shq(err));
    EXPECT_EQ(r.exitCode, 60);
    // One line without --verbose.
    EXPECT_EQ(shell("cat " + shq(err)).out, "zvupload: cannot connect to localhost port " +
                                                std::to_string(nginx.port()) +
                                                ": the server's certificate could not be verified: " + c.summary + "\n");
    EXPECT_EQ(shell("curl -s --cacert " + shq(zvtest::certFile("root.pem")) + " -F a=1 " + url).exitCode, c.curlExit);
    // With --verbose the log's own reason follows.
    r = shell("ZORVANE_CA_FILE=" + shq(zvtest::certFile("root.pem")) + " " + zv + " --quiet --verbose --param a=1 " +
              url + " 2>&1");
    EXPECT_NE(r.out.find("Failed to verify server certificate"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.logReason), std::string::npos) << r.out;
    EXPECT_EQ(nginx.lastBodyFile(200), "");
  }
}

// --cacert names the CA file for one run; a CA file that cannot be read is refused
// before anything is sent, with 77 as curl gives; a handshake that fails is 35 and an
// answer cut short 18, each beside curl on the same peer.
TEST(ZvuploadTls, CaFileHandshakeAndCutAnswersExitAsCurlDoes) {
  zvtest::TempDir files;
  const std::string zv = shq(comtest::zvuploadPath());
  const std::string root = zvtest::certFile("root.pem");
  TlsNginx nginx;
  ASSERT_TRUE(nginx.start("leaf"));
  const std::string url = "https://localhost:" + std::to_string(nginx.port()) + "/upload/in";
  zvtest::ProcessResult r = shell("env -u ZORVANE_CA_FILE " + zv + " --quiet --cacert " + shq(root) + " --param a=1 " +
                                  url + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("stored"), std::string::npos) << r.out;
  const std::string stored = nginx.lastBodyFile();

  const std::string missing = files.file("missing.pem");
  const std::string folder = files.path();
  const std::string notPem = files.file("notes.txt");
  std::ofstream(notPem) << "not a certificate\n";
  struct Case {
    std::string zvArgs, curlArgs;
    int exitCode;
    std::string summary;
  } cases[] = {
      {"--cacert " + shq(missing) + " " + url, "--cacert " + shq(missing) + " " + url, 77,
       "cannot read the CA file '" + missing + "' (--cacert): No such file or directory"},
      {"--cacert " + shq(folder) + " " + url, "--cacert " + shq(folder) + " " + url, 77,
       "cannot read the CA file '" + folder + "' (--cacert): Is a directory"},
      {"--cacert " + shq(notPem) + " " + url, "--cacert " + shq(notPem) + " " + url, 77,
       "cannot use the CA file '" + notPem + "' (--cacert): it holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zvArgs);
    r = shell(zv + " --quiet --param a=1 " + c.zvArgs + " 2>&1");
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, "zvupload: " + c.summary + "\n");
    EXPECT_EQ(shell("curl -s -F a=1 " + c.curlArgs + " >/dev/null 2>&1").exitCode, c.exitCode);
  }
  // The variable itself naming a file that is not there: never passed over.
  r = shell("ZORVANE_CA_FILE=" + shq(missing) + " " + zv + " --quiet --param a=1 " + url + " 2>&1");
  EXPECT_EQ(r.exitCode, 77);
  EXPECT_EQ(r.out, "zvupload: cannot read the CA file '" + missing + "' (ZORVANE_CA_FILE): No such file or directory\n");
  EXPECT_EQ(nginx.lastBodyFile(200), stored) << "the server was reached";

  // A server that answers the handshake in plain HTTP; one that cuts its answer short.
  const std::string peer = std::string(ZV_SOURCE_DIR) + "/tests/e2e/peers/cut_answer_server.py";
  zvtest::BackgroundProcess plain, cutLength, cutClose;
  ASSERT_TRUE(plain.start({"/usr/bin/python3", peer, "nottls"}));
  ASSERT_TRUE(cutLength.start(
      {"/usr/bin/python3", peer, "tlslength", zvtest::certFile("leaf-chain.pem"), zvtest::certFile("leaf.key")}));
  ASSERT_TRUE(cutClose.start(
      {"/usr/bin/python3", peer, "tls", zvtest::certFile("leaf-chain.pem"), zvtest::certFile("leaf.key")}));
  struct Peer {
    std::string port;
    int exitCode;
    bool curlAgrees;  // this curl takes a TLS close without close_notify as the end of the body
  } peers[] = {{plain.firstLine(), 35, true}, {cutLength.firstLine(), 18, true}, {cutClose.firstLine(), 18, false}};
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.port);
    const std::string at = "https://localhost:" + p.port + "/";
    r = shell(zv + " --quiet --cacert " + shq(root) + " --param a=1 " + at + " 2>&1 >/dev/null");
    EXPECT_EQ(r.exitCode, p.exitCode) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    if (p.curlAgrees) {
      EXPECT_EQ(shell("curl -s --cacert " + shq(root) + " -F a=1 " + at + " >/dev/null 2>&1").exitCode, p.exitCode);
    }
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
  zvtest::BackgroundProcess peer;
  ASSERT_TRUE(peer.start({"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tests/e2e/peers/tls_answer_server.py",
                          zvtest::certFile("leaf-chain.pem"), zvtest::certFile("leaf.key"), "no-close-notify"}));
  zvtest::ProcessResult r = shell("ZORVANE_CA_FILE=" + shq(zvtest::certFile("root.pem")) + " " +
                                  shq(comtest::zvuploadPath()) + " --quiet --timeout 5000 --param a=1 https://localhost:" +
                                  peer.firstLine() + "/answer 2>&1");
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("closed the TLS connection without close_notify, so the answer may be cut"),
            std::string::npos)
      << r.out;
}
