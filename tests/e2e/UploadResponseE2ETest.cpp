// BlockingUpload against the scripted server: the request arrives as sent, and each
// way of answering is read back as the server wrote it, or fails with its reason.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/E2ePeers.h"

namespace {

using e2e::Engine;
using e2e::Record;

class UploadResponseE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new e2e::ScriptedServer();
    ASSERT_TRUE(server_->start());
    files_ = new zvtest::TempDir();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete files_;
    files_ = nullptr;
  }

  // One upload of a parameter and a small file to /<mode>/<id>.
  void upload(Engine& engine, const std::string& mode, const std::string& id) {
    engine.target("127.0.0.1", server_->port(), "/" + mode + "/" + id);
    engine.IdleTimeoutMs = 5000;
    engine.AddParam(Engine::x("field"), Engine::x("value \xC3\xA9"));
    const std::string path = files_->file(id + ".txt");
    e2e::makeFile(path, 3000, 7);
    engine.AddFileReference(Engine::x("upfile"), Engine::x(path));
    lastFile_ = path;
  }

  static e2e::ScriptedServer* server_;
  static zvtest::TempDir* files_;
  std::string lastFile_;
};

e2e::ScriptedServer* UploadResponseE2E::server_ = nullptr;
zvtest::TempDir* UploadResponseE2E::files_ = nullptr;

TEST_F(UploadResponseE2E, EachWayOfAnsweringIsReadAsTheServerWroteIt) {
  // mode, the log line that shows how the body was read
  const struct {
    const char* mode;
    const char* logLine;
  } cases[] = {
      {"cl", "contentLength"},
      {"chunked", "Success."},
      {"close", "Success."},
      {"continue", "Processing 100 CONTINUE response.."},
      {"interim", "Processing interim response.."},
      {"noreason", "contentLength"},
      {"nocontent", "Success."},
      {"zerolength", "Success."},
      {"servererror", "contentLength"},
      {"gzip", "Response body inflated from gzip."},
      {"gzipchunked", "Response body inflated from gzip."},
      {"gzipmembers", "Response body inflated from gzip."},
      {"xgzip", "Response body inflated from gzip."},
      {"gzfile", "Success."},
      {"badgzip", "Gzip CRC32 mismatch"},
      {"brgzip", "Response body has a coding other than gzip; kept as received."},
      {"notchunked", "Success."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string id = std::string("answer") + std::to_string(n++);
    Engine engine;
    upload(engine, c.mode, id);
    const bool ok = engine.BlockingUpload(nullptr);
    const std::string log = engine.logText();
    EXPECT_TRUE(ok) << log;
    EXPECT_TRUE(engine.UploadSuccess);
    EXPECT_FALSE(engine.UploadInProgress);
    Record rec = server_->record(id);
    ASSERT_TRUE(rec.found);

    // The request as the server's parser saw it.
    std::vector<Record::Part> parts = rec.parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "field");
    EXPECT_FALSE(parts[0].hasFilename);
    EXPECT_EQ(parts[0].data, "value \xC3\xA9");
    EXPECT_EQ(parts[1].name, "upfile");
    EXPECT_EQ(parts[1].filename, id + ".txt");
    EXPECT_EQ(parts[1].contentType, "text/plain");
    EXPECT_EQ(parts[1].sha256, e2e::sha256OfFile(lastFile_));
    EXPECT_EQ(std::stoll(rec.first("body_size")) + static_cast<long long>(rec.hexField("head").size()),
              static_cast<long long>(engine.NumBytesSent));

    // The answer as the server wrote it.
    const std::string head = rec.hexField("response_head");
    EXPECT_EQ(engine.header(), head);
    EXPECT_EQ(engine.ResponseStatus, static_cast<DWORD>(std::stoi(head.substr(9, 3))));
    // Inflated when the server named gzip as its coding, else kept byte for byte.
    EXPECT_EQ(engine.body(), rec.hexField("response_plain"));
    EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    EXPECT_NE(log.find("Success."), std::string::npos) << log;
  }
}

TEST_F(UploadResponseE2E, GzipAnswersAsDenseAsDeflateGoesAreInflated) {
  // Zeros compressed by Python's gzip reach about 1026 to 1, near deflate's limit.
  for (const char* mode : {"zeros8m", "zeros64m"}) {
    SCOPED_TRACE(mode);
    const std::string id = std::string("dense_") + mode;
    Engine engine;
    upload(engine, mode, id);
    ASSERT_TRUE(engine.BlockingUpload(nullptr)) << engine.logText();
    const std::string log = engine.logText();
    Record rec = server_->record(id);
    ASSERT_TRUE(rec.found);
    const size_t wire = rec.hexField("response_body").size();
    const long long plain = std::stoll(rec.first("response_plain_size"));
    EXPECT_GT(plain / static_cast<long long>(wire), 1024);
    EXPECT_EQ(static_cast<long long>(engine.ResponseBody.getSize()), plain);
    EXPECT_EQ(e2e::sha256OfBytes(engine.body()), rec.first("response_plain_sha256"));
    EXPECT_NE(log.find("Response body inflated from gzip."), std::string::npos) << log;
    EXPECT_EQ(log.find("too large"), std::string::npos) << log;
  }
}

