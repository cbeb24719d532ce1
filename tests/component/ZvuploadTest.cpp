// The command-line host end to end: zvupload drives the registered control by ProgID
// against the loopback server, and Python checks what arrived, byte for byte.
#include <gtest/gtest.h>

#include <fstream>

#include "component/ComponentHost.h"

namespace {

using comtest::shell;
using comtest::shq;

std::string zv() { return shq(comtest::zvuploadPath()); }

// GoogleTest builds a new fixture object for each test, so the directory, the two files and
// anything a test adds to the directory are not shared between tests.
class Zvupload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is assigned to the member inside the call, so small_ is set even if the write
    // fails. A failed ASSERT here makes GoogleTest skip the test body.
    ASSERT_TRUE(comtest::writeRandomFile(small_ = dir_.file("notes.txt"), 1000, 11));
    ASSERT_TRUE(comtest::writeRandomFile(big_ = dir_.file("photo.jpg"), 700000, 12));
  }
  // Python compares each saved file of the report with the original, byte for byte.
  std::string compareSaved(const comtest::LoopbackServer& server) {
    // The two paths are pasted into single-quoted Python literals, so they must contain no quote
    // or backslash. The file name the server reports is the key that finds the original:
    // 'photo.jpg' leads to big_. The result is Python's printed list, one tuple for each file,
    // ending in True when the bytes agree.
    return server.report(
        "[(f['name'], f['filename'], f['content_type'], open(f['saved_as'], 'rb').read() == "
        "open({'notes.txt': '" +
        small_ + "', 'photo.jpg': '" + big_ + "'}[f['filename']], 'rb').read()) for f in r['files']]");
  }
  zvtest::TempDir dir_;
  // Full paths, set in SetUp. Their last parts, notes.txt and photo.jpg, matter: compareSaved
  // looks files up by them, and the first test expects text/plain and image/jpeg for them.
  std::string small_, big_;
};

}  // namespace

