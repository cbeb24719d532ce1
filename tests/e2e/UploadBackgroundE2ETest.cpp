// BeginUpload on its thread: polled progress, AbortUpload in each phase (lookup,
// connect, sending, waiting for the answer), a second BeginUpload refused, and an
// engine destroyed while its upload runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "e2e/E2ePeers.h"
#include "platform/TestSeams.h"
#include "platform/WinThread.h"

namespace {

using e2e::Engine;

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Polls until the upload has ended; false when it did not within the time.
bool waitUntilIdle(ClsUpload& engine, int timeoutMs) {
  const Clock::time_point start = Clock::now();
  while (engine.UploadInProgress) {
    if (msSince(start) > timeoutMs) return false;
    usleep(5000);
  }
  return true;
}

class UploadBackgroundE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new e2e::ScriptedServer();
    ASSERT_TRUE(server_->start());
    files_ = new zvtest::TempDir();
    e2e::makeFile(files_->file("big.bin"), 64LL << 20, 11);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete files_;
  }
  static e2e::ScriptedServer* server_;
  static zvtest::TempDir* files_;
};

e2e::ScriptedServer* UploadBackgroundE2E::server_ = nullptr;
zvtest::TempDir* UploadBackgroundE2E::files_ = nullptr;

TEST_F(UploadBackgroundE2E, PolledUploadArrivesAndEndsWithSuccess) {
  Engine engine;
  engine.target("127.0.0.1", server_->port(), "/cl/polled");
  engine.AddParam(Engine::x("a"), Engine::x("b"));
  engine.AddFileReference(Engine::x("f"), Engine::x(files_->file("big.bin")));
  ASSERT_TRUE(engine.BeginUpload());
  EXPECT_TRUE(engine.UploadInProgress);
  int lastPercent = 0;
  bool monotonic = true;
  while (engine.UploadInProgress) {
    const int p = engine.get_PercentUploaded();
    monotonic = monotonic && p >= lastPercent && p <= 100;
    lastPercent = p;
    usleep(2000);
  }
  EXPECT_TRUE(monotonic);
  EXPECT_TRUE(engine.UploadSuccess) << engine.logText();
  EXPECT_EQ(engine.get_PercentUploaded(), 100);
  EXPECT_EQ(engine.NumBytesSent, engine.TotalUploadSize);
  EXPECT_EQ(engine.ResponseStatus, 201u);
  const std::string log = engine.logText();
  EXPECT_NE(log.find("AsyncUpload"), std::string::npos) << log;
  EXPECT_NE(log.find("Success."), std::string::npos) << log;
  e2e::Record rec = server_->record("polled");
  ASSERT_EQ(rec.parts().size(), 2u);
  EXPECT_EQ(rec.parts()[1].sha256, e2e::sha256OfFile(files_->file("big.bin")));
}

TEST_F(UploadBackgroundE2E, AbortWhileSendingToASlowReaderEndsPromptly) {
  Engine engine;
  engine.target("127.0.0.1", server_->port(), "/slowread/abortsend");
  engine.AddFileReference(Engine::x("f"), Engine::x(files_->file("big.bin")));
  ASSERT_TRUE(engine.BeginUpload());
  // A second upload while this one runs is refused and leaves it alone.
  EXPECT_FALSE(engine.BeginUpload());
  EXPECT_FALSE(engine.BlockingUpload(nullptr));
  EXPECT_TRUE(engine.UploadInProgress);

  // Bytes go out, then the reader's pace holds the sends back.
  const Clock::time_point start = Clock::now();
  while (engine.NumBytesSent < 100000u && msSince(start) < 10000) usleep(5000);
  ASSERT_GE(engine.NumBytesSent, 100000u);
  EXPECT_LT(engine.get_PercentUploaded(), 100);
  EXPECT_TRUE(engine.UploadInProgress);

  const Clock::time_point abortAt = Clock::now();
  engine.AbortUpload();
  ASSERT_TRUE(waitUntilIdle(engine, 5000));
  EXPECT_LT(msSince(abortAt), 3000);
  EXPECT_FALSE(engine.UploadSuccess);
  EXPECT_LT(engine.NumBytesSent, engine.TotalUploadSize);
  const std::string log = engine.logText();
  EXPECT_NE(log.find("Failed."), std::string::npos) << log;
  EXPECT_NE(log.find("abort"), std::string::npos) << log;
}

