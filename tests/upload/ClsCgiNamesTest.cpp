// What the receiver engine makes of names and values on both roads: the form-data
// escapes of quotes and line ends, a NUL in a text field, the digests it takes of the
// files, and the request's content type on the in-memory road.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "upload/ReceiverTestSupport.h"

using namespace rcvtest;

namespace {

const std::string kBoundary = "namesBoundary17";

// Runs one body through the in-memory road (road 0) or the CGI road (road 1).
bool consumeOn(int road, ClsCgi& cgi, const std::string& body) {
  if (road == 0) {
    DataBuffer db;
    setBody(db, body);
    return cgi.Consume(db);
  }
  ::setenv("REQUEST_METHOD", "POST", 1);
  ::setenv("CONTENT_TYPE", ("multipart/form-data; boundary=" + kBoundary).c_str(), 1);
  ::setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
  std::FILE* in = std::tmpfile();
  std::fwrite(body.data(), 1, body.size(), in);
  std::rewind(in);
  cgi.setInputStream(in);
  const bool ok = cgi.ConsumeCgi();
  std::fclose(in);
  for (const char* v : {"REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH"}) ::unsetenv(v);
  return ok;
}

std::string part(const std::string& disposition, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + content + "\r\n";
}

}  // namespace

TEST(ClsCgiNames, QuotesAndLineEndsInNamesAreDecodedAsFormsSendThem) {
  struct Case {
    std::string disposition;
    std::string field, filename;  // as the client meant them; filename empty for a field
  };
  const std::vector<Case> cases = {
      {"name=\"na%22me\"; filename=\"say %22hi%22.txt\"", "na\"me", "say \"hi\".txt"},
      {"name=\"lines%0D%0Aname\"; filename=\"a%0Ab%0dc.txt\"", "lines\r\nname", "a\nb\rc.txt"},
      // Only the three escapes: any other '%' stays as sent.
      {"name=\"f\"; filename=\"100%25 %41 %2.txt\"", "f", "100%25 %41 %2.txt"},
      // The RFC 2231 form is percent-decoded once, never twice.
      {"name=\"f\"; filename*=UTF-8''x%2522y.txt", "f", "x%22y.txt"},
      {"name=\"q%22uote\"", "q\"uote", ""},
  };
  std::string body;
  for (size_t i = 0; i < cases.size(); ++i) body += part(cases[i].disposition, "v" + std::to_string(i));
  body += "--" + kBoundary + "--\r\n";
  for (int road : {0, 1}) {
    SCOPED_TRACE(road == 0 ? "in memory" : "CGI");
    ClsCgi cgi;
    ASSERT_TRUE(consumeOn(road, cgi, body)) << logOf(cgi);
    ASSERT_EQ(cgi.get_NumFilesReceived(), 4);
    ASSERT_EQ(cgi.get_NumParams(), 1);
    for (int i = 0; i < 4; ++i) {
      XString fn, field;
      ASSERT_TRUE(cgi.GetFilename(i, fn));
      ASSERT_TRUE(cgi.GetFileFieldName(i, field));
      EXPECT_EQ(utf8(fn), cases[i].filename) << i;
      EXPECT_EQ(utf8(field), cases[i].field) << i;
    }
    XString name, value;
    ASSERT_TRUE(cgi.GetParamName(0, name));
    EXPECT_EQ(utf8(name), "q\"uote");
    name.setFromUtf8("q\"uote");
    ASSERT_TRUE(cgi.GetParam(name, value));
    EXPECT_EQ(utf8(value), "v4");
  }
}

TEST(ClsCgiNames, ANulInATextFieldKeepsTheWholeValue) {
  const std::string value("before\0after\r\nline", 18);
  const std::string body = part("name=\"t\"", value) + part("name=\"u\"", std::string("\0", 1) + "x") + "--" +
                           kBoundary + "--\r\n";
  for (int road : {0, 1}) {
    SCOPED_TRACE(road == 0 ? "in memory" : "CGI");
    ClsCgi cgi;
    ASSERT_TRUE(consumeOn(road, cgi, body)) << logOf(cgi);
    ASSERT_EQ(cgi.get_NumParams(), 2);
    XString v;
    ASSERT_TRUE(cgi.GetParamValue(0, v));
    EXPECT_EQ(hex(v.getUtf8Sb().getSize() ? std::string(v.getUtf8Sb().getString(), v.getUtf8Sb().getSize()) : ""),
              hex(std::string("before\0after\nline", 17)));
    XString name;
    name.setFromUtf8("t");
    ASSERT_TRUE(cgi.GetParam(name, v));
    EXPECT_EQ(hex(std::string(v.getUtf8Sb().getString(), v.getUtf8Sb().getSize())), hex(value));
  }
}

