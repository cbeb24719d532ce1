// Appending a large body in network-sized pieces, beside std::vector doing the same.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"

namespace {
constexpr size_t kTotal = 100u * 1024 * 1024;
constexpr size_t kPiece = 64u * 1024;

void BM_DataBufferAppend100MiB(benchmark::State& state) {
  std::vector<uint8_t> piece(kPiece, 0xA5);
  for (auto _ : state) {
    DataBuffer b;
    for (size_t done = 0; done < kTotal; done += kPiece) b.append(piece.data(), static_cast<uint32_t>(kPiece));
    benchmark::DoNotOptimize(b.getData());
    if (b.getSize() != kTotal) state.SkipWithError("short buffer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}
BENCHMARK(BM_DataBufferAppend100MiB)->Unit(benchmark::kMillisecond);

void BM_VectorAppend100MiB(benchmark::State& state) {
  std::vector<uint8_t> piece(kPiece, 0xA5);
  for (auto _ : state) {
    std::vector<uint8_t> v;
    for (size_t done = 0; done < kTotal; done += kPiece) v.insert(v.end(), piece.begin(), piece.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}
BENCHMARK(BM_VectorAppend100MiB)->Unit(benchmark::kMillisecond);

// Many small appends: the string buffer's doubling step against the vector's.
void BM_StringBufferAppend1MiBInLines(benchmark::State& state) {
  const char line[] = "Content-Disposition: form-data; name=\"field\"\r\n";
  for (auto _ : state) {
    StringBuffer s;
    for (size_t done = 0; done < 1024 * 1024; done += sizeof line - 1) s.append(line);
    benchmark::DoNotOptimize(s.getString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024 * 1024);
}
BENCHMARK(BM_StringBufferAppend1MiBInLines)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