TEST_F(UploadBackgroundE2E, AbortWhileWaitingForTheAnswerEndsPromptly) {
  Engine engine;
  engine.target("127.0.0.1", server_->port(), "/slowanswer/abortanswer");
  engine.AddParam(Engine::x("a"), Engine::x("b"));
  ASSERT_TRUE(engine.BeginUpload());
  ASSERT_TRUE(server_->record("abortanswer").found);  // the whole request is in
  const Clock::time_point abortAt = Clock::now();
  engine.AbortUpload();
  ASSERT_TRUE(waitUntilIdle(engine, 5000));
  EXPECT_LT(msSince(abortAt), 3000);
  EXPECT_FALSE(engine.UploadSuccess);
  EXPECT_EQ(engine.get_PercentUploaded(), 100);
  const std::string log = engine.logText();
  EXPECT_NE(log.find("Aborted by application"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to receive until double-CRLF"), std::string::npos) << log;
}

TEST_F(UploadBackgroundE2E, AbortDuringTheLookupAndTheConnectEndsPromptly) {
  // The lookup: a name whose answer never comes.
  zvseam::useFakeResolver();
  zvseam::fakeResolverAnswer("slow.example", "127.0.0.1", INFINITE);
  {
    Engine engine;
    engine.target("slow.example", server_->port(), "/cl/lookup");
    ASSERT_TRUE(engine.BeginUpload());
    while (zvseam::resolverLookupsInProgress() == 0) usleep(2000);
    const Clock::time_point abortAt = Clock::now();
    engine.AbortUpload();
    ASSERT_TRUE(waitUntilIdle(engine, 5000));
    EXPECT_LT(msSince(abortAt), 3000);
    EXPECT_FALSE(engine.UploadSuccess);
    const std::string log = engine.logText();
    EXPECT_NE(log.find("Connection attempt aborted by application"), std::string::npos) << log;
  }
  zvseam::releaseResolver();
  zvseam::useRealResolver();

  // The connect: a listener whose accept queue is full never answers.
  zvtest::BackgroundProcess full;
  ASSERT_TRUE(full.startPython(
      "import socket,time\n"
      "l=socket.socket(); l.bind(('127.0.0.1',0)); l.listen(0)\n"
      "port=l.getsockname()[1]; fill=[]\n"
      "for i in range(4):\n"
      "  c=socket.socket(); c.setblocking(False)\n"
      "  try: c.connect(('127.0.0.1',port))\n"
      "  except BlockingIOError: pass\n"
      "  fill.append(c)\n"
      "time.sleep(0.3)\n"
      "print(port, flush=True)\n"
      "time.sleep(30)\n"));
  Engine engine;
  engine.target("127.0.0.1", std::stoi(full.firstLine()), "/cl/connect");
  ASSERT_TRUE(engine.BeginUpload());
  usleep(300000);
  EXPECT_TRUE(engine.UploadInProgress);
  const Clock::time_point abortAt = Clock::now();
  engine.AbortUpload();
  ASSERT_TRUE(waitUntilIdle(engine, 5000));
  EXPECT_LT(msSince(abortAt), 3000);
  EXPECT_FALSE(engine.UploadSuccess);
  EXPECT_NE(engine.logText().find("Failed to connect to remote host:port"), std::string::npos);
}

TEST_F(UploadBackgroundE2E, AbortBeforeTheWorkerStartsIsKeptAndANewUploadClearsIt) {
  Engine engine;
  engine.target("127.0.0.1", server_->port(), "/cl/early");
  ASSERT_TRUE(engine.BeginUpload());
  engine.AbortUpload();
  ASSERT_TRUE(waitUntilIdle(engine, 5000));
  EXPECT_FALSE(engine.UploadSuccess);

  // Nothing of that abort is left for the next upload.
  engine.put_Path(Engine::x("/cl/after"));
  ASSERT_TRUE(engine.BeginUpload());
  ASSERT_TRUE(waitUntilIdle(engine, 10000));
  EXPECT_TRUE(engine.UploadSuccess) << engine.logText();
  // AbortUpload with nothing running changes nothing.
  engine.AbortUpload();
  EXPECT_TRUE(engine.BlockingUpload(nullptr)) << engine.logText();
}

TEST_F(UploadBackgroundE2E, DestroyingTheEngineStopsAndWaitsForItsUpload) {
  const Clock::time_point start = Clock::now();
  {
    Engine engine;
    engine.target("127.0.0.1", server_->port(), "/slowanswer/destroyed");
    engine.AddParam(Engine::x("a"), Engine::x("b"));
    ASSERT_TRUE(engine.BeginUpload());
    ASSERT_TRUE(server_->record("destroyed").found);
  }
  // The server holds its answer for 30 s; the destructor did not wait for it.
  EXPECT_LT(msSince(start), 5000);
}

}  // namespace