// The digest and size of every file, in memory and saved, against Python's hashlib.
TEST(ClsCgiNames, EachFileHasTheSha256OfItsBytes) {
  std::vector<std::string> contents = {"", "a", std::string(70000, '\0') + "\r\n--" + kBoundary + "x"};
  for (int i = 0; i < 100000; ++i) contents[1].push_back(static_cast<char>((i * 131) >> 2));
  std::string body;
  std::string hexLines;
  for (size_t i = 0; i < contents.size(); ++i) {
    body += part("name=\"f\"; filename=\"f" + std::to_string(i) + ".bin\"", contents[i]);
    hexLines += hex(contents[i]) + "\n";
  }
  body += "--" + kBoundary + "--\r\n";
  const zvtest::ProcessResult oracle = zvtest::runPython(
      "import hashlib, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(hashlib.sha256(bytes.fromhex(line)).hexdigest())\n",
      hexLines);
  ASSERT_EQ(oracle.exitCode, 0);
  zvtest::TempDir tmp;
  for (int road : {0, 1}) {
    for (bool save : {false, true}) {
      SCOPED_TRACE(std::string(road == 0 ? "in memory" : "CGI") + (save ? ", saved" : ""));
      ClsCgi cgi;
      cgi.SaveToUploadDir = save;
      cgi.UploadDir.setFromUtf8(tmp.path().c_str());
      ASSERT_TRUE(consumeOn(road, cgi, body)) << logOf(cgi);
      ASSERT_EQ(cgi.get_NumFilesReceived(), 3);
      std::string got;
      for (int i = 0; i < 3; ++i) {
        XString digest;
        uint64_t size = 0;
        ASSERT_TRUE(cgi.GetFileSha256(i, digest, &size));
        EXPECT_EQ(size, contents[i].size());
        got += utf8(digest) + "\n";
      }
      EXPECT_EQ(got, oracle.out);
      XString none;
      EXPECT_FALSE(cgi.GetFileSha256(3, none));
    }
  }
}

TEST(ClsCgiNames, TheRequestsContentTypeChoosesHowTheBodyIsRead) {
  const std::string multipart = part("name=\"a\"", "1") + "--" + kBoundary + "--\r\n";
  ClsCgi form;
  DataBuffer db;
  setBody(db, "a=1&b=%C3%A9&c");
  ASSERT_TRUE(form.Consume(db, "application/x-www-form-urlencoded; charset=UTF-8")) << logOf(form);
  ASSERT_EQ(form.get_NumParams(), 3);
  XString n, v;
  n.setFromUtf8("b");
  ASSERT_TRUE(form.GetParam(n, v));
  EXPECT_EQ(utf8(v), "\xC3\xA9");

  for (const char* type : std::vector<const char*>{"multipart/form-data; boundary=namesBoundary17", "Multipart/Form-Data", "", nullptr}) {
    ClsCgi cgi;
    setBody(db, multipart);
    EXPECT_TRUE(cgi.Consume(db, type)) << (type ? type : "null") << logOf(cgi);
    EXPECT_EQ(cgi.get_NumParams(), 1);
  }
  for (const char* type : {"text/plain", "application/json", "multipart/mixed; boundary=namesBoundary17"}) {
    ClsCgi cgi;
    setBody(db, multipart);
    EXPECT_FALSE(cgi.contentTypeAccepted(type)) << type;
    EXPECT_FALSE(cgi.Consume(db, type)) << type;
    EXPECT_NE(logOf(cgi).find("neither multipart/form-data nor application/x-www-form-urlencoded"),
              std::string::npos)
        << logOf(cgi);
    EXPECT_EQ(cgi.get_NumParams(), 0);
  }
}
