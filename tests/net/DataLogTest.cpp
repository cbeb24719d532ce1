#include "net/DataLog.h"

#include <gtest/gtest.h>

#include <string>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"

namespace {

std::string chunkText(const DataLog& log, int i) {
  const DataBuffer* c = log.getChunk(i);
  if (c == nullptr) return "<none>";
  return std::string(reinterpret_cast<const char*>(c->getData()), c->getSize());
}

std::string streamName(const DataLog& log, uint32_t n) {
  StringBuffer sb;
  if (!log.getStreamName(n, sb)) return "<none>";
  return sb.getString();
}

void fill(DataBuffer& b, const std::string& s) {
  b.clear();
  b.append(s.data(), static_cast<uint32_t>(s.size()));
}

TEST(DataLogTest, StreamsAreNumberedInOrderOfFirstUse) {
  DataLog log;
  DataBuffer a, b, c;
  fill(a, "first");
  fill(b, std::string("n\0ul", 4));
  fill(c, "\x80\xFF");
  log.appendNamedData("ReceiveBytes", a);
  log.appendNamedData("ReceiveN0", b);
  log.appendNamedData("ReceiveBytes", c);

  ASSERT_EQ(log.getNumChunks(), 3);
  EXPECT_EQ(log.getChunkStream(0), 0);
  EXPECT_EQ(log.getChunkStream(1), 1);
  EXPECT_EQ(log.getChunkStream(2), 0);
  EXPECT_EQ(chunkText(log, 0), "first");
  EXPECT_EQ(chunkText(log, 1), std::string("n\0ul", 4));
  EXPECT_EQ(chunkText(log, 2), "\x80\xFF");
  EXPECT_EQ(streamName(log, 0), "ReceiveBytes");
  EXPECT_EQ(streamName(log, 1), "ReceiveN0");
  EXPECT_EQ(log.getNumStreams(), 2u);
}

TEST(DataLogTest, RecordsFromTheOffsetAndCopiesTheBytes) {
  DataLog log;
  DataBuffer data;
  fill(data, "0123456789");
  log.appendNamedData("BackToBuffer1", data, 7);
  fill(data, "changed!!!");  // the chunk is a copy
  ASSERT_EQ(log.getNumChunks(), 1);
  EXPECT_EQ(chunkText(log, 0), "789");
}

TEST(DataLogTest, NothingPastTheOffsetRecordsNothingAndUsesNoNumber) {
  DataLog log;
  DataBuffer data, empty;
  fill(data, "abc");
  const struct {
    const DataBuffer* buf;
    uint32_t offset;
  } cases[] = {{&data, 3}, {&data, 4}, {&data, 0xFFFFFFFFu}, {&empty, 0}};
  for (const auto& c : cases) log.appendNamedData("ReceiveN1", *c.buf, c.offset);
  EXPECT_EQ(log.getNumChunks(), 0);
  EXPECT_EQ(log.getNumStreams(), 0u);

  log.appendNamedData("ReceiveN2", data);
  EXPECT_EQ(log.getChunkStream(0), 0);
  EXPECT_EQ(streamName(log, 0), "ReceiveN2");
}

TEST(DataLogTest, NullNameIsUnnamed) {
  DataLog log;
  DataBuffer data;
  fill(data, "x");
  log.appendNamedData(nullptr, data);
  log.appendNamedData("unnamed", data);
  ASSERT_EQ(log.getNumChunks(), 2);
  EXPECT_EQ(log.getChunkStream(0), 0);
  EXPECT_EQ(log.getChunkStream(1), 0);
  EXPECT_EQ(streamName(log, 0), "unnamed");
}

TEST(DataLogTest, ClearDropsChunksAndTheirStreamEntriesTogether) {
  DataLog log;
  DataBuffer data;
  fill(data, "abc");
  log.appendNamedData("ReceiveBytes", data);
  log.appendNamedData("ReceiveN3", data);
  log.clearDataLog();
  EXPECT_EQ(log.getNumChunks(), 0);
  EXPECT_EQ(log.getChunkStream(0), -1);
  EXPECT_EQ(log.getChunk(0), nullptr);

  // After a clear, chunk i still belongs to stream entry i; names keep their numbers.
  fill(data, "new");
  log.appendNamedData("ReceiveN3", data);
  ASSERT_EQ(log.getNumChunks(), 1);
  EXPECT_EQ(log.getChunkStream(0), 1);
  EXPECT_EQ(chunkText(log, 0), "new");
  EXPECT_EQ(log.getChunkStream(1), -1);
}

TEST(DataLogTest, BadIndexesAnswerNothing) {
  DataLog log;
  EXPECT_EQ(log.getChunk(-1), nullptr);
  EXPECT_EQ(log.getChunkStream(-1), -1);
  EXPECT_EQ(streamName(log, 0), "<none>");
}

}  // namespace
