// zvreceive as a web server meets its clients: requests served side by side, deadlines
// for slow and stalled clients, the status codes of what the receiver does not take,
// upload directories that fail under it, and the registry file's state at start. The
// clients are real (curl, requests, urllib3, raw sockets) on 127.0.0.1; hashlib's
// SHA-256 of the bytes sent is the reference.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/E2ePeers.h"
#include "support/LoopbackPort.h"
#include "e2e/ReceiverPeers.h"

namespace {

using e2e::HttpAnswer;

// receiver_load.py's JSON answer for one mode.
std::string load(const std::vector<std::string>& args) {
  // The answer is returned even when the script fails: the exit code is recorded as a failure with
  // the output, and the caller's queries then run on whatever text came.
  std::vector<std::string> argv{"/usr/bin/python3", e2e::peersDir() + "/receiver_load.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  const zvtest::ProcessResult r = zvtest::runProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  return r.out;
}

// The expression sees the parsed JSON as m, and its value comes back as text. That is why callers
// compare with Python's spelling: "True", "[]" or "(200, True, 500)".
std::string query(const std::string& json, const std::string& expr) { return e2e::manifestQuery(json, expr); }

using zvtest::connectLoopback;

// All the connection brings until it ends, waiting at most timeoutMs in all.
std::string readAll(int fd, int timeoutMs) {
  std::string out;
  // The deadline is fixed once, before the loop, so a peer that sends a byte now and then cannot
  // stretch the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p = {fd, POLLIN, 0};
    // The time left is checked before poll because a negative timeout would make poll wait without
    // end. A remainder under one millisecond is cut to 0 and also ends the loop.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    // Zero is the peer's orderly close, a negative value an error such as a reset. Either way, the
    // bytes read before it are kept.
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  // The result does not tell whether the connection ended or the time ran out; an empty string
  // only means that no byte came.
  return out;
}

// One request sent whole on a fresh connection; the raw answer.
std::string exchange(int port, const std::string& request) {
  const int fd = connectLoopback(port);
  // A failed connection gives an empty answer. Comparing its first 12 characters with a status
  // line is still valid, so the caller's check fails instead of throwing.
  if (fd < 0) return std::string();
  // The receiver may answer and close before it has read the whole request. MSG_NOSIGNAL turns the
  // SIGPIPE that could follow, which would end the test program, into a plain error from send.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The answer is taken as complete when the connection ends, not by its Content-Length. A
  // receiver that kept the connection open would cost the full 15 s for each request.
  const std::string answer = readAll(fd, 15000);
  close(fd);
  return answer;
}

// The body starts after the first blank line. The npos check matters because npos + 4 wraps round
// to 3, which would return the answer from its fourth character as if that were the body.
std::string jsonOf(const std::string& rawAnswer) {
  const size_t end = rawAnswer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : rawAnswer.substr(end + 4);
}

// The manifest's error: one line in plain words, nothing of the receiver's log.
void expectPlainError(const std::string& json, const std::string& expected) {
  const std::string error = query(json, "m['error']");
  EXPECT_NE(error.find(expected), std::string::npos) << json;
  EXPECT_EQ(error.find('\n'), std::string::npos) << json;
  // This looks in the raw JSON for a backslash followed by r, the way JSON escapes a carriage
  // return, so it covers the other fields as well as the error.
  EXPECT_EQ(json.find("\\r"), std::string::npos) << json;
  // The words are searched for in the whole answer, so log text that slipped into another field is
  // found too.
  for (const char* logWord : {"ZorvaneLog", "Username", "DllDate", "Consume:"})
    EXPECT_EQ(json.find(logWord), std::string::npos) << logWord << " in " << json;
}

TEST(ReceiverHostE2E, ASlowClientHoldsUpNoOtherUploadAndIsAnswered408) {
  e2e::ZvReceive server;
  // The limits are low to keep the test short: fewer than 100 bytes/s over a 2 s window is too
  // slow, and 3 s without a byte is a stall. The error texts expected below repeat these numbers
  // and must change with them.
  ASSERT_TRUE(server.start({"--quiet", "--min-rate", "100", "--rate-window", "2", "--idle-timeout", "3"}));
  const std::string slow = load({"slow", std::to_string(server.port())});
  EXPECT_EQ(query(slow, "m['quick_status']"), "200") << slow;
  EXPECT_EQ(query(slow, "m['quick_ms'] < 1000"), "True") << slow;
  EXPECT_EQ(query(slow, "m['slow_status']"), "408") << slow;
  EXPECT_EQ(query(slow, "'slower than 100 bytes/s over 2 s' in m['slow_error']"), "True") << slow;
  // Answered after a window or two, long before the whole body could have come.
  EXPECT_EQ(query(slow, "m['slow_s'] < m['body_bytes'] / 4"), "True") << slow;

  // A body that stops: one idle time, not two.
  const std::string stalled = load({"stall", std::to_string(server.port())});
  EXPECT_EQ(query(stalled, "m['status']"), "408") << stalled;
  EXPECT_EQ(query(stalled, "m['error']"), "no byte of the request body came for 3 s") << stalled;
  // The upper bound lies under the 6 s that two idle times in a row would take; the lower one
  // leaves half a second of slack below the 3 s.
  EXPECT_EQ(query(stalled, "2.5 < m['after_s'] < 5.5"), "True") << stalled;
}

TEST(ReceiverHostE2E, AHundredConcurrentUploadsArriveByteExactInMemoryAndSaved) {
  zvtest::TempDir work, saveDir;
  e2e::ZvReceive memory, saving;
  // The limit equals the number of uploads sent, so the receiver ends by itself and finish() can
  // take its exit code. It runs without --quiet because its printed manifests are checked below.
  ASSERT_TRUE(memory.start({"--max-requests", "100"}));
  ASSERT_TRUE(saving.start({"--quiet", "--save", "--upload-dir", saveDir.path()}));
  const std::string inMemory = load({"concurrent", std::to_string(memory.port()), "100", work.path()});
  EXPECT_EQ(query(inMemory, "m['problems']"), "[]") << inMemory;
  const std::string saved = load({"concurrent", std::to_string(saving.port()), "100", work.path(), saveDir.path()});
  EXPECT_EQ(query(saved, "m['problems']"), "[]") << saved;

  // Each manifest printed whole on a line of its own.
  ASSERT_EQ(memory.finish(20000), 0);
  // Each line is parsed on its own, so two manifests run together make the script fail. With 100
  // lines and the set of first values equal to 0 to 99, each upload was printed exactly once. Both
  // sides are sorted as strings, so "10" before "2" does no harm.
  EXPECT_EQ(zvtest::runPython("import json, sys\nlines = sys.stdin.read().splitlines()\n"
                              "print(len(lines), sorted({json.loads(l)['params'][0]['value'] for l in lines}) == "
                              "sorted(str(i) for i in range(100)))",
                              memory.output())
                .out,
            "100 True\n")
      << memory.output();
}

TEST(ReceiverHostE2E, FiveHundredStalledHeadersHoldUpNoUpload) {
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet"}));
  // The receiver keeps its default limits here. With still_open at 500, they must let all the
  // half-sent headers go on waiting while the one upload is served.
  const std::string r = load({"halfheaders", std::to_string(server.port()), "500"});
  EXPECT_EQ(query(r, "(m['status'], m['ok'], m['still_open'])"), "(200, True, 500)") << r;
  EXPECT_EQ(query(r, "m['ms'] < 1000"), "True") << r;
}

// The header has its deadline; past the cap the oldest waiting connection makes room; one
// that never said a word is closed without an answer.
TEST(ReceiverHostE2E, HeaderDeadlineAndTheCapOnWaitingConnections) {
  e2e::ZvReceive server;
  // Three connections may wait, and the loop opens four, so the fourth pushes out the first.
  ASSERT_TRUE(server.start({"--quiet", "--header-timeout", "1", "--max-waiting", "3"}));
  // The blank line that ends a header is missing, so the receiver has to go on waiting for the
  // rest.
  const std::string half = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(connectLoopback(server.port()));
    ASSERT_GE(fds.back(), 0);
    if (i < 3) send(fds.back(), half.data(), half.size(), MSG_NOSIGNAL);
    // The pauses make the first connection clearly the oldest. They must also stay short: the
    // fourth connection comes about 300 ms after the first, well inside the 1 s header deadline,
    // so it is the cap and not the deadline that closes the first.
    usleep(100 * 1000);  // in this order
  }
  EXPECT_EQ(readAll(fds[0], 3000), "");  // the oldest, closed to make room
  for (int i = 1; i < 3; ++i) {
    const std::string a = readAll(fds[i], 5000);
    EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 408"), 0) << a;
    expectPlainError(jsonOf(a), "the request header did not arrive within 1 s");
  }
  EXPECT_EQ(readAll(fds[3], 5000), "");  // silent from the start
  for (int fd : fds) close(fd);
}

TEST(ReceiverHostE2E, RequestsTheReceiverDoesNotTakeGetTheirStatus) {
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet"}));
  // This piece and the length line end in CRLF, so a request adds just one more CRLF to close its
  // header.
  const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The error is a part of the expected text, not the whole of it; it is not looked at for status
  // 200.
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* error;
  };
  // "over 2 GiB" announces 2147483648 bytes, which is 2 to the power of 31, and sends none, so the
  // refusal has to come from the header alone. The last case is a valid upload: it shows that the
  // type, length and body the others share are not what gets them refused.
  const Case cases[] = {
      {"GET", "GET /upload HTTP/1.1\r\nHost: h\r\n\r\n", 405, "POST requests only, not GET"},
      {"PUT", "PUT /upload HTTP/1.1\r\nHost: h\r\n" + multipart + length + "\r\n" + body, 405, "not PUT"},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\n" + multipart + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       411, "chunked request bodies are not taken"},
      {"no length", "POST / HTTP/1.1\r\nHost: h\r\n" + multipart + "\r\n" + body, 411, "no Content-Length"},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\n" + multipart + "Content-Length: 12x\r\n\r\n", 400,
       "Content-Length is not a number"},
      {"text/plain", "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n" + length + "\r\n" + body, 415,
       "the content type text/plain is not taken"},
      {"no type", "POST / HTTP/1.1\r\nHost: h\r\n" + length + "\r\n" + body, 415, "no Content-Type"},
      {"over 2 GiB", "POST / HTTP/1.1\r\nHost: h\r\n" + multipart + "Content-Length: 2147483648\r\n\r\n", 413,
       "more than the receiver takes"},
      {"empty", "POST / HTTP/1.1\r\nHost: h\r\n" + multipart + "Content-Length: 0\r\n\r\n", 400, "body is empty"},
      {"request line", "POST\r\nHost: h\r\n\r\n", 400, "malformed request line"},
      {"multipart", "POST / HTTP/1.1\r\nHost: h\r\n" + multipart + length + "\r\n" + body, 200, ""},
  };
  // All cases go to one receiver, each on its own connection, so a request that harmed the
  // receiver would also show in the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = exchange(server.port(), c.request);
    // Twelve characters are "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << a;
    // Two truth values are compared: the Allow header has to be there for 405 and has to be absent
    // for the other statuses.
    EXPECT_EQ(a.find("\r\nAllow: POST\r\n") != std::string::npos, c.status == 405) << a;
    if (c.status != 200) expectPlainError(jsonOf(a), c.error);
  }
  // The same from curl as a user types it.
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
  const struct {
    std::vector<std::string> args;
    const char* status;
  } curls[] = {{{"-i", url}, "405"},
               {{"-H", "Transfer-Encoding: chunked", "-F", "a=1", url}, "411"},
               {{"-H", "Content-Type: text/plain", "--data-binary", "just text", url}, "415"}};
  for (const auto& c : curls) {
    // curl gets a backslash and an n here and turns them into a newline itself. The status is the
    // last thing it writes, so the final three characters are enough even with -i, which prints
    // the header too.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-w", "\\n%{http_code}"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const zvtest::ProcessResult r = zvtest::runProcess(argv);
    EXPECT_EQ(r.out.substr(r.out.size() - 3), c.status) << r.out;
  }
}

