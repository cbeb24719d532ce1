// The receiver engine on a body it shares with its caller: files kept in memory
// point into that body and hold it, so their bytes stay exact for as long as the
// records live, whatever the caller does with its own reference.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "upload/ReceiverTestSupport.h"

using namespace rcvtest;

namespace {

const std::string kBoundary = "----zvShared0c4e1f2a";

std::shared_ptr<const DataBuffer> sharedBody(const std::string& s) {
  auto db = std::make_shared<DataBuffer>();
  setBody(*db, s);
  return db;
}

std::vector<Part> adversarialParts() {
  std::vector<Part> parts;
  parts.push_back(field("title", "hello"));
  for (const auto& [label, content] : adversarialContents(kBoundary))
    parts.push_back(file("f_" + label, label + ".bin", content));
  parts.push_back(field("after", "tail"));
  return parts;
}

void expectFilesAre(ClsCgi& cgi, const std::vector<std::string>& want) {
  ASSERT_EQ(cgi.get_NumFilesReceived(), static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) {
    DataBuffer data;
    EXPECT_TRUE(cgi.GetFileData(static_cast<int>(i), data)) << i;
    EXPECT_EQ(hex(bytes(data)), hex(want[i])) << i;
    EXPECT_EQ(cgi.GetFileSize(static_cast<int>(i)), want[i].size()) << i;
  }
}

}  // namespace

TEST(ClsCgiSharedBody, FilesComeBackExactlyAfterTheCallerLetsGo) {
  const std::string body = buildBody(adversarialParts(), kBoundary);
  std::vector<std::string> want;
  for (const auto& [label, content] : adversarialContents(kBoundary)) want.push_back(content);

  std::weak_ptr<const DataBuffer> watch;
  {
    ClsCgi cgi;
    {
      std::shared_ptr<const DataBuffer> db = sharedBody(body);
      watch = db;
      ASSERT_TRUE(cgi.ConsumeShared(db)) << logOf(cgi);
    }
    // Only the records hold the body now.
    EXPECT_FALSE(watch.expired());
    expectFilesAre(cgi, want);
    // Read alike by the copying road and by werkzeug.
    ClsCgi copying;
    DataBuffer plain;
    setBody(plain, body);
    ASSERT_TRUE(copying.Consume(plain));
    const Reading got = engineReading(cgi);
    expectSameReading(engineReading(copying), got);
    expectSameReading(werkzeugReading(body, kBoundary), got);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(ClsCgiSharedBody, ASecondConsumeOfAnotherBodyKeepsBothExact) {
  const std::string a1(70000, '\0');
  std::string a2;
  for (int i = 0; i < 5000; ++i) a2 += static_cast<char>(i * 7);
  // An LF-only body: the delimiter look-alike is not at a line start.
  const std::string b1 = "\rx--" + kBoundary + "--\r\nnot the end\r";
  std::weak_ptr<const DataBuffer> first;
  std::weak_ptr<const DataBuffer> second;
  {
    ClsCgi cgi;
    {
      auto db = sharedBody(buildBody({file("x", "a1.bin", a1), field("k", "v"), file("y", "a2.bin", a2)}, kBoundary));
      first = db;
      ASSERT_TRUE(cgi.ConsumeShared(db)) << logOf(cgi);
    }
    {
      auto db = sharedBody(buildBody({file("z", "b1.bin", b1)}, kBoundary, "\n"));
      second = db;
      ASSERT_TRUE(cgi.ConsumeShared(db)) << logOf(cgi);
    }
    EXPECT_FALSE(first.expired());
    EXPECT_FALSE(second.expired());
    expectFilesAre(cgi, {a1, a2, b1});
    EXPECT_EQ(cgi.get_NumParams(), 1);
  }
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(second.expired());
}

TEST(ClsCgiSharedBody, SavedFilesWriteFromTheBodyAndDoNotHoldIt) {
  zvtest::TempDir tmp;
  const std::string content = std::string(3000, '\0') + "\r\n--" + kBoundary + "x" + std::string(3000, '\xff');
  ClsCgi cgi;
  cgi.UploadDir.setFromUtf8(tmp.path().c_str());
  cgi.SaveToUploadDir = true;
  std::weak_ptr<const DataBuffer> watch;
  {
    auto db = sharedBody(buildBody({file("f", "saved.bin", content), field("p", "q")}, kBoundary));
    watch = db;
    ASSERT_TRUE(cgi.ConsumeShared(db)) << logOf(cgi);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(hex(readFile(tmp.path() + "/saved.bin")), hex(content));
  expectFilesAre(cgi, {content});

  // A name that cannot be used as given is saved under a safe one: the body goes too.
  {
    auto db = sharedBody(buildBody({file("g", "..", content)}, kBoundary));
    watch = db;
    ASSERT_TRUE(cgi.ConsumeShared(db)) << logOf(cgi);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(hex(readFile(tmp.path() + "/upload")), hex(content));
  expectFilesAre(cgi, {content, content});
}

TEST(ClsCgiSharedBody, EncodedPartsReadAsTheCopyingRoadReadsThem) {
  Part encoded = file("e", "e.bin", "AAEC/wAN\r\nCg==");
  encoded.extraHeader = "Content-Transfer-Encoding: base64\r\n";
  Part text = file("t", "t.txt", "caf\xe9 \xd0\xb8", "text/plain; charset=iso-8859-1");
  const std::string body = buildBody({encoded, text, field("n", "caf\xc3\xa9")}, kBoundary);
  ClsCgi copying;
  DataBuffer plain;
  setBody(plain, body);
  ASSERT_TRUE(copying.Consume(plain)) << logOf(copying);
  ClsCgi cgi;
  std::weak_ptr<const DataBuffer> watch;
  {
    auto db = sharedBody(body);
    watch = db;
    ASSERT_TRUE(cgi.ConsumeShared(db)) << logOf(cgi);
  }
  expectSameReading(engineReading(copying), engineReading(cgi));
  // The file with a charset is kept as sent.
  DataBuffer data;
  ASSERT_TRUE(cgi.GetFileData(1, data));
  EXPECT_EQ(hex(bytes(data)), hex("caf\xe9 \xd0\xb8"));
}

TEST(ClsCgiSharedBody, PlainConsumeKeepsItsOwnCopy) {
  const std::string content = "bytes the caller will overwrite and free";
  ClsCgi cgi;
  {
    DataBuffer db;
    setBody(db, buildBody({file("f", "f.bin", content)}, kBoundary));
    ASSERT_TRUE(cgi.Consume(db));
    std::memset(db.getData(), 'Z', db.getSize());
  }
  expectFilesAre(cgi, {content});
}

TEST(ClsCgiSharedBody, NoBodyFailsWithALoggedError) {
  ClsCgi cgi;
  EXPECT_FALSE(cgi.ConsumeShared(nullptr));
  const std::string log = logOf(cgi);
  EXPECT_NE(log.find("No request body."), std::string::npos) << log;
  EXPECT_EQ(cgi.get_NumFilesReceived(), 0);
}
