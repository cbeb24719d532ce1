// The response head parser against Python's http.client reading the same bytes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"
#include "mime/MimeField.h"
#include "support/Subprocess.h"
#include "upload/HttpResponseHeader.h"

namespace {

std::string str(const StringBuffer& sb) { return std::string(sb.getString(), static_cast<size_t>(sb.getSize())); }

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// What http.client makes of one response head: "status", "reason", "length" (or
// "nolength") and one "field" line per header field, values hex-encoded.
struct PythonView {
  bool rejected = false;
  int status = 0;
  std::string reason;
  bool hasLength = false;
  long long length = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};

std::vector<PythonView> pythonRead(const std::vector<std::string>& heads) {
  std::string input;
  for (const std::string& h : heads) input += hex(h) + "\n";
  const char* script =
      "import sys, http.client, io\n"
      "class S:\n"
      "    def __init__(self, b): self.b = b\n"
      "    def makefile(self, mode): return io.BytesIO(self.b)\n"
      "for line in sys.stdin.read().split():\n"
      "    r = http.client.HTTPResponse(S(bytes.fromhex(line)))\n"
      "    try:\n"
      "        r.begin()\n"
      "    except Exception:\n"
      "        print('rejected'); print('end'); continue\n"
      "    print('status', r.status); print('reason', r.reason.encode('latin-1').hex() or '-')\n"
      "    te = r.headers.get('transfer-encoding')\n"
      "    cl = r.headers.get('content-length')\n"
      "    try: n = int(cl) if cl is not None else None\n"
      "    except ValueError: n = None\n"
      "    print('length', n if n is not None and n >= 0 else 'none')\n"
      "    for k, v in r.getheaders(): print('field', k.encode('latin-1').hex(), v.strip(' \\t').encode('latin-1').hex() or '-')\n"
      "    print('end')\n";
  zvtest::ProcessResult r = zvtest::runPython(script, input);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<PythonView> views(1);
  std::istringstream in(r.out);
  std::string key;
  while (in >> key) {
    PythonView& v = views.back();
    if (key == "rejected") {
      v.rejected = true;
    } else if (key == "status") {
      in >> v.status;
    } else if (key == "reason") {
      std::string h;
      in >> h;
      v.reason = h == "-" ? "" : unhex(h);
    } else if (key == "length") {
      std::string n;
      in >> n;
      v.hasLength = n != "none";
      if (v.hasLength) v.length = std::stoll(n);
    } else if (key == "field") {
      std::string k, val;
      in >> k >> val;
      v.fields.emplace_back(unhex(k), val == "-" ? "" : unhex(val));
    } else if (key == "end") {
      views.emplace_back();
    }
  }
  views.pop_back();
  return views;
}

TEST(HttpResponseHeaderTest, StatusReasonFieldsAndLengthMatchHttpClient) {
  const std::vector<std::string> heads = {
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n",
      "HTTP/1.1 404 Not Found Here\r\nServer: x\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n",
      // No reason phrase: the first field stays a field.
      "HTTP/1.1 200\r\nX-First: kept\r\nContent-Length:5\r\n\r\n",
      "HTTP/1.0 500 Internal Server Error\r\ncontent-length:   12  \r\nConnection: close\r\n\r\n",
      "HTTP/1.1 302 \r\nLocation: /elsewhere\r\n\r\n",
      "HTTP/1.1 201 Created\r\n\r\n",
  };
  const std::vector<PythonView> views = pythonRead(heads);
  ASSERT_EQ(views.size(), heads.size());
  for (size_t i = 0; i < heads.size(); ++i) {
    SCOPED_TRACE(heads[i]);
    const PythonView& want = views[i];
    ASSERT_FALSE(want.rejected);
    HttpResponseHeader h;
    h.parseResponseHeader(heads[i].c_str());
    EXPECT_EQ(h.getStatusCode(), want.status);
    EXPECT_EQ(str(h.getReason()), want.reason);
    EXPECT_EQ(h.hasContentLength(), want.hasLength);
    EXPECT_FALSE(h.hasBadContentLength());
    if (want.hasLength) {
      EXPECT_EQ(h.getContentLength(), static_cast<ULONGLONG>(want.length));
    }
    ASSERT_EQ(h.getFields().getNumFields(), static_cast<int>(want.fields.size()));
    for (size_t f = 0; f < want.fields.size(); ++f) {
      MimeField* field = h.getFields().getFieldAt(static_cast<int>(f));
      StringBuffer value;
      field->getValue(value);
      EXPECT_EQ(field->getName(), want.fields[f].first);
      EXPECT_EQ(str(value), want.fields[f].second);
    }
    EXPECT_EQ(str(h.getStatusLine()), heads[i].substr(0, heads[i].find('\r')));
  }
}

TEST(HttpResponseHeaderTest, StatusLinesHttpClientRejectsGiveStatusZero) {
  const std::vector<std::string> heads = {
      "http/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 -20 Bad\r\n\r\n",
      "HTTP/1.1 abc\r\n\r\n",
      "HTTP/1.1\r\n\r\n",
      "SIP/2.0 200 OK\r\n\r\n",
  };
  const std::vector<PythonView> views = pythonRead(heads);
  ASSERT_EQ(views.size(), heads.size());
  for (size_t i = 0; i < heads.size(); ++i) {
    SCOPED_TRACE(heads[i]);
    EXPECT_TRUE(views[i].rejected);
    HttpResponseHeader h;
    h.parseResponseHeader(heads[i].c_str());
    EXPECT_EQ(h.getStatusCode(), 0);
  }
}

TEST(HttpResponseHeaderTest, ContentLengthThatIsNotAPlainNumberIsFlagged) {
  struct Case {
    const char* value;
    bool bad;
    ULONGLONG length;
  };
  const Case cases[] = {
      {"5", false, 5},
      {"0", false, 0},
      {"4294967296", false, 4294967296ULL},
      {"18446744073709551615", false, 18446744073709551615ULL},
      {"18446744073709551616", true, 0},
      {"99999999999999999999999", true, 0},
      {"-5", true, 0},
      {"+5", true, 0},
      {"", true, 0},
      {"12abc", true, 0},
      {"0x10", true, 0},
      {"1 2", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\n";
    HttpResponseHeader h;
    h.parseResponseHeader(text.c_str());
    EXPECT_TRUE(h.hasContentLength());
    EXPECT_EQ(h.hasBadContentLength(), c.bad);
    EXPECT_EQ(h.getContentLength(), c.length);
    EXPECT_EQ(str(h.getContentLengthText()), c.value);
  }
}

TEST(HttpResponseHeaderTest, OnlyTheHeadIsSearchedForTheLength) {
  HttpResponseHeader h;
  h.parseResponseHeader("HTTP/1.1 200 OK\r\nServer: x\r\n\r\nContent-Length: 7\r\n");
  EXPECT_FALSE(h.hasContentLength());
  EXPECT_EQ(h.getFields().getNumFields(), 1);
}

TEST(HttpResponseHeaderTest, ClearAndNullAndHeaderText) {
  HttpResponseHeader h;
  h.parseResponseHeader("HTTP/1.1 200 OK\r\nA: 1\r\nB: two\r\nContent-Length: 3\r\n\r\n");
  StringBuffer field;
  EXPECT_TRUE(h.getResponseField("b", field));
  EXPECT_EQ(str(field), "two");
  Charset cp1252;
  cp1252.setByCodePage(1252);
  StringBuffer text;
  h.getResponseHeaderText(text, cp1252);
  EXPECT_EQ(str(text), "HTTP/1.1 200 OK\r\nA: 1\r\nB: two\r\nContent-Length: 3");

  h.parseResponseHeader(nullptr);
  EXPECT_EQ(h.getStatusCode(), 0);
  EXPECT_FALSE(h.hasContentLength());
  EXPECT_EQ(h.getFields().getNumFields(), 0);
  EXPECT_EQ(h.getStatusLine().getSize(), 0);
}

}  // namespace
