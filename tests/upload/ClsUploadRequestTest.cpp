// The request head and the shape of the body, from UploadToMemory, taken
// apart by Python's http and multipart parsers.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "upload/UploadTestSupport.h"

using uploadtest::ExpectedPart;
using uploadtest::ParsedHead;
using uploadtest::TestUpload;

namespace {

const std::regex kBoundaryRe("-{27}[0-9A-F]{16}");

std::string boundaryOf(const ParsedHead& head) {
  const std::string ct = head.field("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  return ct.rfind(prefix, 0) == 0 ? ct.substr(prefix.size()) : "";
}

std::string base64Decode(const std::string& text) {
  zvtest::ProcessResult r =
      zvtest::runPython("import sys,base64; sys.stdout.buffer.write(base64.b64decode(sys.stdin.buffer.read(), validate=True))",
                        text);
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

}  // namespace

TEST(ClsUploadRequest, EmptyRequestHasOnlyTheClosingDelimiter) {
  TestUpload up;
  up.setHostname("Upload.Example");
  up.setPath("/in");
  const std::string request = up.toMemoryRequest();
  ParsedHead head = uploadtest::parseHead(request);
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.requestLine, "POST /in HTTP/1.1");
  const std::string boundary = boundaryOf(head);
  EXPECT_TRUE(std::regex_match(boundary, kBoundaryRe)) << boundary;
  EXPECT_EQ(head.body, "--" + boundary + "--\r\n");
  EXPECT_EQ(head.field("Content-Length"), "49");
  EXPECT_EQ(up.TotalUploadSize.load(), request.size());
  EXPECT_EQ(up.NumBytesSent.load(), request.size());
}

TEST(ClsUploadRequest, HeadLinesInOrder) {
  TestUpload up;
  up.setHostname("host.example");
  up.setPath("up");
  up.setLogin("u");
  up.setPassword("p");
  up.header("X-One", "1");
  const std::string request = up.toMemoryRequest();
  ParsedHead head = uploadtest::parseHead(request);
  ASSERT_EQ(head.error, "");
  const std::vector<std::string> names = {"Host",          "User-Agent",   "Accept",       "Accept-Charset",
                                          "Keep-Alive",    "Connection",   "Authorization", "x-one",
                                          "Content-Type",  "Content-Length"};
  ASSERT_EQ(head.fields.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(head.fields[i].first, names[i]);
  EXPECT_EQ(head.requestLine, "POST /up HTTP/1.1");
  EXPECT_EQ(head.field("Accept"),
            "text/xml,application/xml,application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png,*/*;q=0.5");
  EXPECT_EQ(head.field("Accept-Charset"), "ISO-8859-1,utf-8;q=0.7,*;q=0.7");
  EXPECT_EQ(head.field("Keep-Alive"), "300");
  EXPECT_EQ(head.field("Connection"), "keep-alive");
  EXPECT_EQ(std::stoull(head.field("Content-Length")), head.body.size());
  // Every line ends with CR LF and the head with an empty line.
  const size_t end = request.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  for (size_t i = 0; i < end; ++i)
    if (request[i] == '\n') {
      EXPECT_EQ(request[i - 1], '\r') << i;
    }
}

TEST(ClsUploadRequest, RequestTargetAndHost) {
  const struct {
    const char* proxy;
    bool ssl;
    DWORD port;
    const char* path;
    const char* line;
    const char* host;
  } cases[] = {
      {"", false, 80, "/a/b", "POST /a/b HTTP/1.1", "h.example"},
      {"", false, 80, "a/b", "POST /a/b HTTP/1.1", "h.example"},
      {"", false, 80, "", "POST / HTTP/1.1", "h.example"},
      {"", false, 8080, "/x", "POST /x HTTP/1.1", "h.example:8080"},
      {"", true, 443, "/x", "POST /x HTTP/1.1", "h.example"},
      {"", true, 80, "/x", "POST /x HTTP/1.1", "h.example:80"},
      {"", false, 443, "/x", "POST /x HTTP/1.1", "h.example:443"},
      {"proxy.example", false, 80, "/x?y=1", "POST http://h.example/x?y=1 HTTP/1.1", "h.example"},
      // https through a proxy goes in a CONNECT tunnel: the server's own request.
      {"proxy.example", true, 443, "x", "POST /x HTTP/1.1", "h.example"},
      {"proxy.example", true, 8443, "", "POST / HTTP/1.1", "h.example:8443"},
  };
  for (const auto& c : cases) {
    TestUpload up;
    up.setHostname("h.example");
    up.setProxyDomain(c.proxy);
    up.put_Ssl(c.ssl);
    up.Port = c.port;
    up.setPath(c.path);
    ParsedHead head = uploadtest::parseHead(up.toMemoryRequest());
    ASSERT_EQ(head.error, "");
    EXPECT_EQ(head.requestLine, c.line) << c.path;
    EXPECT_EQ(head.field("Host"), c.host) << c.path;
  }
}

TEST(ClsUploadRequest, PathIsSentInTheAnsiCodePage) {
  TestUpload up;
  up.setPath("/gr\xC3\xBC\xC3\x9F" "e");  // "grüße" is 67 72 FC DF 65 in code page 1252
  ParsedHead head = uploadtest::parseHead(up.toMemoryRequest());
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.requestLine, "POST /gr\xFC\xDF" "e HTTP/1.1");
}

TEST(ClsUploadRequest, BasicCredentials) {
  const struct {
    const char* login;
    const char* password;
    bool suppress;
    const char* proxy;
    const char* proxyLogin;
    const char* proxyPassword;
    const char* auth;       // decoded, "" = no line
    const char* proxyAuth;  // decoded, "" = no line
  } cases[] = {
      {"user", "secret1", false, "", "", "", "user:secret1", ""},
      {"user", "", false, "", "", "", "", ""},
      {"", "secret2", false, "", "", "", "", ""},
      {"user", "secret3", true, "", "", "", "", ""},
      {"us:er", "p\xC3\xA9:secret4", false, "", "", "", "us:er:p\xE9:secret4", ""},
      {"", "", false, "", "pu", "proxysecret1", "", ""},
      {"", "", false, "proxy.example", "pu", "proxysecret2", "", "pu:proxysecret2"},
      {"", "", false, "proxy.example", "pu", "", "", ""},
      {"a", "secret5", false, "proxy.example", "c", "proxysecret3", "a:secret5", "c:proxysecret3"},
  };
  for (const auto& c : cases) {
    TestUpload up;
    up.setHostname("h.example");
    up.setLogin(c.login);
    up.setPassword(c.password);
    up.suppressAuthorization = c.suppress;
    up.setProxyDomain(c.proxy);
    up.setProxyLogin(c.proxyLogin);
    up.setProxyPassword(c.proxyPassword);
    bool ok = false;
    ParsedHead head = uploadtest::parseHead(up.toMemoryRequest(&ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(head.error, "");
    const struct {
      const char* field;
      const char* expected;
    } checks[] = {{"Authorization", c.auth}, {"Proxy-Authorization", c.proxyAuth}};
    for (const auto& check : checks) {
      const std::string value = head.field(check.field);
      if (*check.expected == 0) {
        EXPECT_EQ(head.countField(check.field), 0) << c.login << " " << check.field;
        continue;
      }
      ASSERT_EQ(value.rfind("Basic ", 0), 0u) << value;
      EXPECT_EQ(base64Decode(value.substr(6)), check.expected);
    }
    // Credentials never reach the log, neither plain nor encoded.
    const std::string log = up.logText();
    if (*c.password) {
      EXPECT_EQ(log.find(c.password), std::string::npos) << log;
    }
    if (*c.proxyPassword) {
      EXPECT_EQ(log.find(c.proxyPassword), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("Basic"), std::string::npos) << log;
  }
}

TEST(ClsUploadRequest, LineBreaksInCallerTextFailBeforeAnythingIsWritten) {
  const struct {
    const char* what;
    std::function<void(TestUpload&)> set;
  } cases[] = {
      {"host CR", [](TestUpload& u) { u.setHostname("h.example\rX: 1"); }},
      {"host LF", [](TestUpload& u) { u.setHostname("h.example\nX: 1"); }},
      {"host NUL", [](TestUpload& u) { u.put_Hostname(TestUpload::x(std::string("h\0x", 3))); }},
      {"path", [](TestUpload& u) { u.setPath("/a HTTP/1.1\r\nX-Injected: 1\r\n\r\n"); }},
      {"path NUL", [](TestUpload& u) { u.put_Path(TestUpload::x(std::string("/a\0b", 4))); }},
      {"header name", [](TestUpload& u) { u.header("X-A\r\nX-B", "1"); }},
      {"header name inner LF", [](TestUpload& u) { u.header("x-a\nb", "1"); }},
      {"header name NUL", [](TestUpload& u) { u.header(std::string("x-a\0b", 5), "1"); }},
      {"header name NUL twice", [](TestUpload& u) {
         u.header("x-a", "1"); u.header(std::string("x-a\0b", 5), "1"); u.header(std::string("x-a\0b", 5), "2"); }},
      {"header value", [](TestUpload& u) { u.header("X-A", "1\r\nX-B: 2"); }},
      {"header value NUL", [](TestUpload& u) { u.header("X-A", std::string("1\0" "2", 3)); }},
      {"user agent", [](TestUpload& u) { u.header("User-Agent", "A\r\nX-B: 2"); }},
      {"login", [](TestUpload& u) { u.setLogin("u\r\n"); u.setPassword("secretpw"); }},
      {"password", [](TestUpload& u) { u.setLogin("u"); u.setPassword("secret\npw"); }},
      {"proxy login", [](TestUpload& u) {
         u.setProxyDomain("p.example"); u.setProxyLogin("pu\r"); u.setProxyPassword("secretpw"); }},
      {"proxy password", [](TestUpload& u) {
         u.setProxyDomain("p.example"); u.setProxyLogin("pu"); u.setProxyPassword("secret\rpw"); }},
  };
  for (const auto& c : cases) {
    TestUpload up;
    up.setHostname("h.example");
    up.param("a", "b");
    c.set(up);
    up.NumBytesSent = 7;
    bool ok = true;
    const std::string request = up.toMemoryRequest(&ok);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(request, "") << c.what;
    EXPECT_EQ(up.NumBytesSent.load(), 7u) << c.what;
    const std::string log = up.logText();
    EXPECT_NE(log.find("contains a CR, LF or NUL character"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << c.what << "\n" << log;
  }
  // The same characters are harmless where they are not sent.
  TestUpload up;
  up.setLogin("u\r\n");  // no password: no Authorization line
  up.setProxyLogin("p\r\n");
  up.setProxyPassword("q");  // no proxy: no Proxy-Authorization line
  up.header("X-Empty\r\n", "");  // an empty value is never sent
  bool ok = false;
  up.toMemoryRequest(&ok);
  EXPECT_TRUE(ok);
}

TEST(ClsUploadRequest, PlaceholderWordsAreSentAsGiven) {
  TestUpload up;
  up.setHostname("THE_BOUNDARY.THE_LENGTH.example");
  up.setPath("/THE_HOST/THE_PATH/THE_LENGTH/THE_BOUNDARY");
  up.header("User-Agent", "THE_LENGTH THE_BOUNDARY THE_HOST");
  up.header("X-Words", "THE_PATH THE_LENGTH THE_BOUNDARY");
  up.param("THE_BOUNDARY", "THE_LENGTH");
  const std::string request = up.toMemoryRequest();
  ParsedHead head = uploadtest::parseHead(request);
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.requestLine, "POST /THE_HOST/THE_PATH/THE_LENGTH/THE_BOUNDARY HTTP/1.1");
  EXPECT_EQ(head.field("Host"), "the_boundary.the_length.example");
  EXPECT_EQ(head.field("User-Agent"), "THE_LENGTH THE_BOUNDARY THE_HOST");
  EXPECT_EQ(head.field("x-words"), "THE_PATH THE_LENGTH THE_BOUNDARY");
  EXPECT_TRUE(std::regex_match(boundaryOf(head), kBoundaryRe));
  EXPECT_EQ(std::stoull(head.field("Content-Length")), head.body.size());
  EXPECT_EQ(uploadtest::checkMultipart(request, {{"THE_BOUNDARY", false, "", "", "THE_LENGTH", ""}}), "");
}

TEST(ClsUploadRequest, OneParameterPartSize) {
  TestUpload up;
  up.param("a", "b");
  const std::string request = up.toMemoryRequest();
  ParsedHead head = uploadtest::parseHead(request);
  ASSERT_EQ(head.error, "");
  const std::string boundary = boundaryOf(head);
  EXPECT_EQ(head.field("Content-Length"), "143");
  EXPECT_EQ(head.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n--" + boundary +
                           "--\r\n");
}

// Custom headers come out in the hash map's order: buckets (CRC-32 of the
// name's MD5 digest, modulo 400) in index order, the newest entry first within
// a bucket. Python computes that order from the calls.
TEST(ClsUploadRequest, CustomHeaderOrderFollowsTheMap) {
  std::vector<std::pair<std::string, std::string>> calls;
  for (int i = 0; i < 85; ++i) calls.emplace_back("X-H-" + std::to_string(i), "v" + std::to_string(i));
  // Re-adding a name moves it behind the others of its bucket; empty values are not sent.
  calls.emplace_back("x-h-7", "again");
  calls.emplace_back("X-H-50", "");
  calls.emplace_back(" X-H-3 ", "last");

  std::string script = R"PY(
import sys, hashlib, zlib
entries = []  # (bucket, sequence, name, value)
seq = 0
for line in sys.stdin.read().splitlines():
    name, value = line.split('\t')
    key = name.strip(' \t\r\n').lower()
    entries = [e for e in entries if e[2] != key]
    bucket = zlib.crc32(hashlib.md5(key.encode()).digest()) % 400
    entries.append((bucket, seq, key, value)); seq += 1
entries.sort(key=lambda e: (e[0], -e[1]))
for b, s, k, v in entries:
    if v:
        print(k + ': ' + v)
buckets = [e[0] for e in entries]
print('shared buckets: %d' % (len(buckets) - len(set(buckets))))
)PY";
  std::string input;
  TestUpload up;
  for (const auto& c : calls) {
    up.header(c.first, c.second);
    input += c.first + "\t" + c.second + "\n";
  }
  zvtest::ProcessResult r = zvtest::runPython(script, input);
  ASSERT_EQ(r.exitCode, 0);

  ParsedHead head = uploadtest::parseHead(up.toMemoryRequest());
  ASSERT_EQ(head.error, "");
  std::string got;
  for (const auto& f : head.fields)
    if (f.first.rfind("x-h-", 0) == 0) got += f.first + ": " + f.second + "\n";
  const size_t tail = r.out.rfind("shared buckets: ");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(got, r.out.substr(0, tail));
  // The names must share buckets for the order within a bucket to be tested.
  EXPECT_GE(std::stoi(r.out.substr(tail + 16)), 3) << r.out.substr(tail);
}

TEST(ClsUploadRequest, ContentTypeFromTheExtensionTable) {
  const struct {
    char separator;        // how the reference writes its directories
    const char* diskName;  // the file's name on disk, the end of the reference
    const char* filename;  // what the header carries
    const char* type;      // "" = no Content-Type line
  } cases[] = {
      {'/', "photo.JPG", "photo.JPG", "image/jpeg"},
      {'\\', "clip.Mp3", "clip.Mp3", "audio/x-mpeg"},
      {'/', "notes.txt", "notes.txt", "text/plain"},
      {'/', "spaced name.pdf \t", "spaced name.pdf", "application/pdf"},
      {'/', "README", "README", ""},
      {'\\', "archive.tar.gz", "archive.tar.gz", "application/x-gzip"},
      {'/', "trailing.", "trailing.", "application/octet-stream"},
      {'/', "unknown.qqq", "unknown.qqq", "application/octet-stream"},
      {'/', "page.HTML", "page.HTML", "text/html"},
      {'/', "doc.t", "doc.t", "application/x-troff"},
      {'/', "x.Z", "x.Z", "application/x-compress"},
      {'/', "s.wmlscriptc", "s.wmlscriptc", "application/vnd.wap.wmlscriptc"},
      {'/', "w.wrl", "w.wrl", "x-world/x-vrml"},
      {'/', "p.exe", "p.exe", "application/octet-stream"},
      {'/', "m.xml", "m.xml", "text/xml"},
      {'/', ".hidden", ".hidden", "application/octet-stream"},
      {'/', "mpeg.MPEGA", "mpeg.MPEGA", "audio/x-mpeg"},
      {'/', "j.jnlp", "j.jnlp", "application/x-java-jnlp-file"},
  };
  zvtest::TempDir dir;
  std::vector<ExpectedPart> expected;
  TestUpload up;
  int i = 0;
  for (const auto& c : cases) {
    const std::string sub = dir.file("d" + std::to_string(i));
    ASSERT_EQ(zvtest::runProcess({"/bin/mkdir", "-p", sub}).exitCode, 0);
    const std::string content = "content " + std::to_string(i);
    uploadtest::writeFile(sub + "/" + c.diskName, content);
    std::string reference = sub + "/" + c.diskName;
    if (c.separator == '\\')
      for (char& ch : reference)
        if (ch == '/') ch = '\\';
    const std::string field = "f" + std::to_string(i++);
    up.file(field, reference);
    expected.push_back({field, true, c.filename, c.type, content, ""});
  }
  bool ok = false;
  const std::string request = up.toMemoryRequest(&ok);
  ASSERT_TRUE(ok) << up.logText();
  EXPECT_EQ(uploadtest::checkMultipart(request, expected), "");
  EXPECT_STREQ(ClsUpload::contentTypeForExtension("JpEg"), "image/jpeg");
  EXPECT_STREQ(ClsUpload::contentTypeForExtension(""), "application/octet-stream");
  EXPECT_STREQ(ClsUpload::contentTypeForExtension(nullptr), "application/octet-stream");
}
