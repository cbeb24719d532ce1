// Throughput of the checksums over a few MiB; MD5 beside OpenSSL's for comparison.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/Adler32.h"
#include "core/Md5.h"
#include "core/ZipCRC.h"

namespace {

// Built once from a fixed seed, so that each checksum here reads the same 4 MiB and the cost of
// making them stays out of the timing.
const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> v = [] {
    std::vector<uint8_t> b(4u << 20);
    std::mt19937 rng(1);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return v;
}

void BM_ZipCRC_update(benchmark::State& state) {
  const auto& v = input();
  ZipCRC crc;
  for (auto _ : state) {
    // Without the reset an iteration would carry on from the last one's value instead of computing
    // the checksum of the buffer alone.
    crc.resetCrc();
    crc.updateCrc(v.data(), static_cast<uint32_t>(v.size()));
    benchmark::DoNotOptimize(crc.getCrc());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_ZipCRC_update);

void BM_ZipCRC_crc32BufferWithVerdict(benchmark::State& state) {
  const auto& v = input();
  ZipCRC crc;
  uint16_t binary = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ZipCRC::crc32Buffer(v.data(), static_cast<uint32_t>(v.size()), &binary));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_ZipCRC_crc32BufferWithVerdict);

void BM_Adler32(benchmark::State& state) {
  const auto& v = input();
  // Adler-32 starts from 1, not 0; passing it anew each time makes the iterations independent.
  for (auto _ : state) benchmark::DoNotOptimize(adler32Update(1, v.data(), static_cast<int32_t>(v.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_Adler32);

void BM_Md5(benchmark::State& state) {
  const auto& v = input();
  Md5 md5;
  uint8_t d[16];
  for (auto _ : state) {
    md5.digestBytes(v.data(), static_cast<uint32_t>(v.size()), d);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_Md5);

void BM_Md5_OpenSSL(benchmark::State& state) {
  const auto& v = input();
  // Room for the largest digest EVP knows; MD5 fills 16 bytes and sets n to that.
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    // The one-shot call sets up and drops its digest context each time, a cost that hardly shows
    // over 4 MiB.
    EVP_Digest(v.data(), v.size(), d, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_Md5_OpenSSL);

// Many short keys, as the hash map digests them.
void BM_Md5_ShortKeys(benchmark::State& state) {
  Md5 md5;
  uint8_t d[16];
  const char* key = "content-disposition";
  for (auto _ : state) {
    // 19 is the length of the key without its NUL. With MD5's padding byte and 8-byte length it
    // comes to 28, so one 64-byte block is compressed per digest.
    md5.digestBytes(key, 19, d);
    benchmark::DoNotOptimize(d);
  }
  // Counted in digests, not bytes: on so short an input the fixed work of each call is what
  // matters.
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Md5_ShortKeys);

}  // namespace

BENCHMARK_MAIN();
