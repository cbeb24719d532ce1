// The receiver engine on a body in memory: files kept in memory byte for byte,
// form parameters, the accessors and what a broken body does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upload/ReceiverTestSupport.h"

using namespace rcvtest;

namespace {

const std::string kBoundary = "----zvBoundary7MA4YWxkTrZu0gW";

bool consume(ClsCgi& cgi, const std::string& body) {
  DataBuffer db;
  setBody(db, body);
  return cgi.Consume(db);
}

}  // namespace

TEST(ClsCgiMemory, AdversarialFilesComeBackExactlyAndMatchWerkzeug) {
  std::vector<Part> parts;
  parts.push_back(field("title", "hello"));
  for (const auto& [label, content] : adversarialContents(kBoundary))
    parts.push_back(file("f_" + label, label + ".bin", content));
  parts.push_back(field("after", "tail"));
  const std::string body = buildBody(parts, kBoundary);

  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, body)) << logOf(cgi);
  Reading got = engineReading(cgi);
  ASSERT_EQ(got.files.size(), adversarialContents(kBoundary).size());
  size_t i = 0;
  for (const auto& [label, content] : adversarialContents(kBoundary)) {
    EXPECT_EQ(got.files[i].filename, label + ".bin");
    EXPECT_EQ(hex(got.files[i].content), hex(content)) << label;
    EXPECT_EQ(cgi.GetFileSize(static_cast<int>(i)), content.size()) << label;
    ++i;
  }
  expectSameReading(werkzeugReading(body, kBoundary), got);
}

TEST(ClsCgiMemory, WerkzeugEncodedBodyReadsAlike) {
  // Bytes from werkzeug's own encoder; its parser is the reference reading.
  zvtest::ProcessResult r = zvtest::runPython(
      "import sys, io, os, random\n"
      "from werkzeug.test import encode_multipart\n"
      "from werkzeug.datastructures import MultiDict, FileStorage\n"
      "random.seed(7)\n"
      "data = bytes(random.getrandbits(8) for _ in range(70000))\n"
      "md = MultiDict([('name', 'Ünïcode välue'), ('multi', 'line1\\r\\nline2'),\n"
      "                ('doc', FileStorage(io.BytesIO(data), filename='r\\u00e9sum\\u00e9.pdf', "
      "content_type='application/pdf')),\n"
      "                ('empty', FileStorage(io.BytesIO(b''), filename='empty.txt', content_type='text/plain'))])\n"
      "b, body = encode_multipart(md, boundary='wzBoundary')\n"
      "sys.stdout.buffer.write(body)\n");
  ASSERT_EQ(r.exitCode, 0);
  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, r.out)) << logOf(cgi);
  Reading want = werkzeugReading(r.out, "wzBoundary");
  ASSERT_EQ(want.files.size(), 2u);
  Reading got = engineReading(cgi);
  // The engine lists a value with each CRLF made LF; werkzeug keeps CRLF.
  for (auto& p : want.params)
    for (size_t at; (at = p.second.find("\r\n")) != std::string::npos;) p.second.erase(at, 1);
  expectSameReading(want, got);

  XString name, value;
  name.setFromUtf8("name");
  ASSERT_TRUE(cgi.GetParam(name, value));
  EXPECT_EQ(utf8(value), "Ünïcode välue");
  name.setFromUtf8("multi");
  ASSERT_TRUE(cgi.GetParam(name, value));
  EXPECT_EQ(utf8(value), "line1\r\nline2");  // GetParam keeps the CRLF
}

TEST(ClsCgiMemory, LfOnlyBodyKeepsEveryByte) {
  std::vector<Part> parts = {field("a", "one\ntwo"), file("f", "lf.txt", "x\n\ny\n"), file("g", "z.bin", "\n")};
  const std::string body = buildBody(parts, kBoundary, "\n");
  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, body)) << logOf(cgi);
  Reading got = engineReading(cgi);
  ASSERT_EQ(got.files.size(), 2u);
  EXPECT_EQ(got.files[0].content, "x\n\ny\n");
  EXPECT_EQ(got.files[1].content, "\n");
  ASSERT_EQ(got.params.size(), 1u);
  EXPECT_EQ(got.params[0].second, "one\ntwo");
}

