// The upload receiver against real clients: bodies written by other encoders (curl,
// werkzeug's test client, urllib3, our own upload control) and by hand, sent to
// zvreceive (the component by ProgID, as an ASP page hosts it) and to the CGI host
// behind lighttpd. Python's email package reading the same bytes is the reference.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/E2ePeers.h"
#include "support/LoopbackPort.h"
#include "e2e/ReceiverPeers.h"

namespace {

using e2e::HttpAnswer;

const char* const kBodyCases[] = {"hostile", "lf_only", "rfc2231", "names", "werkzeug", "urllib3"};

TEST(ReceiverE2E, EveryEncoderAndHandBuiltBodyArrivesByteExactInMemoryAndSaved) {
  zvtest::TempDir saveDir;
  e2e::ZvReceive memory, saving;
  ASSERT_TRUE(memory.start({"--quiet"}));
  ASSERT_TRUE(saving.start({"--quiet", "--save", "--upload-dir", saveDir.path()}));
  for (const char* c : kBodyCases) {
    SCOPED_TRACE(c);
    const auto [body, type] = e2e::makeBody(c);
    ASSERT_FALSE(body.empty());
    const HttpAnswer m = e2e::post(memory.port(), type, body);
    EXPECT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(e2e::oracle(body, type, m.body), "OK") << m.body;
    const HttpAnswer s = e2e::post(saving.port(), type, body);
    EXPECT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(e2e::oracle(body, type, s.body, saveDir.path()), "OK") << s.body;
  }
}

TEST(ReceiverE2E, TwoFilesOfOneNameAreBothKept) {
  zvtest::TempDir saveDir;
  e2e::ZvReceive saving;
  ASSERT_TRUE(saving.start({"--quiet", "--save", "--upload-dir", saveDir.path()}));
  const auto [body, type] = e2e::makeBody("names");
  const HttpAnswer a = e2e::post(saving.port(), type, body);
  ASSERT_EQ(a.status, 200) << a.body;
  // Both answer the client's name; their saved paths differ and hold their own bytes.
  EXPECT_EQ(e2e::manifestQuery(a.body, "[f['filename'] for f in m['files'] if f['field'] == 'dup']"),
            "['same.txt', 'same.txt']");
  EXPECT_EQ(e2e::manifestQuery(a.body, "len({f['saved_path'] for f in m['files'] if f['field'] == 'dup'})"), "2");
  EXPECT_EQ(e2e::manifestQuery(a.body, "sorted(open(f['saved_path']).read() for f in m['files'] if f['field'] == "
                                       "'dup')"),
            "['same name one', 'same name two']");
}

TEST(ReceiverE2E, ATruncatedBodyFailsAndListsThePartsBeforeIt) {
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet"}));
  const auto [body, type] = e2e::makeBody("unterminated");
  const HttpAnswer a = e2e::post(server.port(), type, body);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(e2e::manifestQuery(a.body, "m['ok']"), "False");
  EXPECT_NE(e2e::manifestQuery(a.body, "m['error']"), "");
  EXPECT_EQ(e2e::manifestQuery(a.body, "[p['name'] for p in m['params']]"), "['a']");
  EXPECT_EQ(e2e::manifestQuery(a.body, "[f['filename'] for f in m['files']][:1]"), "['ok.txt']");
}

// What curl -F sends, captured, then given to the receiver byte for byte.
TEST(ReceiverE2E, CurlFormShapes) {
  zvtest::TempDir files;
  e2e::writeFile(files.file("a.bin"), std::string("\0\r\n--\xff{[0000]}", 13) + std::string(3000, 'a'));
  e2e::writeFile(files.file("empty.txt"), "");
  e2e::writeFile(files.file("notes.txt"), "line one\r\nline two\n");
  const std::vector<std::vector<std::string>> shapes = {
      {"-F", "title=Holiday pictures", "-F", "photo=@" + files.file("a.bin")},
      {"-F", "doc=@" + files.file("notes.txt") + ";type=text/plain;filename=r\xc3\xa9sum\xc3\xa9 \"v2\".txt"},
      {"-F", "\xd0\xb8\xd0\xbc\xd1\x8f=\xd0\xb7\xd0\xbd\xd0\xb0\xd1\x87\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5", "-F",
       "empty=@" + files.file("empty.txt")},
      {"--form-string", "raw=<not a file>;type=x", "-F", "dir=@" + files.file("a.bin") + ";filename=C:\\dir\\photo.jpg"},
      {"-F", "multi=@" + files.file("a.bin") + "," + files.file("notes.txt")},
      {"-F", "quoted \"name\"=value", "-F", "f=@" + files.file("a.bin") + ";type=image/png"},
  };
  e2e::CaptureServer capture;
  ASSERT_TRUE(capture.start());
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet"}));
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null"};
    argv.insert(argv.end(), shapes[i].begin(), shapes[i].end());
    argv.push_back("http://127.0.0.1:" + std::to_string(capture.port()) + "/");
    ASSERT_EQ(zvtest::runProcess(argv).exitCode, 0);
    const std::string body = capture.body(static_cast<int>(i) + 1);
    const std::string type = capture.contentType(static_cast<int>(i) + 1);
    ASSERT_FALSE(body.empty());
    const HttpAnswer a = e2e::post(server.port(), type, body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(e2e::oracle(body, type, a.body), "OK") << a.body;
  }
}

// curl straight to zvreceive: "100 Continue" for a large body, then an empty file and a
// 1 GiB one saved, checked against the originals.
TEST(ReceiverE2E, CurlDirectWithAOneGibFile) {
  zvtest::TempDir files, saveDir;
  const std::string big = files.file("big.bin");
  e2e::makeFile(big, 1LL << 30, 7);
  e2e::writeFile(files.file("empty.bin"), "");
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet", "--save", "--upload-dir", saveDir.path()}));
  const zvtest::ProcessResult r = zvtest::runProcess(
      {"/usr/bin/curl", "-s", "-S", "-F", "note=big one", "-F", "e=@" + files.file("empty.bin"), "-F", "big=@" + big,
       "-w", "\\n%{http_code}", "http://127.0.0.1:" + std::to_string(server.port()) + "/upload"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const size_t nl = r.out.rfind('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.out.substr(nl + 1), "200");
  const std::string manifest = r.out.substr(0, nl);
  EXPECT_EQ(e2e::manifestQuery(manifest, "[(f['filename'], f['size']) for f in m['files']]"),
            "[('empty.bin', 0), ('big.bin', 1073741824)]");
  EXPECT_EQ(e2e::manifestQuery(manifest, "m['files'][1]['sha256']"), e2e::sha256OfFile(big));
  EXPECT_EQ(e2e::sha256OfFile(e2e::manifestQuery(manifest, "m['files'][1]['saved_path']")), e2e::sha256OfFile(big));
  EXPECT_EQ(e2e::manifestQuery(manifest, "m['params']"), "[{'name': 'note', 'value': 'big one'}]");
}

TEST(ReceiverE2E, SizeLimitRefusesUnreadWith413) {
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet", "--size-limit-kb", "1"}));
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n";
  auto bodyOf = [&](size_t n) { return head + std::string(n - head.size() - 9, 'x') + "\r\n--b--\r\n"; };
  const std::string type = "multipart/form-data; boundary=b";

  HttpAnswer a = e2e::post(server.port(), type, bodyOf(2047), true);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.sawContinue);
  EXPECT_EQ(e2e::manifestQuery(a.body, "m['files'][0]['size']"), std::to_string(2047 - head.size() - 9));

  // Asked first, the client is told no before it sends a byte of the body.
  a = e2e::post(server.port(), type, bodyOf(2048), true);
  EXPECT_EQ(a.status, 413) << a.body;
  EXPECT_FALSE(a.sawContinue);
  EXPECT_FALSE(a.bodySent);
  EXPECT_EQ(e2e::manifestQuery(a.body, "m['error']"), "a body of 2048 bytes is over the size limit of 1 KiB")
      << a.body;

  // Sent at once, the body is left unread and the answer still arrives.
  a = e2e::post(server.port(), type, bodyOf(200000));
  EXPECT_EQ(a.status, 413) << a.body;
  EXPECT_EQ(e2e::manifestQuery(a.body, "(m['ok'], m['files'], m['params'])"), "(False, [], [])");
}

TEST(ReceiverE2E, RequestsThatAreNoUploadGetAReasonAndMaxRequestsEnds) {
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet", "--max-requests", "3"}));
  const zvtest::ProcessResult get = zvtest::runProcess(
      {"/usr/bin/curl", "-s", "-w", "\\n%{http_code}", "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  EXPECT_NE(get.out.find("POST"), std::string::npos) << get.out;
  EXPECT_EQ(get.out.substr(get.out.size() - 3), "405");
  const zvtest::ProcessResult chunked = zvtest::runProcess(
      {"/usr/bin/curl", "-s", "-w", "\\n%{http_code}", "-H", "Transfer-Encoding: chunked", "-F", "a=1",
       "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  EXPECT_NE(chunked.out.find("Content-Length"), std::string::npos) << chunked.out;
  EXPECT_EQ(chunked.out.substr(chunked.out.size() - 3), "411");
  // Not a form at all: nothing received, and the receiver does not call that an upload.
  const HttpAnswer a = e2e::post(server.port(), "text/plain", "just text");
  EXPECT_EQ(a.status, 415) << a.body;
  EXPECT_EQ(e2e::manifestQuery(a.body, "(m['ok'], m['files'], m['params'])"), "(False, [], [])") << a.body;
  // --max-requests: the server has ended by itself.
  EXPECT_EQ(server.finish(10000), 0);
}

TEST(ReceiverE2E, OurUploadControlToOurReceiver) {
  zvtest::TempDir files, saveDir;
  e2e::makeFile(files.file("photo.jpg"), 3 * 1024 * 1024 + 17, 3);
  e2e::writeFile(files.file("notes.txt"), "caf\xc3\xa9 \xe2\x82\xac\r\nsecond line\n");
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--save", "--upload-dir", saveDir.path(), "--max-requests", "1"}));
  const zvtest::ProcessResult r = zvtest::runProcess(
      {ZV_ZVUPLOAD_PATH, "--quiet", "--param", "title=Holiday pictures", "--param", "owner=d\xc3\xa9mo", "--file",
       "notes=" + files.file("notes.txt"), "--file", "photo=" + files.file("photo.jpg"),
       "http://127.0.0.1:" + std::to_string(server.port()) + "/upload"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const size_t brace = r.out.find('{');
  ASSERT_NE(brace, std::string::npos) << r.out;
  const std::string manifest = r.out.substr(brace);
  EXPECT_EQ(e2e::manifestQuery(manifest, "[(f['field'], f['filename'], f['sha256']) for f in m['files']]"),
            "[('notes', 'notes.txt', '" + e2e::sha256OfFile(files.file("notes.txt")) + "'), ('photo', 'photo.jpg', '" +
                e2e::sha256OfFile(files.file("photo.jpg")) + "')]");
  EXPECT_EQ(e2e::manifestQuery(manifest, "[(p['name'], p['value']) for p in m['params']]"),
            "[('title', 'Holiday pictures'), ('owner', 'd\xc3\xa9mo')]");
  // The manifest line on zvreceive's standard output is the one the client got.
  EXPECT_EQ(server.finish(10000), 0);
  EXPECT_NE(server.output().find(manifest.substr(0, manifest.find_last_not_of("\r\n") + 1)), std::string::npos)
      << server.output();
}

// Client file names that try to leave UploadDir: nothing outside it is created or
// changed, every file is saved inside it, and a symlink inside it is not followed.
TEST(ReceiverE2E, PathAttacksWriteNothingOutsideTheUploadDir) {
  zvtest::TempDir sandbox;
  const std::string up = sandbox.file("up");
  ASSERT_EQ(mkdir(up.c_str(), 0700), 0);
  e2e::writeFile(sandbox.file("victim.txt"), "precious");
  ASSERT_EQ(symlink(sandbox.file("victim.txt").c_str(), (up + "/link.txt").c_str()), 0);
  auto outside = [&] {
    zvtest::ProcessResult r = zvtest::runProcess(
        {"/usr/bin/python3", "-c",
         "import hashlib, os, sys\n"
         "root, up = sys.argv[1], sys.argv[2]\n"
         "for d, dirs, files in os.walk(root):\n"
         "  dirs[:] = [x for x in dirs if os.path.join(d, x) != up]\n"
         "  for f in sorted(files):\n"
         "    p = os.path.join(d, f)\n"
         "    print(os.path.relpath(p, root), hashlib.sha256(open(p, 'rb').read()).hexdigest())\n",
         sandbox.path(), up});
    return r.out + zvtest::runProcess({"/bin/sh", "-c", "ls -la /tmp | grep -c zv-escape || true"}).out;
  };
  const std::string before = outside();

  const std::string names[] = {
      "../escape1.txt",
      "..\\escape2.txt",
      "../../zv-escape3.txt",
      "/tmp/zv-escape4.txt",
      "C:\\Windows\\zv-escape5.txt",
      "..",
      ".",
      "",
      "a:b.txt",
      std::string(300, 'n') + ".txt",
      "a%00b.txt",
      "tab\there.txt",
  };
  std::string body;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    body += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"" + names[i] +
            "\"\r\n\r\ncontent " + std::to_string(i) + "\r\n";
  // NUL through the RFC 2231 and encoded-word forms.
  body += "--b\r\nContent-Disposition: form-data; name=\"n1\"; filename*=UTF-8''zv-nul%00.txt\r\n\r\nnul one\r\n";
  body += "--b\r\nContent-Disposition: form-data; name=\"n2\"; filename=\"=?UTF-8?Q?zv-nul=00.txt?=\"\r\n\r\nnul "
          "two\r\n";
  body += "--b--\r\n";
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet", "--save", "--upload-dir", up}));
  const HttpAnswer a = e2e::post(server.port(), "multipart/form-data; boundary=b", body);
  ASSERT_NE(a.status, 0);

  EXPECT_EQ(outside(), before);
  EXPECT_EQ(e2e::readFile(sandbox.file("victim.txt")), "precious");
  // Whatever was saved is a plain file directly inside UploadDir.
  EXPECT_EQ(e2e::manifestQuery(a.body, "[f['saved_path'] for f in m['files'] if f['saved_path'] and "
                                       "(__import__('os').path.dirname(f['saved_path']) != '" +
                                           up + "' or __import__('os').path.islink(f['saved_path']))]"),
            "[]")
      << a.body;
  // Every file is saved, under a safe name where the client's cannot be used (the part
  // with an empty file name is a field).
  const size_t files = sizeof names / sizeof names[0] + 2 - 1;
  EXPECT_EQ(e2e::manifestQuery(a.body, "len(m['files'])"), std::to_string(files)) << a.body;
  EXPECT_EQ(zvtest::runProcess({"/bin/sh", "-c", "ls -A '" + up + "' | grep -vc '^link.txt$'"}).out,
            std::to_string(files) + "\n");
  EXPECT_EQ(e2e::manifestQuery(a.body, "m['ok']"), "True") << a.body;

  // A name that is a symlink in UploadDir: the link is replaced by the file, never followed.
  const HttpAnswer link = e2e::post(server.port(), "multipart/form-data; boundary=b",
                                    "--b\r\nContent-Disposition: form-data; name=\"l\"; filename=\"link.txt\"\r\n\r\n"
                                    "overwritten?\r\n--b--\r\n");
  EXPECT_EQ(link.status, 200) << link.body;
  EXPECT_EQ(e2e::readFile(up + "/link.txt"), "overwritten?");
  struct stat ls;
  ASSERT_EQ(lstat((up + "/link.txt").c_str(), &ls), 0);
  EXPECT_TRUE(S_ISREG(ls.st_mode));
  EXPECT_EQ(e2e::readFile(sandbox.file("victim.txt")), "precious");
  EXPECT_EQ(outside(), before);
}

TEST(ReceiverE2E, LighttpdRunsTheCgiHost) {
  zvtest::TempDir saveDir;
  e2e::Lighttpd memory, saving, limited;
  ASSERT_TRUE(memory.start({}));
  ASSERT_TRUE(saving.start({{"ZVCGI_UPLOAD_DIR", saveDir.path()}, {"ZVCGI_SAVE", "1"}}));
  ASSERT_TRUE(limited.start({{"ZVCGI_SIZE_LIMIT_KB", "1"}}));
  for (const char* c : {"hostile", "names", "rfc2231", "urllib3", "werkzeug"}) {
    SCOPED_TRACE(c);
    const auto [body, type] = e2e::makeBody(c);
    const HttpAnswer m = e2e::post(memory.port(), type, body, false, "/upload.cgi");
    EXPECT_EQ(m.status, 200) << m.head << m.body << memory.errorLog();
    EXPECT_EQ(e2e::oracle(body, type, m.body), "OK") << m.body;
    const HttpAnswer s = e2e::post(saving.port(), type, body, false, "/upload.cgi");
    EXPECT_EQ(s.status, 200) << s.head << s.body << saving.errorLog();
    EXPECT_EQ(e2e::oracle(body, type, s.body, saveDir.path()), "OK") << s.body;
  }
  const auto [body, type] = e2e::makeBody("werkzeug");
  const HttpAnswer refused = e2e::post(limited.port(), type, body, false, "/upload.cgi");
  EXPECT_EQ(refused.status, 413) << refused.body;
  EXPECT_EQ(e2e::manifestQuery(refused.body, "(m['ok'], m['files'], m['params'])"), "(False, [], [])");
  // A url-encoded form takes the same road.
  const HttpAnswer form =
      e2e::post(memory.port(), "application/x-www-form-urlencoded", "a=1&b=x+y%21&c", false, "/upload.cgi");
  EXPECT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(e2e::manifestQuery(form.body, "[(p['name'], p['value']) for p in m['params']]"),
            "[('a', '1'), ('b', 'x y!'), ('c', '')]");
}

}  // namespace

namespace {

std::string onPath(const std::string& program) {
  zvtest::ProcessResult r = zvtest::runProcess({"/bin/sh", "-c", "command -v " + program});
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// A real browser submits a form with text fields and several file inputs: the same
// submission, captured, is the reference for the names as the browser sent them.
TEST(ReceiverE2E, HeadlessChromiumSubmitsAFormToZvreceive) {
  const std::string chromium = onPath("chromium");
  ASSERT_FALSE(chromium.empty()) << "chromium is not on PATH (scripts/setup.sh installs it)";
  const std::string browserDir = std::string(ZV_SOURCE_DIR) + "/tests/e2e/browser";
  struct stat st;
  ASSERT_EQ(stat((browserDir + "/node_modules/puppeteer-core").c_str(), &st), 0)
      << "run npm ci in " << browserDir << " (scripts/setup.sh does)";
  zvtest::TempDir files, saveDir;
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) >> 3));
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"photo.bin", binary},
      {"empty.txt", ""},
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xb8\x96\xe7\x95\x8c.txt", "\xd0\xbf\xd1\x80\xd0\xb8\r\n"},
      {"say \"hi\" it's.txt", "quoted"},
  };
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : inputs) {
    paths.push_back(files.file(name));
    e2e::writeFile(paths.back(), bytes);
  }
  auto submit = [&](int port) {
    std::vector<std::string> argv{"/usr/bin/timeout", "120", "node", browserDir + "/submit_form.js", chromium,
                                  "http://127.0.0.1:" + std::to_string(port) + "/upload"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    return zvtest::runProcess(argv);
  };
  e2e::CaptureServer capture;
  ASSERT_TRUE(capture.start());
  ASSERT_EQ(submit(capture.port()).exitCode, 0);
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet", "--save", "--upload-dir", saveDir.path()}));
  const zvtest::ProcessResult shown = submit(server.port());
  ASSERT_EQ(shown.exitCode, 0) << shown.out;

  EXPECT_EQ(e2e::oracle(capture.body(1), capture.contentType(1), shown.out, saveDir.path()), "OK") << shown.out;
  std::string expected = "[";
  for (size_t i = 0; i < inputs.size(); ++i)
    expected += std::string(i ? ", " : "") + "'" + e2e::sha256OfBytes(inputs[i].second) + "'";
  EXPECT_EQ(e2e::manifestQuery(shown.out, "[f['sha256'] for f in m['files']]"), expected + "]");
  // The browser writes a quote in a name as %22: the names arrive with their quotes,
  // and the file is saved under its own name.
  EXPECT_NE(capture.body(1).find("filename=\"say %22hi%22 it's.txt\""), std::string::npos);
  EXPECT_NE(capture.body(1).find("name=\"say %22hi%22\""), std::string::npos);
  EXPECT_EQ(e2e::manifestQuery(shown.out, "m['files'][3]['filename']"), "say \"hi\" it's.txt");
  EXPECT_EQ(e2e::manifestQuery(shown.out, "m['files'][3]['saved_path']"), saveDir.path() + "/say \"hi\" it's.txt");
  EXPECT_EQ(e2e::manifestQuery(shown.out, "m['files'][2]['filename'] == '\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xb8\x96\xe7\x95\x8c.txt'"),
            "True");
  EXPECT_EQ(e2e::manifestQuery(shown.out, "[(p['name'], p['value']) for p in m['params']]"),
            "[('title', 'Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\x96\xe7\x95\x8c'), ('note', 'line one\\nline two'), "
            "('say \"hi\"', 'quoted field')]");
}

}  // namespace

namespace {

TEST(ReceiverE2E, CommandLine) {
  e2e::registerComponentOnce();
  const zvtest::ProcessResult help = zvtest::runProcess({ZV_ZVRECEIVE_PATH, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--port", "--upload-dir", "--save", "--size-limit-kb", "--max-requests", "--workers",
                             "--header-timeout", "--idle-timeout", "--min-rate", "--rate-window", "--max-waiting",
                             "--quiet", "--verbose"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  // Usage errors exit with 2 before anything listens.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--port", "70000"}, {"--size-limit-kb", "-1"}, {"--bogus"},
                                             {"--save"}, {"--max-requests", "0"}, {"--port"},
                                             {"--workers", "0"}, {"--rate-window", "0"}, {"--upload-dir"}}) {
    std::vector<std::string> argv{ZV_ZVRECEIVE_PATH};
    argv.insert(argv.end(), bad.begin(), bad.end());
    const zvtest::ProcessResult r = zvtest::runProcess(argv);
    EXPECT_EQ(r.exitCode, 2) << bad[0];
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << bad[0];
  }
  // Without the component registered it says so and exits with 1.
  zvtest::TempDir empty;
  const zvtest::ProcessResult unregistered =
      zvtest::runProcess({"/usr/bin/env", "ZORVANE_REGISTRY=" + empty.file("none"), ZV_ZVRECEIVE_PATH});
  EXPECT_EQ(unregistered.exitCode, 1);
  EXPECT_EQ(unregistered.out, "");
}

}  // namespace

namespace {

// The body is exactly Content-Length bytes: what follows on the connection is not part
// of it, and a connection that ends early is no complete upload.
TEST(ReceiverE2E, ExactlyContentLengthBytesAreTheBody) {
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet"}));
  const auto [body, type] = e2e::makeBody("names");
  const HttpAnswer more = e2e::postRaw(server.port(), type, body.size(), body + "--junk after the body\r\n");
  EXPECT_EQ(more.status, 200) << more.body;
  EXPECT_EQ(e2e::oracle(body, type, more.body), "OK") << more.body;

  const HttpAnswer fewer = e2e::postRaw(server.port(), type, body.size(), body.substr(0, body.size() / 2));
  EXPECT_EQ(fewer.status, 400) << fewer.body;
  EXPECT_EQ(e2e::manifestQuery(fewer.body, "m['error']"),
            "the connection ended after " + std::to_string(body.size() / 2) + " of " + std::to_string(body.size()) +
                " body bytes")
      << fewer.body;
  EXPECT_EQ(e2e::manifestQuery(fewer.body, "(m['files'], m['params'])"), "([], [])");
}

}  // namespace

namespace {

// The CGI road streams a 1 GiB file part to its file behind lighttpd.
TEST(ReceiverE2E, LighttpdCgiHostSavesAOneGibFile) {
  zvtest::TempDir files, saveDir;
  const std::string big = files.file("big.bin");
  e2e::makeFile(big, 1LL << 30, 9);
  e2e::Lighttpd server;
  ASSERT_TRUE(server.start({{"ZVCGI_UPLOAD_DIR", saveDir.path()}, {"ZVCGI_SAVE", "1"}}));
  const zvtest::ProcessResult r =
      zvtest::runProcess({"/usr/bin/curl", "-s", "-S", "-F", "note=streamed", "-F", "big=@" + big, "-w",
                          "\\n%{http_code}", "http://127.0.0.1:" + std::to_string(server.port()) + "/upload.cgi"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const size_t nl = r.out.rfind('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.out.substr(nl + 1), "200") << r.out << server.errorLog();
  const std::string manifest = r.out.substr(0, nl);
  const std::string sha = e2e::sha256OfFile(big);
  EXPECT_EQ(e2e::manifestQuery(manifest, "[(f['filename'], f['size'], f['sha256']) for f in m['files']]"),
            "[('big.bin', 1073741824, '" + sha + "')]");
  EXPECT_EQ(e2e::sha256OfFile(saveDir.file("big.bin")), sha);
  EXPECT_EQ(e2e::manifestQuery(manifest, "m['params']"), "[{'name': 'note', 'value': 'streamed'}]");
}

}  // namespace

namespace {

using zvtest::connectLoopback;

// A connection that has not finished its header (a browser's spare connection, a slow
// client) holds up no other request; it is served when its header is complete.
TEST(ReceiverE2E, AnUnfinishedHeaderHoldsUpNoOtherRequest) {
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet", "--max-requests", "2"}));
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n";
  const int slow = connectLoopback(server.port());
  ASSERT_GE(slow, 0);
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                           "boundary=b\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
  ASSERT_EQ(send(slow, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));

  const HttpAnswer quick = e2e::post(server.port(), "multipart/form-data; boundary=b", body);
  EXPECT_EQ(quick.status, 200) << quick.body;

  const std::string rest = "\r\n" + body;
  ASSERT_EQ(send(slow, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buf[4096];
  ssize_t k;
  while ((k = recv(slow, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(k));
  close(slow);
  EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer;
  EXPECT_NE(answer.find("\"name\": \"a\", \"value\": \"1\""), std::string::npos) << answer;
  EXPECT_EQ(server.finish(10000), 0);
}

}  // namespace