TEST_F(UploadResponseE2E, MalformedAnswersFailWithTheirReason) {
  const struct {
    const char* mode;
    const char* error;
    DWORD status;
  } cases[] = {
      {"badlength", "Invalid Content-Length in HTTP response", 200},
      {"hugelength", "Invalid Content-Length in HTTP response", 200},
      {"badchunk", "Invalid chunk size in HTTP response", 200},
      {"hugechunk", "Chunk size too large", 200},
      {"lowercase", "Received unexpected HTTP response", 0},
      {"bigheader", "Failed to receive until double-CRLF", 0},
      {"endless", "Failed to receive until double-CRLF", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string id = std::string("bad") + std::to_string(n++);
    Engine engine;
    upload(engine, c.mode, id);
    EXPECT_FALSE(engine.BlockingUpload(nullptr));
    const std::string log = engine.logText();
    EXPECT_FALSE(engine.UploadSuccess);
    EXPECT_FALSE(engine.UploadInProgress);
    EXPECT_EQ(engine.ResponseStatus, c.status);
    EXPECT_NE(log.find(c.error), std::string::npos) << log;
    EXPECT_NE(log.find("Failed."), std::string::npos) << log;
    EXPECT_TRUE(server_->record(id).found);
  }
}

TEST_F(UploadResponseE2E, ConnectFailureNamesTheServer) {
  Engine engine;
  engine.target("127.0.0.1", e2e::freePort(), "/cl/refused");
  engine.IdleTimeoutMs = 3000;
  EXPECT_FALSE(engine.BlockingUpload(nullptr));
  const std::string log = engine.logText();
  EXPECT_NE(log.find("ConnectLog"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to connect to remote host:port"), std::string::npos) << log;
  EXPECT_NE(log.find("timeoutMs"), std::string::npos) << log;
  // The early exit ends without a line of its own; only the connect log says "Failed.".
  EXPECT_LT(log.rfind("Failed."), log.find("Failed to connect")) << log;
  EXPECT_EQ(engine.ResponseStatus, 0u);
}

TEST_F(UploadResponseE2E, EmptyHostnameFailsBeforeAnySocket) {
  Engine engine;
  e2e::CountingSink sink;
  EXPECT_FALSE(engine.BlockingUpload(&sink));
  EXPECT_NE(engine.logText().find("Hostname is empty"), std::string::npos);
  EXPECT_EQ(sink.heartbeats, 0);
  EXPECT_EQ(sink.lastPercent, -1);
}

TEST_F(UploadResponseE2E, PercentDoneReachesHundredWithTheLastByte) {
  Engine engine;
  upload(engine, "cl", "percent");
  // Large enough that the monitor scales its total down.
  e2e::makeFile(files_->file("percent.bin"), 3 * 1000 * 1000 + 17, 3);
  engine.AddFileReference(Engine::x("big"), Engine::x(files_->file("percent.bin")));
  e2e::CountingSink sink(&engine);
  ASSERT_TRUE(engine.BlockingUpload(&sink)) << engine.logText();
  EXPECT_EQ(sink.lastPercent, 100);
  // 100 came during the last write, the closing "--" CRLF.
  EXPECT_EQ(sink.sentAtHundred + 4, static_cast<long long>(engine.NumBytesSent));
  EXPECT_EQ(engine.get_PercentUploaded(), 100);
  EXPECT_GT(sink.heartbeats, 0);
}

TEST_F(UploadResponseE2E, HeartbeatAbortStopsTheBlockingUploadWhileTheServerIsSlow) {
  Engine engine;
  upload(engine, "slowanswer", "slowabort");
  engine.HeartbeatMs = 50;
  engine.IdleTimeoutMs = 20000;
  e2e::CountingSink sink(&engine);
  sink.abortAtHeartbeat = 5;
  EXPECT_FALSE(engine.BlockingUpload(&sink));
  EXPECT_GE(sink.heartbeats, 5);
  const std::string log = engine.logText();
  EXPECT_NE(log.find("Failed to receive until double-CRLF"), std::string::npos) << log;
  // The whole request went out; only the wait for the answer was cut short.
  EXPECT_TRUE(server_->record("slowabort").found);
}

}  // namespace