TEST(ClsCgiMemory, TransportPaddingAndEpilogue) {
  std::string body = "--" + kBoundary + " \t\r\n" +
                     "Content-Disposition: form-data; name=\"f\"; filename=\"p.txt\"\r\n\r\n" + "payload" + "\r\n--" +
                     kBoundary + "--  \r\nepilogue --" + kBoundary + "\r\n";
  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, body)) << logOf(cgi);
  Reading got = engineReading(cgi);
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].content, "payload");
}

TEST(ClsCgiMemory, MissingClosingDelimiterFailsButKeepsEarlierParts) {
  std::vector<Part> parts = {field("a", "1"), file("f", "whole.bin", std::string("abc\0def", 7))};
  std::string body = buildBody(parts, kBoundary, "\r\n", false);
  body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"cut.bin\"\r\n\r\npartial";
  ClsCgi cgi;
  EXPECT_FALSE(consume(cgi, body));
  EXPECT_NE(logOf(cgi).find("closing delimiter"), std::string::npos) << logOf(cgi);
  Reading got = engineReading(cgi);
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0].filename, "whole.bin");
  EXPECT_EQ(got.files[0].content, std::string("abc\0def", 7));
  ASSERT_EQ(got.params.size(), 1u);

  // A body cut right after a delimiter line fails as well.
  ClsCgi cut;
  EXPECT_FALSE(consume(cut, buildBody({field("a", "1")}, kBoundary, "\r\n", false) + "--" + kBoundary));
  EXPECT_EQ(cut.get_NumParams(), 1);
}

TEST(ClsCgiMemory, FileNamesAreNeverConvertedAndComeOutUtf8) {
  // Raw UTF-8 names as browsers send them; a Latin-1 body labelled text/plain stays as sent.
  const std::string cyr = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt";
  const std::string cjk = "\xe6\x96\x87\xe4\xbb\xb6.png";
  const std::string latin1 = "caf\xe9 cr\xe8me";
  std::vector<Part> parts = {file("a", cyr, latin1, "text/plain"), file("b", cjk, "\x89PNG", "image/png"),
                             field("\xd0\xb8\xd0\xbc\xd1\x8f", "\xe5\x80\xbc")};
  const std::string body = buildBody(parts, kBoundary);
  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, body)) << logOf(cgi);
  Reading got = engineReading(cgi);
  ASSERT_EQ(got.files.size(), 2u);
  EXPECT_EQ(got.files[0].filename, cyr);
  EXPECT_EQ(got.files[1].filename, cjk);
  EXPECT_EQ(hex(got.files[0].content), hex(latin1));
  XString n, v;
  n.setFromUtf8("\xd0\xb8\xd0\xbc\xd1\x8f");
  ASSERT_TRUE(cgi.GetParam(n, v));
  EXPECT_EQ(utf8(v), "\xe5\x80\xbc");
  expectSameReading(werkzeugReading(body, kBoundary), got);
}

