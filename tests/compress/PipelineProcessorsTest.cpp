// The four pipeline stages, as first stage over a source and as a later stage
// reading its queue; zlib is the oracle for CRC-32, Adler-32 and the deflate
// output, the traditional cipher is checked by decrypting with a fresh key set.
#include <gtest/gtest.h>

#include <cstring>

#include "compress/CompressTestSupport.h"
#include "compress/CrcProcessor.h"
#include "compress/DataBufferSink.h"
#include "compress/DataPipeline.h"
#include "compress/DeflateProcessor.h"
#include "compress/NullDataSink.h"
#include "compress/PwdProtect.h"
#include "compress/ZipCrcProcessor.h"
#include "compress/ZipDecodeProcessor.h"
#include "core/DataBuffer.h"
#include "core/MemoryDataSource.h"

namespace {

using namespace zvcompresstest;

std::string bufferText(DataBuffer& b) { return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()); }

// A receiver that takes at most `perCall` bytes when asked, or refuses all writes.
class StingySink : public DataSink {
 public:
  explicit StingySink(uint32_t perCall, bool refuse = false) : perCall_(perCall), refuse_(refuse) {}
  bool write(const uint8_t* data, uint32_t count) override {
    if (refuse_) return false;
    if (count > perCall_) return false;
    got.append(reinterpret_cast<const char*>(data), count);
    bytesWritten += count;
    return true;
  }
  bool getSpaceAvailable(uint32_t* space) override {
    *space = perCall_;
    return true;
  }
  std::string got;

 private:
  uint32_t perCall_;
  bool refuse_;
};

// Runs one stage over the bytes (first stage) into the receiver.
bool runFirst(DataProcessor& stage, const std::string& input, DataSink& sink) {
  MemoryDataSource src;
  src.setData(input.data(), static_cast<DWORD>(input.size()), false);
  stage.setSource(&src);
  stage.setSink(&sink);
  stage.allocWorkBuffer(60000);
  DataPipeline pipe;
  pipe.addProcessor(&stage);
  return pipe.runPipeline(nullptr);
}

// Runs the bytes through a plain CRC stage first, so that `stage` reads its queue.
bool runSecond(DataProcessor& stage, const std::string& input, DataSink& sink) {
  MemoryDataSource src;
  src.setData(input.data(), static_cast<DWORD>(input.size()), false);
  CrcProcessor first;
  first.setSource(&src);
  first.setSink(&stage);
  first.allocWorkBuffer(60000);
  stage.setSink(&sink);
  DataPipeline pipe;
  pipe.addProcessor(&first);
  pipe.addProcessor(&stage);
  return pipe.runPipeline(nullptr);
}

const size_t kSizes[] = {0, 1, 59999, 60000, 60001, 250003};

TEST(PipelineProcessors, CrcStagesPassBytesOnAndComputeTheirCrc) {
  for (size_t n : kSizes) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (second ? " queue" : " source"));
      const std::string input = sampleData(n, false, static_cast<uint32_t>(n));
      CrcProcessor crcStage;
      DataBuffer out;
      DataBufferSink sink;
      sink.setTarget(&out);
      ASSERT_TRUE(second ? runSecond(crcStage, input, sink) : runFirst(crcStage, input, sink));
      EXPECT_EQ(crcStage.getCrc(), zcrc(input));
      EXPECT_EQ(crcStage.getTotalBytes(), n);
      EXPECT_TRUE(bufferText(out) == input);
      EXPECT_TRUE(sink.isEndOfData());

      ZipCrcProcessor zipCrc;
      NullDataSink nothing;
      ASSERT_TRUE(second ? runSecond(zipCrc, input, nothing) : runFirst(zipCrc, input, nothing));
      EXPECT_EQ(zipCrc.getCrc(), zcrc(input));
      EXPECT_EQ(zipCrc.getBytesOut(), n);
      EXPECT_EQ(nothing.getTotalBytes(), n);
    }
  }
  CrcProcessor a;
  ZipCrcProcessor b;
  ZipDecodeProcessor c;
  EXPECT_STREQ(a.getName(), "CrcProcessor");
  EXPECT_STREQ(b.getName(), "CrcProcessor");
  EXPECT_STREQ(c.getName(), "PassThruProcessor");
}

TEST(PipelineProcessors, TraditionalEncryptionRoundTripsThroughTheStages) {
  for (size_t n : kSizes) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (second ? " queue" : " source"));
      const std::string input = sampleData(n, true, 7);
      ZipCrcProcessor enc;
      enc.passwordProtect = 1;
      enc.password.setString("pw!");
      enc.crc = zcrc(input);
      DataBuffer cipherText;
      DataBufferSink sink;
      sink.setTarget(&cipherText);
      ASSERT_TRUE(second ? runSecond(enc, input, sink) : runFirst(enc, input, sink));
      // Even an empty entry carries its header.
      ASSERT_EQ(cipherText.getSize(), n + 12);
      EXPECT_EQ(enc.getBytesOut(), n + 12);
      EXPECT_EQ(enc.getCrc(), zcrc(input));

      PwdProtect dec;
      dec.setPassword("pw!");
      dec.initKeys();
      ASSERT_TRUE(dec.checkEncryptionHeader(cipherText.getData(), 0, zcrc(input), 0));
      ZipDecodeProcessor decode;
      decode.setDecryptor(&dec);
      DataBuffer plain;
      DataBufferSink plainSink;
      plainSink.setTarget(&plain);
      const std::string body = bufferText(cipherText).substr(12);
      ASSERT_TRUE(second ? runSecond(decode, body, plainSink) : runFirst(decode, body, plainSink));
      EXPECT_TRUE(bufferText(plain) == input);
    }
  }
}

