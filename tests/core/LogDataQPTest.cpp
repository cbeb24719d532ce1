/*
 * Checks that logDataQP hands logData a quoted-printable form of its text. A recorder derived from
 * the log class captures each tag and value, and Python decodes the value so that the encoder is
 * judged by independent code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "support/Subprocess.h"

namespace {

class QpRecorder : public LogBase {
 public:
  bool logData(const char* tag, const char* value) override {
    tags.emplace_back(tag);
    // A std::string cannot be built from a null pointer, so null is stored as a visible marker.
    values.emplace_back(value ? value : "<null>");
    return true;
  }
  std::vector<std::string> tags, values;
};

}  // namespace

// Python's quopri decodes what was logged back to the text.
TEST(LogBase, DataQPLogsTheQuotedPrintableForm) {
  const std::vector<std::string> texts = {
      "plain text",
      "a=b",
      "trailing blank ",
      "C:\\Dokumente\\\xc3\xa4rger \xe2\x82\xac.txt",
      std::string(200, 'x') + "=" + std::string(100, 'y'),
      "line\r\nnext\ttab",
      ".starts with a dot",
  };
  QpRecorder r;
  for (const std::string& t : texts) r.logDataQP("ansiFilename", t.c_str());
  ASSERT_EQ(r.values.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(r.tags[i], "ansiFilename");
    // A line over 76 characters makes the script print LONG LINE, so a length error shows up as a
    // text mismatch. The 301-byte text is the one that cannot fit on a single line.
    zvtest::ProcessResult py = zvtest::runPython(
        "import sys, quopri\n"
        "d = sys.stdin.buffer.read()\n"
        "ok = all(len(l) <= 76 for l in d.split(b'\\r\\n'))\n"
        "sys.stdout.buffer.write(quopri.decodestring(d) if ok else b'LONG LINE')\n",
        r.values[i]);
    EXPECT_EQ(py.exitCode, 0);
    EXPECT_EQ(py.out, texts[i]) << r.values[i];
  }
  EXPECT_NE(r.values[1], texts[1]);  // '=' is always escaped
}

TEST(LogBase, DataQPOfEmptyAndNullTexts) {
  QpRecorder r;
  r.logDataQP("e", "");
  r.logDataQP("n", nullptr);
  ASSERT_EQ(r.values.size(), 2u);
  EXPECT_EQ(r.values[0], "");
  EXPECT_EQ(r.values[1], "<null>");
}
