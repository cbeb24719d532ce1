// The command-line host end to end: zvupload drives the registered control by ProgID
// against the loopback server, and Python checks what arrived, byte for byte.
#include <gtest/gtest.h>

#include "component/ComponentHost.h"

namespace {

// Runs a shell command line and collects its standard output.
zvtest::ProcessResult shell(const std::string& command) { return zvtest::runProcess({"/bin/sh", "-c", command}); }

std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string zv() { return shq(comtest::zvuploadPath()); }

class Zvupload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(comtest::writeRandomFile(small_ = dir_.file("notes.txt"), 1000, 11));
    ASSERT_TRUE(comtest::writeRandomFile(big_ = dir_.file("photo.jpg"), 700000, 12));
  }
  // Python compares each saved file of the report with the original, byte for byte.
  std::string compareSaved(const comtest::LoopbackServer& server) {
    return server.report(
        "[(f['name'], f['filename'], f['content_type'], open(f['saved_as'], 'rb').read() == "
        "open({'notes.txt': '" +
        small_ + "', 'photo.jpg': '" + big_ + "'}[f['filename']], 'rb').read()) for f in r['files']]");
  }
  zvtest::TempDir dir_;
  std::string small_, big_;
};

}  // namespace

TEST_F(Zvupload, UploadsParametersAndFilesAndPrintsTheAnswer) {
  for (const char* road : {"", " --background"}) {
    SCOPED_TRACE(road);
    comtest::LoopbackServer server;
    ASSERT_TRUE(server.start());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/in/box?x=1";
    zvtest::ProcessResult r =
        shell(zv() + road + " --quiet --param title='A caf\xC3\xA9' --param n=2 --file doc=" + shq(small_) +
              " --file pic=" + shq(big_) + " --header 'X-Trace: abc 1' --user alice:s3cr:t --timeout 20000 " + url);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ASSERT_EQ(r.out.compare(0, 4, "200\n"), 0) << r.out;
    EXPECT_NE(r.out.find("received POST /in/box?x=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("param title = A caf\xC3\xA9"), std::string::npos) << r.out;
    EXPECT_EQ(compareSaved(server),
              "[('doc', 'notes.txt', 'text/plain', True), ('pic', 'photo.jpg', 'image/jpeg', True)]");
    EXPECT_EQ(server.report("[(p['name'], p['value']) for p in r['params']]"),
              "[('title', 'A caf\xC3\xA9'), ('n', '2')]");
    // The credentials as Python encodes them, and the extra header as given.
    EXPECT_EQ(server.report("dict((k.lower(), v) for k, v in r['headers'])['authorization'] == 'Basic ' + "
                            "__import__('base64').b64encode(b'alice:s3cr:t').decode()"),
              "True");
    EXPECT_EQ(server.report("dict((k.lower(), v) for k, v in r['headers'])['x-trace']"), "abc 1");
  }
}

TEST_F(Zvupload, DumpRequestWritesTheRequestAndSendsNothing) {
  const std::string out = dir_.file("request.bin");
  // Nothing is sent, so nothing needs to listen at that address.
  zvtest::ProcessResult r = shell(zv() + " --dump-request " + shq(out) + " --param a=1 --file f=" + shq(small_) +
                                  " https://Upload.Example:8443/x");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out, "");
  const std::string check = R"(
import email.parser, email.policy, sys
raw = open(')" + out + R"(', 'rb').read()
head, _, body = raw.partition(b'\r\n\r\n')
lines = head.split(b'\r\n')
msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(b'\r\n'.join(lines[1:]) + b'\r\n\r\n' + body)
parts = list(msg.iter_parts())
print(lines[0].decode(), msg['Host'], int(msg['Content-Length']) == len(body),
      [p.get_param('name', header='content-disposition') for p in parts],
      parts[1].get_payload(decode=True) == open(')" +
                            small_ + R"(', 'rb').read())
)";
  EXPECT_EQ(zvtest::runPython(check).out, "POST /x HTTP/1.1 upload.example:8443 True ['a', 'f'] True\n");
}

TEST_F(Zvupload, FailuresGoToStandardErrorWithANonZeroExit) {
  struct Case {
    std::string args;
    int exitCode;
    const char* message;
  } cases[] = {
      {"--bogus http://127.0.0.1/", 2, "unknown option --bogus"},
      {"ftp://127.0.0.1/", 2, "must begin with http://"},
      {"http://127.0.0.1:99999/", 2, "bad port"},
      {"--param novalue http://127.0.0.1/", 2, "NAME=VALUE"},
      {"--timeout soon http://127.0.0.1/", 2, "milliseconds"},
      {"", 2, "no URL"},
      // A missing file: the control's log says which.
      {"--quiet --file f=" + shq(dir_.file("missing.bin")) + " --dump-request " + shq(dir_.file("x")) +
           " http://127.0.0.1/",
       1, "Failed to get file size information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    zvtest::ProcessResult r = shell(zv() + " " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  // Nothing listens: the connect fails and LastErrorText is printed; stdout stays empty.
  int port = 0;
  {
    comtest::LoopbackServer s;
    ASSERT_TRUE(s.start({"--lifetime", "0.2"}));
    port = s.port();
  }
  zvtest::ProcessResult r = shell(zv() + " --quiet --timeout 3000 http://127.0.0.1:" + std::to_string(port) + "/ 2>" +
                                  shq(dir_.file("err.txt")));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  zvtest::ProcessResult err = shell("cat " + shq(dir_.file("err.txt")));
  EXPECT_NE(err.out.find("Failed to connect to remote host:port"), std::string::npos) << err.out;
}

TEST_F(Zvupload, DrawsAProgressBarOnATerminalAndAnswersCtrlCWithAbort) {
  comtest::LoopbackServer server;
  ASSERT_TRUE(server.start());
  // Python gives the host a terminal for its standard error and reads what it draws.
  const std::string pty = R"(
import os, pty, subprocess, sys
master, slave = pty.openpty()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=slave)
os.close(slave)
drawn = b''
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    drawn += chunk
out = p.stdout.read()
p.wait(timeout=60)
print(p.returncode, out.split(b'\n')[0].decode(), b'] 100%' in drawn, b'\r[' in drawn)
)";
  zvtest::ProcessResult r =
      zvtest::runProcess({"/usr/bin/python3", "-c", pty, comtest::zvuploadPath(), "--file", "pic=" + big_,
                          "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  EXPECT_EQ(r.out, "0 200 True True\n");

  // Ctrl-C while a slow server reads: the host answers abort and exits with 130.
  comtest::LoopbackServer slow;
  ASSERT_TRUE(slow.start({"--slow-ms", "50", "--slow-chunk", "4096"}));
  ASSERT_TRUE(comtest::writeRandomFile(dir_.file("huge.bin"), 8 * 1024 * 1024, 13));
  const std::string interrupt = R"(
import signal, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
time.sleep(2.0)  # well after the host has installed its Ctrl-C handler
p.send_signal(signal.SIGINT)
out, err = p.communicate(timeout=60)
print(p.returncode, out == b'', b'Failed' in err or b'abort' in err.lower())
)";
  r = zvtest::runProcess({"/usr/bin/python3", "-c", interrupt, comtest::zvuploadPath(), "--quiet", "--file",
                          "f=" + dir_.file("huge.bin"), "http://127.0.0.1:" + std::to_string(slow.port()) + "/"});
  EXPECT_EQ(r.out, "130 True True\n");
}

TEST_F(Zvupload, ProxyOptionsSendTheAbsoluteUrlAndProxyCredentialsToTheProxy) {
  comtest::LoopbackServer proxy;  // answers like an HTTP proxy that forwards nothing
  ASSERT_TRUE(proxy.start());
  zvtest::ProcessResult r = shell(zv() + " --quiet --proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                                  " --proxy-user pu:pp --param a=b http://Upload.Example:8080/in");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.compare(0, 4, "200\n"), 0) << r.out;
  EXPECT_EQ(proxy.report("r['target']"), "http://upload.example:8080/in");
  EXPECT_EQ(proxy.report("dict((k.lower(), v) for k, v in r['headers'])['proxy-authorization'] == 'Basic ' + "
                         "__import__('base64').b64encode(b'pu:pp').decode()"),
            "True");
}
