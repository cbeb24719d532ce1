// Parameters and files with awkward contents and names: the request from
// UploadToMemory must come apart, in three independent multipart parsers,
// into exactly what was added.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "upload/UploadTestSupport.h"

using uploadtest::ExpectedPart;
using uploadtest::ParsedHead;
using uploadtest::TestUpload;

namespace {

std::string allByteValues() {
  std::string s;
  for (int r = 0; r < 3; ++r)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace

class ClsUploadMultipart : public ::testing::Test {
 protected:
  zvtest::TempDir dir;
  TestUpload up;
  std::vector<ExpectedPart> expected;

  void addParam(const std::string& name, const std::string& value, const std::string& sentName = "") {
    up.param(name, value);
    expected.push_back({sentName.empty() ? name : sentName, false, "", "", value, ""});
  }
  void addFile(const std::string& field, const std::string& diskName, const std::string& content,
               const std::string& type, const std::string& sentField = "", const std::string& sentName = "") {
    const std::string path = dir.file(diskName);
    uploadtest::writeFile(path, content);
    up.file(field, path);
    ExpectedPart p{sentField.empty() ? field : sentField, true, sentName.empty() ? diskName : sentName, type, "", ""};
    if (content.size() > 100000)
      p.dataPath = path;
    else
      p.data = content;
    expected.push_back(p);
  }
  std::string request() {
    bool ok = false;
    std::string r = up.toMemoryRequest(&ok);
    EXPECT_TRUE(ok) << up.logText();
    EXPECT_EQ(up.TotalUploadSize.load(), r.size());
    EXPECT_EQ(up.NumBytesSent.load(), r.size());
    return r;
  }
};

TEST_F(ClsUploadMultipart, ParameterValues) {
  addParam("empty", "");
  addParam("one", "x");
  addParam("crlf", "\r\n\r\n\r\r\n\n\r");
  addParam("lf first", "\nline\n");
  addParam("lookalike", "--" + std::string(27, '-') + "0123456789ABCDEF\r\n--" + std::string(27, '-') +
                            "0123456789ABCDEF--\r\n---------------------------\r\n--");
  addParam("utf8", "gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
  addParam("quote\"in\"value", "\"quoted\"; name=\"x\"", "quote%22in%22value");
  addParam("long", std::string(300000, 'a') + "\r\n" + std::string(5000, 'b'));
  addParam("THE_BOUNDARY", "Content-Disposition: form-data; name=\"evil\"\r\n\r\nx");
  EXPECT_EQ(uploadtest::checkMultipart(request(), expected), "");
}

TEST_F(ClsUploadMultipart, FileContents) {
  addFile("empty", "empty.bin", "", "application/octet-stream");
  addFile("one", "one.txt", "Z", "text/plain");
  addFile("nul", "nul.dat", std::string("\0\0a\0\r\n\0", 8), "application/octet-stream");
  addFile("bytes", "bytes.bin", allByteValues(), "application/octet-stream");
  addFile("runs", "runs.txt", "\r\n\r\n\r\r\r\n\n\n\r\n", "text/plain");
  addFile("ends cr", "endcr.txt", "abc\r", "text/plain");
  addFile("ends lf", "endlf.txt", "abc\n", "text/plain");
  addFile("lookalike", "look.txt",
          "\r\n--" + std::string(27, '-') + "FFFFFFFFFFFFFFFF\r\n" + "--" + std::string(27, '-') + "--\r\n--\r\n",
          "text/plain");
  addFile("block edge", "edge.bin", randomBytes(2048, 1), "application/octet-stream");
  addFile("block edge plus", "edge1.bin", randomBytes(2049, 2), "application/octet-stream");
  addFile("batch edge", "batch.bin", randomBytes(2048 * 32 + 1, 3), "application/octet-stream");
  addFile("large", "large.bin", randomBytes(3 * 1024 * 1024 + 17, 4), "application/octet-stream");
  addFile("no type", "NOEXT", "data", "");
  addParam("after", "files follow the parameters");
  // Parameters are written before every file whatever the order of the calls.
  ExpectedPart param = expected.back();
  expected.pop_back();
  expected.insert(expected.begin(), param);
  EXPECT_EQ(uploadtest::checkMultipart(request(), expected), "");
}

TEST_F(ClsUploadMultipart, AwkwardNames) {
  // Field names are sent as given, but a quote or a line break is percent-escaped as browsers do.
  addParam("gr\xC3\xBC\xC3\x9F" "e", "1");
  addParam("\xE5\x90\x8D\xE5\x89\x8D", "2");
  addParam("with space", "3");
  addParam("semi;colon=x", "4");
  addParam("a\"b", "5", "a%22b");
  addParam("cr\rlf\nboth\r\n", "6", "cr%0Dlf%0Aboth%0D%0A");
  addParam("percent %22 stays", "7");
  addParam("tab\there", "8");
  addParam("it's", "9");
  addFile("f\"ield", "q\"uote.txt", "a", "text/plain", "f%22ield", "q%22uote.txt");
  addFile("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.png", "b", "image/png");
  addFile("semi", "a;b=c.gif", "c", "image/gif");
  addFile("line", "li\nne.txt", "d", "text/plain", "", "li%0Ane.txt");
  addFile("blank", "blank name.jpeg", "e", "image/jpeg");
  EXPECT_EQ(uploadtest::checkMultipart(request(), expected), "");
}

TEST_F(ClsUploadMultipart, ContentLengthCountsEveryPart) {
  addParam("a", "b");
  addFile("f", "x.txt", "12345", "text/plain");
  const std::string r = request();
  ParsedHead head = uploadtest::parseHead(r);
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(std::stoull(head.field("Content-Length")), head.body.size());
  EXPECT_EQ(uploadtest::checkMultipart(r, expected), "");
}

TEST_F(ClsUploadMultipart, TwoRequestsInOneBufferGetTheirOwnBoundaries) {
  addParam("a", "b");
  DataBuffer out;
  out.append("prefix", 6);
  ASSERT_TRUE(up.UploadToMemory(out));
  const uint32_t first = out.getSize();
  ASSERT_TRUE(up.UploadToMemory(out));
  const std::string all(reinterpret_cast<const char*>(out.getData()), out.getSize());
  ASSERT_EQ(all.substr(0, 6), "prefix");
  const std::string one = all.substr(6, first - 6), two = all.substr(first);
  EXPECT_EQ(one.size(), two.size());
  EXPECT_EQ(uploadtest::checkMultipart(one, expected), "");
  EXPECT_EQ(uploadtest::checkMultipart(two, expected), "");
  EXPECT_NE(uploadtest::parseHead(one).field("Content-Type"), uploadtest::parseHead(two).field("Content-Type"));
  // The byte counter is not reset by the in-memory road.
  EXPECT_EQ(up.NumBytesSent.load(), one.size() + two.size());
}
