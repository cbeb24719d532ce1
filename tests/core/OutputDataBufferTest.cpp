#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/OutputDataBuffer.h"
#include "core/ProgressMonitor.h"
#include "core/StringBuffer.h"
#include "core/StreamTestSupport.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

using streamtest::contents;
using streamtest::pattern;

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// One case: the buffer's bytes before the output is made, then operations:
// "s<pos>" seek, "e" seekToEnd, "w<len>" write len pattern bytes.
struct Script {
  std::string initial;
  std::vector<std::string> ops;
};

// Runs the script on an OutputDataBuffer; returns "hex tell".
std::string runOurs(const Script& sc, unsigned seed) {
  DataBuffer buf;
  buf.append(sc.initial.data(), static_cast<uint32_t>(sc.initial.size()));
  OutputDataBuffer out(&buf);
  for (const std::string& op : sc.ops) {
    if (op[0] == 's') {
      EXPECT_TRUE(out.seek(std::stoull(op.substr(1))));
    } else if (op[0] == 'e') {
      EXPECT_TRUE(out.seekToEnd());
    } else {
      const std::string bytes = pattern(std::stoul(op.substr(1)), seed++);
      EXPECT_EQ(out.write(bytes.data(), 1, static_cast<DWORD>(bytes.size()), nullptr, nullptr), bytes.size());
    }
  }
  return hex(contents(buf)) + " " + std::to_string(out.tell());
}

// The same script handed to Python's io.BytesIO, whose seek-past-the-end and
// overwrite rules are the ones the memory output follows.
std::string scriptLine(const Script& sc, unsigned seed) {
  std::ostringstream line;
  line << hex(sc.initial);
  for (const std::string& op : sc.ops) {
    if (op[0] == 'w') {
      line << " w" << hex(pattern(std::stoul(op.substr(1)), seed++));
    } else {
      line << " " << op;
    }
  }
  return line.str();
}

}  // namespace

TEST(OutputDataBuffer, WritesMatchBytesIO) {
  const std::vector<Script> cases = {
      {pattern(10, 99), {"w5"}},                 // appends after existing bytes
      {"", {"s20", "w4"}},                       // gap of zeros before the write
      {pattern(10, 99), {"s2", "w3"}},           // overwrite inside, size kept
      {pattern(10, 99), {"s2", "w12"}},          // overwrite running past the end
      {pattern(10, 99), {"s2", "w3", "e", "w2"}},  // back to the end and append
      {"", {"w30000", "s5", "w1", "s40000", "w7"}},
      {pattern(3, 7), {"s3", "w1", "s0", "w4"}},
  };
  std::string input;
  std::vector<std::string> ours;
  unsigned seed = 1000;
  for (const Script& sc : cases) {
    input += scriptLine(sc, seed) + "\n";
    ours.push_back(runOurs(sc, seed));
    seed += 100;
  }
  const char* py = R"PY(
import io, sys
for line in sys.stdin.read().splitlines():
    parts = line.split(' ')
    init = bytes.fromhex(parts[0])
    b = io.BytesIO(init)
    b.seek(0, 2)
    for op in parts[1:]:
        if op[0] == 's':
            b.seek(int(op[1:]))
        elif op[0] == 'e':
            b.seek(0, 2)
        else:
            b.write(bytes.fromhex(op[1:]))
    print(b.getvalue().hex(), b.tell())
)PY";
  zvtest::ProcessResult r = zvtest::runPython(py, input);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(ours[i], expected) << "case " << i;
  }
}