TEST(PipelineProcessors, PlainCrcStageIgnoresAPasswordInItsParameters) {
  // The zip CRC stage would encrypt here; the plain one passes the bytes on as they are.
  const std::string input = sampleData(70001, true, 5);
  CrcProcessor stage;
  stage.passwordProtect = 1;
  stage.password.setString("pw!");
  stage.crc = 0x12345678;
  DataBuffer out;
  DataBufferSink sink;
  sink.setTarget(&out);
  ASSERT_TRUE(runFirst(stage, input, sink));
  EXPECT_TRUE(bufferText(out) == input);
  EXPECT_EQ(stage.getCrc(), zcrc(input));
  EXPECT_EQ(stage.getBytesOut(), input.size());
}

TEST(PipelineProcessors, DeflateStageOutputInflatesBackInZlib) {
  for (size_t n : kSizes) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (second ? " queue" : " source"));
      const std::string input = sampleData(n, true, 11);
      DeflateProcessor deflater(6, true, true);
      DataBuffer out;
      DataBufferSink sink;
      sink.setTarget(&out);
      ASSERT_TRUE(second ? runSecond(deflater, input, sink) : runFirst(deflater, input, sink));
      std::string back;
      ASSERT_TRUE(zlibRawInflate(bufferText(out), back));
      EXPECT_TRUE(back == input);
      EXPECT_EQ(deflater.getCrc(), zcrc(input));
      EXPECT_EQ(deflater.getAdler32(),
                static_cast<uint32_t>(adler32(1, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(n))));
      EXPECT_EQ(deflater.getCompressedSize(), out.getSize());
      EXPECT_EQ(deflater.getTotalBytes(), n);
      if (n == 0) {
        EXPECT_EQ(toHex(bufferText(out)), "0300");
        EXPECT_EQ(deflater.getAdler32(), 1u);
      }
    }
  }
  DeflateProcessor named(6, false, false);
  EXPECT_STREQ(named.getName(), "DeflateProcessor");
}

TEST(PipelineProcessors, DeflateLevelsOutsideTheRangeCompressAtSix) {
  const std::string input = sampleData(100000, true, 5);
  std::string outputs[3];
  const int levels[] = {6, 12, -3};
  for (int i = 0; i < 3; ++i) {
    DeflateProcessor d(levels[i], false, false);
    DataBuffer out;
    DataBufferSink sink;
    sink.setTarget(&out);
    ASSERT_TRUE(runFirst(d, input, sink));
    outputs[i] = bufferText(out);
  }
  EXPECT_TRUE(outputs[1] == outputs[0]);
  EXPECT_TRUE(outputs[2] == outputs[0]);
  DeflateProcessor stored(0, false, false);
  DataBuffer out;
  DataBufferSink sink;
  sink.setTarget(&out);
  ASSERT_TRUE(runFirst(stored, input, sink));
  EXPECT_GT(out.getSize(), input.size());
}

TEST(PipelineProcessors, EncryptedDeflateStartsWithTheHeaderAndReportsTheGivenCrc) {
  const std::string input = sampleData(150000, true, 3);
  DeflateProcessor d(6, true, false);
  d.passwordProtect = 1;
  d.password.setString("secret");
  d.crc = 0x12345678u;  // what the header carries, computed or not
  DataBuffer out;
  DataBufferSink sink;
  sink.setTarget(&out);
  ASSERT_TRUE(runFirst(d, input, sink));
  EXPECT_EQ(d.getCrc(), 0x12345678u);
  EXPECT_EQ(d.getCompressedSize(), out.getSize());
  PwdProtect dec;
  dec.setPassword("secret");
  dec.initKeys();
  ASSERT_TRUE(dec.checkEncryptionHeader(out.getData(), 0, 0x12345678u, 0));
  std::string body = bufferText(out).substr(12);
  dec.decryptBytes(reinterpret_cast<uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
  std::string back;
  ASSERT_TRUE(zlibRawInflate(body, back));
  EXPECT_TRUE(back == input);
}

TEST(PipelineProcessors, SmallReceiverGetsEverythingInOrderAndARefusingOneFailsTheRun) {
  const std::string input = sampleData(300000, false, 9);
  {
    DeflateProcessor d(1, false, false);
    StingySink sink(1000);
    ASSERT_TRUE(runFirst(d, input, sink));
    EXPECT_TRUE(sink.isEndOfData());
    std::string back;
    ASSERT_TRUE(zlibRawInflate(sink.got, back));
    EXPECT_TRUE(back == input);
  }
  {
    ZipCrcProcessor c;
    StingySink sink(1000);
    ASSERT_TRUE(runSecond(c, input, sink));
    EXPECT_TRUE(sink.got == input);
  }
  DeflateProcessor d(6, false, false);
  CrcProcessor c;
  ZipDecodeProcessor z;
  DataProcessor* stages[] = {&d, &c, &z};
  for (DataProcessor* s : stages) {
    SCOPED_TRACE(s->getName());
    StingySink refusing(1000, true);
    EXPECT_FALSE(runFirst(*s, input, refusing));
  }
}

}  // namespace