TEST_F(Zvupload, UploadsParametersAndFilesAndPrintsTheAnswer) {
  // The option carries its own leading space so that it can be appended directly to the command;
  // the empty string is the run without it.
  for (const char* road : {"", " --background"}) {
    SCOPED_TRACE(road);
    comtest::LoopbackServer server;
    ASSERT_TRUE(server.start());
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/in/box?x=1";
    // Bytes C3 A9 are the UTF-8 form of é. A hex escape in C++ takes in every hex digit that
    // follows, so the character after \xA9 must not be one; here it is a quote. The password holds
    // a second colon, which has to survive to the Authorization check below.
    zvtest::ProcessResult r =
        shell(zv() + road + " --quiet --param title='A caf\xC3\xA9' --param n=2 --file doc=" + shq(small_) +
              " --file pic=" + shq(big_) + " --header 'X-Trace: abc 1' --user alice:s3cr:t --timeout 20000 " + url);
    // ASSERT leaves the whole test, not just this round of the loop, because the report checks
    // below mean nothing if the upload failed.
    ASSERT_EQ(r.exitCode, 0) << r.out;
    // Standard output starts with the status on a line of its own and the server's answer follows,
    // so only the first four characters are compared here.
    ASSERT_EQ(r.out.compare(0, 4, "200\n"), 0) << r.out;
    EXPECT_NE(r.out.find("received POST /in/box?x=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("param title = A caf\xC3\xA9"), std::string::npos) << r.out;
    EXPECT_EQ(compareSaved(server),
              "[('doc', 'notes.txt', 'text/plain', True), ('pic', 'photo.jpg', 'image/jpeg', True)]");
    // The parameters are compared as an ordered list: title was given before n and must arrive
    // that way.
    EXPECT_EQ(server.report("[(p['name'], p['value']) for p in r['params']]"),
              "[('title', 'A caf\xC3\xA9'), ('n', '2')]");
    // The credentials as Python encodes them, and the extra header as given.
    EXPECT_EQ(server.report("dict((k.lower(), v) for k, v in r['headers'])['authorization'] == 'Basic ' + "
                            "__import__('base64').b64encode(b'alice:s3cr:t').decode()"),
              "True");
    // The field names are lowercased before the lookup because HTTP treats them without regard to
    // case, so the key here must be in lower case as well.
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
  // The script cuts the dump at the first blank line. The request line is taken off before
  // parsing, since the email parser understands only header fields and a MIME body, and the rest
  // is joined again so that iter_parts can split the multipart body. Content-Length is compared
  // with the bytes actually present after the blank line.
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
  // The host is expected in lower case although the URL has Upload.Example, and port 8443 stays in
  // the Host field. The parts come in command-line order, so parts[1] in the script is the file.
  EXPECT_EQ(zvtest::runPython(check).out, "POST /x HTTP/1.1 upload.example:8443 True ['a', 'f'] True\n");
}

// Usage errors exit 2, a malformed URL 3, a URL of another kind 1 (curl's "protocol not
// supported"); each is one line and the pointer to the help.
TEST_F(Zvupload, UsageErrorsAreOneLineAndAPointerToTheHelp) {
  // args goes into the shell command as it stands, so a value with spaces or brackets brings its
  // own quotes. message may appear anywhere in the output, and the fixed start and end are checked
  // separately in the loop.
  struct Case {
    std::string args;
    int exitCode;
    const char* message;
  } cases[] = {
      {"--bogus http://127.0.0.1/", 2, "unknown option --bogus"},
      {"ftp://127.0.0.1/", 1, "must begin with http:// or https://"},
      {"http://127.0.0.1:99999/", 3, "bad port in URL"},
      {"'http://a b/'", 3, "malformed URL"},
      {"'http://[::1]:8080/'", 1, "IPv6 addresses are not supported"},
      {"'http://[v1.x]/'", 1, "IPv6 addresses are not supported"},
      {"http:///nohost", 3, "no host name in URL"},
      {"--param novalue http://127.0.0.1/", 2, "NAME=VALUE"},
      {"--timeout soon http://127.0.0.1/", 2, "milliseconds"},
      {"--timeout=soon http://127.0.0.1/", 2, "milliseconds"},
      // The range the README gives for the control's ChunkSize.
      {"--chunk-size 0 http://127.0.0.1/", 2, "expected a size from 300 to 3000000 after --chunk-size, got '0'"},
      {"--chunk-size 299 http://127.0.0.1/", 2, "expected a size from 300 to 3000000 after --chunk-size, got '299'"},
      {"--chunk-size=3000001 http://127.0.0.1/", 2, "expected a size from 300 to 3000000"},
      {"--cacert= https://127.0.0.1/", 2, "empty file name after --cacert"},
      {"--quiet=yes http://127.0.0.1/", 2, "takes no value"},
      {"--file", 2, "missing value after --file"},
      {"", 2, "no URL given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The order of the redirections matters: standard error is first joined to the captured
    // output, then standard output alone is discarded. The other way round, both would be lost.
    zvtest::ProcessResult r = shell(zv() + " " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_EQ(r.out.find("zvupload: "), 0u) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    // Everything after the first line break must be the pointer to the help, which also proves
    // that the message is a single line. Without any line break, npos + 1 wraps to 0, the whole
    // output is compared, and the check fails.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "Try 'zvupload --help'.\n");
  }
}

TEST_F(Zvupload, HelpAndVersionGoToStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    // Standard error is thrown away, so text found below can only have come from standard output.
    zvtest::ProcessResult r = shell(zv() + " " + flag + " 2>/dev/null");
    EXPECT_EQ(r.exitCode, 0);
    for (const char* part : {"usage: zvupload [options] URL", "--chunk-size N", "-f, --fail", "-v, --verbose",
                             "0 = no limit", "--option=value", "exit codes:", "   3  malformed URL",
                             "  18  the answer was cut short", "  22  HTTP status 400 or above",
                             "  26  a file cannot be read", "  35  the TLS handshake failed",
                             "  52  the server closed", "  60  the server's certificate could not be verified",
                             "  77  the CA file", "  130 interrupted", "--cacert FILE", "ZORVANE_CA_FILE",
                             "Without --fail an HTTP error status still exits 0"})
      EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  // The control's version is the component's version text.
  zvtest::ProcessResult r = shell(zv() + " --version");
  EXPECT_EQ(r.exitCode, 0);
  // Both versions are compared in full, so a change to the host's 1.1 or the control's 1.3.3 needs
  // a change here.
  EXPECT_EQ(r.out, "zvupload 1.1\nZorvane.Upload.1 1.3.3\n");
}

// What the request line, the host and the credentials become for each URL, as Python's
// parser reads the dumped request.
TEST_F(Zvupload, UrlsAreReadAsRfc3986SaysAndSentEncoded) {
  // The cases fix several rules. An empty path becomes /, and the fragment #part is not sent.
  // Existing escapes such as %41%2f stay as written, while a lone % becomes %25, so %20b% turns
  // into %20b%25. Credentials in the URL are decoded, us%40er:pa%3Ass giving us@er:pa:ss, and
  // --user wins over them.
  struct Case {
    std::string args;
    const char* requestLine;
    const char* host;
    const char* credentials;  // what the Authorization field decodes to, "-" without one
  } cases[] = {
      {"'HTTP://Upload.Example:8080?q=1'", "POST /?q=1 HTTP/1.1", "upload.example:8080", "-"},
      {"'https://h/a b/caf\xC3\xA9?x=\xC3\xBC y&z=1#part'", "POST /a%20b/caf%C3%A9?x=%C3%BC%20y&z=1 HTTP/1.1", "h", "-"},
      {"'http://h/%41%2f?a=%20b%'", "POST /%41%2f?a=%20b%25 HTTP/1.1", "h", "-"},
      {"'http://us%40er:pa%3Ass@h:81/in'", "POST /in HTTP/1.1", "h:81", "us@er:pa:ss"},
      {"--user=alice:s3 'http://us:pw@h/'", "POST / HTTP/1.1", "h", "alice:s3"},
      {"http://h", "POST / HTTP/1.1", "h", "-"},
  };
  // All cases write to this one file, and it is read back after each run. The ASSERT on the exit
  // code keeps a failed run from being judged by the request of the case before it.
  const std::string out = dir_.file("request.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    zvtest::ProcessResult r =
        shell(zv() + " --dump-request=" + shq(out) + " --param=a=1 --timeout=5000 " + c.args + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string check = R"(
import base64, email.parser, email.policy
raw = open(')" + out + R"(', 'rb').read()
head = raw.partition(b'\r\n\r\n')[0].split(b'\r\n')
msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(b'\r\n'.join(head[1:]) + b'\r\n\r\n')
auth = msg['Authorization']
print(head[0].decode())
print(msg['Host'])
print(base64.b64decode(auth.split()[1]).decode() if auth else '-')
)";
    // The script prints three lines, so a mismatch shows at once whether the request line, the
    // host or the credentials differ.
    EXPECT_EQ(zvtest::runPython(check).out,
              std::string(c.requestLine) + "\n" + c.host + "\n" + c.credentials + "\n");
  }
}

TEST_F(Zvupload, FilesAreCheckedBeforeAnythingIsSent) {
  ASSERT_EQ(shell("mkdir " + shq(dir_.file("folder"))).exitCode, 0);
  // errnoName is pasted after "errno." in a Python expression, so it must be the name of a
  // constant in that module.
  struct Case {
    std::string path;
    const char* errnoName;
  } cases[] = {{dir_.file("missing.bin"), "ENOENT"}, {dir_.file("folder"), "EISDIR"},
               {small_ + "/inside", "ENOTDIR"}};
  // A port that takes connections: nothing may reach it.
  comtest::LoopbackServer server;
  ASSERT_TRUE(server.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The expected reason comes from the running system through Python, not from a fixed text. The
    // line break that print adds also serves as the end of the expected message.
    const std::string reason =
        zvtest::runPython(std::string("import errno, os; print(os.strerror(errno.") + c.errnoName + "))").out;
    // The readable file comes first and the bad one second, so a host that sent the first file
    // before looking at the second would reach the server.
    zvtest::ProcessResult r = shell(zv() + " --quiet --file a=" + shq(small_) + " --file b=" + shq(c.path) +
                                    " http://127.0.0.1:" + std::to_string(server.port()) + "/ 2>&1");
    EXPECT_EQ(r.exitCode, 26) << r.out;
    EXPECT_EQ(r.out, "zvupload: cannot read file '" + c.path + "' (--file b): " + reason) << r.out;
  }
  // Asked once after the loop, this covers all three runs: a single request that got through would
  // leave a report.
  EXPECT_EQ(server.report("len(r['files'])", 300), "<no report>") << "the server was reached";

  // --dump-request names the system's reason for a file it cannot write.
  zvtest::ProcessResult r =
      shell(zv() + " --dump-request " + shq(dir_.file("no/such/dir/x")) + " http://127.0.0.1/ 2>&1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "zvupload: cannot create " + dir_.file("no/such/dir/x") + ": No such file or directory\n");
}

// The same failure against the same peer: zvupload exits with curl's code.
TEST_F(Zvupload, ExitCodesAreCurlsOnTheSameFailure) {
  comtest::LoopbackServer server;
  ASSERT_TRUE(server.start());
  zvtest::BackgroundProcess cut;
  // The peer has to be running before the table is built, because its port, read with firstLine(),
  // becomes part of the arguments and of the expected message.
  ASSERT_TRUE(cut.start({"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tests/e2e/peers/cut_answer_server.py",
                         "length"}));
  const std::string live = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string missing = dir_.file("missing.bin");
  // zvArgs and curlArgs describe the same request in two notations: --param a=b is curl's -F a=b,
  // and --file f=PATH is curl's -F f=@PATH. A new case needs both, or the comparison is not of the
  // same failure.
  struct Case {
    std::string zvArgs, curlArgs;
    int exitCode;
    std::string summary;
  } cases[] = {
      {"--param a=b http://127.0.0.1:99999/", "-F a=b http://127.0.0.1:99999/", 3, "bad port in URL"},
      {"--param a=b http://h:abc/", "-F a=b http://h:abc/", 3, "malformed URL"},
      {"--param a=b 'http://[::1'", "-F a=b 'http://[::1'", 3, "malformed URL"},
      {"--param a=b 'http://a b/'", "-F a=b 'http://a b/'", 3, "malformed URL"},
      {"--param a=b http://", "-F a=b http://", 3, "no host name in URL"},
      {"--file f=" + shq(missing) + " " + live, "-F f=@" + shq(missing) + " " + live, 26,
       "cannot read file '" + missing + "' (--file f)"},
      {"--param a=b http://127.0.0.1:" + cut.firstLine() + "/", "-F a=b http://127.0.0.1:" + cut.firstLine() + "/", 18,
       "the answer from 127.0.0.1:" + cut.firstLine() + " ended before its Content-Length of 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zvArgs);
    zvtest::ProcessResult r = shell(zv() + " --quiet " + c.zvArgs + " 2>&1 >/dev/null");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_EQ(r.out.find("zvupload: " + c.summary), 0u) << r.out;
    // The number in the table is held against the installed curl too, so it cannot drift from what
    // curl does. Each peer is therefore contacted twice for a case, first by zvupload and then by
    // curl.
    EXPECT_EQ(shell("curl -s " + c.curlArgs + " >/dev/null 2>&1").exitCode, c.exitCode) << "curl " << c.curlArgs;
  }
  EXPECT_EQ(server.report("len(r['files'])", 300), "<no report>") << "the server was reached";
}

TEST_F(Zvupload, FailuresGiveOneLineInPlainWordsAndCurlsExitCodes) {
  // A port nothing listens on, a server that never answers, one that closes at once.
  int closedPort = 0;
  {
    // The server object exists only to obtain a port number that was free a moment ago. It goes
    // out of scope before the number is used, and the cases need nothing else to take that port in
    // the meantime.
    comtest::LoopbackServer s;
    ASSERT_TRUE(s.start({"--lifetime", "0.2"}));
    closedPort = s.port();
  }
  zvtest::BackgroundProcess silent, closing;
  // This peer accepts one connection and reads until the client closes, never writing a byte. It
  // serves a single case, since a second connection would not be accepted.
  ASSERT_TRUE(silent.startPython(
      "import socket, time\n"
      "l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(4)\n"
      "print(l.getsockname()[1], flush=True)\n"
      "c, _ = l.accept()\n"
      "while c.recv(65536): pass\n"));
  ASSERT_TRUE(closing.start({"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tests/e2e/peers/early_answer_server.py",
                             "--silent", "--after", "0"}));
  // A listener whose accept queue is full: a further connect is never answered.
  zvtest::BackgroundProcess full;
  // With a backlog of 0, four connects that are never accepted fill the queue. The port is printed
  // only after a pause, so firstLine() cannot return before the queue is full. The list keeps the
  // sockets referenced, as Python would otherwise close them, and the last sleep limits how long
  // the listener stays: the case using it must run within 30 seconds.
  ASSERT_TRUE(full.startPython(
      "import socket, time\n"
      "l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(0)\n"
      "port = l.getsockname()[1]; fill = []\n"
      "for i in range(4):\n"
      "    c = socket.socket(); c.setblocking(False)\n"
      "    try: c.connect(('127.0.0.1', port))\n"
      "    except BlockingIOError: pass\n"
      "    fill.append(c)\n"
      "time.sleep(0.3)\n"
      "print(port, flush=True)\n"
      "time.sleep(30)\n"));
  const std::string closed = std::to_string(closedPort);
  // Here summary is the complete message, compared up to its line break, so any extra word or
  // second line fails. The .invalid domain is reserved and never resolves, which keeps that case
  // independent of the network.
  struct Case {
    std::string args;
    int exitCode;
    std::string summary;
  } cases[] = {
      {"http://127.0.0.1:" + closed + "/", 7, "cannot connect to 127.0.0.1 port " + closed + ": connection refused"},
      {"--proxy 127.0.0.1:" + closed + " http://upload.example/", 7,
       "cannot connect to proxy 127.0.0.1:" + closed + ": connection refused"},
      {"http://no-such-host.invalid/", 6, "cannot resolve host no-such-host.invalid"},
      {"--timeout 1000 http://127.0.0.1:" + full.firstLine() + "/", 28,
       "cannot connect to 127.0.0.1 port " + full.firstLine() + ": no answer within 1000 ms"},
      {"--timeout 1000 http://127.0.0.1:" + silent.firstLine() + "/", 28,
       "no answer from 127.0.0.1:" + silent.firstLine() + " within 1000 ms"},
      {"--file f=" + shq(big_) + " http://127.0.0.1:" + closing.firstLine() + "/", 52,
       "the server at 127.0.0.1:" + closing.firstLine() + " closed the connection without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string err = dir_.file("err.txt");
    // Standard error goes to a file so that the two streams can be checked apart: a failure must
    // leave standard output empty.
    zvtest::ProcessResult r = shell(zv() + " --quiet " + c.args + " 2>" + shq(err));
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(shell("cat " + shq(err)).out, "zvupload: " + c.summary + "\n");
  }
  // --verbose adds the control's log, with LF line ends only.
  zvtest::ProcessResult r = shell(zv() + " --quiet -v http://127.0.0.1:" + closed + "/ 2>&1");
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out.find("zvupload: cannot connect to 127.0.0.1 port " + closed), 0u) << r.out;
  EXPECT_NE(r.out.find("\n    Failed to connect to remote host:port\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WSAECONNREFUSED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(Zvupload, AServerThatRefusesEarlyHasItsAnswerPrinted) {
  zvtest::BackgroundProcess limited;
  ASSERT_TRUE(limited.start({"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tests/e2e/peers/early_answer_server.py"}));
  // The peer refuses after 65536 bytes, and 16 MiB is 256 times that, so the answer comes while
  // most of the file is still unsent.
  ASSERT_TRUE(comtest::writeRandomFile(dir_.file("huge.bin"), 16 * 1024 * 1024, 14));
  for (const char* road : {"", " --background"}) {
    for (const char* fail : {"", " --fail"}) {
      SCOPED_TRACE(std::string(road) + fail);
      const std::string err = dir_.file("err.txt");
      zvtest::ProcessResult r = shell(zv() + road + fail + " --quiet --file f=" + shq(dir_.file("huge.bin")) +
                                      " http://127.0.0.1:" + limited.firstLine() + "/ 2>" + shq(err));
      // *fail reads the first character: the empty string gives the terminator, which is false, so
      // 1 is expected; " --fail" starts with a space, which is true, so 22 is expected.
      EXPECT_EQ(r.exitCode, *fail ? 22 : 1);
      // The status and the server's text are printed even though the upload failed, with and
      // without --fail; the complaint itself goes to standard error.
      EXPECT_EQ(r.out, "413\nrefused after 65536 bytes\n");
      EXPECT_EQ(shell("cat " + shq(err)).out, "zvupload: the server answered 413 before the upload was complete\n");
    }
  }
  // An error status of a completed upload exits 0, or 22 with --fail, as curl does.
  comtest::LoopbackServer server;
  ASSERT_TRUE(server.start({"--status", "404"}));
  const std::string url = " http://127.0.0.1:" + std::to_string(server.port()) + "/";
  zvtest::ProcessResult plain = shell(zv() + " --quiet --param a=b" + url + " 2>&1");
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out.compare(0, 4, "404\n"), 0) << plain.out;
  // --verbose shows the control's log on success too.
  zvtest::ProcessResult verbose = shell(zv() + " --quiet -v --param a=b" + url + " 2>&1 >/dev/null");
  EXPECT_EQ(verbose.exitCode, 0);
  // Position 0 means that the log is the first thing on standard error: an error status without
  // --fail produces no message line ahead of it.
  EXPECT_EQ(verbose.out.find("ZorvaneLog:\n  BlockingUpload:\n"), 0u) << verbose.out;
  EXPECT_NE(verbose.out.find("\n    Success.\n"), std::string::npos) << verbose.out;
  zvtest::ProcessResult failing = shell(zv() + " --quiet -f --param a=b" + url + " 2>&1 >/dev/null");
  EXPECT_EQ(failing.exitCode, 22);
  EXPECT_EQ(failing.out, "zvupload: the server answered 404 Not Found\n");
}

TEST_F(Zvupload, TellsAMissingOrDamagedRegistryFromAnUnregisteredComponent) {
  // A hive that holds everything but this component: registered, then removed.
  const std::string empty = dir_.file("empty.hive");
  const std::string regsvr = std::string(ZV_BINARY_DIR) + "/tools/zvregsvr/zvregsvr";
  // The commands are chained with &&, so a failure in either one shows in the exit code.
  // Registering creates the hive file and removing the component leaves it readable, which sets
  // this case apart from a missing file.
  ASSERT_EQ(shell("ZORVANE_REGISTRY=" + shq(empty) + " " + shq(regsvr) + " " + shq(comtest::componentPath()) +
                  " >/dev/null && ZORVANE_REGISTRY=" + shq(empty) + " " + shq(regsvr) + " -u " +
                  shq(comtest::componentPath()) + " >/dev/null")
                .exitCode,
            0);
  ASSERT_EQ(shell("printf 'not a hive' > " + shq(dir_.file("damaged.hive")) + " && mkdir " + shq(dir_.file("dir.hive")))
                .exitCode,
            0);
  struct Case {
    std::string hive;
    std::string message;
  } cases[] = {
      {dir_.file("missing.hive"), "the registry file " + dir_.file("missing.hive") + " does not exist"},
      {dir_.file("damaged.hive"), "the registry file " + dir_.file("damaged.hive") + " is damaged"},
      {dir_.file("dir.hive"), "the registry file " + dir_.file("dir.hive") + " cannot be read"},
      {empty, "it is not registered in the registry file " + empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hive);
    // The assignment in front of the command holds for that one process only, so the other tests
    // keep their own registry. The control cannot be created, so the port in the URL plays no
    // part.
    zvtest::ProcessResult r = shell("ZORVANE_REGISTRY=" + shq(c.hive) + " " + zv() + " http://127.0.0.1:9/ 2>&1");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.find("zvupload: cannot create Zorvane.Upload.1: " + c.message), 0u) << r.out;
  }
}

// The Python script closes its own copy of the terminal's slave end once the child has started.
// Only then does reading the master end fail or return nothing after the child exits, which is how
// the loop finishes; with the copy left open it would wait forever.
TEST_F(Zvupload, DrawsAProgressBarOnATerminalAndAnswersCtrlCWithAbort) {
  comtest::LoopbackServer server;
  ASSERT_TRUE(server.start());
  // Python gives the host a terminal for its standard error and reads what it draws.
  const std::string pty = R"(
import os, pty, re, subprocess, sys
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
print(p.returncode, out.split(b'\n')[0].decode(), b'] 100%' in drawn, b'\r[' in drawn,
      re.search(rb'\d+\.\d MiB of 8\.0 MiB', drawn) is not None, b'/s' in drawn, b' left' in drawn)
)";
  // A server that reads slowly, so that the meter shows a rate and the time left: bytes
  // sent of the total, on both roads.
  // The file is far larger than the socket buffers, so the sending takes seconds.
  comtest::LoopbackServer meter;
  // At 65536 bytes every 20 ms, the 8 MiB file takes 128 reads, about 2.6 seconds, which gives the
  // meter time to show a rate and an estimate.
  ASSERT_TRUE(meter.start({"--slow-ms", "20", "--slow-chunk", "65536"}));
  ASSERT_TRUE(comtest::writeRandomFile(dir_.file("eight.bin"), 8 * 1024 * 1024, 15));
  for (const char* road : {"", "--background"}) {
    SCOPED_TRACE(road);
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", pty, comtest::zvuploadPath(), "--file",
                                     "pic=" + dir_.file("eight.bin"),
                                     "http://127.0.0.1:" + std::to_string(meter.port()) + "/"};
    // No shell is involved here, so an empty string would reach the host as an argument of its
    // own; the option is added only when there is one.
    if (*road) argv.push_back(road);
    zvtest::ProcessResult r = zvtest::runProcess(argv);
    // The fields are the exit code, the first line of standard output, and five findings in the
    // drawn bytes: the bar at 100%, a redrawn bar, the byte counts, a rate and the time left.
    EXPECT_EQ(r.out, "0 200 True True True True True\n");
  }
  zvtest::ProcessResult r =
      zvtest::runProcess({"/usr/bin/python3", "-c", pty, comtest::zvuploadPath(), "--file", "pic=" + big_,
                          "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  // Only the first four fields, 16 characters, are compared. The file is not 8.0 MiB, and so quick
  // an upload need not show a rate or the time left.
  EXPECT_EQ(r.out.compare(0, 16, "0 200 True True "), 0) << r.out;

  // Ctrl-C while a slow server reads: the host answers abort and exits with 130.
  comtest::LoopbackServer slow;
  // At 4096 bytes every 50 ms, 8 MiB would take over 100 seconds, so the upload is still running
  // when the signal is sent after two seconds.
  ASSERT_TRUE(slow.start({"--slow-ms", "50", "--slow-chunk", "4096"}));
  ASSERT_TRUE(comtest::writeRandomFile(dir_.file("huge.bin"), 8 * 1024 * 1024, 13));
  const std::string interrupt = R"(
import signal, subprocess, sys, time
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
time.sleep(2.0)  # well after the host has installed its Ctrl-C handler
p.send_signal(signal.SIGINT)
out, err = p.communicate(timeout=60)
print(p.returncode, out == b'', err.startswith(b'zvupload: interrupted'))
)";
  r = zvtest::runProcess({"/usr/bin/python3", "-c", interrupt, comtest::zvuploadPath(), "--quiet", "--file",
                          "f=" + dir_.file("huge.bin"), "http://127.0.0.1:" + std::to_string(slow.port()) + "/"});
  // Python reports a process killed by SIGINT as -2. A 130 therefore shows that the host handled
  // the signal and exited by itself.
  EXPECT_EQ(r.out, "130 True True\n");
}

// The meter's lines fill the terminal's width and no more: the terminal's own size,
// else COLUMNS, else 80 columns. Each line's percent is that of the bytes it shows,
// also for an upload of a few hundred bytes sent 300 at a time.
TEST_F(Zvupload, TheMeterFitsTheTerminalAndItsPercentIsThatOfItsBytes) {
  comtest::LoopbackServer slow, lessSlow;
  ASSERT_TRUE(slow.start({"--slow-ms", "20", "--slow-chunk", "100"}));
  ASSERT_TRUE(lessSlow.start({"--slow-ms", "20", "--slow-chunk", "4096"}));
  ASSERT_TRUE(comtest::writeRandomFile(dir_.file("tiny.bin"), 400, 16));
  ASSERT_TRUE(comtest::writeRandomFile(dir_.file("kib.bin"), 60000, 17));
  const std::string meter = dir_.file("meter.py");
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before a command runs it. The percent check allows for rounding: "300 B of 400 B" must say 75,
  // while "29.2 KiB of 58.5 KiB" may say 49 or 50, as up to a tenth of a KiB is hidden. A percent
  // lower than the one before it is also recorded as bad.
  std::ofstream(meter) << R"(
import fcntl, os, pty, re, struct, subprocess, sys, termios
cols = int(sys.argv[1])
master, slave = pty.openpty()
if cols:
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, cols, 0, 0))
p = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=slave)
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
p.wait(timeout=60)
frames = [f for f in drawn.decode().replace('\n', '').split('\r') if f]
unit = {'B': 1, 'KiB': 1024, 'MiB': 1024 * 1024}
last, bad = -1, []
for f in frames:
    m = re.search(r'(\d+)%  +([\d.]+) (B|KiB|MiB) of ([\d.]+) (B|KiB|MiB)', f)
    if not m:
        continue
    pct, sent, total = int(m[1]), float(m[2]) * unit[m[3]], float(m[4]) * unit[m[5]]
    step = 1 if m[3] == 'B' else unit[m[3]] / 10  # the sent bytes are shown rounded down
    if not (sent * 100 // total <= pct <= (sent + step - 1) * 100 // total) or pct < last:
        bad.append(f)
    last = pct
print(p.returncode, max(len(f) for f in frames), last, bad)
)";
  // The rows set the order of precedence: a terminal of 60 columns beats COLUMNS=45, 45 counts
  // when the terminal has no size, and 80 is left when neither is given.
  struct Case {
    int cols;            // the terminal's size, 0: none
    const char* columns;  // COLUMNS, "" when unset
    std::string file;
    int port;
    int width;
    const char* road;
  } cases[] = {
      {100, "", dir_.file("tiny.bin"), slow.port(), 100, ""},
      {60, "45", dir_.file("tiny.bin"), slow.port(), 60, ""},
      {0, "45", dir_.file("tiny.bin"), slow.port(), 45, ""},
      {0, "", dir_.file("tiny.bin"), slow.port(), 80, ""},
      {0, "", dir_.file("tiny.bin"), slow.port(), 80, " --background"},
      {0, "", dir_.file("kib.bin"), lessSlow.port(), 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cols) + " " + c.columns + " " + c.file + c.road);
    // COLUMNS is removed explicitly when the case has none, since a value inherited from the
    // environment of the test run would change the expected width.
    const std::string env = *c.columns ? std::string("env COLUMNS=") + c.columns : std::string("env -u COLUMNS");
    zvtest::ProcessResult r = shell(env + " /usr/bin/python3 " + shq(meter) + " " + std::to_string(c.cols) + " " +
                                    zv() + c.road + " --chunk-size 300 --file f=" + shq(c.file) + " http://127.0.0.1:" +
                                    std::to_string(c.port) + "/");
    // The longest line fills the width but its last column.
    EXPECT_EQ(r.out, "0 " + std::to_string(c.width - 1) + " 100 []\n");
  }
}

TEST_F(Zvupload, ProxyOptionsSendTheAbsoluteUrlAndProxyCredentialsToTheProxy) {
  comtest::LoopbackServer proxy;  // answers like an HTTP proxy that forwards nothing
  ASSERT_TRUE(proxy.start());
  // The named host needs no server and no address of its own: the request goes to the proxy, which
  // answers 200 itself.
  zvtest::ProcessResult r = shell(zv() + " --quiet --proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                                  " --proxy-user pu:pp --param a=b http://Upload.Example:8080/in");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.compare(0, 4, "200\n"), 0) << r.out;
  // A proxy is sent the whole URL as the request target instead of just /in, with the host in
  // lower case and the port kept.
  EXPECT_EQ(proxy.report("r['target']"), "http://upload.example:8080/in");
  // The credentials from --proxy-user must arrive in Proxy-Authorization, the field meant for the
  // proxy. If it were absent, the lookup would raise an error in Python and the result could not
  // be True.
  EXPECT_EQ(proxy.report("dict((k.lower(), v) for k, v in r['headers'])['proxy-authorization'] == 'Basic ' + "
                         "__import__('base64').b64encode(b'pu:pp').decode()"),
            "True");
}
