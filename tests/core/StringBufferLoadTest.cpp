#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/FileTestSupport.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "platform/TestSeams.h"

using zvfiletest::FileTest;
using zvfiletest::python;
using zvfiletest::RecordingLog;

namespace {
struct X : XString {
  explicit X(const std::string& utf8) { setFromUtf8(utf8.c_str()); }
};

void writeHex(const std::string& path, const std::string& hex) {
  python("import sys\nname, data = sys.stdin.read().split(' ')\nopen(name, 'wb').write(bytes.fromhex(data))",
         path + " " + hex);
}

std::string hexOf(const StringBuffer& sb) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < sb.getSize(); ++i) {
    const unsigned char c = static_cast<unsigned char>(sb.getString()[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
}  // namespace

TEST_F(FileTest, TextFilesAreAppendedWithTheirByteOrderMarksHandled) {
  // The expected texts come from Python's codecs: UTF-16 by its mark, to UTF-8.
  const std::string utf16le = python("print(('\\ufeff' + 'h\\u00e9llo \\u0436').encode('utf-16-le').hex())");
  const std::string utf16be = python("print(('\\ufeff' + 'h\\u00e9llo \\u0436').encode('utf-16-be').hex())");
  const std::string asUtf8 = python("print('h\\u00e9llo \\u0436'.encode('utf-8').hex())");
  struct Case {
    const char* name;
    std::string fileHex;
    std::string expectedHex;
  } cases[] = {
      {"le.txt", utf16le, asUtf8},
      {"be.txt", utf16be, asUtf8},
      {"bom8.txt", "efbbbf" + asUtf8, asUtf8},
      {"short8.txt", "efbbbf", "efbbbf"},  // the UTF-8 mark goes only when more follows
      {"plain.txt", "616263", "616263"},
  };
  for (const Case& c : cases) {
    writeHex(dir.file(c.name), c.fileHex);
    X path(dir.file(c.name));
    StringBuffer sb;
    RecordingLog log;
    ASSERT_TRUE(sb.loadFromFile(path, &log)) << c.name << log.all();
    EXPECT_EQ(hexOf(sb), c.expectedHex) << c.name;
    EXPECT_EQ(sb.getString()[sb.getSize()], '\0');
  }

  zvfiletest::sparseFile(dir.file("empty"), 0);
  StringBuffer keep("keep");
  X empty(dir.file("empty"));
  EXPECT_TRUE(keep.loadFromFile(empty, nullptr));
  EXPECT_STREQ(keep.getString(), "keep");

  X plain(dir.file("plain.txt"));
  EXPECT_TRUE(keep.loadFromFile(plain, nullptr));
  EXPECT_STREQ(keep.getString(), "keepabc");
}

TEST_F(FileTest, LoadFileMakesABufferOfTheWholeFile) {
  const std::string path = dir.file("r.bin");
  // 'x' first, so the random bytes never look like a byte-order mark.
  python("import os, sys\nopen(sys.stdin.read(), 'wb').write(b'x' + os.urandom(1000000))", path);
  const std::string want = zvfiletest::sha256OfFile(path);
  struct Case {
    std::string name;
  } cases[] = {{path}, {"file://" + path}, {"FILE://" + path}};
  for (const Case& c : cases) {
    X name(c.name);
    RecordingLog log;
    std::unique_ptr<StringBuffer> sb(StringBuffer::loadFile(name, &log));
    ASSERT_NE(sb, nullptr) << c.name << "\n" << log.all();
    ASSERT_EQ(sb->getSize(), 1000001);
    EXPECT_EQ(zvfiletest::sha256OfBytes(std::string(sb->getString(), sb->getSize())), want) << c.name;
  }

  X missing(dir.file("missing"));
  EXPECT_EQ(StringBuffer::loadFile(missing, nullptr), nullptr);
  // A drive-letter URL keeps only the drive path, with '|' read as ':'.
  X url("file:///C|/dir/x.txt");
  RecordingLog log;
  EXPECT_EQ(StringBuffer::loadFile(url, &log), nullptr);
  EXPECT_TRUE(log.has("D:filename=C:\\dir\\x.txt")) << log.all();
}

TEST_F(FileTest, TextFilesTooLargeOrUnreadable) {
  const std::string big = dir.file("big.txt");
  for (unsigned long long size : {1ull << 31, 5ull << 30}) {
    zvfiletest::sparseFile(big, size);
    X name(big);
    RecordingLog log;
    EXPECT_EQ(StringBuffer::loadFile(name, &log), nullptr) << size;
    EXPECT_TRUE(log.has("E:File too large to hold in memory")) << log.all();
    StringBuffer sb("kept");
    RecordingLog appendLog;
    EXPECT_FALSE(sb.loadFromFile(name, &appendLog));
    EXPECT_STREQ(sb.getString(), "kept");
    EXPECT_TRUE(appendLog.has("E:File too large to hold in memory")) << appendLog.all();
  }

  const std::string path = dir.file("r.txt");
  writeHex(path, "68656c6c6f");
  zvseam::injectFileError(zvseam::FileCall::Read, ERROR_READ_FAULT, -1, "r.txt");
  X name(path);
  StringBuffer sb("kept");
  RecordingLog log;
  EXPECT_FALSE(sb.loadFromFile(name, &log));
  EXPECT_STREQ(sb.getString(), "kept");
  EXPECT_EQ(sb.getSize(), 4);
  EXPECT_TRUE(log.has("E:Failed to read data from file")) << log.all();
  EXPECT_TRUE(log.has("D:filename=" + path));
  EXPECT_EQ(StringBuffer::loadFile(name, nullptr), nullptr);
}