TEST(OutputDataBuffer, SeekLimitsAndEmptyCalls) {
  DataBuffer buf;
  OutputDataBuffer out(&buf);
  EXPECT_FALSE(out.seek(0x100000000ull));
  EXPECT_FALSE(out.seek(0xFFFFFFFFull));  // no room for a byte there
  EXPECT_EQ(out.tell(), 0u);

  const char x[4] = {1, 2, 3, 4};
  EXPECT_EQ(out.write(nullptr, 1, 4, nullptr, nullptr), 0u);
  EXPECT_EQ(out.write(x, 0, 4, nullptr, nullptr), 0u);
  EXPECT_EQ(out.write(x, 1, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(buf.getSize(), 0u);

  // Seeking past the end reserves room but leaves the size alone.
  EXPECT_TRUE(out.seek(100));
  EXPECT_EQ(buf.getSize(), 0u);
  EXPECT_GE(buf.getCapacity(), 101u);
  EXPECT_EQ(out.tell(), 100u);

  // Whole elements: 3 elements of 4 bytes.
  EXPECT_TRUE(out.seek(0));
  const char twelve[12] = {};
  EXPECT_EQ(out.write(twelve, 4, 3, nullptr, nullptr), 3u);
  EXPECT_EQ(buf.getSize(), 12u);
  EXPECT_EQ(out.write64(twelve, 2, 2, nullptr, nullptr), 2u);
  EXPECT_EQ(buf.getSize(), 16u);
}

TEST(OutputDataBuffer, WriteThatCannotFitFailsWholly) {
  DataBuffer buf;
  buf.append("abc", 3);
  OutputDataBuffer out(&buf);
  const char x = 'x';
  // 2^31 elements of 2 bytes is 4 GiB: in 32-bit arithmetic that would be 0 bytes.
  EXPECT_EQ(out.write(&x, 0x80000000u, 2, nullptr, nullptr), 0u);
  EXPECT_EQ(out.write(&x, 2, 0x80000000u, nullptr, nullptr), 0u);
  // Just below 4 GiB but with the 8 spare bytes it no longer fits either.
  EXPECT_EQ(out.write(&x, 1, 0xFFFFFFF8u, nullptr, nullptr), 0u);
  EXPECT_EQ(contents(buf), "abc");
  EXPECT_EQ(out.tell(), 3u);
}

TEST(OutputDataBuffer, RewindCopyToAndDescription) {
  DataBuffer buf;
  buf.append("0123456789", 10);
  OutputDataBuffer out(&buf);
  EXPECT_EQ(out.getDataBuffer(), &buf);
  ASSERT_TRUE(out.seek(4));

  DataBuffer copy;
  copy.append(">", 1);
  out.copyTo(copy);  // everything, whatever the position
  EXPECT_EQ(contents(copy), ">0123456789");

  StringBuffer d("old");
  out.getDescription(d);
  EXPECT_STREQ(d.getString(), "memory");

  const uint32_t capacity = buf.getCapacity();
  out.rewind();
  EXPECT_EQ(buf.getSize(), 0u);
  EXPECT_EQ(buf.getCapacity(), capacity);
  EXPECT_EQ(out.tell(), 0u);
  EXPECT_EQ(out.write("ab", 1, 2, nullptr, nullptr), 2u);
  EXPECT_EQ(contents(buf), "ab");
}

TEST(OutputDataBuffer, NullBuffer) {
  OutputDataBuffer out(nullptr);
  EXPECT_EQ(out.write("a", 1, 1, nullptr, nullptr), 0u);
  EXPECT_FALSE(out.seek(0));
  EXPECT_FALSE(out.seekToEnd());
  EXPECT_EQ(out.tell(), 0u);
  DataBuffer copy;
  out.copyTo(copy);
  EXPECT_EQ(copy.getSize(), 0u);
  EXPECT_EQ(out.getDataBuffer(), nullptr);
}

TEST(OutputDataBuffer, OwnBytesAndBorrowedBlocks) {
  // A block that is exactly full, so that writing its own bytes makes it move.
  const std::string start = pattern(10, 3);
  void* block = HeapAlloc(GetProcessHeap(), 0, 10);
  std::memcpy(block, start.data(), 10);
  DataBuffer full(block, 10);
  OutputDataBuffer out(&full);
  EXPECT_EQ(out.write(full.getData(), 1, 10, nullptr, nullptr), 10u);
  EXPECT_EQ(contents(full), start + start);

  // A borrowed block is the caller's memory: overwriting goes to a copy.
  const std::string caller = "read-only text";
  DataBuffer borrowed;
  borrowed.borrowData(caller.data(), static_cast<uint32_t>(caller.size()));
  OutputDataBuffer over(&borrowed);
  ASSERT_TRUE(over.seek(0));
  EXPECT_EQ(over.write("READ", 1, 4, nullptr, nullptr), 4u);
  EXPECT_EQ(caller, "read-only text");
  EXPECT_EQ(contents(borrowed), "READ-only text");
}

TEST(OutputDataBuffer, ReportsNoProgress) {
  zvseam::setFakeClock(5'000'000);
  streamtest::ScriptedSink sink;
  sink.abortAtPercent = 1;
  sink.abortOnCheck = true;
  ProgressMonitor monitor(&sink, 10);
  DataBuffer buf;
  OutputDataBuffer out(&buf);
  out.monitor = &monitor;
  zvseam::advanceClock(10'000);
  EXPECT_EQ(out.write("abcdef", 1, 6, &monitor, nullptr), 6u);
  EXPECT_TRUE(sink.percents.empty());
  EXPECT_EQ(sink.checks, 0);
  EXPECT_EQ(contents(buf), "abcdef");
  zvseam::useRealClock();
}

TEST(Output, DefaultsAcceptEverything) {
  Output out;
  EXPECT_EQ(out.monitor, nullptr);
  EXPECT_EQ(out.write("abc", 1, 3, nullptr, nullptr), 3u);
  EXPECT_EQ(out.write(nullptr, 0, 7, nullptr, nullptr), 7u);
  EXPECT_EQ(out.write64("abc", 1, 3, nullptr, nullptr), 3u);
  EXPECT_EQ(out.writeBytes("abc", 1, 3, nullptr), 3u);
  EXPECT_TRUE(out.seekToEnd());
  EXPECT_TRUE(out.seek(12345));
  EXPECT_EQ(out.tell(), 0u);
  EXPECT_EQ(out.getDataBuffer(), nullptr);
  StringBuffer d("x");
  out.getDescription(d);
  EXPECT_STREQ(d.getString(), "unknown");
}

namespace {
// Records the arguments the non-virtual helpers hand to write.
class ArgRecorder : public Output {
 public:
  DWORD write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* m, LogBase* log) override {
    lastData = data;
    lastElem = elemSize;
    lastCount = count;
    lastMonitor = m;
    lastLog = log;
    return count / 2;
  }
  const void* lastData = nullptr;
  DWORD lastElem = 0, lastCount = 0;
  ProgressMonitor* lastMonitor = nullptr;
  LogBase* lastLog = nullptr;
};
}  // namespace

TEST(Output, WriteFullAndWriteBytesPassThrough) {
  ArgRecorder out;
  ProgressMonitor m;
  streamtest::RecordingLog log;
  const char data[8] = {};
  EXPECT_EQ(out.writeFull(data, 2, 4, &m, &log), 2u);
  EXPECT_EQ(out.lastData, data);
  EXPECT_EQ(out.lastElem, 2u);
  EXPECT_EQ(out.lastCount, 4u);
  EXPECT_EQ(out.lastMonitor, &m);
  EXPECT_EQ(out.lastLog, &log);

  EXPECT_EQ(out.writeBytes(data, 1, 8, &log), 4u);
  EXPECT_EQ(out.lastMonitor, nullptr);
  EXPECT_EQ(out.lastLog, &log);
}
