// UploadToMemory of one 256 MiB file beside a plain memcpy of the same bytes
// into a fresh buffer of the same size.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/XString.h"
#include "upload/ClsUpload.h"

namespace {

// Must stay a multiple of 4: the constructor below fills the vector in 4-byte words, so any other
// size would write past its end.
constexpr size_t kFileSize = 256u * 1024 * 1024;

struct BenchFile {
  std::string path;
  std::vector<unsigned char> bytes;
  BenchFile() : bytes(kFileSize) {
    // The fixed seed gives the same bytes on every run.
    std::mt19937 rng(256);
    for (size_t i = 0; i < bytes.size(); i += 4) {
      const uint32_t w = rng();
      std::memcpy(&bytes[i], &w, 4);
    }
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv_bench_upload_" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    // A short write ends the program here, as timing a truncated file would be meaningless; abort
    // skips the destructor, so the partial file stays on disk.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
  ~BenchFile() { std::remove(path.c_str()); }
};

BenchFile& benchFile() {
  // Built on first use and shared by both benchmarks, so the memcpy source equals the uploaded
  // file; removed at normal exit.
  static BenchFile file;
  return file;
}

void BM_UploadToMemory256MiB(benchmark::State& state) {
  BenchFile& file = benchFile();
  ClsUpload up;
  XString name, path;
  name.setFromUtf8("file");
  path.setFromUtf8(file.path.c_str());
  up.AddFileReference(name, path);
  for (auto _ : state) {
    // A new buffer each round keeps the cost of growing it inside the measured time.
    DataBuffer out;
    if (!up.UploadToMemory(out)) state.SkipWithError("upload failed");
    benchmark::DoNotOptimize(out.getData());
    // Only a lower bound, since the request may hold more than the file's bytes.
    if (out.getSize() < kFileSize) state.SkipWithError("short request");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_UploadToMemory256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy256MiB(benchmark::State& state) {
  BenchFile& file = benchFile();
  for (auto _ : state) {
    // Allocated and freed inside the loop to match the fresh buffer of the upload side.
    unsigned char* dest = static_cast<unsigned char*>(std::malloc(kFileSize));
    std::memcpy(dest, file.bytes.data(), kFileSize);
    // Together with the clobber below this makes the copy observable; otherwise the compiler could
    // drop it.
    benchmark::DoNotOptimize(dest);
    benchmark::ClobberMemory();
    std::free(dest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_Memcpy256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