// A tmpfs mounted for the test, unmounted by the destructor; mounted() is false where
// this machine does not let the test mount.
class SmallTmpfs {
 public:
  // Mounting usually needs root. A failure is no error here: it leaves mounted_ false, and each
  // test decides what to leave out. The path stands between single quotes in the shell command, so
  // it must not contain one.
  SmallTmpfs(const std::string& at, const char* size) : at_(at) {
    mounted_ = zvtest::runProcess({"/bin/sh", "-c", "mkdir -p '" + at + "' && mount -t tmpfs -o size=" + size +
                                                        " tmpfs '" + at + "' 2>&1"})
                   .exitCode == 0;
  }
  // Only a mount made here is undone. umount refuses while a process still has files open there,
  // so whatever uses the directory has to end first.
  ~SmallTmpfs() {
    if (mounted_) zvtest::runProcess({"/bin/sh", "-c", "umount '" + at_ + "' 2>&1"});
  }
  bool mounted() const { return mounted_; }
  // A read-only mount stops root as well, which permission bits would not do, and the test needs
  // such rights to mount at all.
  bool makeReadOnly() {
    return zvtest::runProcess({"/bin/sh", "-c", "mount -o remount,ro '" + at_ + "' 2>&1"}).exitCode == 0;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

// Server faults: 500 (the directory is gone or not writable) and 507 (its disk is full).
TEST(ReceiverHostE2E, UnusableUploadDirectoriesAreServerFaultsWithOneLineErrors) {
  zvtest::TempDir work;
  // 600 KiB cannot fit in the 256 KiB file system used below, so saving this file is sure to fill
  // it.
  e2e::makeFile(work.file("big.bin"), 600 * 1024, 5);
  const std::string file = work.file("big.bin");
  auto upload = [&](int port) {
    return zvtest::runProcess({"/usr/bin/curl", "-s", "-w", "\n%{http_code}", "-F", "a=1", "-F", "f=@" + file,
                               "http://127.0.0.1:" + std::to_string(port) + "/upload"})
        .out;
  };
  // curl writes the status after a newline at the very end, so the last newline parts the two:
  // "{...}\n500" gives "500" here and the JSON in manifest.
  auto status = [](const std::string& out) { return out.substr(out.rfind('\n') + 1); };
  auto manifest = [](const std::string& out) { return out.substr(0, out.rfind('\n')); };

  {
    const std::string dir = work.file("gone");
    // The directory has to exist when the receiver starts, since a missing one is refused at that
    // point. It is removed afterwards, so the fault first shows while a request is served.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    e2e::ZvReceive server;
    ASSERT_TRUE(server.start({"--quiet", "--save", "--upload-dir", dir}));
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    const std::string out = upload(server.port());
    EXPECT_EQ(status(out), "500") << out;
    expectPlainError(manifest(out), "the upload directory does not exist");
  }
  // Both are declared after work and so are destroyed before it, which unmounts them while the
  // directory around them is still there. The receivers live in inner blocks and are gone by then.
  SmallTmpfs full(work.file("full"), "256k");
  SmallTmpfs readOnly(work.file("ro"), "256k");
  // The return also leaves out the checks at start further down, one of which needs the read-only
  // mount.
  if (!full.mounted() || !readOnly.mounted()) {
    std::printf("mounting a tmpfs is not permitted here: the full and read-only directories are not tried\n");
    return;
  }
  {
    e2e::ZvReceive server;
    ASSERT_TRUE(server.start({"--quiet", "--save", "--upload-dir", work.file("full")}));
    const std::string out = upload(server.port());
    EXPECT_EQ(status(out), "507") << out;
    expectPlainError(manifest(out), "the upload directory's disk is full");
  }
  {
    e2e::ZvReceive server;
    ASSERT_TRUE(server.start({"--quiet", "--save", "--upload-dir", work.file("ro")}));
    // This comes after the start on purpose: a directory that is already read-only is refused at
    // start with exit 2, and no upload could be tried.
    ASSERT_TRUE(readOnly.makeReadOnly());
    const std::string out = upload(server.port());
    EXPECT_EQ(status(out), "500") << out;
    expectPlainError(manifest(out), "the upload directory is not writable");
  }
  // Checked at start: one line and exit 2, before anything listens.
  e2e::writeFile(work.file("plain"), "x");
  // The directory "ro" is still mounted read-only at this point, because readOnly lives until the
  // end of the test.
  const struct {
    std::string dir;
    std::string says;
  } bad[] = {{work.file("missing"), "does not exist"}, {work.file("plain"), "is not a directory"},
             {work.file("ro"), "is not writable"}};
  for (const auto& b : bad) {
    const zvtest::ProcessResult r =
        zvtest::runProcess({"/bin/sh", "-c", std::string(ZV_ZVRECEIVE_PATH) + " --save --upload-dir '" + b.dir + "' 2>&1"});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    // The whole output is compared, so a second line or any log text would fail the test.
    EXPECT_EQ(r.out, "zvreceive: the upload directory " + b.dir + " " + b.says + "\n");
  }
}

// The CGI host tells the same faults apart: run directly with a CGI environment, and
// behind lighttpd. The engine's log goes to standard error, never into the answer.
TEST(ReceiverHostE2E, CgiHostTellsServerFaultsFromBadRequestsWithOneLineErrors) {
  zvtest::TempDir work;
  std::string big;
  // These are 614400 bytes of repeated letters: more than the 256 KiB file systems hold, and
  // without a dash, so the boundary cannot turn up inside the file.
  for (size_t i = 0; i < 600 * 1024; ++i) big.push_back(static_cast<char>('a' + i % 26));
  const std::string upload =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n" + big + "\r\n--b--\r\n";
  const std::string good = work.file("good");
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  SmallTmpfs full(work.file("full"), "256k");
  SmallTmpfs readOnly(work.file("ro"), "256k");
  // The remount is tried only when both mounts worked. It can be done at once, unlike for
  // zvreceive, because no host is started beforehand that would check the directory.
  const bool mounted = full.mounted() && readOnly.mounted() && readOnly.makeReadOnly();
  if (!mounted) std::printf("mounting a tmpfs is not permitted here: the full and read-only directories are not tried\n");
  // The malformed body is sent with a usable directory, so the 400 can only come from the body
  // itself.
  const struct {
    const char* name;
    std::string dir;
    std::string body;
    bool needsMount;
    const char* status;
    const char* says;
  } cases[] = {
      {"missing directory", work.file("gone"), upload, false, "500", "the upload directory does not exist"},
      {"read-only directory", work.file("ro"), upload, true, "500", "the upload directory is not writable"},
      {"full disk", work.file("full"), upload, true, "507", "the upload directory's disk is full"},
      {"malformed body", good, "this is no multipart body", false, "400", "Boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without mounts only the two cases that need them are skipped; the others still run.
    if (c.needsMount && !mounted) continue;
    const std::string input = work.file("body"), errors = work.file("stderr");
    e2e::writeFile(input, c.body);
    // The shell gets the program as $0, the body as $1 and the log file as $2. Standard output
    // stays with the caller while the log goes to its own file, and exec makes the exit code that
    // of the CGI program.
    const zvtest::ProcessResult r = zvtest::runProcess(
        {"/usr/bin/env", "REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=b",
         "CONTENT_LENGTH=" + std::to_string(c.body.size()), "ZVCGI_SAVE=1", "ZVCGI_UPLOAD_DIR=" + c.dir, "/bin/sh", "-c",
         "exec \"$0\" < \"$1\" 2> \"$2\"", ZV_ZVCGI_PATH, input, errors});
    // The program ends with 0 for refused uploads too; the failure is told by the Status line
    // alone.
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.substr(0, 12), std::string("Status: ") + c.status + " ") << r.out;
    const size_t bodyAt = r.out.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << r.out;
    expectPlainError(r.out.substr(bodyAt + 4), c.says);
    const std::string log = e2e::readFile(errors);
    // expectPlainError has just shown that this word is not in the answer. Finding it here proves
    // that the log was written and kept apart, not merely left out.
    EXPECT_NE(log.find("DllDate"), std::string::npos) << log;
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
  }
  // The web server passes the status and the one line on, and keeps the log.
  e2e::Lighttpd cgi;
  ASSERT_TRUE(cgi.start({{"ZVCGI_UPLOAD_DIR", work.file("gone")}, {"ZVCGI_SAVE", "1"}}));
  const std::string file = work.file("big.bin");
  e2e::writeFile(file, big);
  const std::string out =
      zvtest::runProcess({"/usr/bin/curl", "-s", "--max-time", "60", "-w", "\n%{http_code}", "-F", "f=@" + file,
                          "http://127.0.0.1:" + std::to_string(cgi.port()) + "/upload.cgi"})
          .out;
  EXPECT_EQ(out.substr(out.rfind('\n') + 1), "500") << out;
  expectPlainError(out.substr(0, out.rfind('\n')), "the upload directory does not exist");
}

// A missing or damaged registry file is not "not registered".
TEST(ReceiverHostE2E, RegistryFileProblemsAreToldApartFromNotRegistered) {
  e2e::registerComponentOnce();
  zvtest::TempDir dir;
  e2e::writeFile(dir.file("damaged"), "this is not a registry hive\n\x01\x02");
  // The copy is made from the registry file this process's environment names. ZORVANE_REGISTRY is
  // then set anew for the second command alone, so -u takes the component out of the copy and
  // leaves the shared file as it was. The result is a sound registry file that merely lacks the
  // component.
  const std::string copy = "cp \"$ZORVANE_REGISTRY\" '" + dir.file("unregistered") + "' && ZORVANE_REGISTRY='" +
                           dir.file("unregistered") + "' " + ZV_ZVREGSVR_PATH + " -u " + ZV_COMPONENT_PATH;
  ASSERT_EQ(zvtest::runProcess({"/bin/sh", "-c", copy + " >/dev/null 2>&1"}).exitCode, 0);
  // The file "none" is never created.
  const struct {
    const char* file;
    const char* says;
  } cases[] = {{"none", "does not exist"}, {"damaged", "is damaged"}, {"unregistered", "it is not registered"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const zvtest::ProcessResult r = zvtest::runProcess(
        {"/bin/sh", "-c", "ZORVANE_REGISTRY='" + dir.file(c.file) + "' " + ZV_ZVRECEIVE_PATH + " 2>&1"});
    EXPECT_EQ(r.exitCode, 1);
    // rfind with position 0 can match only at the very start, so nothing may be printed before
    // this message.
    EXPECT_EQ(r.out.rfind("zvreceive: cannot create Zorvane.UploadRcv.1: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
  }
}

}  // namespace

namespace {

// The receiver under ThreadSanitizer: zvreceive and the component from the ThreadSanitizer
// build (scripts/test.sh makes it), many requests side by side on many workers, each with
// its own receiver; any race report fails the test.
TEST(ReceiverHostE2E, ThreadSanitizerSeesNoRaceAmongWorkers) {
#ifndef ZV_TSAN_BUILD_DIR
  GTEST_SKIP() << "no ThreadSanitizer build configured (ZV_TSAN_BUILD_DIR)";
#else
  const std::string build = ZV_TSAN_BUILD_DIR;
  const std::string zvreceive = build + "/tools/zvreceive/zvreceive";
  const std::string zvregsvr = build + "/tools/zvregsvr/zvregsvr";
  const std::string component = build + "/src/ZorvaneUpload.so";
  zvtest::TempDir dir, work, saveDir;
  // A registry file of its own makes the receiver load the component from the ThreadSanitizer
  // build, not the one registered for the other tests.
  const std::string env = "ZORVANE_REGISTRY=" + dir.file("registry");
  // halt_on_error=0 lets the program run on after a report, so one run can show several. A run
  // with reports ends with 66, and log_path puts them in files named tsan. and the process id. env
  // takes the whole text, spaces included, as one variable.
  const std::string tsan = "TSAN_OPTIONS=halt_on_error=0 exitcode=66 log_path=" + dir.file("tsan");
  const zvtest::ProcessResult reg = zvtest::runProcess({"/usr/bin/env", env, tsan, zvregsvr, component});
  ASSERT_EQ(reg.exitCode, 0) << reg.out;

  const int uploads = 48;
  // Bodies from other encoders and by hand (charsets, RFC 2231 names, hostile contents):
  // the code-page tables and the decoders are first built while requests run side by side.
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const char* c : {"hostile", "lf_only", "rfc2231", "names", "werkzeug", "urllib3"}) bodies.push_back(e2e::makeBody(c));
  // Six threads each send all six bodies, which makes 36. With the 48 uploads and 8 failing
  // requests, --max-requests comes to 92. The sum has to match what is sent: too low and the
  // receiver stops early, too high and it never ends by itself.
  const int encoded = 6 * static_cast<int>(bodies.size());
  zvtest::BackgroundProcess server;
  ASSERT_TRUE(server.start({"/usr/bin/env", env, tsan, zvreceive, "--quiet", "--workers", "16", "--save",
                            "--upload-dir", saveDir.path(), "--max-requests", std::to_string(uploads + 8 + encoded)},
                           30000));
  const int port = std::atoi(server.firstLine().c_str() + std::string("listening on 127.0.0.1:").size());
  // atoi gives 0 when no number follows the expected words, so a start message of another form is
  // caught here.
  ASSERT_GT(port, 0) << server.firstLine();
  // Failing requests beside the uploads: their logs and answers take other roads.
  std::vector<std::thread> others;
  for (int i = 0; i < 8; ++i)
    others.emplace_back([port, i] {
      // Odd numbers send a GET, even ones a POST that announces 20 bytes and sends 17, so its body
      // never becomes complete. The answers are not looked at; these requests are here for the
      // code they run.
      exchange(port, i % 2 ? "GET / HTTP/1.1\r\nHost: h\r\n\r\n"
                           : "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Content-Length: 20\r\n\r\n--b\r\nbroken body!");
    });
  std::atomic<int> accepted{0};
  for (int i = 0; i < 6; ++i)
    others.emplace_back([&, i] {
      // Thread i starts with body i and wraps round: thread 2 sends 2, 3, 4, 5, 0, 1. So the six
      // threads begin with six different bodies, and different decoders are first used at about
      // the same time.
      for (size_t k = 0; k < bodies.size(); ++k) {
        const auto& [body, type] = bodies[(k + static_cast<size_t>(i)) % bodies.size()];
        if (e2e::post(port, type, body).status == 200) ++accepted;
      }
    });
  const std::string r = load({"concurrent", std::to_string(port), std::to_string(uploads), work.path(), saveDir.path()});
  // The threads hold references to bodies and accepted, so they must end before accepted is read
  // and before the test returns.
  for (std::thread& t : others) t.join();
  EXPECT_EQ(query(r, "m['problems']"), "[]") << r;
  EXPECT_EQ(accepted.load(), encoded);
  // Waiting for the exit comes before reading the reports, so that those made up to the very end
  // are in the files. An exit code of 66 would already tell of a race.
  EXPECT_EQ(server.finish(60000), 0);
  // When no report file exists, cat's complaint is thrown away and the output is empty, which is
  // the result wanted.
  const zvtest::ProcessResult reports =
      zvtest::runProcess({"/bin/sh", "-c", "cat '" + dir.path() + "'/tsan.* 2>/dev/null"});
  EXPECT_EQ(reports.out, "");
#endif
}

}  // namespace