TEST(ClsCgiMemory, AccessorsAndParameterLists) {
  std::string body = buildBody({field("dup", "first"), field("dup", "second"), field("  spaced  ", "a\r\nb"),
                                file("nofile", "", "not a file"), file("f", "C:\\dir\\photo.jpg", "JPEG")},
                               kBoundary);
  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, body)) << logOf(cgi);
  XString out, name;
  name.setFromUtf8("dup");
  ASSERT_TRUE(cgi.GetParam(name, out));
  EXPECT_EQ(utf8(out), "second");
  ASSERT_EQ(cgi.get_NumParams(), 4);  // the empty filename makes a parameter
  struct Row {
    int i;
    const char* name;
    const char* value;
  };
  for (const Row& r : {Row{0, "dup", "first"}, Row{1, "dup", "second"}, Row{2, "spaced", "a\nb"},
                       Row{3, "nofile", "not a file"}}) {
    ASSERT_TRUE(cgi.GetParamName(r.i, out));
    EXPECT_EQ(utf8(out), r.name);
    ASSERT_TRUE(cgi.GetParamValue(r.i, out));
    EXPECT_EQ(utf8(out), r.value);
  }
  name.setFromUtf8("spaced");
  ASSERT_TRUE(cgi.GetParam(name, out));
  EXPECT_EQ(utf8(out), "a\r\nb");
  ASSERT_EQ(cgi.get_NumFilesReceived(), 1);
  ASSERT_TRUE(cgi.GetFilename(0, out));
  EXPECT_EQ(utf8(out), "photo.jpg");
  ASSERT_TRUE(cgi.GetFileContentType(0, out));
  EXPECT_EQ(utf8(out), "application/octet-stream");

  for (int bad : {-1, 1, 1000}) {
    EXPECT_FALSE(cgi.GetFilename(bad, out));
    EXPECT_EQ(utf8(out), "");
    EXPECT_EQ(cgi.GetFileSize(bad), 0u);
    DataBuffer db;
    EXPECT_FALSE(cgi.GetFileData(bad, db));
  }
  EXPECT_FALSE(cgi.GetParamName(4, out));
  EXPECT_FALSE(cgi.GetParamValue(-1, out));
  name.setFromUtf8("absent");
  out.setFromUtf8("kept");
  EXPECT_FALSE(cgi.GetParam(name, out));
  EXPECT_EQ(utf8(out), "kept");
}

TEST(ClsCgiMemory, ABodyWithoutADelimiterLineFails) {
  for (const std::string& body : {std::string(""), std::string("just some text"), std::string("a=1&b=2"),
                                  std::string("\r\n\r\n"), std::string("--"), std::string("--\r\n"),
                                  std::string("preamble\r\n--B\r\n\r\nx\r\n--B--\r\n")}) {
    ClsCgi cgi;
    EXPECT_FALSE(consume(cgi, body)) << body;
    EXPECT_NE(logOf(cgi).find("Boundary string does not match"), std::string::npos) << logOf(cgi);
    EXPECT_EQ(cgi.get_NumFilesReceived(), 0);
    EXPECT_EQ(cgi.get_NumParams(), 0);
  }
}

// Blanks before the first delimiter, on its line or on lines before it: the parts
// after it are read, as the stream road reads them from the same delimiter.
TEST(ClsCgiMemory, BlanksBeforeTheFirstDelimiterAreSkipped) {
  const std::string parts = "Content-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--B\r\n"
                            "Content-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\r\n\r\ntwo\r\n--B--\r\n";
  for (const std::string& lead : {std::string("  "), std::string("\t"), std::string(" \r\n\t"),
                                  std::string("\r\n\r\n "), std::string("")}) {
    ClsCgi cgi;
    ASSERT_TRUE(consume(cgi, lead + "--B\r\n" + parts)) << hex(lead) << logOf(cgi);
    ASSERT_EQ(cgi.get_NumParams(), 1) << hex(lead);
    XString name, value;
    name.setFromUtf8("a");
    ASSERT_TRUE(cgi.GetParam(name, value));
    EXPECT_EQ(utf8(value), "one");
    ASSERT_EQ(cgi.get_NumFilesReceived(), 1) << hex(lead);
    DataBuffer data;
    ASSERT_TRUE(cgi.GetFileData(0, data));
    EXPECT_EQ(bytes(data), "two");
  }
}

TEST(ClsCgiMemory, SecondConsumeAppends) {
  ClsCgi cgi;
  DataBuffer db;
  setBody(db, buildBody({field("a", "1"), file("f", "x.bin", "xyz")}, kBoundary));
  ASSERT_TRUE(cgi.Consume(db));
  ASSERT_TRUE(cgi.Consume(db));
  EXPECT_EQ(cgi.get_NumFilesReceived(), 2);
  EXPECT_EQ(cgi.get_NumParams(), 2);
}

TEST(ClsCgiMemory, SizeLimitReport) {
  ClsCgi cgi;
  cgi.SizeLimitKB = 10;
  cgi.reportUploadTooLarge(20 * 1024 + 5);
  std::string log = logOf(cgi);
  EXPECT_NE(log.find("Upload size exceeds maximum allowed by application."), std::string::npos) << log;
  EXPECT_NE(log.find("UploadSizeKB: 20"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed."), std::string::npos);
}
